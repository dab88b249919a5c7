#include "uadmmf/companion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "uadmmf/testpoint.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shared_list.h"

namespace tolvane {

#ifdef TOLVANE_TEST_HOOKS
std::atomic<bool (*)(testpoint::Point)> testpoint::hook{nullptr};
#endif

namespace {

struct Identity {
    uint64_t dev, ino, birth;
    uint32_t items, itemSize;
    uint64_t count;  // a new object's record count: Head's node, as if written from node 0
    std::string path;
    uint32_t fileOwner = 0;
    int64_t refused = -1;  // the owner of an object refused as untrusted
};

bool Trusts(uint32_t owner, void* arg) {
    auto* id = static_cast<Identity*>(arg);
    if (TrustedCompanionOwner(owner, id->fileOwner, platform::UserId())) return true;
    id->refused = owner;
    return false;
}

std::string Untrusted(const std::string& name, const Identity& id) {
    return "companion '" + name + "' is owned by user " + std::to_string(id.refused) +
           ", neither the stream file's owner (user " + std::to_string(id.fileOwner) + ") nor this user (user " +
           std::to_string(platform::UserId()) + "): not trusted";
}

void InitCompanion(void* mem, void* arg) {
    const auto* id = static_cast<const Identity*>(arg);
    auto* m = static_cast<uint8_t*>(mem);
    std::memset(m, 0, CompanionLayout::kSize);
    std::memcpy(m + CompanionLayout::kVersionOff, &CompanionLayout::kVersion, 4);
    std::memcpy(m + CompanionLayout::kDevOff, &id->dev, 8);
    std::memcpy(m + CompanionLayout::kInoOff, &id->ino, 8);
    std::memcpy(m + CompanionLayout::kBirthOff, &id->birth, 8);
    std::memcpy(m + CompanionLayout::kItemsOff, &id->items, 4);
    std::memcpy(m + CompanionLayout::kItemSizeOff, &id->itemSize, 4);
    std::memcpy(m + CompanionLayout::kCountOff, &id->count, 8);
    const uint64_t none = ~0ull;  // no record announced yet
    std::memcpy(m + CompanionLayout::kAnnounceOff, &none, 8);
    if (id->path.size() < CompanionLayout::kPathSize)
        std::memcpy(m + CompanionLayout::kPathOff, id->path.data(), id->path.size());
    std::memcpy(m + CompanionLayout::kMagicOff, &CompanionLayout::kMagic, 8);
}

bool Belongs(const void* mem, void* arg) {
    const auto* m = static_cast<const uint8_t*>(mem);
    const auto& id = *static_cast<const Identity*>(arg);
    uint64_t magic, dev, ino, birth;
    uint32_t version, items, itemSize;
    std::memcpy(&magic, m + CompanionLayout::kMagicOff, 8);
    std::memcpy(&version, m + CompanionLayout::kVersionOff, 4);
    std::memcpy(&dev, m + CompanionLayout::kDevOff, 8);
    std::memcpy(&ino, m + CompanionLayout::kInoOff, 8);
    std::memcpy(&birth, m + CompanionLayout::kBirthOff, 8);
    std::memcpy(&items, m + CompanionLayout::kItemsOff, 4);
    std::memcpy(&itemSize, m + CompanionLayout::kItemSizeOff, 4);
    return magic == CompanionLayout::kMagic && version == CompanionLayout::kVersion && dev == id.dev &&
           ino == id.ino && birth == id.birth && items == id.items && itemSize == id.itemSize;
}

std::string Hex(uint64_t v) {
    char buf[17];
    for (int i = 0; i < 16; ++i) buf[15 - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    buf[16] = 0;
    return buf;
}

}  // namespace

std::string Companion::ObjectName(uint64_t dev, uint64_t ino) {
    return platform::SharedObjectName(kObjectPrefix, Hex(dev) + "." + Hex(ino));
}

std::vector<std::pair<std::string, std::string>> Companion::Stale(const std::string& folderArg) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string folder = folderArg.empty() ? std::string() : platform::AbsolutePath(folderArg);
    if (!folderArg.empty() && folder.empty()) return out;
    for (const std::string& name : platform::ListShared(std::string(kObjectPrefix) + ".")) {
        uint8_t m[CompanionLayout::kPathOff + CompanionLayout::kPathSize] = {};
        if (!platform::ReadShared(name, m, sizeof m)) continue;
        uint64_t magic, dev, ino;
        std::memcpy(&magic, m + CompanionLayout::kMagicOff, 8);
        std::memcpy(&dev, m + CompanionLayout::kDevOff, 8);
        std::memcpy(&ino, m + CompanionLayout::kInoOff, 8);
        std::string file(reinterpret_cast<const char*>(m + CompanionLayout::kPathOff),
                         strnlen(reinterpret_cast<const char*>(m + CompanionLayout::kPathOff), CompanionLayout::kPathSize - 1));
        if (magic != CompanionLayout::kMagic || file.empty()) continue;  // no path recorded: cannot tell
        size_t slash = file.rfind('/');
        if (!folder.empty() && (slash == std::string::npos || file.substr(0, std::max<size_t>(slash, 1)) != folder))
            continue;
        uint64_t nowDev, nowIno;
        if (platform::FileIdentity(file, nowDev, nowIno) && nowDev == dev && nowIno == ino) continue;
        // Its file renamed, or unlinked while still open somewhere: not stale.
        if (platform::SharedInUse(name) || platform::FolderHoldsFile(file.substr(0, std::max<size_t>(slash, 1)), dev, ino))
            continue;
        out.emplace_back(name, file);
    }
    return out;
}

std::string Companion::ObjectName(const std::string& path) {
    uint64_t dev, ino;
    if (!platform::FileIdentity(path, dev, ino)) return {};
    return ObjectName(dev, ino);
}

Companion* Companion::Open(const platform::FileId& file, const std::string& path, uint32_t items, uint32_t itemSize,
                           uint32_t headIndex, std::string& err) {
    Identity id{file.dev, file.ino, file.birth, items, itemSize, headIndex, platform::AbsolutePath(path), file.uid};
    platform::SharedRecipe recipe;
    recipe.size = CompanionLayout::kSize;
    recipe.init = InitCompanion;
    recipe.belongs = Belongs;
    recipe.arg = &id;
    recipe.mode = file.mode & 0666u;
    recipe.gid = int64_t(file.gid);
    recipe.trusts = Trusts;
    const std::string name = ObjectName(file.dev, file.ino);
    platform::FileHandle fd = platform::kNoFile;
    platform::SharedMapping map(platform::OpenOrCreateShared(name, recipe, err, &fd), CompanionLayout::kSize);
    platform::UniqueFile inUse(fd);
    if (id.refused >= 0) err = Untrusted(name, id);
    if (!map) return nullptr;
    platform::MarkInUse(inUse.get());  // never removed as stale while this mapping lives
    auto* c = new (std::nothrow) Companion(std::move(map), std::move(inUse));
    if (c == nullptr) {
        err = "out of memory";
        return nullptr;
    }
    if (!c->wakers_.Open(name, reinterpret_cast<uint32_t*>(c->mem_ + CompanionLayout::kWakeOff))) {
        err = "cannot open the wake-up objects of '" + name + "'";
        delete c;
        return nullptr;
    }
    return c;
}

Companion* Companion::OpenReadOnly(const platform::FileId& file, uint32_t items, uint32_t itemSize,
                                   std::string& err) {
    Identity id{file.dev, file.ino, file.birth, items, itemSize, 0, {}, file.uid};
    const std::string name = ObjectName(file.dev, file.ino);
    platform::FileHandle fd = platform::kNoFile;
    platform::SharedMapping map(platform::MapSharedReadOnly(name, CompanionLayout::kSize, &fd, Trusts, &id),
                                CompanionLayout::kSize);
    platform::UniqueFile inUse(fd);
    if (!map) {
        err = id.refused >= 0 ? Untrusted(name, id) : "no readable companion '" + name + "'";
        return nullptr;
    }
    if (!Belongs(map.get(), &id)) {
        err = "companion '" + name + "' belongs to another file";
        return nullptr;
    }
    platform::MarkInUse(inUse.get());
    auto* c = new (std::nothrow) Companion(std::move(map), std::move(inUse));
    if (c == nullptr) err = "out of memory";
    return c;
}

Companion* Companion::OverMemory(uint8_t* mem) { return new (std::nothrow) Companion(mem); }

void CompanionView::Recount(uint64_t count) {
    // The epoch first: whoever acquires the new count sees the new epoch too.
    Word<uint32_t>(CompanionLayout::kEpochOff).fetch_add(1, std::memory_order_relaxed);
    Publish(count);
}

uint32_t CompanionView::TakeSleepers() {
    // Taking the whole mask: later writes pay nothing until someone sleeps again.
    const uint32_t mask = Word<uint32_t>(CompanionLayout::kWaitMaskOff).exchange(0, std::memory_order_acq_rel);
    if (mask != 0) Word<uint32_t>(CompanionLayout::kWakeOff).fetch_add(1, std::memory_order_release);
    return mask;
}

void Companion::WakeAll() {
    if (const uint32_t mask = TakeSleepers(); mask != 0) wakers_.Wake(mask);
}

bool CompanionView::Snapshot(const uint8_t* header, uint64_t& count, uint32_t& head, uint32_t& epoch,
                         uint64_t& announced) const {
    auto countWord = Word<uint64_t>(CompanionLayout::kCountOff);
    auto headWord = layout::Shared<uint32_t>(const_cast<uint8_t*>(header), layout::kHead);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Acquire on the count and on Head: the epoch and the second load of
        // the count cannot move above them.
        uint64_t c1 = countWord.load(std::memory_order_acquire);
        epoch = Word<uint32_t>(CompanionLayout::kEpochOff).load(std::memory_order_relaxed);
        head = headWord.load(std::memory_order_acquire);
        // Seen at least as new as the Head just loaded (stored before it).
        announced = Word<uint64_t>(CompanionLayout::kAnnounceOff).load(std::memory_order_acquire);
        if (countWord.load(std::memory_order_relaxed) == c1) {
            count = c1;
            return true;
        }
        platform::CpuRelax();
    }
    return false;
}

