// Shared words of a stream, who stores and loads each, and with which order.
// Header words live in the stream file, the others in its companion.
//
// word            stored by (order)                         loaded by (order)
// --------------  ----------------------------------------  -----------------------------------------
// Head            writer under the write lock: release       readers: acquire (Locate, Snapshot) and
//                 until a reader first slept, then seq_cst   seq_cst (Pending, for the sleep handshake);
//                 (Publish)                                  writer: relaxed (only writers store it)
//                 partner: every reader acquire of Head, so the node's bytes are seen with it
// Tail[i]         its reader only: relaxed (ClaimSlot,       its reader: relaxed; the writer never
//                 PopBatch, MovePtrPop, ResetTail,           looks; inspectors copy it for display
//                 RewindTail)
// TailMap         claim: CAS acq_rel; release: fetch_and     claim: relaxed, then the CAS; a slot's
//                 acq_rel (ClaimSlot, ReleaseSlot)           reader and inspectors asking whether a slot
//                                                            is claimed (SlotOwner, ReleaseDeadSlot,
//                                                            the read path): acquire
//                 partner: each RMW with the previous one, and the claim's RMW for those acquires
// EvIsOn, Period  claim and release: relaxed (display only)  inspectors
// Count (cmp)     writer after each Head store: release      readers: acquire (Snapshot, CountNow),
//                 (Publish; Recount after the epoch)         then Head acquire, then Count relaxed again;
//                                                            writer: relaxed (only writers store it)
//                 partner: the readers' acquire; a release fence before each record's bytes keeps
//                 the previous count visible before they change (torn check)
// Announce (cmp)  writer before each Head store: release     readers: acquire after Head (Snapshot);
//                 (AnnounceRecord)                           writer: relaxed (CountForPush)
//                 partner: the readers' Head acquire (so Head one node past the count comes with its
//                 announcement) and their announce acquire (a later one comes with its count)
// Epoch (cmp)     writer, when records went uncounted:       readers: relaxed after the Count acquire
//                 relaxed, ordered by the Count release
// WaitMask (cmp)  reader: fetch_or seq_cst (AnnounceSleep),  writer after its Head and count stores:
//                 fetch_and relaxed when still set (Withdraw); seq_cst (Sleepers)
//                 writer: exchange acq_rel (TakeSleepers)
//                 partner (no lost wake-up): Head store then mask load against mask RMW then Head
//                 load (Pending). Once FenceAck is set both sides are seq_cst: one total order, so
//                 the writer sees the bit or the reader sees Head. Before it, the reader's
//                 system-wide barrier splits the writer's light store, flag and mask loads into
//                 seen-by-the-reader or seeing-the-reader.
// FullFence (cmp) reader at its first sleeps, before the     writer before and after its Head store until
//                 ack: seq_cst; sticky ("a reader slept")    it saw it: acquire (partner: the reader's
//                                                            store; a look after another handle's ack is
//                                                            ordered by the write lock); a writer
//                                                            opening: seq_cst, once
// FenceAck (cmp)  writer once it saw FullFence: seq_cst;     reader at each sleep: seq_cst; when set it
//                 its later records all publish with full    skips the barrier. partner: the ack store,
//                 fences                                     so Heads stored before it are seen
// Wake (cmp)      writer: fetch_add release (TakeSleepers)   sleeper: acquire (WakeValue), futex
//                 partner: the sleeper's acquire before it announces
// Account[i]      its reader only, at each settling call:    monitors: acquire, the sequence around
// (cmp)           sequence odd relaxed, words release, then  them (LoadAccount); then the owner
//                 sequence even release (ShowAccount)        entry's sequence acquire (the claim tag)
//                 partner: the monitor's acquire of a word or of the even sequence; the writer never
//                 touches these lines
// Owner[i] (cmp)  the slot's claimer or a taker-over: sequence  SlotOwner, ReleaseDeadSlot, a claim: acquire
//                 CAS even->odd acq_rel, words release, then   of the sequence, the words, the sequence
//                 fetch_add release back to even (Rewrite)      again (an odd or moved one: not read)
//                 partner: the closing fetch_add with the readers' acquire loads
// User area       writers under the write lock, in aligned   kx_CopyHeader: relaxed (a value, not a
//                 words: relaxed (StoreUserArea)             signal); kx_GetParamPtr users: in place
// (any header word) as above                                 kx_CopyHeader (CopyHeaderPage): each word at
//                                                            its stores' width, Head acquire, others relaxed
// Writer record   writer opens and closes, under its sequence  kx_WriterState: acquire, between two
// (cmp)           lock: CAS acq_rel, words release, then the  acquire loads of the sequence (Writer)
//                 sequence fetch_add release (WriterOpened,   partner: the closing fetch_add, so a
//                 WriterClosed)                               closed state is seen after the count of
//                                                             the records written before the close

