#include "uadmmf/companion.h"

#include <cstring>
#include <new>

#include "platform/linux/platform.h"

namespace tolvane {
namespace {

struct Identity {
    uint64_t dev, ino;
    uint32_t items, itemSize;
};

void InitCompanion(void* mem, void* arg) {
    const auto* id = static_cast<const Identity*>(arg);
    auto* m = static_cast<uint8_t*>(mem);
    std::memset(m, 0, CompanionLayout::kSize);
    std::memcpy(m + CompanionLayout::kVersionOff, &CompanionLayout::kVersion, 4);
    std::memcpy(m + CompanionLayout::kDevOff, &id->dev, 8);
    std::memcpy(m + CompanionLayout::kInoOff, &id->ino, 8);
    std::memcpy(m + CompanionLayout::kItemsOff, &id->items, 4);
    std::memcpy(m + CompanionLayout::kItemSizeOff, &id->itemSize, 4);
    std::memcpy(m + CompanionLayout::kMagicOff, &CompanionLayout::kMagic, 8);
}

bool Matches(const uint8_t* m, const Identity& id) {
    uint64_t magic, dev, ino;
    uint32_t version, items, itemSize;
    std::memcpy(&magic, m + CompanionLayout::kMagicOff, 8);
    std::memcpy(&version, m + CompanionLayout::kVersionOff, 4);
    std::memcpy(&dev, m + CompanionLayout::kDevOff, 8);
    std::memcpy(&ino, m + CompanionLayout::kInoOff, 8);
    std::memcpy(&items, m + CompanionLayout::kItemsOff, 4);
    std::memcpy(&itemSize, m + CompanionLayout::kItemSizeOff, 4);
    return magic == CompanionLayout::kMagic && version == CompanionLayout::kVersion && dev == id.dev &&
           ino == id.ino && items == id.items && itemSize == id.itemSize;
}

std::string Hex(uint64_t v) {
    char buf[17];
    for (int i = 0; i < 16; ++i) buf[15 - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    buf[16] = 0;
    return buf;
}

}  // namespace

std::string Companion::ObjectName(const std::string& path) {
    uint64_t dev, ino;
    if (!platform::FileIdentity(path, dev, ino)) return {};
    return platform::SharedObjectName("tolvane.cmp", Hex(dev) + "." + Hex(ino));
}

Companion* Companion::Open(const std::string& path, uint32_t items, uint32_t itemSize) {
    Identity id{};
    if (!platform::FileIdentity(path, id.dev, id.ino)) return nullptr;
    id.items = items;
    id.itemSize = itemSize;
    std::string name = ObjectName(path);
    std::string err;
    bool created = false;
    void* mem = platform::OpenOrCreateShared(name, CompanionLayout::kSize, InitCompanion, &id, created, err);
    if (mem == nullptr) return nullptr;
    if (!Matches(static_cast<uint8_t*>(mem), id)) {
        // Left by an earlier file that had this inode, or by another version.
        platform::UnmapShared(mem, CompanionLayout::kSize);
        return nullptr;
    }
    return new (std::nothrow) Companion(static_cast<uint8_t*>(mem));
}

Companion::~Companion() { platform::UnmapShared(mem_, CompanionLayout::kSize); }

void Companion::BeginWrap() {
    auto seq = Word<uint32_t>(CompanionLayout::kLapSeqOff);
    uint32_t s = seq.load(std::memory_order_relaxed);
    if (s & 1u) ++s;  // a writer died mid-wrap: close its window first
    seq.store(s + 1, std::memory_order_relaxed);
    // Release: whoever sees the new lap count (or, later, the wrapped Head)
    // sees the odd sequence too, and retries.
    auto laps = Word<uint64_t>(CompanionLayout::kLapsOff);
    laps.store(laps.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Companion::EndWrap() {
    auto seq = Word<uint32_t>(CompanionLayout::kLapSeqOff);
    // Publishes the lap count together with the wrapped Head stored before.
    seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

uint32_t Companion::Sleepers() const {
    return Word<uint32_t>(CompanionLayout::kWaitMaskOff).load(std::memory_order_seq_cst);
}

void Companion::WakeAll() {
    // Taking the whole mask: later writes pay nothing until someone sleeps again.
    if (Word<uint32_t>(CompanionLayout::kWaitMaskOff).exchange(0, std::memory_order_acq_rel) == 0) return;
    Word<uint32_t>(CompanionLayout::kWakeOff).fetch_add(1, std::memory_order_release);
    platform::FutexWakeAll(reinterpret_cast<uint32_t*>(mem_ + CompanionLayout::kWakeOff));
}

bool Companion::Snapshot(uint8_t* header, uint64_t& laps, uint32_t& head) const {
    auto seq = Word<uint32_t>(CompanionLayout::kLapSeqOff);
    auto headWord = layout::Shared<uint32_t>(header, layout::kHead);
    uint64_t since = 0;
    for (uint32_t attempt = 1;; ++attempt) {
        uint32_t s1 = seq.load(std::memory_order_acquire);
        if ((s1 & 1u) == 0) {
            // Acquire loads: the second load of the sequence cannot move above
            // them, and sees the writer's odd value if either is new.
            laps = Word<uint64_t>(CompanionLayout::kLapsOff).load(std::memory_order_acquire);
            head = headWord.load(std::memory_order_acquire);
            if (seq.load(std::memory_order_relaxed) == s1) return true;
        }
        // The writer is inside its three-store wrap; it may have been
        // descheduled there, so yield, and give up only if it never ends
        // (a writer killed inside the window).
        if (attempt % 64 == 0) {
            uint64_t now = platform::MonotonicNs();
            if (since == 0) since = now;
            if (now - since > 200000000ull) break;
            platform::Yield();
        }
    }
    head = headWord.load(std::memory_order_acquire);
    return false;
}

uint32_t Companion::WakeValue() const {
    return Word<uint32_t>(CompanionLayout::kWakeOff).load(std::memory_order_acquire);
}

void Companion::Announce(int slot) {
    Word<uint32_t>(CompanionLayout::kWaitMaskOff).fetch_or(1u << slot, std::memory_order_seq_cst);
    // Pairs with the writer's Head store and its load of this mask: after
    // this, either the writer sees the sleeper or the sleeper sees Head.
    // The writer stores Head with a full fence when this barrier is missing.
    platform::HeavyBarrier();
}

void Companion::Withdraw(int slot) {
    Word<uint32_t>(CompanionLayout::kWaitMaskOff).fetch_and(~(1u << slot), std::memory_order_relaxed);
}

void Companion::Sleep(uint32_t seen, int32_t timeoutMs) {
    platform::FutexWait(reinterpret_cast<uint32_t*>(mem_ + CompanionLayout::kWakeOff), seen, timeoutMs);
}

}  // namespace tolvane