uint64_t CompanionView::CountNow(uint32_t& epoch) const {
    uint64_t c = Word<uint64_t>(CompanionLayout::kCountOff).load(std::memory_order_acquire);
    epoch = Word<uint32_t>(CompanionLayout::kEpochOff).load(std::memory_order_relaxed);
    return c;
}

uint32_t CompanionView::WakeValue() const {
    return Word<uint32_t>(CompanionLayout::kWakeOff).load(std::memory_order_acquire);
}

bool CompanionView::AnnounceSleep(int slot) {
    // seq_cst: with the seq_cst load of Head that follows (Pending), the
    // Dekker partner of a writer's seq_cst Head store and mask load: either
    // the writer sees this sleeper or this sleeper sees Head.
    Word<uint32_t>(CompanionLayout::kWaitMaskOff).fetch_or(1u << slot, std::memory_order_seq_cst);
    // Writers publish with full fences since a reader first slept: nothing more.
    if (FencesConfirmed()) return true;
    // The first sleeps: ask writers for full fences (they confirm at their
    // next record).
    Word<uint32_t>(CompanionLayout::kFullFenceOff).store(1, std::memory_order_seq_cst);
    return false;
}

bool CompanionView::FencesConfirmed() const {
    return Word<uint32_t>(CompanionLayout::kFenceAckOff).load(std::memory_order_seq_cst) != 0;
}

