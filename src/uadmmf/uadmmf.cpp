// Shared words of a stream, who stores and loads each, and with which order.
// Header words live in the stream file, the others in its companion.
//
// word            stored by (order)                         loaded by (order)
// --------------  ----------------------------------------  -----------------------------------------
// Head            writer under the write lock: release, or  readers: acquire (Locate, Snapshot) and
//                 seq_cst when a full fence is due           seq_cst (Pending, for the sleep handshake);
//                 (PushNoFlag, MovePtr)                      writer: relaxed (only writers store it)
//                 partner: every reader acquire of Head, so the node's bytes are seen with it
// Tail[i]         its reader only: relaxed (AcquireTail,     its reader: relaxed; the writer never
//                 PopBatch, MovePtrPop, ResetTail)           looks; inspectors copy it for display
// TailMap         claim: CAS acq_rel; release: fetch_and     claim: relaxed, then the CAS
//                 acq_rel (AcquireTail, ReleaseForeignSlot)  partner: each RMW with the previous one
// EvIsOn, Period  claim and release: relaxed (display only)  inspectors
// Count (cmp)     writer after each Head store: release      readers: acquire (Snapshot, CountNow),
//                 (Publish; Recount after the epoch)         then Head acquire, then Count relaxed again;
//                                                            writer: relaxed (only writers store it)
//                 partner: the readers' acquire; a release fence before each record's bytes keeps
//                 the previous count visible before they change (torn check)
// Epoch (cmp)     writer, when records went uncounted:       readers: relaxed after the Count acquire
//                 relaxed, ordered by the Count release
// WaitMask (cmp)  reader: fetch_or seq_cst (Announce),       writer after its Head store: seq_cst (Sleepers)
//                 fetch_and relaxed (Withdraw);
//                 writer: exchange acq_rel (WakeAll)
//                 partner: Head store / mask load against mask RMW / Head load, kept by a full fence
//                 on both sides or by the reader's system-wide barrier
// FullFence (cmp) reader whose barrier failed: seq_cst       writer at each record: relaxed (a late look
//                                                            only delays its switch, see FenceAck)
// FenceAck (cmp)  writer once it publishes with full fences:  reader that lacks the barrier: seq_cst;
//                 seq_cst                                    until it is set that reader sleeps short
// Wake (cmp)      writer: fetch_add release (WakeAll)        sleeper: acquire (WakeValue), futex
//                 partner: the sleeper's acquire before it announces

#include "uadmmf/uadmmf.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tolvane.h"
#include "uadmmf/testpoint.h"

