// The companion of a stream: a small shared-memory object beside the
// stream file (never inside it) that lets readers sleep until data arrives
// and count exactly what the writer overwrote before they read it. Its
// name follows from the stream file's device and inode, so two spellings
// of one file meet in one object and two files of one name never do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "uadmmf/layout.h"

namespace tolvane {

struct CompanionLayout {
    static constexpr uint64_t kMagic = 0x31504D43564C4F54ull;  // "TOLVCMP1"
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kSize = 4096;

    static constexpr size_t kMagicOff = 0;      // u64
    static constexpr size_t kVersionOff = 8;    // u32
    static constexpr size_t kDevOff = 16;       // u64
    static constexpr size_t kInoOff = 24;       // u64
    static constexpr size_t kItemsOff = 32;     // u32
    static constexpr size_t kItemSizeOff = 36;  // u32
    // Written by the writer once per lap, on a line of its own.
    static constexpr size_t kLapSeqOff = 64;    // u32, odd while a wrap is being published
    static constexpr size_t kLapsOff = 72;      // u64, times Head went back to the first node
    // Written by readers only when they go to sleep, and by the writer
    // only when it wakes them.
    static constexpr size_t kWaitMaskOff = 128; // u32, bit i: reader of slot i sleeps
    static constexpr size_t kWakeOff = 192;     // u32 futex word, bumped at each wake-up
    // Owner of each reader slot, one line per slot, written only by claims,
    // releases and take-overs. Each entry is a little sequence lock: odd
    // while someone rewrites it; pid 0 means no owner recorded.
    static constexpr size_t kOwnersOff = 256;
    static constexpr size_t kOwnerStride = 64;
    static constexpr size_t kOwnerSeq = 0;      // u32
    static constexpr size_t kOwnerPid = 4;      // u32, in the owner's pid namespace
    static constexpr size_t kOwnerStart = 8;    // u64, clock ticks after boot
    static constexpr size_t kOwnerNsDev = 16;   // u64 \ the owner's pid namespace
    static constexpr size_t kOwnerNsIno = 24;   // u64 /
    static constexpr size_t kOwnerBoot = 32;    // u64 x 2, boot id
    // The stream file's absolute path at creation ("" when longer), so that a
    // companion whose file is gone can be found and removed.
    static constexpr size_t kPathOff = 768;
    static constexpr size_t kPathSize = 256;
    static constexpr size_t kOwnersEnd = 1024;  // offsets 256 to here: owners and path
    static constexpr size_t Owner(int slot) { return kOwnersOff + kOwnerStride * size_t(slot); }
};
static_assert(CompanionLayout::kLapsOff % 8 == 0, "the lap count is an aligned 64-bit word");
static_assert(CompanionLayout::kWakeOff + 4 <= CompanionLayout::kSize, "the wake word fits");
static_assert(CompanionLayout::kWakeOff + 4 <= CompanionLayout::kOwnersOff, "the owner table follows the wake word");
static_assert(CompanionLayout::kOwnerBoot + 16 <= CompanionLayout::kOwnerStride, "an owner entry fits its line");
static_assert(CompanionLayout::kOwnerStart % 8 == 0 && CompanionLayout::kOwnerStride % 8 == 0,
              "owner entries hold aligned 64-bit words");
static_assert(CompanionLayout::Owner(KX_SLOTS) <= CompanionLayout::kPathOff &&
                  CompanionLayout::kPathOff + CompanionLayout::kPathSize <= CompanionLayout::kOwnersEnd,
              "the path follows the owner table");
static_assert(CompanionLayout::Owner(KX_SLOTS) <= CompanionLayout::kOwnersEnd &&
                  CompanionLayout::kOwnersEnd <= CompanionLayout::kSize,
              "eight owner entries fit the table's reserved range");

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "the lap count must be lock-free");

// What is known of a slot's recorded owner.
enum class OwnerState {
    None,     // no owner recorded (released, or claimed by a library that records none)
    Alive,    // running, or not provably gone
    Dead,     // same boot and pid namespace, and the process is gone
    Foreign,  // recorded on another boot or in another pid namespace: cannot be checked
};

class Companion {
public:
    // Opens the companion of the stream file at `path` for a ring of that
    // geometry, creating it when missing. Null when it cannot be had; the
    // stream works without it (readers then poll and cannot count losses).
    static Companion* Open(const std::string& path, uint32_t items, uint32_t itemSize);
    // Name of the companion object of the file at path ("" if it has none).
    static std::string ObjectName(const std::string& path);
    // Shared objects of streams whose file is gone: companions whose
    // recorded file no longer exists (or is another file now), and slot
    // events of absolute stream names without a file. With folder not
    // empty, only those of streams in that folder. Each as object name and
    // the stream file it belonged to.
    static std::vector<std::pair<std::string, std::string>> Stale(const std::string& folder);
    ~Companion();

    // Writer side, under the write lock, when Head goes back to node 0.
    void BeginWrap();
    void EndWrap();
    // Bits of the slots whose readers sleep; the writer loads it after
    // publishing Head (the store-load order is kept by a full fence or by
    // the readers' heavy barrier, see PushNoFlag).
    uint32_t Sleepers() const;
    // Clears the mask and wakes every sleeper with one call.
    void WakeAll();

    // Records written so far, as lap count and Head read consistently.
    // Head's value is stored in head. False when the writer died mid-wrap.
    bool Snapshot(uint8_t* header, uint64_t& laps, uint32_t& head) const;

    // Reader side of a wait: announce, re-check, sleep.
    uint32_t WakeValue() const;
    void Announce(int slot);
    void Withdraw(int slot);
    void Sleep(uint32_t seen, int32_t timeoutMs);

    // Owners of reader slots. The claimer records itself once its TailMap
    // bit is set; a release clears the entry before it clears the bit, so
    // an entry is never older than the claim it describes.
    void RecordOwner(int slot);
    void ClearOwner(int slot);
    OwnerState Owner(int slot, uint32_t& pid) const;
    // When the recorded owner is provably dead, replaces the entry (with this
    // process, or with none) in one step that fails if anyone changed it
    // since it was judged. True when it did.
    bool ReplaceDeadOwner(int slot, bool withSelf);

private:
    explicit Companion(uint8_t* mem) : mem_(mem) {}
    template <typename T>
    std::atomic_ref<T> Word(size_t off) const {
        return std::atomic_ref<T>(*reinterpret_cast<T*>(mem_ + off));
    }
    uint8_t* mem_;
};

}  // namespace tolvane