bool Companion::Announce(int slot) {
    const bool confirmed = AnnounceSleep(slot);
    const bool failBarrier = testpoint::Hit(testpoint::Point::BarrierFails);
    if (confirmed) return true;
    // Until a writer confirms, only a system-wide barrier orders a writer
    // that publishes without a full fence; lacking it, sleep short.
    if (!failBarrier && platform::HeavyBarrier()) return true;
    return FencesConfirmed();
}

void CompanionView::Withdraw(int slot) {
    // A writer that woke this reader took its bit already: no second write
    // to the line the writer reads at every record. Only this reader sets the
    // bit, so a clear bit cannot be stale.
    auto mask = Word<uint32_t>(CompanionLayout::kWaitMaskOff);
    if (mask.load(std::memory_order_relaxed) & (1u << slot))
        mask.fetch_and(~(1u << slot), std::memory_order_relaxed);
}

void Companion::Sleep(int slot, uint32_t seen, int32_t timeoutMs) { wakers_.Wait(slot, seen, timeoutMs); }

// ---- owners of reader slots ---------------------------------------------------

namespace {

// An owner entry's words, besides its sequence word.
struct OwnerWords {
    uint32_t pid = 0;
    uint64_t start = 0, nsDev = 0, nsIno = 0, boot0 = 0, boot1 = 0;
};

}  // namespace

