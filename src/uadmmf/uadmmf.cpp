// The stream object: the file, the mapping, the slot events and the
// companion around one ring view. The ring's logic and the table of the
// shared words' memory orderings are in ring.cpp.
#include "uadmmf/uadmmf.h"

#include <algorithm>
#include <cstring>

#include "tolvane.h"
#include "uadmmf/names.h"
#include "uadmmf/testpoint.h"

namespace tolvane {

using layout::Geometry;

platform::Mutex& HProtect() {
    // Constant-initialised on Linux: it exists before any code of the library
    // runs. On Windows a critical section, set up at first use.
    static platform::Mutex lock;
    return lock;
}

TUseMMapRingBuf::~TUseMMapRingBuf() { Destroy(); }

bool TUseMMapRingBuf::Init(const char* Name, int32_t Nodes, int32_t ItmSize, std::string& err, bool mayCreate) {
    ReadOnly_ = false;
    return Attach(Name, err, mayCreate, Nodes, ItmSize);
}

bool TUseMMapRingBuf::InitReadOnly(const char* Name, std::string& err) {
    ReadOnly_ = true;
    return Attach(Name, err, false, 0, 0);
}

bool TUseMMapRingBuf::CreateFile(const std::string& file, int32_t Nodes, int32_t ItmSize, std::string& err) {
    Geometry g{layout::kHeaderPage, uint32_t(Nodes), uint32_t(ItmSize)};
    if (Nodes <= 0) {
        err = "node count " + std::to_string(Nodes) + ": must be at least 1";
        return false;
    }
    if (ItmSize <= 0) {
        err = "item size " + std::to_string(ItmSize) + ": must be at least 1";
        return false;
    }
    if (!RingView::CheckGeometry(g).empty()) {
        err = "item size " + std::to_string(ItmSize) + ": the stream would exceed 4 GiB";
        return false;
    }
    uint8_t header[layout::kHeaderSize];
    layout::WriteNewHeader(header, g);
    // The file holds exactly the ring: whole blocks for every count in use.
    // Created, or another opener won the race: either way attach to what is there.
    return platform::CreateFileAtomically(file, g.End(), header, sizeof header, err) != platform::CreateResult::Failed;
}

bool TUseMMapRingBuf::Attach(const char* Name, std::string& err, bool mayCreate, int32_t Nodes, int32_t ItmSize) {
    const StreamNames names(Name);
    const std::string file = names.File();
    auto fail = [&](std::string why) {
        err = std::move(why);
        ReadOnly_ = false;
        return false;
    };
    if (!platform::FileExists(file)) {
        if (!mayCreate) {
            if (platform::IsDirectory(file)) return fail("'" + file + "' is a directory, not a stream file");
            return fail("no stream '" + file + "'");
        }
        if (!CreateFile(file, Nodes, ItmSize, err)) return fail(err);
    }
    platform::UniqueFile fd(platform::OpenExisting(file, err, !ReadOnly_));
    if (!fd.valid()) return fail(err);
    // The mapping keeps the file: the handle closes on every way out.
    auto failClosing = [&](std::string why) { return fail("'" + file + "'" + why); };
    uint8_t header[layout::kHeaderSize];
    if (!platform::ReadAt(fd.get(), 0, header, sizeof header)) return failClosing(" is shorter than a stream header (128 bytes)");
    Geometry g = layout::ReadGeometry(header);
    if (std::string why = RingView::CheckGeometry(g); !why.empty()) return failClosing(": " + why);
    uint32_t head = layout::Load32(header + layout::kHead);
    if (head < g.dataOffset || head >= g.End() || (head - g.dataOffset) % g.NodeSize() != 0)
        return failClosing(": Head " + std::to_string(head) + " in the header is not a node of the ring");
    std::string mapErr;
    void* view = platform::MapFd(fd.get(), g.End(), mapErr, !ReadOnly_);
    if (view == nullptr) return failClosing(": " + mapErr + " (a short or truncated stream file)");

    PMap = static_cast<uint8_t*>(view);
    ViewSize = g.End();
    PUser = PMap + layout::kUserArea;
    BufName = names.Stream();
    OpenCompanion(fd.get(), file, g);
    Ring = RingView(PMap, g, Comp);
    // Kept open: the marks of the slots this handle claims live on its
    // open file description, shared with children made by fork.
    File = std::move(fd);
    Ring.SetMarkFile(File.get());
    return true;
}

void TUseMMapRingBuf::OpenCompanion(platform::FileHandle fd, const std::string& file, const Geometry& g) {
    // The file's identity from this descriptor: the name may already be another file's.
    platform::FileId id;
    if (!platform::FileIdentityOf(fd, id)) {
        CompErr = "the stream file's identity is unknown";
        return;
    }
    if (ReadOnly_) {
        Comp = Companion::OpenReadOnly(id, g.items, g.itemSize, CompErr);
        return;
    }
    const RingView bare(PMap, g, nullptr);
    uint32_t now = layout::Shared<uint32_t>(PMap, layout::kHead).load(std::memory_order_relaxed);
    Comp = Companion::Open(id, file, g.items, g.itemSize, bare.Index(bare.ValidNode(now) ? now : g.dataOffset),
                           CompErr);
}

void TUseMMapRingBuf::RecordWriter() {
    if (Comp == nullptr || ReadOnly_ || WriterRecorded) return;
    Comp->WriterOpened();
    WriterRecorded = true;
}

void TUseMMapRingBuf::Destroy() {
    AbandonClaim();
    if (WriterRecorded && Comp != nullptr) Comp->WriterClosed();
    WriterRecorded = false;
    for (auto& ev : EvTail) platform::CloseEvent(ev);
    Ring = RingView();
    File.reset();
    delete Comp;
    Comp = nullptr;
    CompErr.clear();
    ReadOnly_ = false;
    platform::Unmap(PMap, ViewSize);
    PMap = nullptr;
    PUser = nullptr;
    ViewSize = 0;
    BufName.clear();
    BufName.shrink_to_fit();
}

// ---- the write path ---------------------------------------------------------

// Drops the write lock, then wakes sleeping readers: outside the lock, and
// only readers that announced a sleep cost a system call.
uint32_t TUseMMapRingBuf::Unlock(uint32_t sleepers) {
    const uint32_t position = Ring.PublishedPosition();
    HProtect().unlock();
    if (sleepers != 0) Ring.WakeSleepers();
    return position;
}

uint32_t TUseMMapRingBuf::PushNoFlag(const void* Data, int32_t Size) {
    if (Size < 1 || uint32_t(Size) > ItemSize() || Data == nullptr || ReadOnly_) return KX_WRITE_REJECTED;
    // A claim of this handle holds the lock: taking it again would never return.
    if (ClaimOpen.load(std::memory_order_relaxed)) return KX_WRITE_REJECTED;
    HProtect().lock();
    return Unlock(Ring.Push(Data, uint32_t(Size)));
}

uint8_t* TUseMMapRingBuf::Claim(int32_t Size) {
    if (Size < 1 || uint32_t(Size) > ItemSize() || ReadOnly_ || ClaimOpen.load(std::memory_order_relaxed))
        return nullptr;
    HProtect().lock();
    ClaimedNode = Ring.Reserve(ClaimedCount);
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
    return Unlock(Ring.Publish(ClaimedNode, uint32_t(Size), ClaimedCount));
}

void TUseMMapRingBuf::AbandonClaim() {
    if (!ClaimOpen.load(std::memory_order_relaxed)) return;
    ClaimOpen.store(false, std::memory_order_relaxed);
    HProtect().unlock();
}

void TUseMMapRingBuf::PublishUserArea(const void* block, size_t size) {
    std::lock_guard guard(HProtect());
    layout::StoreUserArea(PMap, block, uint32_t(std::min<size_t>(size, layout::kUserAreaSize)));
}

uint32_t TUseMMapRingBuf::NodesToRead(int32_t slot) const {
    uint32_t t = NodeCount(slot);
    uint32_t h = NodeCount(-1);
    // Positions are taken modulo the stream's own node count; the
    // remainder keeps the sign of z. No ring mapped: nothing to read.
    if (Ring.Items() == 0) return 0;
    const int64_t modulus = int64_t(Ring.Items());
    int64_t z = int64_t(uint32_t(h + uint32_t(modulus))) - int64_t(t);
    return uint32_t(z % modulus);
}

bool TUseMMapRingBuf::EnableLightPublish() {
    const bool on = platform::RegisterLightBarrier();
    Ring.SetLightPublish(on);
    return on;
}

// ---- reader slots -------------------------------------------------------------

int32_t TUseMMapRingBuf::AcquireTail(ReadCursor* cursor) {
    if (ReadOnly_) return -1;
    int32_t slot = Ring.ClaimSlot(cursor);
    if (slot < 0) return -1;
    EvTail[slot] = platform::InitEvent(StreamNames(BufName.c_str()).SlotEvent(slot));
    Ring.MarkEvent(slot, true);
    return slot;
}

void TUseMMapRingBuf::ReleaseTail(int32_t slot) {
    if (ReleaseForeignSlot(slot) < 0) return;
    platform::CloseEvent(EvTail[slot]);
}

int32_t TUseMMapRingBuf::ReleaseForeignSlot(int32_t slot) {
    if (ReadOnly_) return -1;
    return Ring.ReleaseSlot(slot);
}

int32_t TUseMMapRingBuf::ReleaseDeadSlot(int32_t slot) {
    if (ReadOnly_) return -1;
    return Ring.ReleaseDeadSlot(slot);
}

// ---- waiting --------------------------------------------------------------------

uint32_t TUseMMapRingBuf::WaitForData(int32_t slot, int32_t timeoutMs) {
    if (slot < 0 || slot >= layout::kSlots) return 0;
    if (uint32_t n = Pending(slot); n != 0 || timeoutMs == 0) return n;
    const uint64_t start = platform::MonotonicNs();
    constexpr uint64_t kSpinNs = 20000;
    // A short spin first, while the last two waits were answered within it:
    // at high rates data arrives within microseconds, and a sleep and
    // wake-up cost tens of them; at low rates every spin runs out and only
    // burns the time it lasts (one quick wait, as after a burst, is no rate).
    uint32_t n = 0;
    const bool spin = (QuickWaits & 3u) == 3u && !testpoint::Hit(testpoint::Point::SpinSkipped);
    for (int i = 0; spin; ++i) {
        if (n = Pending(slot); n != 0) break;
        if ((i & 63) == 63 && platform::MonotonicNs() - start > kSpinNs) break;
        platform::CpuRelax();
    }
    if (n == 0) n = SleepUntilPending(slot, timeoutMs, start);
    // Records this wait's outcome: a spin would have answered it when the
    // records it brought came, on average, within the spin time of each
    // other. A late wake-up that finds a few records of a slow stream (a
    // busy machine) is no such rate: spinning then only burns the spin.
    const uint64_t took = platform::MonotonicNs() - start;
    QuickWaits = uint8_t(QuickWaits << 1 | (n != 0 && took <= kSpinNs * n));
    return n;
}

// Sleeps in slices until the slot has records pending or the time from
// start passes (never, for a negative timeout); the records pending then.
uint32_t TUseMMapRingBuf::SleepUntilPending(int32_t slot, int32_t timeoutMs, uint64_t start) {
    const bool forever = timeoutMs < 0;
    const uint64_t limit = forever ? 0 : uint64_t(timeoutMs) * 1000000ull;
    constexpr int32_t kCapMs = 50;  // a writer that never wakes anyone is still noticed
    for (bool first = true;; first = false) {
        int32_t slice = kCapMs;
        if (!forever) {
            // The first slice follows the caller's clock read at once: no second read.
            uint64_t elapsed = first ? 0 : platform::MonotonicNs() - start;
            if (elapsed >= limit) return Pending(slot);
            uint64_t leftMs = (limit - elapsed + 999999) / 1000000;
            slice = int32_t(std::min<uint64_t>(leftMs, kCapMs));
        }
        if (Comp == nullptr) {
            platform::SleepMs(std::min<int32_t>(slice, 1));  // no companion: short sleeps
            if (uint32_t n = Pending(slot); n != 0) return n;
            continue;
        }
        uint32_t seen = Comp->WakeValue();
        const bool safe = Comp->Announce(slot);
        if (uint32_t n = Pending(slot); n != 0) {
            Comp->Withdraw(slot);
            return n;
        }
        // Without the barrier, only the first slice after the request for
        // full fences must be short: a writer that published just before
        // seeing the request may have missed this sleeper, and looking again
        // soon finds its record. Any later record is published with a full
        // fence and wakes this reader; until then long slices cost nothing.
        if (!safe && first) {
            slice = std::min<int32_t>(slice, 1);
        } else if (forever && testpoint::Hit(testpoint::Point::SleepUncapped)) {
            slice = -1;
        }
        Comp->Sleep(slot, seen, slice);
        Comp->Withdraw(slot);
        if (uint32_t n = Pending(slot); n != 0) return n;
    }
}

}  // namespace tolvane
