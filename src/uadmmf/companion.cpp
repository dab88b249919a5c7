#include "uadmmf/companion.h"

#include <cstring>
#include <new>

#include "uadmmf/testpoint.h"

namespace tolvane {

#ifdef TOLVANE_TEST_HOOKS
std::atomic<bool (*)(testpoint::Point)> testpoint::hook{nullptr};
#endif

namespace {

struct Identity {
    uint64_t dev, ino, birth;
    uint32_t items, itemSize;
    uint64_t count;  // a new object's record count: Head's node, as if written from node 0
};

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
    return platform::SharedObjectName("tolvane.cmp", Hex(dev) + "." + Hex(ino));
}

std::string Companion::ObjectName(const std::string& path) {
    uint64_t dev, ino;
    if (!platform::FileIdentity(path, dev, ino)) return {};
    return ObjectName(dev, ino);
}

Companion* Companion::Open(const platform::FileId& file, uint32_t items, uint32_t itemSize, uint32_t headIndex,
                           std::string& err) {
    Identity id{file.dev, file.ino, file.birth, items, itemSize, headIndex};
    platform::SharedRecipe recipe;
    recipe.size = CompanionLayout::kSize;
    recipe.init = InitCompanion;
    recipe.belongs = Belongs;
    recipe.arg = &id;
    recipe.mode = file.mode & 0666u;
    recipe.gid = int64_t(file.gid);
    void* mem = platform::OpenOrCreateShared(ObjectName(file.dev, file.ino), recipe, err);
    if (mem == nullptr) return nullptr;
    auto* c = new (std::nothrow) Companion(static_cast<uint8_t*>(mem));
    if (c == nullptr) {
        platform::UnmapShared(mem, CompanionLayout::kSize);
        err = "out of memory";
    }
    return c;
}

Companion* Companion::OpenReadOnly(const platform::FileId& file, uint32_t items, uint32_t itemSize,
                                   std::string& err) {
    Identity id{file.dev, file.ino, file.birth, items, itemSize, 0};
    const std::string name = ObjectName(file.dev, file.ino);
    const void* mem = platform::MapSharedReadOnly(name, CompanionLayout::kSize);
    if (mem == nullptr) {
        err = "no readable companion '" + name + "'";
        return nullptr;
    }
    if (!Belongs(mem, &id)) {
        platform::UnmapShared(mem, CompanionLayout::kSize);
        err = "companion '" + name + "' belongs to another file";
        return nullptr;
    }
    // Only ever loaded through: the const is dropped for std::atomic_ref's sake.
    auto* c = new (std::nothrow) Companion(static_cast<uint8_t*>(const_cast<void*>(mem)));
    if (c == nullptr) {
        platform::UnmapShared(mem, CompanionLayout::kSize);
        err = "out of memory";
    }
    return c;
}

Companion::~Companion() { platform::UnmapShared(mem_, CompanionLayout::kSize); }

uint64_t Companion::Count() const {
    return Word<uint64_t>(CompanionLayout::kCountOff).load(std::memory_order_relaxed);
}

void Companion::Publish(uint64_t count) {
    // Release: pairs with the readers' acquire of the count (Snapshot,
    // CountNow), so the Head stored before is seen with it.
    Word<uint64_t>(CompanionLayout::kCountOff).store(count, std::memory_order_release);
}

void Companion::Recount(uint64_t count) {
    // The epoch first: whoever acquires the new count sees the new epoch too.
    Word<uint32_t>(CompanionLayout::kEpochOff).fetch_add(1, std::memory_order_relaxed);
    Publish(count);
}

uint32_t Companion::Sleepers() const {
    return Word<uint32_t>(CompanionLayout::kWaitMaskOff).load(std::memory_order_seq_cst);
}

bool Companion::FullFenceWanted() const {
    return Word<uint32_t>(CompanionLayout::kFullFenceOff).load(std::memory_order_relaxed) != 0;
}

void Companion::AckFullFence() {
    Word<uint32_t>(CompanionLayout::kFenceAckOff).store(1, std::memory_order_seq_cst);
}

void Companion::WakeAll() {
    // Taking the whole mask: later writes pay nothing until someone sleeps again.
    if (Word<uint32_t>(CompanionLayout::kWaitMaskOff).exchange(0, std::memory_order_acq_rel) == 0) return;
    Word<uint32_t>(CompanionLayout::kWakeOff).fetch_add(1, std::memory_order_release);
    platform::FutexWakeAll(reinterpret_cast<uint32_t*>(mem_ + CompanionLayout::kWakeOff));
}

bool Companion::Snapshot(const uint8_t* header, uint64_t& count, uint32_t& head, uint32_t& epoch) const {
    auto countWord = Word<uint64_t>(CompanionLayout::kCountOff);
    auto headWord = layout::Shared<uint32_t>(const_cast<uint8_t*>(header), layout::kHead);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Acquire on the count and on Head: the epoch and the second load of
        // the count cannot move above them.
        uint64_t c1 = countWord.load(std::memory_order_acquire);
        epoch = Word<uint32_t>(CompanionLayout::kEpochOff).load(std::memory_order_relaxed);
        head = headWord.load(std::memory_order_acquire);
        if (countWord.load(std::memory_order_relaxed) == c1) {
            count = c1;
            return true;
        }
        platform::CpuRelax();
    }
    return false;
}

uint64_t Companion::CountNow(uint32_t& epoch) const {
    uint64_t c = Word<uint64_t>(CompanionLayout::kCountOff).load(std::memory_order_acquire);
    epoch = Word<uint32_t>(CompanionLayout::kEpochOff).load(std::memory_order_relaxed);
    return c;
}

uint32_t Companion::WakeValue() const {
    return Word<uint32_t>(CompanionLayout::kWakeOff).load(std::memory_order_acquire);
}

bool Companion::Announce(int slot) {
    Word<uint32_t>(CompanionLayout::kWaitMaskOff).fetch_or(1u << slot, std::memory_order_seq_cst);
    // Pairs with the writer's Head store and its load of this mask: after
    // this, either the writer sees the sleeper or the sleeper sees Head.
    bool barrier = platform::HeavyBarrier();
    if (testpoint::Hit(testpoint::Point::BarrierFails)) barrier = false;
    if (barrier) return true;
    // Without it only a writer's full fence keeps that order: ask for one,
    // and sleep short until a writer says it complies.
    Word<uint32_t>(CompanionLayout::kFullFenceOff).store(1, std::memory_order_seq_cst);
    return Word<uint32_t>(CompanionLayout::kFenceAckOff).load(std::memory_order_seq_cst) != 0;
}

void Companion::Withdraw(int slot) {
    Word<uint32_t>(CompanionLayout::kWaitMaskOff).fetch_and(~(1u << slot), std::memory_order_relaxed);
}

void Companion::Sleep(uint32_t seen, int32_t timeoutMs) {
    platform::FutexWait(reinterpret_cast<uint32_t*>(mem_ + CompanionLayout::kWakeOff), seen, timeoutMs);
}

}  // namespace tolvane