// Entries are written rarely (claims, releases, take-overs) and read by
// inspectors: a sequence lock. Words are stored with release and loaded
// with acquire, so a reader that sees any new word also sees the odd
// sequence that preceded it when it checks the sequence again.
template <typename T>
static std::atomic_ref<T> At(const uint8_t* entry, size_t off) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(entry) + off));
}

static void StoreOwner(uint8_t* entry, const OwnerWords& w) {
    auto u32 = [&](size_t off) { return At<uint32_t>(entry, off); };
    auto u64 = [&](size_t off) { return At<uint64_t>(entry, off); };
    u32(CompanionLayout::kOwnerPid).store(w.pid, std::memory_order_release);
    u64(CompanionLayout::kOwnerStart).store(w.start, std::memory_order_release);
    u64(CompanionLayout::kOwnerNsDev).store(w.nsDev, std::memory_order_release);
    u64(CompanionLayout::kOwnerNsIno).store(w.nsIno, std::memory_order_release);
    u64(CompanionLayout::kOwnerBoot).store(w.boot0, std::memory_order_release);
    u64(CompanionLayout::kOwnerBoot + 8).store(w.boot1, std::memory_order_release);
}

static OwnerWords LoadOwner(const uint8_t* entry) {
    auto u32 = [&](size_t off) { return At<uint32_t>(entry, off); };
    auto u64 = [&](size_t off) { return At<uint64_t>(entry, off); };
    OwnerWords w;
    w.pid = u32(CompanionLayout::kOwnerPid).load(std::memory_order_acquire);
    w.start = u64(CompanionLayout::kOwnerStart).load(std::memory_order_acquire);
    w.nsDev = u64(CompanionLayout::kOwnerNsDev).load(std::memory_order_acquire);
    w.nsIno = u64(CompanionLayout::kOwnerNsIno).load(std::memory_order_acquire);
    w.boot0 = u64(CompanionLayout::kOwnerBoot).load(std::memory_order_acquire);
    w.boot1 = u64(CompanionLayout::kOwnerBoot + 8).load(std::memory_order_acquire);
    return w;
}

static OwnerWords SelfWords() {
    platform::ProcessIdentity id;
    if (!platform::SelfIdentity(id)) return {};  // recorded as no owner: never judged dead
    return OwnerWords{id.pid, id.startTime, id.nsDev, id.nsIno, id.bootId[0], id.bootId[1]};
}

// Takes the entry's sequence from even `seen` to odd; false if it moved.
static bool LockEntry(std::atomic_ref<uint32_t> seq, uint32_t seen) {
    return (seen & 1u) == 0 && seq.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel,
                                                           std::memory_order_relaxed);
}

// Yields an entry may stay odd before its rewriter counts as killed inside
// (a live one is done in a few stores).
static constexpr int kStuckWaits = 1000;

