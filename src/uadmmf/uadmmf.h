// The ring buffer object: one process's use of one stream. It creates or
// attaches to the stream file, maps it, writes records under the
// process-wide lock, and claims, reads and releases reader slots. It never
// reads or writes outside its view, whatever the file holds.
#pragma once

#include <atomic>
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
    uint64_t lentSeq = 0;   // number of the record last handed out by address
    uint32_t epoch = 0;     // the companion's epoch at the claim
    bool exact = false;     // false when counts cannot be known
    bool lent = false;      // lentSeq is still the caller's, not yet checked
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
    // Attaches to an existing stream for inspection: read permission is
    // enough, the view is read-only, nothing is ever stored through it.
    bool InitReadOnly(const char* Name, std::string& err);
    bool ReadOnly() const { return ReadOnly_; }
    // Unmaps the view and drops slot events and the companion; the stream
    // file is left exactly as it is.
    virtual void Destroy();

    uint8_t* DataBuf(uint32_t Offs) const { return PMap + Offs; }
    void MovePtr(uint32_t offset);     // advance the shared word at `offset` (Head)
    void MovePtrPop(uint32_t offset);  // the same for a Tail word
    uint32_t PushNoFlag(const void* Data, int32_t Size);
    // Extension: the write in two steps. Claim takes the write lock and
    // returns the payload of the node at the head (null when Size is out of
    // range or a claim is open); Commit stores the length and publishes.
    // Commit with Size outside 1..claimed ends the claim publishing nothing.
    uint8_t* Claim(int32_t Size);
    uint32_t Commit(int32_t Size);
    // Ends an open claim without publishing it.
    void AbandonClaim();
    uint32_t NodeCount(int32_t NTail) const;
    uint8_t* GetUserDataPtr() const { return PUser; }

    int32_t AcquireTail(ReadCursor* cursor = nullptr);
    void ReleaseTail(int32_t NTail);
    // Clears the claim of a slot that a vanished reader left behind.
    int32_t ReleaseForeignSlot(int32_t slot);
    // Extension: the recorded owner of a slot (KX_OWNER_*), its pid in pid.
    int32_t SlotOwner(int32_t slot, uint32_t& pid) const;
    // Extension: frees the slot when its recorded owner is provably dead.
    int32_t ReleaseDeadSlot(int32_t slot);

    uint32_t Pop(void* Buf, int32_t NTail, ReadCursor* cursor = nullptr);
    uint32_t PopPtr(void** BufAddr, int32_t NTail, ReadCursor* cursor = nullptr);
    uint32_t Peek(void* Buf, int32_t NTail);
    uint32_t PeekPtr(void** BufAddr, int32_t NTail);
    // Extension: up to max records in one pass, one tail store.
    uint32_t PopBatch(void* Buf, uint32_t max, uint32_t* lengths, int32_t NTail, ReadCursor* cursor);
    // Extension: sleeps until the slot has something pending or the time passes.
    uint32_t WaitForData(int32_t NTail, int32_t timeoutMs);

    void ResetTail(int32_t NTail, ReadCursor* cursor = nullptr);
    // Settles a counting reader's account with the writer, without reading.
    void Settle(int32_t NTail, ReadCursor* cursor);
    // Extension: moves the tail back over up to n records still in the ring.
    uint32_t RewindTail(int32_t NTail, uint32_t n, ReadCursor* cursor);
    // For a writer: publish Head with a release store only, relying on
    // sleeping readers' system-wide barrier. False where the kernel has none.
    bool EnableLightPublish();
    uint32_t Pending(int32_t NTail) const;  // nodes from tail to head
    // Records the writer has written since the companion was made; false
    // when that cannot be known (no companion, records written uncounted).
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
        return offset >= DataOffset && offset - DataOffset <= DataSize - NodeSize &&
               (offset - DataOffset) % NodeSize == 0;
    }
    uint32_t Index(uint32_t offset) const { return (offset - DataOffset) / NodeSize; }
    uint32_t Advance(uint32_t offset) const {
        uint32_t n = offset + NodeSize;
        return n >= DataOffset + DataSize || n < offset ? DataOffset : n;
    }
    uint32_t LockHead(uint64_t& count);
    uint32_t PublishAndUnlock(uint32_t node, uint32_t Size, uint64_t count);
    uint32_t ClampedLength(const uint8_t* node) const;
    bool Attach(const char* Name, std::string& err, bool mayCreate, int32_t Nodes, int32_t ItmSize);
    int32_t ClaimFreeSlot();
    int32_t TakeOverDeadSlot();
    uint32_t Locate(int32_t NTail, uint32_t& tail, uint32_t& head, ReadCursor* cursor);
    enum class Account { Exact, Busy, Uncounted };
    Account Written(uint64_t& written, uint32_t& head, uint32_t& epoch) const;
    uint64_t CountForPush(uint32_t head, bool damaged);
    bool SettleAt(ReadCursor* cursor, uint32_t tail, uint32_t& head);
    uint32_t Position(ReadCursor* cursor, bool claim);
    void CheckTorn(ReadCursor* cursor, uint32_t count);

    uint64_t ViewSize = 0;
    std::string FileName_;
    Companion* Comp = nullptr;
    bool LightPublish = false;
    bool FenceAcked = false;
    bool ReadOnly_ = false;
    // Bit i: the wait i before the last was answered within the spin time.
    uint8_t QuickWaits = 0xFF;
    // An open claim: the write lock is held for it until Commit or Destroy.
    std::atomic<bool> ClaimOpen{false};
    uint32_t ClaimedNode = 0;
    uint32_t ClaimedSize = 0;
    uint64_t ClaimedCount = 0;
};

}  // namespace tolvane
