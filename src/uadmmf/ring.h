// The ring itself, apart from any file: the logic of one stream's header
// and nodes over a base address and a geometry. It publishes records,
// claims and releases reader slots, locates, pops and peeks records and
// keeps each counting reader's loss account. It reads and writes only
// inside [base, base + geometry.End()), whatever the words there hold; the
// owner supplies that memory, excludes other writers while it writes, and
// may give a companion (or none) for counts and sleeping readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "uadmmf/companion.h"
#include "uadmmf/layout.h"

namespace tolvane {

// What a consumer has seen of the writer's numbering, for loss counts.
struct ReadCursor {
    uint64_t readPos = 0;   // number of the next record this reader reads
    uint64_t lost = 0;      // records overwritten before (or while) being read
    uint64_t lentSeq = 0;   // number of the record last handed out by address
    uint64_t received = 0;  // records delivered since the claim
    uint64_t lapLost = 0;   // of lost, the records just before readPos a lap skipped: a rewind over them gives them back
    uint32_t epoch = 0;     // the companion's epoch at the claim
    uint32_t claimTag = 0;  // the owner entry's sequence after the claim (its account line's tag)
    bool shows = false;     // publishes its account in the companion
    bool exact = false;     // false when counts cannot be known
    bool lent = false;      // lentSeq is still the caller's, not yet checked
    bool rewound = false;   // the tail was moved back and the reader has not caught up since
    // Head of the last snapshot of the writer, and the tail this reader left
    // (0: none). While the tail is still behind that Head, the records up to
    // it are known published and reads take no new snapshot.
    uint32_t seenHead = 0;
    uint32_t ownTail = 0;
};

class RingView {
public:
    RingView() = default;
    // base holds g.End() bytes: the header page, then the nodes. g must
    // pass CheckGeometry. comp may be null.
    RingView(uint8_t* base, const layout::Geometry& g, Companion* comp);

    // Why a header's geometry describes no usable ring, or "" when it does.
    static std::string CheckGeometry(const layout::Geometry& g);

    uint8_t* Base() const { return base_; }
    uint8_t* DataBuf(uint32_t offset) const { return base_ + offset; }
    uint32_t ItemSize() const { return nodeSize_ - layout::kLengthWord; }
    uint32_t NodeSize() const { return nodeSize_; }
    uint32_t DataSize() const { return dataSize_; }
    uint32_t Items() const { return items_; }
    uint32_t DataOffset() const { return dataOffset_; }
    bool ValidNode(uint32_t offset) const {
        return offset >= dataOffset_ && offset - dataOffset_ <= dataSize_ - nodeSize_ &&
               (offset - dataOffset_) % nodeSize_ == 0;
    }
    uint32_t Index(uint32_t offset) const { return (offset - dataOffset_) / nodeSize_; }

    // ---- writer side: the caller keeps every other writer out ----
    // The node to fill next, and the count of records before it as the
    // companion must show it.
    uint32_t Reserve(uint64_t& count);
    // Stores the length word and publishes the node; returns the slots
    // whose readers sleep (wake them with WakeSleepers once the writers'
    // exclusion is dropped).
    uint32_t Publish(uint32_t node, uint32_t size, uint64_t count);
    // Reserve, the copy of size & ~3 bytes of data, and Publish, as one
    // call: what kx_Write does between taking and dropping the lock.
    uint32_t Push(const void* data, uint32_t size);
    // The position (offset / node size) of the node this view published last.
    uint32_t PublishedPosition() const { return published_.position; }
    void WakeSleepers() { comp_->WakeAll(); }
    // Head stored with a release only, relying on sleeping readers'
    // system-wide barrier (the owner registered for it), until a reader
    // first sleeps. A writer that finds that already happened publishes
    // with full fences from its first record.
    void SetLightPublish(bool on) {
        fullFence_ = !on || fenceAcked_ || (comp_ != nullptr && comp_->FullFenceWanted(std::memory_order_seq_cst));
    }
    // Advance the tail at `offset` by one node, wrapping at the end (a
    // relaxed store: only its reader stores it).
    void MovePtrPop(uint32_t offset);
    uint32_t NodeCount(int32_t slot) const;  // a position: Head's or the slot's Tail, in nodes

    // ---- reader slots ----
    // The stream file, open for this view, whose marks tie each slot to the
    // open file description of the handle that claimed it (see Companion::
    // RecordOwner); kNoFile: no marks, owners are judged by their process.
    void SetMarkFile(platform::FileHandle fd) { markFile_ = fd; }
    // Claims the lowest free slot, or takes over one whose recorded owner is
    // provably dead, and places its tail at Head; -1 when none can be had.
    int32_t ClaimSlot(ReadCursor* cursor);
    // Clears the slot's claim: -1 out of range, 0 already free, 1 freed.
    int32_t ReleaseSlot(int32_t slot);
    // The recorded owner of a slot (KX_OWNER_*), its pid in pid.
    int32_t SlotOwner(int32_t slot, uint32_t& pid) const;
    // Frees the slot when its recorded owner is provably dead.
    int32_t ReleaseDeadSlot(int32_t slot);
    void MarkEvent(int32_t slot, bool on);