#include "uadmmf/ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tolvane.h"
#include "uadmmf/testpoint.h"

namespace tolvane {

namespace {

constexpr uint64_t kMaxFile = 0xFFFFFFFFull;  // offsets are 32-bit words

std::string Field(const char* name, uint64_t value) {
    return std::string(name) + " " + std::to_string(value) + " in the header";
}

}  // namespace

std::string RingView::CheckGeometry(const layout::Geometry& g) {
    if (g.dataOffset != layout::kHeaderPage)
        return Field("DataOffset", g.dataOffset) + ": expected " + std::to_string(layout::kHeaderPage) +
               ", not a usable stream";
    if (g.items == 0) return Field("Items", 0) + ": not a usable stream";
    if (g.itemSize == 0) return Field("item size", 0) + ": not a usable stream";
    if (g.End() > kMaxFile)
        return "Items " + std::to_string(g.items) + " x node size " + std::to_string(uint64_t(g.itemSize) + 4) +
               " in the header: the ring does not fit 4 GiB, not a usable stream";
    return {};
}

RingView::RingView(uint8_t* base, const layout::Geometry& g, Companion* comp)
    : base_(base),
      dataOffset_(g.dataOffset),
      items_(g.items),
      nodeSize_(g.NodeSize()),
      dataSize_(uint32_t(g.DataSize())),
      comp_(comp),
      basePosition_(g.dataOffset / g.NodeSize()) {}

void RingView::MovePtrPop(uint32_t offset) {
    // Only the wrapped value is ever stored: an unwrapped one would point
    // past the view for anyone who copies it.
    auto word = layout::Shared<uint32_t>(base_, offset);
    word.store(Advance(word.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

uint32_t RingView::NodeCount(int32_t slot) const {
    if (slot >= 0 && slot < layout::kSlots) return TailWord(slot).load(std::memory_order_relaxed) / nodeSize_;
    return HeadWord().load(std::memory_order_relaxed) / nodeSize_;
}

// ---- the write path ---------------------------------------------------------

// The count of records before the one about to be written at head, as the
// companion must show it. Repairs what a writer killed between its Head
// store and its count store left, and restarts the count (telling readers
// through the epoch) when Head moved without a count or was damaged.
uint64_t RingView::CountForPush(uint32_t head, bool damaged) {
    const uint64_t c = comp_->Count();
    const uint32_t at = Index(head), items = items_;
    if (!damaged && at == c % items) return c;
    if (!damaged && at == (c + 1) % items && comp_->Announced() == c) {
        comp_->Publish(c + 1);  // the dead writer's record was published: count it
        return c + 1;
    }
    const uint64_t rebased = c + (at + items - c % items) % items;
    comp_->Recount(rebased);
    return rebased;
}

uint32_t RingView::Reserve(uint64_t& count) {
    uint32_t h = HeadWord().load(std::memory_order_relaxed);  // only writers store Head
    if (h == published_.head && h != 0 && (comp_ == nullptr || comp_->Count() == published_.count)) {
        // As this view left them: h is a node and the count is its own.
        count = published_.count;
        reservedIndex_ = published_.index;
    } else {
        const bool damaged = !ValidNode(h);
        if (damaged) h = dataOffset_;  // damaged from outside: restart at node 0, counts then unknown
        count = comp_ != nullptr ? CountForPush(h, damaged) : 0;
        reservedIndex_ = Index(h);
    }
    // The count published before stays ordered before this record's bytes
    // (the readers' torn check relies on it; free on x86).
    layout::FenceRelease();
    return h;
}

uint32_t RingView::Publish(uint32_t h, uint32_t size, uint64_t count) {
    auto head = HeadWord();
    layout::Store32(DataBuf(h), size);
    const uint32_t next = Advance(h);
    // h is the node Reserve gave: its index is known.
    const uint32_t index = reservedIndex_;
    published_ = WriterView{next, next == dataOffset_ ? 0 : index + 1, count + 1, basePosition_ + index};
    if (comp_ == nullptr) {
        // Publishes the node's length word and payload to readers' acquire.
        head.store(next, std::memory_order_release);
        return 0;
    }
    // Publishes the node. The load of the sleepers below must not pass
    // this store (pairs with Companion::Announce): until a reader first
    // sleeps, its system-wide barrier keeps that order, so a compiler
    // barrier is enough here and the mask is one load of a line nobody
    // writes; from then on (or without the barrier registered), a full fence.
    // Another writer handle of this process may have acknowledged already,
    // and a reader trusting that acknowledgement issues no barrier: this
    // store must then be full too. The write lock orders that handle's
    // acquire look before this one, so the flag is seen here.
    if (!fullFence_ && comp_->FullFenceWanted(std::memory_order_acquire)) fullFence_ = true;
    comp_->AnnounceRecord(count);  // on the count's line, already this writer's
    if (fullFence_) {
        head.store(next, std::memory_order_seq_cst);
    } else {
        head.store(next, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    testpoint::Hit(testpoint::Point::HeadStored);
    comp_->Publish(count + 1);
    // Loaded after the Head store: a reader that asked before its barrier
    // is seen here. Once seen, every later record publishes with a full
    // fence, and the reader may trust that from the acknowledgement on.
    if (!fenceAcked_ && comp_->FullFenceWanted(std::memory_order_acquire)) {
        fullFence_ = true;
        fenceAcked_ = true;
        comp_->AckFullFence();
    }
    return comp_->Sleepers();
}

// Flattened: Reserve and Publish inline into one frame, so the writer's
// view of Head, index and count stays in registers between them.
[[gnu::flatten]] uint32_t RingView::Push(const void* data, uint32_t size) {
    uint64_t count = 0;
    const uint32_t h = Reserve(count);
    // Whole 32-bit words are carried; a tail of 1-3 bytes is not.
    std::memcpy(DataBuf(h) + layout::kLengthWord, data, size & ~3u);
    return Publish(h, size, count);
}

// ---- reader slots -----------------------------------------------------------

int32_t RingView::ClaimFreeSlot() {
    auto map = TailMapByte();
    uint8_t seen = map.load(std::memory_order_relaxed);
    int slot;
    do {
        if (seen == 0xFF) return -1;
        slot = std::countr_one(seen);  // lowest clear bit
    } while (!map.compare_exchange_weak(seen, uint8_t(seen | (1u << slot)), std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
    if (comp_ != nullptr) comp_->RecordOwner(slot, TakeSlotMark(slot));
    return slot;
}

// The mark goes with the claim: taken before the owner entry says so, and
// held by this view's open file description, so by every process that
// shares it after a fork, until the slot is released or the last of them
// ends. False when it cannot be had: the owner is then judged by its process.
bool RingView::TakeSlotMark(int32_t slot) {
    if (comp_ == nullptr || testpoint::Hit(testpoint::Point::MarkFails)) return false;
    // Held for a moment by a releaser about to drop it or by a take-over
    // judging the slot: a few tries. Held on: a live owner whose claim was
    // cleared by force.
    for (int attempt = 0; attempt < 64; ++attempt) {
        switch (TryMark(slot)) {
            case platform::Mark::Ours: return true;
            case platform::Mark::Others: platform::Yield(); continue;
            default: return false;
        }
    }
    return false;
}

// One try at the slot's mark; when it is had, the view remembers holding it
// (DropSlotMark gives it back). Others: held elsewhere, the caller decides
// whether to wait.
platform::Mark RingView::TryMark(int32_t slot) {
    const platform::Mark m = platform::TakeMark(markFile_, kMarkBase + uint64_t(slot));
    if (m == platform::Mark::Ours) HeldMarks().fetch_or(uint8_t(1u << slot), std::memory_order_relaxed);
    return m;
}

void RingView::DropSlotMark(int32_t slot) {
    if (!HoldsMark(slot)) return;
    platform::DropMark(markFile_, kMarkBase + uint64_t(slot));
    HeldMarks().fetch_and(uint8_t(~(1u << slot)), std::memory_order_relaxed);
}

SlotMark RingView::ProbeSlotMark(const void* view, int slot) {
    const auto* v = static_cast<const RingView*>(view);
    if (v->HoldsMark(slot)) return SlotMark::Held;  // a description does not see its own marks
    switch (platform::ProbeMark(v->markFile_, kMarkBase + uint64_t(slot))) {
        case platform::Mark::Others: return SlotMark::Held;
        case platform::Mark::Free: return SlotMark::Free;
        default: return SlotMark::Unknown;
    }
}

// All eight claimed: take over, in place, a slot whose recorded owner is
// provably dead. Its TailMap bit stays set throughout, so no other claim
// can meet it half taken. The slot's mark is taken first: a live owner
// holds it (the slot is left alone), and of two claimers only one gets it.
int32_t RingView::TakeOverDeadSlot() {
    if (comp_ == nullptr) return -1;
    for (int slot = 0; slot < layout::kSlots; ++slot) {
        if (HoldsMark(slot)) continue;
        const platform::Mark m = TryMark(slot);
        if (m == platform::Mark::Others) continue;
        const bool took = m == platform::Mark::Ours;
        if (!comp_->ReplaceDeadOwner(slot, true, took ? SlotMark::Free : SlotMark::Unknown, took)) {
            DropSlotMark(slot);
            continue;
        }
        if (TailMapByte().load(std::memory_order_acquire) & (1u << slot)) return slot;
        comp_->ClearOwner(slot);  // freed meanwhile by a release that keeps no owners: claim anew
        DropSlotMark(slot);
        return ClaimFreeSlot();
    }
    return -1;
}

int32_t RingView::ClaimSlot(ReadCursor* cursor) {
    int32_t slot = ClaimFreeSlot();
    if (slot < 0) slot = TakeOverDeadSlot();
    if (slot < 0) return -1;
    if (cursor != nullptr) *cursor = ReadCursor{};
    uint32_t head = StartPosition(cursor, true);
    TailWord(slot).store(ValidNode(head) ? head : dataOffset_, std::memory_order_relaxed);
    if (cursor != nullptr && comp_ != nullptr) {
        cursor->claimTag = comp_->OwnerSequence(slot);
        cursor->shows = true;
        ShowAccount(slot, cursor);
    }
    return slot;
}

int32_t RingView::ReleaseSlot(int32_t slot) {
    if (slot < 0 || slot >= layout::kSlots) return -1;
    // The owner entry goes first: a claimed bit never shows a stale owner.
    if (comp_ != nullptr && (TailMapByte().load(std::memory_order_relaxed) & (1u << slot))) comp_->ClearOwner(slot);
    uint8_t before = TailMapByte().fetch_and(uint8_t(~(1u << slot)), std::memory_order_acq_rel);
    DropSlotMark(slot);  // last: until the bit is clear, the slot is still this handle's
    if ((before & (1u << slot)) == 0) return 0;
    MarkEvent(slot, false);
    layout::Shared<uint16_t>(base_, layout::Period(slot)).store(0, std::memory_order_relaxed);
    return 1;
}

int32_t RingView::SlotOwner(int32_t slot, uint32_t& pid) const {
    pid = 0;
    if (slot < 0 || slot >= layout::kSlots) return -1;
    if ((TailMapByte().load(std::memory_order_acquire) & (1u << slot)) == 0) return KX_OWNER_FREE;
    if (comp_ == nullptr) return KX_OWNER_UNRECORDED;
    switch (comp_->Owner(slot, pid, ProbeSlotMark, this)) {
        case OwnerState::None: return KX_OWNER_UNRECORDED;
        case OwnerState::Dead: return KX_OWNER_DEAD;
        case OwnerState::Foreign: return KX_OWNER_FOREIGN;
        default: return KX_OWNER_ALIVE;
    }
}

int32_t RingView::ReleaseDeadSlot(int32_t slot) {
    if (slot < 0 || slot >= layout::kSlots) return -1;
    if (comp_ == nullptr || (TailMapByte().load(std::memory_order_acquire) & (1u << slot)) == 0) return 0;
    if (HoldsMark(slot)) return 0;  // this view's own live claim
    // Judged holding the mark, as a take-over is (see TakeOverDeadSlot).
    const platform::Mark m = TryMark(slot);
    if (m == platform::Mark::Others) return 0;
    if (!comp_->ReplaceDeadOwner(slot, false, m == platform::Mark::Ours ? SlotMark::Free : SlotMark::Unknown, false)) {
        DropSlotMark(slot);
        return 0;
    }
    return ReleaseSlot(slot);  // drops the mark after the bit
}

void RingView::MarkEvent(int32_t slot, bool on) {
    layout::Shared<uint8_t>(base_, layout::EvIsOn(slot)).store(on ? 1 : 0, std::memory_order_relaxed);
}

// ---- the loss account ---------------------------------------------------------

uint32_t RingView::ClampedLength(const uint8_t* node) const {
    // A length word above the item size only comes from a damaged file or a
    // foreign writer; never let it carry a read past the node.
    return std::min(layout::Load32(node), ItemSize());
}

// Records written so far and Head, from one snapshot of the writer: the
// count is that of Head's node, or one less while the writer is between
// its two stores (or died there), which it announced. Any other Head
// moved without a count (a writer that does not count may move it by
// whole rings and one node).
RingView::Account RingView::Written(uint64_t& written, uint32_t& head, uint32_t& epoch) const {
    if (comp_ == nullptr) return Account::Uncounted;
    uint64_t c, announced;
    if (!comp_->Snapshot(base_, c, head, epoch, announced)) return Account::Busy;
    if (!ValidNode(head)) return Account::Uncounted;
    const uint32_t at = Index(head), items = items_;
    if (at == c % items) {
        written = c;
    } else if (at == (c + 1) % items && announced == c) {
        written = c + 1;
    } else {
        return Account::Uncounted;
    }
    return Account::Exact;
}

// Head for a new position (claim, reset), with the records written so far
// for a counting reader. A claim starts counting; a reset keeps counting
// only while the count stays known.
uint32_t RingView::StartPosition(ReadCursor* cursor, bool claim) {
    if (cursor != nullptr && (claim || cursor->exact) && comp_ != nullptr) {
        for (int attempt = 0; attempt < 64; ++attempt) {
            uint64_t written;
            uint32_t head, epoch;
            Account a = Written(written, head, epoch);
            if (a == Account::Busy) continue;
            if (a == Account::Exact && (claim || epoch == cursor->epoch)) {
                if (claim) *cursor = ReadCursor{};
                cursor->readPos = written;
                cursor->epoch = epoch;
                cursor->exact = true;
                return head;
            }
            break;
        }
    }
    if (cursor != nullptr) cursor->exact = false;
    return HeadWord().load(std::memory_order_acquire);
}

// A counting reader settles its account from one snapshot of the writer:
// what the writer wrote beyond what the positions show as pending was
// overwritten unseen, and a record lent by address is lost if the writer
// has reached its node again. False, with nothing changed, when no
// snapshot could be had this time (the next call settles).
bool RingView::SettleAt(ReadCursor* cursor, uint32_t tail, uint32_t& head, uint64_t* pendingOut) {
    uint64_t written;
    uint32_t epoch;
    // The caller's reads of a lent record are done before the count is read.
    if (cursor->lent) layout::FenceAcquire();
    Account a = Written(written, head, epoch);
    if (a == Account::Busy) return false;
    if (a == Account::Uncounted || epoch != cursor->epoch || !ValidNode(tail)) {
        cursor->exact = false;
        head = HeadWord().load(std::memory_order_acquire);
        return true;
    }
    if (cursor->lent && written >= cursor->lentSeq + uint64_t(items_)) ++cursor->lost;
    cursor->lent = false;
    uint64_t pending = Span(tail, head) / nodeSize_;
    if (written < cursor->readPos || written - cursor->readPos < pending) {
        cursor->exact = false;  // a count that went back: another companion
        return true;
    }
    // A tail on Head reads as empty to the positions. After a lap of
    // exactly one ring that is what a reader gets (the ring looks empty);
    // but a tail rewound to the oldest record reaches Head with the next
    // write, and the count tells the whole ring is there, none of it
    // overwritten yet: the rewind asked for it.
    const uint64_t behind = written - cursor->readPos;
    if (pending == 0 && behind == items_ && cursor->rewound) pending = items_;
    if (behind == 0) cursor->rewound = false;  // caught up
    cursor->lost += behind - pending;
    cursor->lapLost += behind - pending;  // they end where readPos now stands
    cursor->readPos = written - pending;
    if (pendingOut != nullptr) *pendingOut = pending;
    return true;
}

void RingView::Settle(int32_t slot, ReadCursor* cursor) {
    if (slot < 0 || slot >= layout::kSlots || cursor == nullptr || !cursor->exact) return;
    uint32_t head;
    if (SettleAt(cursor, TailWord(slot).load(std::memory_order_relaxed), head)) ShowAccount(slot, cursor);
}

// After copying `count` records from readPos on, one look at the writer:
// record r may mix two records if the writer has begun record r + Items,
// which it does only after publishing a count of r + Items. Those records,
// always the oldest of the copy, are counted lost; returns how many, for
// the caller to drop them. A copy located without a new snapshot (cached)
// that the writer reached changes nothing and asks for kRetry: the writer
// may have lapped the reader since, and only a snapshot numbers the records
// at the tail again.
uint32_t RingView::CheckTorn(ReadCursor* cursor, uint32_t count, bool cached) {
    if (cursor == nullptr || !cursor->exact) return 0;
    // The copy above is done before the writer's count is read again.
    layout::FenceAcquire();
    testpoint::Hit(testpoint::Point::CopyDone);
    uint32_t epoch;
    const uint64_t written = comp_->CountNow(epoch);
    const uint64_t first = cursor->readPos;
    if (epoch != cursor->epoch) {
        cursor->exact = false;
        return 0;
    }
    uint32_t torn = 0;
    if (written >= first + uint64_t(items_)) torn = uint32_t(std::min<uint64_t>(count, written - items_ - first + 1));
    if (torn != 0 && cached) {
        cursor->seenHead = 0;
        return kRetry;
    }
    cursor->lost += torn;
    cursor->lapLost = 0;  // the records before readPos are now this read's
    cursor->readPos = first + count;
    return torn;
}

// Every call that settles a counting reader's account shows it on the
// reader's own line of the companion: a few stores, no system call, and a
// line the writer never touches.
void RingView::ShowAccount(int32_t slot, const ReadCursor* cursor) {
    if (cursor == nullptr || !cursor->shows || slot < 0 || slot >= layout::kSlots) return;
    Companion::AccountWords a;
    a.flags = CompanionLayout::kAccountPublished | (cursor->exact ? CompanionLayout::kAccountExact : 0);
    a.received = cursor->received;
    a.lost = cursor->lost;
    a.next = cursor->readPos;
    comp_->ShowAccount(slot, cursor->claimTag, a);
}

bool RingView::ReaderAccount(int32_t slot, Companion::AccountWords& a) const {
    if (comp_ == nullptr || slot < 0 || slot >= layout::kSlots) return false;
    if ((TailMapByte().load(std::memory_order_acquire) & (1u << slot)) == 0) return false;
    return comp_->LoadAccount(slot, a);
}

bool RingView::RecordsWritten(uint64_t& n) const {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t head, epoch;
        Account a = Written(n, head, epoch);
        if (a != Account::Busy) return a == Account::Exact;
    }
    return false;
}

// ---- reads --------------------------------------------------------------------

// Finds the node at the slot's tail: its clamped length, or 0 when nothing
// can be read. A counting reader settles its account first, empty ring included.
uint32_t RingView::Locate(int32_t slot, uint32_t& tail, uint32_t& head, ReadCursor* cursor, bool* cached) {
    if (slot < 0 || slot >= layout::kSlots) return 0;
    tail = TailWord(slot).load(std::memory_order_relaxed);
    if (cursor != nullptr && cursor->exact) {
        if (cached != nullptr && !cursor->lent && cursor->seenHead != 0 && tail == cursor->ownTail &&
            tail != cursor->seenHead) {
            // Behind the Head of the last snapshot: the records up to it were
            // published then (that acquire still covers their bytes), and the
            // torn check after the copy proves them. Both positions are nodes.
            head = cursor->seenHead;
            *cached = true;
            return ClampedLength(DataBuf(tail));
        }
        uint64_t pending = 0;
        if (!SettleAt(cursor, tail, head, &pending)) return 0;
        // Still exact: SettleAt found tail and head to be nodes.
        cursor->seenHead = cursor->exact ? head : 0;
        cursor->ownTail = tail;
        // A whole ring pending: the copy runs from the tail round to it again.
        if (cursor->exact && pending == items_) return ClampedLength(DataBuf(tail));
    } else {
        head = HeadWord().load(std::memory_order_acquire);
    }
    if (tail == head || !ValidNode(tail) || !ValidNode(head)) return 0;
    return ClampedLength(DataBuf(tail));
}

uint32_t RingView::Pop(void* buf, int32_t slot, ReadCursor* cursor) {
    uint32_t n = 0;
    return PopBatch(buf, 1, &n, slot, cursor) != 0 ? n : 0;
}

uint32_t RingView::PopPtr(void** bufAddr, int32_t slot, ReadCursor* cursor) {
    uint32_t tail, head;
    uint32_t n = Locate(slot, tail, head, cursor);
    if (n == 0) {
        ShowAccount(slot, cursor);  // settled, an empty ring included
        return 0;
    }
    *bufAddr = DataBuf(tail) + layout::kLengthWord;
    if (cursor != nullptr && cursor->exact) {
        // Still the caller's until its next call, which checks it (SettleAt).
        cursor->lentSeq = cursor->readPos++;
        cursor->lent = true;
        cursor->lapLost = 0;
    }
    MovePtrPop(layout::Tail(slot));
    if (cursor != nullptr) {
        cursor->seenHead = 0;
        ++cursor->received;
        ShowAccount(slot, cursor);
    }
    return n;
}

// A peek is a call on the handle like any other: a record lent by address
// stops being the caller's there, so it is checked (and the account settled)
// then, not at some later read after the writer may have moved on.
uint32_t RingView::Peek(void* buf, int32_t slot, ReadCursor* cursor) {
    uint32_t tail, head;
    uint32_t n = Locate(slot, tail, head, cursor);
    ShowAccount(slot, cursor);
    if (n != 0) std::memcpy(buf, DataBuf(tail) + layout::kLengthWord, n & ~3u);
    return n;
}

uint32_t RingView::PeekPtr(void** bufAddr, int32_t slot, ReadCursor* cursor) {
    uint32_t tail, head;
    uint32_t n = Locate(slot, tail, head, cursor);
    ShowAccount(slot, cursor);
    if (n != 0) *bufAddr = DataBuf(tail) + layout::kLengthWord;
    return n;
}

uint32_t RingView::PopBatch(void* buf, uint32_t max, uint32_t* lengths, int32_t slot, ReadCursor* cursor) {
    if (max == 0) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    const uint32_t cell = ItemSize();
    // A record counted lost is never handed out: when the writer reached
    // the oldest ones during the copy they are dropped, and when it reached
    // all of them the read goes on from the records after them.
    for (;;) {
        uint32_t tail, head;
        bool cached = false;
        uint32_t n = Locate(slot, tail, head, cursor, &cached);
        uint32_t count = 0;
        uint32_t t = tail;
        // Everything up to the Head seen once: one acquire covers the batch.
        while (n != 0) {
            std::memcpy(out + size_t(count) * cell, DataBuf(t) + layout::kLengthWord, n & ~3u);
            lengths[count++] = n;
            t = Advance(t);
            if (count == max || t == head) break;
            n = ClampedLength(DataBuf(t));  // an unwritten node stops the batch, as it stops kx_Read
        }
        if (count == 0) {
            ShowAccount(slot, cursor);  // settled, an empty ring included
            return 0;
        }
        const uint32_t torn = CheckTorn(cursor, count, cached);
        if (torn == kRetry) continue;
        TailWord(slot).store(t, std::memory_order_relaxed);
        if (cursor != nullptr) {
            cursor->ownTail = t;
            cursor->received += count - torn;
        }
        ShowAccount(slot, cursor);
        if (torn == count) continue;
        // Rare: the intact ones move down over the dropped ones, each its
        // own whole words only (a cell beyond them stays untouched).
        for (uint32_t i = torn; i < count; ++i) {
            std::memmove(out + size_t(i - torn) * cell, out + size_t(i) * cell, lengths[i] & ~3u);
            lengths[i - torn] = lengths[i];
        }
        return count - torn;
    }
}

uint32_t RingView::Pending(int32_t slot) const {
    if (slot < 0 || slot >= layout::kSlots) return 0;
    uint32_t tail = TailWord(slot).load(std::memory_order_relaxed);
    uint32_t head = HeadWord().load(std::memory_order_seq_cst);
    if (tail == head || !ValidNode(tail) || !ValidNode(head)) return 0;
    return Span(tail, head) / nodeSize_;
}

void RingView::ResetTail(int32_t slot, ReadCursor* cursor) {
    if (slot < 0 || slot >= layout::kSlots) return;
    // Settled first: what was overwritten before the reset stays counted lost.
    Settle(slot, cursor);
    if (cursor != nullptr) cursor->seenHead = 0;
    if (cursor != nullptr) cursor->lapLost = 0;  // skipped on purpose from here: a rewind gives back nothing before
    uint32_t head = StartPosition(cursor, false);
    TailWord(slot).store(ValidNode(head) ? head : dataOffset_, std::memory_order_relaxed);
    ShowAccount(slot, cursor);
}

uint32_t RingView::RewindTail(int32_t slot, uint32_t n, ReadCursor* cursor) {
    if (slot < 0 || slot >= layout::kSlots) return 0;
    uint32_t tail = TailWord(slot).load(std::memory_order_relaxed);
    uint32_t head = 0;
    uint64_t counted = 0;
    // Settled first: readPos is then the number of the record at the tail.
    if (cursor != nullptr && cursor->exact) {
        if (!SettleAt(cursor, tail, head, &counted)) return 0;
    } else {
        head = HeadWord().load(std::memory_order_acquire);
    }
    if (!ValidNode(tail) || !ValidNode(head)) {
        ShowAccount(slot, cursor);
        return 0;
    }
    const uint64_t pending = cursor != nullptr && cursor->exact ? counted : Span(tail, head) / nodeSize_;
    // The node at the head is the next one overwritten: it is never counted.
    uint64_t limit = pending < items_ ? std::min<uint64_t>(n, uint64_t(items_) - 1 - pending) : 0;
    if (cursor != nullptr && cursor->exact) limit = std::min<uint64_t>(limit, cursor->readPos);
    uint32_t back = 0, t = tail;
    while (back < limit) {
        uint32_t prev = t == dataOffset_ ? dataOffset_ + dataSize_ - nodeSize_ : t - nodeSize_;
        if (layout::Load32(DataBuf(prev)) == 0) break;  // never written: the ring has not gone round yet
        t = prev;
        ++back;
    }
    if (cursor != nullptr && cursor->exact) {
        cursor->readPos -= back;
        if (back != 0) cursor->rewound = true;
        // Records a lap counted lost that the rewind reaches are read after
        // all: they are no longer lost (received + lost stays the count).
        const uint64_t back_lost = std::min<uint64_t>(back, cursor->lapLost);
        cursor->lost -= back_lost;
        cursor->lapLost -= back_lost;
    }
    if (cursor != nullptr) cursor->seenHead = 0;
    TailWord(slot).store(t, std::memory_order_relaxed);
    ShowAccount(slot, cursor);
    return back;
}

}  // namespace tolvane
