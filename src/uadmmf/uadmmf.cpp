#include "uadmmf/uadmmf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "tolvane.h"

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
    BufName = Name != nullptr ? Name : "";
    std::replace(BufName.begin(), BufName.end(), '\\', '/');
    FileName_ = BufName + ".#";

    auto fail = [&](std::string why) {
        err = std::move(why);
        BufName.clear();
        FileName_.clear();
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

    int fd = platform::OpenExisting(FileName_, err);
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
    void* view = platform::MapFd(fd, g.End(), mapErr);
    platform::CloseFile(fd);
    if (view == nullptr) return fail("'" + FileName_ + "': " + mapErr + " (a short or truncated stream file)");

    PMap = static_cast<uint8_t*>(view);
    ViewSize = g.End();
    PUser = PMap + layout::kUserArea;
    DataOffset = g.dataOffset;
    Items = int32_t(g.items);
    NodeSize = nodeSize;
    DataSize = uint32_t(g.DataSize());
    Comp = Companion::Open(FileName_, g.items, g.itemSize);
    return true;
}

void TUseMMapRingBuf::Destroy() {
    for (auto& ev : EvTail) platform::CloseEvent(ev);
    delete Comp;
    Comp = nullptr;
    LightPublish = false;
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

void TUseMMapRingBuf::MovePtrPop(uint32_t offset) { MovePtr(offset); }

uint32_t TUseMMapRingBuf::PushNoFlag(const void* Data, int32_t Size) {
    if (Size < 1 || uint32_t(Size) > ItemSize() || Data == nullptr) return KX_WRITE_REJECTED;
    uint32_t sleepers = 0;
    uint32_t position;
    {
        std::lock_guard guard(HProtect());
        auto head = HeadWord();
        uint32_t h = head.load(std::memory_order_relaxed);  // only writers store Head
        if (!ValidNode(h)) h = DataOffset;                  // damaged from outside: restart at node 0
        uint8_t* node = DataBuf(h);
        layout::Store32(node, uint32_t(Size));
        // Whole 32-bit words are carried; a tail of 1-3 bytes is not.
        std::memcpy(node + layout::kLengthWord, Data, uint32_t(Size) & ~3u);
        uint32_t next = Advance(h);
        bool wrapped = next == DataOffset;
        if (Comp != nullptr) {
            if (wrapped) Comp->BeginWrap();
            // Publishes the node. The load of the sleepers below must not pass
            // this store (pairs with Companion::Announce): readers about to
            // sleep issue a system-wide barrier when this process registered
            // for it, so a compiler barrier is enough here; otherwise a full fence.
            if (LightPublish) {
                head.store(next, std::memory_order_release);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                head.store(next, std::memory_order_seq_cst);
            }
            if (wrapped) Comp->EndWrap();
            sleepers = Comp->Sleepers();
        } else {
            // Publishes the node's length word and payload to readers' acquire.
            head.store(next, std::memory_order_release);
        }
        position = h / NodeSize;
    }
    // Outside the lock: only readers that announced a sleep cost a system call.
    if (sleepers != 0) Comp->WakeAll();
    return position;
}

uint32_t TUseMMapRingBuf::NodeCount(int32_t NTail) const {
    if (NTail >= 0 && NTail < layout::kSlots) return TailWord(NTail).load(std::memory_order_relaxed) / NodeSize;
    return HeadWord().load(std::memory_order_relaxed) / NodeSize;
}

// ---- reader slots ---------------------------------------------------------

int32_t TUseMMapRingBuf::AcquireTail(ReadCursor* cursor) {
    auto map = TailMapByte();
    uint8_t seen = map.load(std::memory_order_relaxed);
    int slot;
    do {
        if (seen == 0xFF) return -1;
        slot = std::countr_one(seen);  // lowest clear bit
    } while (!map.compare_exchange_weak(seen, uint8_t(seen | (1u << slot)), std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
    if (cursor != nullptr) *cursor = ReadCursor{0, 0, true};
    uint64_t written;
    uint32_t head = LoadHead(cursor, written);
    if (cursor != nullptr) cursor->readPos = written;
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
    if (slot < 0 || slot >= layout::kSlots) return -1;
    uint8_t before = TailMapByte().fetch_and(uint8_t(~(1u << slot)), std::memory_order_acq_rel);
    if ((before & (1u << slot)) == 0) return 0;
    layout::Shared<uint8_t>(PMap, layout::EvIsOn(slot)).store(0, std::memory_order_relaxed);
    layout::Shared<uint16_t>(PMap, layout::Period(slot)).store(0, std::memory_order_relaxed);
    return 1;
}

// ---- reads ------------------------------------------------------------------

uint32_t TUseMMapRingBuf::ClampedLength(const uint8_t* node) const {
    // A length word above the item size only comes from a damaged file or a
    // foreign writer; never let it carry a read past the node.
    return std::min(layout::Load32(node), ItemSize());
}

uint64_t TUseMMapRingBuf::Written(bool& ok, uint32_t* headOut) const {
    ok = false;
    if (Comp == nullptr) return 0;
    uint64_t laps;
    uint32_t head;
    ok = Comp->Snapshot(PMap, laps, head) && ValidNode(head);
    if (headOut != nullptr) *headOut = head;
    if (!ok) return 0;
    return laps * uint64_t(Items) + (head - DataOffset) / NodeSize;
}

// Head, loaded with acquire; for a counting reader taken from one snapshot
// of the writer together with the count of records written so far. A
// reader whose count cannot be had stops counting.
uint32_t TUseMMapRingBuf::LoadHead(ReadCursor* cursor, uint64_t& written) {
    written = 0;
    if (cursor != nullptr && cursor->exact) {
        bool ok;
        uint32_t head;
        written = Written(ok, &head);  // its Head load is an acquire
        if (ok) return head;
        cursor->exact = false;
    }
    return HeadWord().load(std::memory_order_acquire);
}

// Finds the node at the slot's tail: its clamped length, or 0 when nothing
// can be read. A counting reader settles its account from the same snapshot
// of the writer that decides whether anything is pending: what the writer
// wrote beyond what the positions show as pending was overwritten unseen.
uint32_t TUseMMapRingBuf::Locate(int32_t NTail, uint32_t& tail, uint32_t& head, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    tail = TailWord(NTail).load(std::memory_order_relaxed);
    uint64_t written;
    head = LoadHead(cursor, written);
    if (tail == head || !ValidNode(tail) || !ValidNode(head)) return 0;
    uint32_t n = ClampedLength(DataBuf(tail));
    if (n == 0 || cursor == nullptr || !cursor->exact) return n;
    uint64_t pending = (head > tail ? head - tail : DataSize - (tail - head)) / NodeSize;
    if (written < cursor->readPos || written - cursor->readPos < pending) {
        cursor->exact = false;  // a writer that does not count laps, or a new companion
        return n;
    }
    cursor->lost += written - cursor->readPos - pending;
    cursor->readPos = written - pending;
    return n;
}

// After copying `count` records from readPos on, one look at the writer:
// record r may mix two records if the writer has reached r + Items since.
// Such records are still delivered, but counted lost.
void TUseMMapRingBuf::CheckTorn(ReadCursor* cursor, uint32_t count) {
    if (cursor == nullptr || !cursor->exact) return;
    bool ok;
    uint64_t written = Written(ok);
    const uint64_t first = cursor->readPos;
    if (ok && written >= first + uint64_t(Items)) cursor->lost += std::min<uint64_t>(count, written - Items - first + 1);
    cursor->readPos = first + count;
}

bool TUseMMapRingBuf::RecordsWritten(uint64_t& n) const {
    bool ok;
    n = Written(ok);
    return ok;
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
    if (cursor != nullptr && cursor->exact) ++cursor->readPos;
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
        TailWord(NTail).store(t, std::memory_order_release);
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
    uint64_t written;
    uint32_t head = LoadHead(cursor, written);
    if (cursor != nullptr && cursor->exact) cursor->readPos = written;
    TailWord(NTail).store(ValidNode(head) ? head : DataOffset, std::memory_order_relaxed);
}

uint32_t TUseMMapRingBuf::RewindTail(int32_t NTail, uint32_t n, ReadCursor* cursor) {
    if (NTail < 0 || NTail >= layout::kSlots) return 0;
    uint32_t tail = TailWord(NTail).load(std::memory_order_relaxed);
    uint64_t written;
    uint32_t head = LoadHead(cursor, written);
    if (!ValidNode(tail) || !ValidNode(head)) return 0;
    uint32_t pending = (tail == head ? 0 : head > tail ? head - tail : DataSize - (tail - head)) / NodeSize;
    // The node at the head is the next one overwritten: it is never counted.
    uint64_t limit = std::min<uint64_t>(n, uint64_t(Items) - 1 - pending);
    if (cursor != nullptr && cursor->exact) limit = std::min<uint64_t>(limit, written - pending);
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
    const uint64_t limit = timeoutMs < 0 ? UINT64_MAX : uint64_t(timeoutMs) * 1000000ull;
    constexpr uint64_t kSpinNs = 20000;
    // A short spin first: at high rates data arrives within microseconds,
    // and a sleep and wake-up cost tens of them.
    for (int i = 0;; ++i) {
        if (uint32_t n = Pending(NTail); n != 0) return n;
        if ((i & 63) == 63 && platform::MonotonicNs() - start > kSpinNs) break;
        platform::CpuRelax();
    }
    constexpr int32_t kCapMs = 50;  // a writer that never wakes anyone is still noticed
    for (;;) {
        uint64_t elapsed = platform::MonotonicNs() - start;
        if (elapsed >= limit) return Pending(NTail);
        uint64_t leftMs = (limit - elapsed + 999999) / 1000000;
        int32_t slice = int32_t(std::min<uint64_t>(leftMs, kCapMs));
        if (Comp == nullptr) {
            platform::SleepMs(std::min<int32_t>(slice, 1));  // no companion: short sleeps
            if (uint32_t n = Pending(NTail); n != 0) return n;
            continue;
        }
        uint32_t seen = Comp->WakeValue();
        Comp->Announce(NTail);
        if (uint32_t n = Pending(NTail); n != 0) {
            Comp->Withdraw(NTail);
            return n;
        }
        Comp->Sleep(seen, slice);
        Comp->Withdraw(NTail);
        if (uint32_t n = Pending(NTail); n != 0) return n;
    }
}

}  // namespace tolvane