    // ---- reads ----
    uint32_t Pop(void* buf, int32_t slot, ReadCursor* cursor);
    uint32_t PopPtr(void** bufAddr, int32_t slot, ReadCursor* cursor);
    uint32_t Peek(void* buf, int32_t slot, ReadCursor* cursor = nullptr);
    uint32_t PeekPtr(void** bufAddr, int32_t slot, ReadCursor* cursor = nullptr);
    uint32_t PopBatch(void* buf, uint32_t max, uint32_t* lengths, int32_t slot, ReadCursor* cursor);
    uint32_t Pending(int32_t slot) const;  // nodes from the slot's tail to Head
    void ResetTail(int32_t slot, ReadCursor* cursor);
    void Settle(int32_t slot, ReadCursor* cursor);
    uint32_t RewindTail(int32_t slot, uint32_t n, ReadCursor* cursor);
    bool RecordsWritten(uint64_t& n) const;
    // A slot's account as its reader published it; false when it publishes none.
    bool ReaderAccount(int32_t slot, Companion::AccountWords& a) const;

private:
    std::atomic_ref<uint32_t> HeadWord() const { return layout::Shared<uint32_t>(base_, layout::kHead); }
    std::atomic_ref<uint32_t> TailWord(int i) const { return layout::Shared<uint32_t>(base_, layout::Tail(i)); }
    std::atomic_ref<uint8_t> TailMapByte() const { return layout::Shared<uint8_t>(base_, layout::kTailMap); }
    uint32_t Advance(uint32_t offset) const {
        uint32_t n = offset + nodeSize_;
        return n >= dataOffset_ + dataSize_ || n < offset ? dataOffset_ : n;
    }
    uint32_t Span(uint32_t tail, uint32_t head) const {
        return tail == head ? 0 : head > tail ? head - tail : dataSize_ - (tail - head);
    }
    uint32_t ClampedLength(const uint8_t* node) const;
    int32_t ClaimFreeSlot();
    int32_t TakeOverDeadSlot();
    // Slot marks: bytes of the stream file far past its data (at most 4 GiB).
    static constexpr uint64_t kMarkBase = uint64_t(1) << 40;
    bool TakeSlotMark(int32_t slot);
    platform::Mark TryMark(int32_t slot);
    void DropSlotMark(int32_t slot);
    static SlotMark ProbeSlotMark(const void* view, int slot);
    uint32_t Locate(int32_t slot, uint32_t& tail, uint32_t& head, ReadCursor* cursor, bool* cached = nullptr);
    enum class Account { Exact, Busy, Uncounted };
    Account Written(uint64_t& written, uint32_t& head, uint32_t& epoch) const;
    uint64_t CountForPush(uint32_t head, bool damaged);
    // pendingOut: the records pending at the tail, as the count tells them.
    bool SettleAt(ReadCursor* cursor, uint32_t tail, uint32_t& head, uint64_t* pendingOut = nullptr);
    uint32_t StartPosition(ReadCursor* cursor, bool claim);
    static constexpr uint32_t kRetry = 0xFFFFFFFFu;  // CheckTorn: read again after a full snapshot
    uint32_t CheckTorn(ReadCursor* cursor, uint32_t count, bool cached);
    void ShowAccount(int32_t slot, const ReadCursor* cursor);

    uint8_t* base_ = nullptr;
    uint32_t dataOffset_ = 0;
    uint32_t items_ = 0;
    uint32_t nodeSize_ = 0;
    uint32_t dataSize_ = 0;
    Companion* comp_ = nullptr;
    platform::FileHandle markFile_ = platform::kNoFile;
    // Bit i: this view holds slot i's mark. Inspections on one handle may
    // run in several threads (kx_SlotOwner beside kx_ReleaseDeadSlot), so
    // the byte is only touched through HeldMarks(), relaxed: the marks
    // themselves are the kernel's, the byte only remembers which are ours.
    mutable uint8_t marks_ = 0;
    std::atomic_ref<uint8_t> HeldMarks() const { return std::atomic_ref<uint8_t>(marks_); }
    bool HoldsMark(int slot) const { return (HeldMarks().load(std::memory_order_relaxed) & (1u << slot)) != 0; }
    bool fullFence_ = true;   // Head stored seq_cst (see Publish)
    bool fenceAcked_ = false;  // this writer saw the request and confirmed it
    // What this view's last Publish left: the next node, its index and the
    // count before it. While Head and the count still show them, nobody
    // else wrote, and Reserve needs no division to check them again.
    struct WriterView {
        uint32_t head = 0;  // 0: nothing published through this view yet
        uint32_t index = 0;
        uint64_t count = 0;
        uint32_t position = 0;  // of the node published last
    } published_;
    uint32_t basePosition_ = 0;  // dataOffset_ / nodeSize_
    uint32_t reservedIndex_ = 0;  // index of the node Reserve gave
};

}  // namespace tolvane