// Takes an entry's sequence to odd, waiting for another rewriter.
static void LockLong(std::atomic_ref<uint32_t> seq) {
    uint32_t s = seq.load(std::memory_order_relaxed);
    for (int waited = 0; !LockEntry(seq, s); ++waited) {
        // Odd for long: a writer killed inside its window. Take the lock over
        // (it stays odd, now ours).
        if ((s & 1u) && waited > kStuckWaits &&
            seq.compare_exchange_strong(s, s + 2, std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
        platform::Yield();
        s = seq.load(std::memory_order_relaxed);
    }
}

// An owner entry's words and its mark flag (owner entries only: the
// writer's record keeps its state there).
static void StoreEntry(uint8_t* entry, const OwnerWords& w, bool marked) {
    StoreOwner(entry, w);
    At<uint32_t>(entry, CompanionLayout::kOwnerMarked).store(marked ? 1 : 0, std::memory_order_release);
}

static bool LoadMarked(const uint8_t* entry) {
    return At<uint32_t>(entry, CompanionLayout::kOwnerMarked).load(std::memory_order_acquire) == 1;
}

static void Rewrite(std::atomic_ref<uint32_t> seq, uint8_t* entry, const OwnerWords& w, bool marked) {
    LockLong(seq);
    testpoint::Hit(testpoint::Point::OwnerRewrite);
    StoreEntry(entry, w, marked);
    // Publishes the words stored above; pairs with the acquire loads in Owner.
    seq.fetch_add(1, std::memory_order_release);
}

void Companion::RecordOwner(int slot, bool marked) {
    Rewrite(Word<uint32_t>(CompanionLayout::Owner(slot) + CompanionLayout::kOwnerSeq),
            mem_ + CompanionLayout::Owner(slot), SelfWords(), marked);
}

void Companion::ClearOwner(int slot) {
    Rewrite(Word<uint32_t>(CompanionLayout::Owner(slot) + CompanionLayout::kOwnerSeq),
            mem_ + CompanionLayout::Owner(slot), OwnerWords{}, false);
}

namespace {

// A mark is seen from any pid namespace of this boot: an owner that
// recorded its mark is dead exactly when the mark is free, wherever it ran.
// Otherwise its process decides, when it can be checked from here.
OwnerState Judge(const OwnerWords& w, bool marked = false, SlotMark mark = SlotMark::Unknown) {
    if (w.pid == 0) return OwnerState::None;
    platform::ProcessIdentity self;
    if (!platform::SelfIdentity(self)) return OwnerState::Foreign;
    const bool sameBoot = self.bootId[0] == w.boot0 && self.bootId[1] == w.boot1;
    const bool foreign = !sameBoot || self.nsDev != w.nsDev || self.nsIno != w.nsIno;
    if (mark == SlotMark::Held) return foreign ? OwnerState::Foreign : OwnerState::Alive;
    if (mark == SlotMark::Free && marked && sameBoot) return OwnerState::Dead;
    if (foreign) return OwnerState::Foreign;
    switch (platform::CheckProcess(w.pid, w.start)) {
        case platform::ProcessState::Gone: return OwnerState::Dead;
        default: return OwnerState::Alive;
    }
}

}  // namespace

OwnerState Companion::Owner(int slot, uint32_t& pid, SlotMark (*probe)(const void*, int), const void* ctx) const {
    auto seq = Word<uint32_t>(CompanionLayout::Owner(slot) + CompanionLayout::kOwnerSeq);
    const uint8_t* entry = mem_ + CompanionLayout::Owner(slot);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t s = seq.load(std::memory_order_acquire);
        OwnerWords w = LoadOwner(entry);
        const bool marked = LoadMarked(entry);
        // The mark is looked at after the entry and before its sequence is
        // checked again: a release rewrites the entry before it drops the
        // mark, so a free mark seen with an unchanged entry is a dead owner's.
        const SlotMark mark = (s & 1u) == 0 && marked ? probe(ctx, slot) : SlotMark::Unknown;
        if ((s & 1u) == 0 && seq.load(std::memory_order_acquire) == s) {
            pid = w.pid;
            return Judge(w, marked, mark);
        }
        platform::Yield();
    }
    pid = 0;
    return OwnerState::Alive;  // being rewritten all along: certainly not provably dead
}

bool Companion::ReplaceDeadOwner(int slot, bool withSelf, SlotMark mark, bool selfMarked) {
    auto seq = Word<uint32_t>(CompanionLayout::Owner(slot) + CompanionLayout::kOwnerSeq);
    uint8_t* entry = mem_ + CompanionLayout::Owner(slot);
    uint32_t s = seq.load(std::memory_order_acquire);
    for (int waited = 0; (s & 1u) != 0 && waited < kStuckWaits; ++waited) {
        platform::Yield();
        s = seq.load(std::memory_order_acquire);
    }
    OwnerWords w = LoadOwner(entry);
    const bool marked = LoadMarked(entry);
    uint32_t locked = s + 1;
    if ((s & 1u) == 0) {
        if (seq.load(std::memory_order_acquire) != s || Judge(w, marked, mark) != OwnerState::Dead) return false;
        // Nobody may have recorded, cleared or taken the entry since it was judged.
        if (!LockEntry(seq, s)) return false;
    } else {
        // Odd all along: its rewriter was killed inside. Every rewriter that
        // keeps a mark holds it while it rewrites, so with the mark taken
        // free the rewriter held none; else its words, as far as they got,
        // name the process.
        if (mark != SlotMark::Free && Judge(w) != OwnerState::Dead) return false;
        locked = s + 2;  // still odd, now ours
        if (!seq.compare_exchange_strong(s, locked, std::memory_order_acq_rel, std::memory_order_relaxed))
            return false;
    }
    StoreEntry(entry, withSelf ? SelfWords() : OwnerWords{}, withSelf && selfMarked);
    // Publishes the words stored above; pairs with the acquire loads in Owner.
    seq.store(locked + 1, std::memory_order_release);
    return true;
}

uint32_t CompanionView::OwnerSequence(int slot) const {
    auto seq = Word<uint32_t>(CompanionLayout::Owner(slot) + CompanionLayout::kOwnerSeq);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t s = seq.load(std::memory_order_acquire);
        if ((s & 1u) == 0) return s;
        platform::Yield();
    }
    return 1;  // never a claim's tag
}

