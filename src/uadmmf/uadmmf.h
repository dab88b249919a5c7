// The stream object: one process's use of one stream. It creates or
// attaches to the stream file, maps it, owns the slot events and the
// companion, and runs the ring view over the mapping: writes under the
// process-wide lock, claims, reads and releases reader slots. It never
// reads or writes outside its view, whatever the file holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "uadmmf/companion.h"
#include "uadmmf/layout.h"
#include "uadmmf/ring.h"

namespace tolvane {

// The process-wide write lock: one for every stream of the process.
platform::Mutex& HProtect();

// Milliseconds of the system's monotonic clock, wrapping (kx_TimestampMs).
inline uint32_t TimestampMs() { return platform::TimestampMs(); }

class TUseMMapRingBuf {
public:
    TUseMMapRingBuf() = default;
    ~TUseMMapRingBuf();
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
    void Destroy();

    uint8_t* DataBuf(uint32_t Offs) const { return Ring.DataBuf(Offs); }
    uint32_t PushNoFlag(const void* Data, int32_t Size);
    // Extension: the write in two steps. Claim takes the write lock and
    // returns the payload of the node at the head (null when Size is out of
    // range or a claim is open); Commit stores the length and publishes.
    // Commit with Size outside 1..claimed ends the claim publishing nothing.
    uint8_t* Claim(int32_t Size);
    uint32_t Commit(int32_t Size);
    // Ends an open claim without publishing it.
    void AbandonClaim();
    // Head's position (slot -1) or the slot's tail position, in nodes.
    uint32_t NodeCount(int32_t slot) const { return Ring.NodeCount(slot); }
    // Records between the slot's tail and Head as positions count them.
    uint32_t NodesToRead(int32_t slot) const;
    uint8_t* GetUserDataPtr() const { return PUser; }
    // Copies a parameter block into the user area under the write lock, so
    // that concurrent publishers in one process never leave a mix.
    void PublishUserArea(const void* block, size_t size);

    int32_t AcquireTail(ReadCursor* cursor = nullptr);
    void ReleaseTail(int32_t slot);
    // Clears the claim of a slot that a vanished reader left behind.
    int32_t ReleaseForeignSlot(int32_t slot);
    // Extension: the recorded owner of a slot (KX_OWNER_*), its pid in pid.
    int32_t SlotOwner(int32_t slot, uint32_t& pid) const { return Ring.SlotOwner(slot, pid); }
    // Extension: frees the slot when its recorded owner is provably dead.
    int32_t ReleaseDeadSlot(int32_t slot);

    uint32_t Pop(void* Buf, int32_t slot, ReadCursor* cursor = nullptr) { return Ring.Pop(Buf, slot, cursor); }
    uint32_t PopPtr(void** BufAddr, int32_t slot, ReadCursor* cursor = nullptr) {
        return Ring.PopPtr(BufAddr, slot, cursor);
    }
    uint32_t Peek(void* Buf, int32_t slot, ReadCursor* cursor = nullptr) { return Ring.Peek(Buf, slot, cursor); }
    uint32_t PeekPtr(void** BufAddr, int32_t slot, ReadCursor* cursor = nullptr) {
        return Ring.PeekPtr(BufAddr, slot, cursor);
    }
    // Extension: up to max records in one pass, one tail store.
    uint32_t PopBatch(void* Buf, uint32_t max, uint32_t* lengths, int32_t slot, ReadCursor* cursor) {
        return Ring.PopBatch(Buf, max, lengths, slot, cursor);
    }
    // Extension: sleeps until the slot has something pending or the time passes.
    uint32_t WaitForData(int32_t slot, int32_t timeoutMs);

    void ResetTail(int32_t slot, ReadCursor* cursor = nullptr) { Ring.ResetTail(slot, cursor); }
    // Settles a counting reader's account with the writer, without reading.
    void Settle(int32_t slot, ReadCursor* cursor) { Ring.Settle(slot, cursor); }
    // Extension: moves the tail back over up to n records still in the ring.
    uint32_t RewindTail(int32_t slot, uint32_t n, ReadCursor* cursor) { return Ring.RewindTail(slot, n, cursor); }
    // For a writer: publish Head with a release store only, relying on
    // sleeping readers' system-wide barrier. False where the kernel has none.
    bool EnableLightPublish();
    uint32_t Pending(int32_t slot) const { return Ring.Pending(slot); }  // nodes from tail to head
    // Records the writer has written since the companion was made; false
    // when that cannot be known (no companion, records written uncounted).
    bool RecordsWritten(uint64_t& n) const { return Ring.RecordsWritten(n); }
    // Extension: the account the slot's reader publishes; false when none.
    bool ReaderAccount(int32_t slot, Companion::AccountWords& a) const { return Ring.ReaderAccount(slot, a); }

    uint32_t ItemSize() const { return Ring.ItemSize(); }
    uint32_t Items() const { return Ring.Items(); }
    uint32_t NodeSize() const { return Ring.NodeSize(); }
    uint32_t DataSize() const { return Ring.DataSize(); }
    const uint8_t* Header() const { return PMap; }
    // Extension: the header page (size bytes at most) as one race-free copy.
    void CopyHeader(uint8_t* out, uint32_t size) const { layout::CopyHeaderPage(PMap, out, size); }
    // Why this stream has no companion ("" when it has one).
    const std::string& CompanionError() const { return CompErr; }
    // A writer handle records its process as the stream's writer; Destroy
    // then records the close. Without a companion nothing is recorded.
    void RecordWriter();
    // The stream's writer as last recorded (Unknown without a companion).
    WriterRecord Writer() const { return Comp != nullptr ? Comp->Writer() : WriterRecord{}; }

private:
    bool Attach(const char* Name, std::string& err, bool mayCreate, int32_t Nodes, int32_t ItmSize);
    bool CreateFile(const std::string& file, int32_t Nodes, int32_t ItmSize, std::string& err);
    void OpenCompanion(platform::FileHandle fd, const std::string& file, const layout::Geometry& g);
    uint32_t Unlock(uint32_t sleepers);
    uint32_t SleepUntilPending(int32_t slot, int32_t timeoutMs, uint64_t start);

    uint8_t* PMap = nullptr;
    uint8_t* PUser = nullptr;
    uint64_t ViewSize = 0;
    RingView Ring;
    platform::UniqueFile File;  // the stream file, open for as long as the view
    std::string BufName;
    platform::Event EvTail[layout::kSlots];
    Companion* Comp = nullptr;
    std::string CompErr;
    bool ReadOnly_ = false;
    bool WriterRecorded = false;  // RecordWriter ran: Destroy records the close
    // Bit i: the wait i before the last was answered within the spin time.
    uint8_t QuickWaits = 0xFF;
    // An open claim: the write lock is held for it until Commit or Destroy.
    std::atomic<bool> ClaimOpen{false};
    uint32_t ClaimedNode = 0;
    uint32_t ClaimedSize = 0;
    uint64_t ClaimedCount = 0;
};

}  // namespace tolvane