namespace tolvane {

using layout::Geometry;

platform::Mutex& HProtect() {
    // Constant-initialised: it exists before any code of the library runs.
    static platform::Mutex lock;
    return lock;
}

namespace {

constexpr uint64_t kMaxFile = 0xFFFFFFFFull;  // offsets are 32-bit words

std::string Field(const char* name, uint64_t value) {
    return std::string(name) + " " + std::to_string(value) + " in the header";
}

// Why a header describes no usable ring, or "" when it does.
std::string CheckGeometry(const Geometry& g) {
    if (g.dataOffset != layout::kHeaderPage)
        return Field("DataOffset", g.dataOffset) + ": expected 4096, not a usable stream";
    if (g.items == 0) return Field("Items", 0) + ": not a usable stream";
    if (g.itemSize == 0) return Field("item size", 0) + ": not a usable stream";
    if (g.End() > kMaxFile)
        return "Items " + std::to_string(g.items) + " x node size " + std::to_string(uint64_t(g.itemSize) + 4) +
               " in the header: the ring does not fit 4 GiB, not a usable stream";
    return {};
}

}  // namespace

TUseMMapRingBuf::~TUseMMapRingBuf() { Destroy(); }

bool TUseMMapRingBuf::Init(const char* Name, int32_t Nodes, int32_t ItmSize, std::string& err, bool mayCreate) {
    ReadOnly_ = false;
    return Attach(Name, err, mayCreate, Nodes, ItmSize);
}

bool TUseMMapRingBuf::InitReadOnly(const char* Name, std::string& err) {
    ReadOnly_ = true;
    return Attach(Name, err, false, 0, 0);
}

bool TUseMMapRingBuf::Attach(const char* Name, std::string& err, bool mayCreate, int32_t Nodes, int32_t ItmSize) {
    BufName = Name != nullptr ? Name : "";
    std::replace(BufName.begin(), BufName.end(), '\\', '/');
    FileName_ = BufName + ".#";

    auto fail = [&](std::string why) {
        err = std::move(why);
        BufName.clear();
        FileName_.clear();
        ReadOnly_ = false;
        return false;
    };

    if (!platform::FileExists(FileName_)) {
        if (!mayCreate) {
            if (platform::IsDirectory(FileName_)) return fail("'" + FileName_ + "' is a directory, not a stream file");
            return fail("no stream '" + FileName_ + "'");
        }
        Geometry g{layout::kHeaderPage, uint32_t(Nodes), uint32_t(ItmSize)};
        if (Nodes <= 0) return fail("node count " + std::to_string(Nodes) + ": must be at least 1");
        if (ItmSize <= 0) return fail("item size " + std::to_string(ItmSize) + ": must be at least 1");
        if (g.End() > kMaxFile) return fail("item size " + std::to_string(ItmSize) + ": the stream would exceed 4 GiB");
        uint8_t header[layout::kHeaderSize];
        layout::WriteNewHeader(header, g);
        // The file holds exactly the ring: whole blocks for every count in use.
        auto made = platform::CreateFileAtomically(FileName_, g.End(), header, sizeof header, err);
        if (made == platform::CreateResult::Failed) return fail(err);
        // Created, or another opener won the race: attach to what is there.
    }

    int fd = platform::OpenExisting(FileName_, err, !ReadOnly_);
    if (fd < 0) return fail(err);
    uint8_t header[layout::kHeaderSize];
    if (!platform::ReadAt(fd, 0, header, sizeof header)) {
        platform::CloseFile(fd);
        return fail("'" + FileName_ + "' is shorter than a stream header (128 bytes)");
    }
    Geometry g = layout::ReadGeometry(header);
    if (std::string why = CheckGeometry(g); !why.empty()) {
        platform::CloseFile(fd);
        return fail("'" + FileName_ + "': " + why);
    }
    uint32_t head = layout::Load32(header + layout::kHead);
    uint32_t nodeSize = g.itemSize + layout::kLengthWord;
    if (head < g.dataOffset || head >= g.End() || (head - g.dataOffset) % nodeSize != 0) {
        platform::CloseFile(fd);
        return fail("'" + FileName_ + "': " + Field("Head", head) + " is not a node of the ring");
    }
    std::string mapErr;
    void* view = platform::MapFd(fd, g.End(), mapErr, !ReadOnly_);
    if (view == nullptr) {
        platform::CloseFile(fd);
        return fail("'" + FileName_ + "': " + mapErr + " (a short or truncated stream file)");
    }

    PMap = static_cast<uint8_t*>(view);
    ViewSize = g.End();
    PUser = PMap + layout::kUserArea;
    DataOffset = g.dataOffset;
    Items = int32_t(g.items);
    NodeSize = nodeSize;
    DataSize = uint32_t(g.DataSize());
    // The file's identity from this descriptor: the name may already be another file's.
    platform::FileId id;
    if (platform::FileIdentityOf(fd, id)) {
        uint32_t now = HeadWord().load(std::memory_order_relaxed);
        Comp = ReadOnly_ ? Companion::OpenReadOnly(id, g.items, g.itemSize)
                         : Companion::Open(id, FileName_, g.items, g.itemSize, Index(ValidNode(now) ? now : DataOffset));
    }
    platform::CloseFile(fd);
    return true;
}

void TUseMMapRingBuf::Destroy() {
    AbandonClaim();
    for (auto& ev : EvTail) platform::CloseEvent(ev);
    delete Comp;
    Comp = nullptr;
    LightPublish = false;
    FenceAcked = false;
    ReadOnly_ = false;
    platform::Unmap(PMap, ViewSize);
    PMap = nullptr;
    PUser = nullptr;
    ViewSize = 0;
    BufName.clear();
    BufName.shrink_to_fit();
}

void TUseMMapRingBuf::MovePtr(uint32_t offset) {
    auto word = layout::Shared<uint32_t>(PMap, offset);
    // Only the wrapped value is ever stored: an unwrapped one would point
    // past the view for anyone who copies it.
    word.store(Advance(word.load(std::memory_order_relaxed)), std::memory_order_release);
}

void TUseMMapRingBuf::MovePtrPop(uint32_t offset) {
    auto word = layout::Shared<uint32_t>(PMap, offset);
    word.store(Advance(word.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

// The count of records before the one about to be written at head, as the
// companion must show it. Repairs what a writer killed between its Head
// store and its count store left, and restarts the count (telling readers
// through the epoch) when Head moved without a count or was damaged.
uint64_t TUseMMapRingBuf::CountForPush(uint32_t head, bool damaged) {
    const uint64_t c = Comp->Count();
    const uint32_t at = Index(head), items = uint32_t(Items);
    if (!damaged && at == c % items) return c;
    if (!damaged && at == (c + 1) % items) {
        Comp->Publish(c + 1);  // the dead writer's record was published: count it
        return c + 1;
    }
    const uint64_t rebased = c + (at + items - c % items) % items;
    Comp->Recount(rebased);
    return rebased;
}

uint32_t TUseMMapRingBuf::PushNoFlag(const void* Data, int32_t Size) {
    if (Size < 1 || uint32_t(Size) > ItemSize() || Data == nullptr || ReadOnly_) return KX_WRITE_REJECTED;
    // A claim of this handle holds the lock: taking it again would never return.
    if (ClaimOpen.load(std::memory_order_relaxed)) return KX_WRITE_REJECTED;
    uint64_t count = 0;
    uint32_t h = LockHead(count);
    // Whole 32-bit words are carried; a tail of 1-3 bytes is not.
    std::memcpy(DataBuf(h) + layout::kLengthWord, Data, uint32_t(Size) & ~3u);
    return PublishAndUnlock(h, uint32_t(Size), count);
}

uint8_t* TUseMMapRingBuf::Claim(int32_t Size) {
    if (Size < 1 || uint32_t(Size) > ItemSize() || ReadOnly_ || ClaimOpen.load(std::memory_order_relaxed))
        return nullptr;
    ClaimedNode = LockHead(ClaimedCount);
    ClaimedSize = uint32_t(Size);
    ClaimOpen.store(true, std::memory_order_relaxed);
    return DataBuf(ClaimedNode) + layout::kLengthWord;
}

uint32_t TUseMMapRingBuf::Commit(int32_t Size) {
    if (!ClaimOpen.load(std::memory_order_relaxed)) return KX_WRITE_REJECTED;
    ClaimOpen.store(false, std::memory_order_relaxed);
    if (Size < 1 || uint32_t(Size) > ClaimedSize) {
        HProtect().unlock();  // the claim ends, nothing is published
        return KX_WRITE_REJECTED;
    }
    return PublishAndUnlock(ClaimedNode, uint32_t(Size), ClaimedCount);
}

void TUseMMapRingBuf::AbandonClaim() {
    if (!ClaimOpen.load(std::memory_order_relaxed)) return;
    ClaimOpen.store(false, std::memory_order_relaxed);
    HProtect().unlock();
}

// Takes the write lock and returns the node to fill, with the count of
// records before it as the companion must show it.
uint32_t TUseMMapRingBuf::LockHead(uint64_t& count) {
    HProtect().lock();
    uint32_t h = HeadWord().load(std::memory_order_relaxed);  // only writers store Head
    const bool damaged = !ValidNode(h);
    if (damaged) h = DataOffset;  // damaged from outside: restart at node 0, counts then unknown
    count = Comp != nullptr ? CountForPush(h, damaged) : 0;
    // The count published before stays ordered before this record's bytes
    // (the readers' torn check relies on it; free on x86).
    layout::FenceRelease();
    return h;
}

uint32_t TUseMMapRingBuf::PublishAndUnlock(uint32_t h, uint32_t Size, uint64_t count) {
    auto head = HeadWord();
    layout::Store32(DataBuf(h), Size);
    const uint32_t next = Advance(h);
    uint32_t sleepers = 0;
    if (Comp != nullptr) {
        const bool wanted = Comp->FullFenceWanted();
        // Publishes the node. The load of the sleepers below must not pass
        // this store (pairs with Companion::Announce): readers about to
        // sleep issue a system-wide barrier when this process registered
        // for it, so a compiler barrier is enough here; otherwise, or when a
        // reader lacks that barrier, a full fence.
        if (LightPublish && !wanted) {
            head.store(next, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            head.store(next, std::memory_order_seq_cst);
            if (wanted && !FenceAcked) {
                Comp->AckFullFence();
                FenceAcked = true;
            }
        }
        testpoint::Hit(testpoint::Point::HeadStored);
        Comp->Publish(count + 1);
        sleepers = Comp->Sleepers();
    } else {
        // Publishes the node's length word and payload to readers' acquire.
        head.store(next, std::memory_order_release);
    }
    HProtect().unlock();
    // Outside the lock: only readers that announced a sleep cost a system call.
    if (sleepers != 0) Comp->WakeAll();
    return h / NodeSize;
}

uint32_t TUseMMapRingBuf::NodeCount(int32_t NTail) const {
    if (NTail >= 0 && NTail < layout::kSlots) return TailWord(NTail).load(std::memory_order_relaxed) / NodeSize;
    return HeadWord().load(std::memory_order_relaxed) / NodeSize;
}

// ---- reader slots ---------------------------------------------------------

int32_t TUseMMapRingBuf::ClaimFreeSlot() {
    auto map = TailMapByte();
    uint8_t seen = map.load(std::memory_order_relaxed);
    int slot;
    do {
        if (seen == 0xFF) return -1;
        slot = std::countr_one(seen);  // lowest clear bit
    } while (!map.compare_exchange_weak(seen, uint8_t(seen | (1u << slot)), std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
    if (Comp != nullptr) Comp->RecordOwner(slot);
    return slot;
}

// All eight claimed: take over, in place, a slot whose recorded owner is
// provably dead. Its TailMap bit stays set throughout, so no other claim
// can meet it half taken.
int32_t TUseMMapRingBuf::TakeOverDeadSlot() {
    if (Comp == nullptr) return -1;
    for (int slot = 0; slot < layout::kSlots; ++slot) {
        if (!Comp->ReplaceDeadOwner(slot, true)) continue;
        if (TailMapByte().load(std::memory_order_acquire) & (1u << slot)) return slot;
        Comp->ClearOwner(slot);  // freed meanwhile by a release that keeps no owners: claim anew
        return ClaimFreeSlot();
    }
    return -1;
}

int32_t TUseMMapRingBuf::AcquireTail(ReadCursor* cursor) {
    if (ReadOnly_) return -1;
    int32_t slot = ClaimFreeSlot();
    if (slot < 0) slot = TakeOverDeadSlot();
    if (slot < 0) return -1;
    if (cursor != nullptr) *cursor = ReadCursor{};
    uint32_t head = Position(cursor, true);
    TailWord(slot).store(ValidNode(head) ? head : DataOffset, std::memory_order_relaxed);
    EvTail[slot] = platform::InitEvent(BufName + std::to_string(slot));
    layout::Shared<uint8_t>(PMap, layout::EvIsOn(slot)).store(1, std::memory_order_relaxed);
    return slot;
}

void TUseMMapRingBuf::ReleaseTail(int32_t NTail) {
    if (ReleaseForeignSlot(NTail) < 0) return;
    platform::CloseEvent(EvTail[NTail]);
}

int32_t TUseMMapRingBuf::ReleaseForeignSlot(int32_t slot) {
    if (slot < 0 || slot >= layout::kSlots || ReadOnly_) return -1;
    // The owner entry goes first: a claimed bit never shows a stale owner.
    if (Comp != nullptr && (TailMapByte().load(std::memory_order_relaxed) & (1u << slot))) Comp->ClearOwner(slot);
    uint8_t before = TailMapByte().fetch_and(uint8_t(~(1u << slot)), std::memory_order_acq_rel);
    if ((before & (1u << slot)) == 0) return 0;
    layout::Shared<uint8_t>(PMap, layout::EvIsOn(slot)).store(0, std::memory_order_relaxed);
    layout::Shared<uint16_t>(PMap, layout::Period(slot)).store(0, std::memory_order_relaxed);
    return 1;
}

int32_t TUseMMapRingBuf::SlotOwner(int32_t slot, uint32_t& pid) const {
    pid = 0;
    if (slot < 0 || slot >= layout::kSlots) return -1;
    if ((TailMapByte().load(std::memory_order_acquire) & (1u << slot)) == 0) return KX_OWNER_FREE;
    if (Comp == nullptr) return KX_OWNER_UNRECORDED;
    switch (Comp->Owner(slot, pid)) {
        case OwnerState::None: return KX_OWNER_UNRECORDED;
        case OwnerState::Dead: return KX_OWNER_DEAD;
        case OwnerState::Foreign: return KX_OWNER_FOREIGN;
        default: return KX_OWNER_ALIVE;
    }
}

int32_t TUseMMapRingBuf::ReleaseDeadSlot(int32_t slot) {
    if (slot < 0 || slot >= layout::kSlots || ReadOnly_) return -1;
    if (Comp == nullptr || (TailMapByte().load(std::memory_order_acquire) & (1u << slot)) == 0) return 0;
    if (!Comp->ReplaceDeadOwner(slot, false)) return 0;
    return ReleaseForeignSlot(slot);
}

// ---- reads ------------------------------------------------------------------

uint32_t TUseMMapRingBuf::ClampedLength(const uint8_t* node) const {
    // A length word above the item size only comes from a damaged file or a
    // foreign writer; never let it carry a read past the node.
    return std::min(layout::Load32(node), ItemSize());
}

// Records written so far and Head, from one snapshot of the writer: the
// count is that of Head's node, or one less while the writer is between
// its two stores (or died there). Any other Head moved without a count.
TUseMMapRingBuf::Account TUseMMapRingBuf::Written(uint64_t& written, uint32_t& head, uint32_t& epoch) const {
    if (Comp == nullptr) return Account::Uncounted;
    uint64_t c;
    if (!Comp->Snapshot(PMap, c, head, epoch)) return Account::Busy;
    if (!ValidNode(head)) return Account::Uncounted;
    const uint32_t at = Index(head), items = uint32_t(Items);
    if (at == c % items) {
        written = c;
    } else if (at == (c + 1) % items) {
        written = c + 1;
    } else {
        return Account::Uncounted;
    }
    return Account::Exact;
}

// Head for a new position (claim, reset), with the records written so far
// for a counting reader. A claim starts counting; a reset keeps counting
// only while the count stays known.
uint32_t TUseMMapRingBuf::Position(ReadCursor* cursor, bool claim) {
    if (cursor != nullptr && (claim || cursor->exact) && Comp != nullptr) {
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
bool TUseMMapRingBuf::SettleAt(ReadCursor* cursor, uint32_t tail, uint32_t& head) {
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
    if (cursor->lent && written >= cursor->lentSeq + uint64_t(Items)) ++cursor->lost;
    cursor->lent = false;
    const uint64_t pending = tail == head ? 0 : (head > tail ? head - tail : DataSize - (tail - head)) / NodeSize;
    if (written < cursor->readPos || written - cursor->readPos < pending) {
        cursor->exact = false;  // a count that went back: another companion
        return true;
    }
    cursor->lost += written - cursor->readPos - pending;
    cursor->readPos = written - pending;
    return true;
}

void TUseMMapRingBuf::Settle(int32_t NTail, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots || cursor == nullptr || !cursor->exact) return;
    uint32_t head;
    SettleAt(cursor, TailWord(NTail).load(std::memory_order_relaxed), head);
}

// Finds the node at the slot's tail: its clamped length, or 0 when nothing
// can be read. A counting reader settles its account first, empty ring included.
uint32_t TUseMMapRingBuf::Locate(int32_t NTail, uint32_t& tail, uint32_t& head, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    tail = TailWord(NTail).load(std::memory_order_relaxed);
    if (cursor != nullptr && cursor->exact) {
        if (!SettleAt(cursor, tail, head)) return 0;
    } else {
        head = HeadWord().load(std::memory_order_acquire);
    }
    if (tail == head || !ValidNode(tail) || !ValidNode(head)) return 0;
    return ClampedLength(DataBuf(tail));
}

// After copying `count` records from readPos on, one look at the writer:
// record r may mix two records if the writer has begun record r + Items,
// which it does only after publishing a count of r + Items. Such records
// are still delivered, but counted lost.
void TUseMMapRingBuf::CheckTorn(ReadCursor* cursor, uint32_t count) {
    if (cursor == nullptr || !cursor->exact) return;
    // The copy above is done before the writer's count is read again.
    layout::FenceAcquire();
    testpoint::Hit(testpoint::Point::CopyDone);
    uint32_t epoch;
    const uint64_t written = Comp->CountNow(epoch);
    const uint64_t first = cursor->readPos;
    if (epoch != cursor->epoch) {
        cursor->exact = false;
        return;
    }
    if (written >= first + uint64_t(Items)) cursor->lost += std::min<uint64_t>(count, written - Items - first + 1);
    cursor->readPos = first + count;
}

bool TUseMMapRingBuf::RecordsWritten(uint64_t& n) const {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t head, epoch;
        Account a = Written(n, head, epoch);
        if (a != Account::Busy) return a == Account::Exact;
    }
    return false;
}

bool TUseMMapRingBuf::EnableLightPublish() {
    LightPublish = platform::RegisterLightBarrier();
    return LightPublish;
}

uint32_t TUseMMapRingBuf::Pop(void* Buf, int32_t NTail, ReadCursor* cursor) {
    uint32_t n = 0;
    return PopBatch(Buf, 1, &n, NTail, cursor) != 0 ? n : 0;
}

uint32_t TUseMMapRingBuf::PopPtr(void** BufAddr, int32_t NTail, ReadCursor* cursor) {
    uint32_t tail, head;
    uint32_t n = Locate(NTail, tail, head, cursor);
    if (n == 0) return 0;
    *BufAddr = DataBuf(tail) + layout::kLengthWord;
    if (cursor != nullptr && cursor->exact) {
        // Still the caller's until its next call, which checks it (SettleAt).
        cursor->lentSeq = cursor->readPos++;
        cursor->lent = true;
    }
    MovePtrPop(layout::Tail(NTail));
    return n;
}

uint32_t TUseMMapRingBuf::Peek(void* Buf, int32_t NTail) {
    uint32_t tail, head;
    uint32_t n = Locate(NTail, tail, head, nullptr);
    if (n != 0) std::memcpy(Buf, DataBuf(tail) + layout::kLengthWord, n & ~3u);
    return n;
}

uint32_t TUseMMapRingBuf::PeekPtr(void** BufAddr, int32_t NTail) {
    uint32_t tail, head;
    uint32_t n = Locate(NTail, tail, head, nullptr);
    if (n != 0) *BufAddr = DataBuf(tail) + layout::kLengthWord;
    return n;
}

uint32_t TUseMMapRingBuf::PopBatch(void* Buf, uint32_t max, uint32_t* lengths, int32_t NTail, ReadCursor* cursor) {
    if (max == 0) return 0;
    uint32_t tail, head;
    uint32_t n = Locate(NTail, tail, head, cursor);
    auto* out = static_cast<uint8_t*>(Buf);
    const uint32_t cell = ItemSize();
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
    if (count != 0) {
        CheckTorn(cursor, count);
        TailWord(NTail).store(t, std::memory_order_relaxed);
    }
    return count;
}

uint32_t TUseMMapRingBuf::Pending(int32_t NTail) const {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    uint32_t tail = TailWord(NTail).load(std::memory_order_relaxed);
    uint32_t head = HeadWord().load(std::memory_order_seq_cst);
    if (tail == head || !ValidNode(tail) || !ValidNode(head)) return 0;
    uint32_t span = head > tail ? head - tail : DataSize - (tail - head);
    return span / NodeSize;
}

void TUseMMapRingBuf::ResetTail(int32_t NTail, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots) return;
    // Settled first: what was overwritten before the reset stays counted lost.
    Settle(NTail, cursor);
    uint32_t head = Position(cursor, false);
    TailWord(NTail).store(ValidNode(head) ? head : DataOffset, std::memory_order_relaxed);
}

uint32_t TUseMMapRingBuf::RewindTail(int32_t NTail, uint32_t n, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    uint32_t tail = TailWord(NTail).load(std::memory_order_relaxed);
    uint32_t head = 0;
    // Settled first: readPos is then the number of the record at the tail.
    if (cursor != nullptr && cursor->exact) {
        if (!SettleAt(cursor, tail, head)) return 0;
    } else {
        head = HeadWord().load(std::memory_order_acquire);
    }
    if (!ValidNode(tail) || !ValidNode(head)) return 0;
    uint32_t pending = (tail == head ? 0 : head > tail ? head - tail : DataSize - (tail - head)) / NodeSize;
    // The node at the head is the next one overwritten: it is never counted.
    uint64_t limit = std::min<uint64_t>(n, uint64_t(Items) - 1 - pending);
    if (cursor != nullptr && cursor->exact) limit = std::min<uint64_t>(limit, cursor->readPos);
    uint32_t back = 0, t = tail;
    while (back < limit) {
        uint32_t prev = t == DataOffset ? DataOffset + DataSize - NodeSize : t - NodeSize;
        if (layout::Load32(DataBuf(prev)) == 0) break;  // never written: the ring has not gone round yet
        t = prev;
        ++back;
    }
    if (cursor != nullptr && cursor->exact) cursor->readPos -= back;
    TailWord(NTail).store(t, std::memory_order_relaxed);
    return back;
}

uint32_t TUseMMapRingBuf::WaitForData(int32_t NTail, int32_t timeoutMs) {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    if (uint32_t n = Pending(NTail); n != 0 || timeoutMs == 0) return n;
    const uint64_t start = platform::MonotonicNs();
    const bool forever = timeoutMs < 0;
    const uint64_t limit = forever ? 0 : uint64_t(timeoutMs) * 1000000ull;
    constexpr uint64_t kSpinNs = 20000;
    // Records one wait's outcome: a spin would have answered it when data
    // came within the spin time, or faster than this wait could wake (more
    // than one record pending after a sleep).
    auto done = [&](uint32_t n) {
        QuickWaits = uint8_t(QuickWaits << 1 | (n > 1 || (n != 0 && platform::MonotonicNs() - start <= kSpinNs)));
        return n;
    };
    // A short spin first, while the last two waits were answered within it:
    // at high rates data arrives within microseconds, and a sleep and
    // wake-up cost tens of them; at low rates every spin runs out and only
    // burns the time it lasts (one quick wait, as after a burst, is no rate).
    for (int i = 0; (QuickWaits & 3u) == 3u; ++i) {
        if (uint32_t n = Pending(NTail); n != 0) return done(n);
        if ((i & 63) == 63 && platform::MonotonicNs() - start > kSpinNs) break;
        platform::CpuRelax();
    }
    constexpr int32_t kCapMs = 50;  // a writer that never wakes anyone is still noticed
    for (;;) {
        int32_t slice = kCapMs;
        if (!forever) {
            uint64_t elapsed = platform::MonotonicNs() - start;
            if (elapsed >= limit) return done(Pending(NTail));
            uint64_t leftMs = (limit - elapsed + 999999) / 1000000;
            slice = int32_t(std::min<uint64_t>(leftMs, kCapMs));
        }
        if (Comp == nullptr) {
            platform::SleepMs(std::min<int32_t>(slice, 1));  // no companion: short sleeps
            if (uint32_t n = Pending(NTail); n != 0) return done(n);
            continue;
        }
        uint32_t seen = Comp->WakeValue();
        const bool safe = Comp->Announce(NTail);
        if (uint32_t n = Pending(NTail); n != 0) {
            Comp->Withdraw(NTail);
            return done(n);
        }
        Comp->Sleep(seen, safe ? slice : std::min<int32_t>(slice, 1));
        Comp->Withdraw(NTail);
        if (uint32_t n = Pending(NTail); n != 0) return done(n);
    }
}

}  // namespace tolvane
