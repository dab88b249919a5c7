// The ring buffer object: one process's use of one stream. It creates or
// attaches to the stream file, maps it, writes records under the
// process-wide lock, and claims, reads and releases reader slots. It never
// reads or writes outside its view, whatever the file holds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/platform.h"
#include "uadmmf/companion.h"
#include "uadmmf/layout.h"

namespace tolvane {

// The process-wide write lock: one for every stream of the process.
platform::Mutex& HProtect();

// What a consumer has seen of the writer's numbering, for loss counts.
struct ReadCursor {
    uint64_t readPos = 0;   // number of the next record this reader reads
    uint64_t lost = 0;      // records overwritten before (or while) being read
    bool exact = false;     // false when counts cannot be known
};

class TUseMMapRingBuf {
public:
    TUseMMapRingBuf() = default;
    virtual ~TUseMMapRingBuf();
    TUseMMapRingBuf(const TUseMMapRingBuf&) = delete;
    TUseMMapRingBuf& operator=(const TUseMMapRingBuf&) = delete;

    // Creates the stream file (Nodes nodes of ItmSize bytes) when it is
    // missing, else attaches and takes the header's geometry. With
    // mayCreate false a missing file is a failure. On failure nothing is
    // left acquired and err says why.
    bool Init(const char* Name, int32_t Nodes, int32_t ItmSize, std::string& err, bool mayCreate = true);
    // Unmaps the view and drops slot events and the companion; the stream
    // file is left exactly as it is.
    virtual void Destroy();

    uint8_t* DataBuf(uint32_t Offs) const { return PMap + Offs; }
    void MovePtr(uint32_t offset);     // advance the shared word at `offset` (Head)
    void MovePtrPop(uint32_t offset);  // the same for a Tail word
    uint32_t PushNoFlag(const void* Data, int32_t Size);
    uint32_t NodeCount(int32_t NTail) const;
    uint8_t* GetUserDataPtr() const { return PUser; }

    int32_t AcquireTail(ReadCursor* cursor = nullptr);
    void ReleaseTail(int32_t NTail);
    // Clears the claim of a slot that a vanished reader left behind.
    int32_t ReleaseForeignSlot(int32_t slot);

    uint32_t Pop(void* Buf, int32_t NTail, ReadCursor* cursor = nullptr);
    uint32_t PopPtr(void** BufAddr, int32_t NTail, ReadCursor* cursor = nullptr);
    uint32_t Peek(void* Buf, int32_t NTail);
    uint32_t PeekPtr(void** BufAddr, int32_t NTail);
    // Extension: up to max records in one pass, one tail store.
    uint32_t PopBatch(void* Buf, uint32_t max, uint32_t* lengths, int32_t NTail, ReadCursor* cursor);
    // Extension: sleeps until the slot has something pending or the time passes.
    uint32_t WaitForData(int32_t NTail, int32_t timeoutMs);

    void ResetTail(int32_t NTail, ReadCursor* cursor = nullptr);
    // Extension: moves the tail back over up to n records still in the ring.
    uint32_t RewindTail(int32_t NTail, uint32_t n, ReadCursor* cursor);
    // For a writer: publish Head with a release store only, relying on
    // sleeping readers' system-wide barrier. False where the kernel has none.
    bool EnableLightPublish();
    uint32_t Pending(int32_t NTail) const;  // nodes from tail to head
    // Records the writer has written since the companion was made; false
    // when that cannot be known (no companion, a writer killed mid-wrap).
    bool RecordsWritten(uint64_t& n) const;

    uint32_t ItemSize() const { return NodeSize - layout::kLengthWord; }
    const uint8_t* Header() const { return PMap; }

    // Fields of the object, process-local.
    uint8_t* PMap = nullptr;
    uint8_t* PUser = nullptr;
    uint32_t DataSize = 0;
    uint32_t NodeSize = 0;
    uint32_t DataOffset = 0;
    int32_t Items = 0;
    std::string BufName;
    platform::Event EvTail[layout::kSlots];

private:
    // Offsets of the shared words; pointers are formed from PMap at use.
    std::atomic_ref<uint32_t> HeadWord() const { return layout::Shared<uint32_t>(PMap, layout::kHead); }
    std::atomic_ref<uint32_t> TailWord(int i) const { return layout::Shared<uint32_t>(PMap, layout::Tail(i)); }
    std::atomic_ref<uint8_t> TailMapByte() const { return layout::Shared<uint8_t>(PMap, layout::kTailMap); }
    bool ValidNode(uint32_t offset) const {
        return offset >= DataOffset && offset - DataOffset <= DataSize - NodeSize;
    }
    uint32_t Advance(uint32_t offset) const {
        uint32_t n = offset + NodeSize;
        return n >= DataOffset + DataSize || n < offset ? DataOffset : n;
    }
    uint32_t ClampedLength(const uint8_t* node) const;
    uint32_t Locate(int32_t NTail, uint32_t& tail, uint32_t& head, ReadCursor* cursor);
    uint64_t Written(bool& ok, uint32_t* head = nullptr) const;
    uint32_t LoadHead(ReadCursor* cursor, uint64_t& written);
    void CheckTorn(ReadCursor* cursor, uint32_t count);

    uint64_t ViewSize = 0;
    std::string FileName_;
    Companion* Comp = nullptr;
    bool LightPublish = false;
};

}  // namespace tolvane