// ---- readers' own accounts ----------------------------------------------------

// One writer per line (the slot's reader): the odd sequence is stored
// first, the words with release, the even sequence last with release. A
// monitor that acquires any new word also sees the odd sequence when it
// checks the sequence again (as for owner entries).
void CompanionView::ShowAccount(int slot, uint32_t claim, const AccountWords& a) {
    uint8_t* line = mem_ + CompanionLayout::Account(slot);
    auto seq = At<uint32_t>(line, CompanionLayout::kAccountSeq);
    const uint32_t s = seq.load(std::memory_order_relaxed) | 1u;  // only this reader stores it
    seq.store(s, std::memory_order_relaxed);
    At<uint32_t>(line, CompanionLayout::kAccountClaim).store(claim, std::memory_order_release);
    At<uint32_t>(line, CompanionLayout::kAccountFlags).store(a.flags, std::memory_order_release);
    At<uint64_t>(line, CompanionLayout::kAccountReceived).store(a.received, std::memory_order_release);
    At<uint64_t>(line, CompanionLayout::kAccountLost).store(a.lost, std::memory_order_release);
    At<uint64_t>(line, CompanionLayout::kAccountNext).store(a.next, std::memory_order_release);
    // Publishes the words above; pairs with the acquire loads in LoadAccount.
    seq.store(s + 1, std::memory_order_release);
}

bool CompanionView::LoadAccount(int slot, AccountWords& a) const {
    const uint8_t* line = mem_ + CompanionLayout::Account(slot);
    auto seq = At<uint32_t>(line, CompanionLayout::kAccountSeq);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const uint32_t s = seq.load(std::memory_order_acquire);
        const uint32_t claim = At<uint32_t>(line, CompanionLayout::kAccountClaim).load(std::memory_order_acquire);
        a.flags = At<uint32_t>(line, CompanionLayout::kAccountFlags).load(std::memory_order_acquire);
        a.received = At<uint64_t>(line, CompanionLayout::kAccountReceived).load(std::memory_order_acquire);
        a.lost = At<uint64_t>(line, CompanionLayout::kAccountLost).load(std::memory_order_acquire);
        a.next = At<uint64_t>(line, CompanionLayout::kAccountNext).load(std::memory_order_acquire);
        if ((s & 1u) != 0 || seq.load(std::memory_order_acquire) != s) {
            platform::Yield();
            continue;
        }
        // A line left by an earlier claim of the slot is no account of this one.
        return (a.flags & CompanionLayout::kAccountPublished) != 0 && claim == OwnerSequence(slot);
    }
    return false;  // rewritten all along: nothing consistent to show
}

// ---- the writer's record ------------------------------------------------------

namespace {

bool SameProcess(const OwnerWords& a, const OwnerWords& b) {
    return a.pid != 0 && a.pid == b.pid && a.start == b.start && a.nsDev == b.nsDev && a.nsIno == b.nsIno &&
           a.boot0 == b.boot0 && a.boot1 == b.boot1;
}

}  // namespace

// Its words are stored with release and loaded with acquire under the
// record's sequence lock, as the owner entries' are (Rewrite, Owner).
void Companion::WriterOpened() {
    uint8_t* entry = mem_ + CompanionLayout::kWriterOff;
    auto seq = Word<uint32_t>(CompanionLayout::kWriterOff);
    auto state = Word<uint32_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterState);
    auto handles = Word<uint32_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterHandles);
    auto opens = Word<uint64_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterOpens);
    const OwnerWords self = SelfWords();
    LockLong(seq);
    if (SameProcess(LoadOwner(entry), self)) {
        handles.store(handles.load(std::memory_order_acquire) + 1, std::memory_order_release);
    } else {
        StoreOwner(entry, self);
        handles.store(1, std::memory_order_release);
    }
    state.store(uint32_t(WriterState::Writing), std::memory_order_release);
    opens.store(opens.load(std::memory_order_acquire) + 1, std::memory_order_release);
    // Publishes the words stored above; pairs with the acquire loads in Writer.
    seq.fetch_add(1, std::memory_order_release);
}

void Companion::WriterClosed() {
    uint8_t* entry = mem_ + CompanionLayout::kWriterOff;
    auto seq = Word<uint32_t>(CompanionLayout::kWriterOff);
    auto handles = Word<uint32_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterHandles);
    const OwnerWords self = SelfWords();
    LockLong(seq);
    // A writer of another process opened it since: that one's record stays.
    if (SameProcess(LoadOwner(entry), self)) {
        uint32_t n = handles.load(std::memory_order_acquire);
        handles.store(n > 0 ? n - 1 : 0, std::memory_order_release);
        if (n <= 1)
            Word<uint32_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterState)
                .store(uint32_t(WriterState::Closed), std::memory_order_release);
    }
    seq.fetch_add(1, std::memory_order_release);
}

WriterRecord Companion::Writer() const {
    const uint8_t* entry = mem_ + CompanionLayout::kWriterOff;
    auto seq = Word<uint32_t>(CompanionLayout::kWriterOff);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t s = seq.load(std::memory_order_acquire);
        OwnerWords w = LoadOwner(entry);
        uint32_t state = Word<uint32_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterState)
                             .load(std::memory_order_acquire);
        uint64_t opens = Word<uint64_t>(CompanionLayout::kWriterOff + CompanionLayout::kWriterOpens)
                             .load(std::memory_order_acquire);
        if ((s & 1u) != 0 || seq.load(std::memory_order_acquire) != s) {
            platform::Yield();
            continue;
        }
        WriterRecord r{WriterState::Unknown, w.pid, opens};
        if (state == uint32_t(WriterState::Closed)) r.state = WriterState::Closed;
        if (state == uint32_t(WriterState::Writing))
            r.state = Judge(w) == OwnerState::Dead ? WriterState::Gone : WriterState::Writing;
        return r;
    }
    // Rewritten all along: a writer is opening or closing right now.
    return WriterRecord{WriterState::Writing, 0, 0};
}

}  // namespace tolvane
