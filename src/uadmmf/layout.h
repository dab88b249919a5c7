// The stream file format as the engine reaches it: the offsets of
// tolvane_layout.h checked against each other, little-endian helpers for
// the unaligned fields, and std::atomic_ref for the shared words.
#pragma once

#include <atomic>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tolvane_layout.h"

namespace tolvane::layout {

static_assert(std::endian::native == std::endian::little,
              "stream files are little-endian and are mapped as they lie");

constexpr uint32_t kHead = KX_HDR_HEAD;
constexpr uint32_t kDataOffset = KX_HDR_DATA_OFFSET;
constexpr uint32_t kItems = KX_HDR_ITEMS;
constexpr uint32_t kTail0 = KX_HDR_TAIL;
constexpr uint32_t kTailMap = KX_HDR_TAIL_MAP;
constexpr uint32_t kItemSize = KX_HDR_ITEM_SIZE;
constexpr uint32_t kEvIsOn0 = KX_HDR_EV_IS_ON;
constexpr uint32_t kPeriod0 = KX_HDR_PERIOD;
constexpr uint32_t kInitClock0 = KX_HDR_INIT_CLOCK;
constexpr uint32_t kClock = KX_HDR_CLOCK;
constexpr uint32_t kElapsed = KX_HDR_ELAPSED;
constexpr uint32_t kHeaderSize = KX_HDR_SIZE;
constexpr uint32_t kUserArea = KX_USER_AREA;
constexpr uint32_t kUserAreaSize = KX_USER_AREA_SIZE;
constexpr uint32_t kHeaderPage = KX_HEADER_PAGE;
constexpr int kSlots = KX_SLOTS;
constexpr uint32_t kLengthWord = KX_LENGTH_WORD;

constexpr uint32_t Tail(int i) { return kTail0 + 4u * uint32_t(i); }
constexpr uint32_t EvIsOn(int i) { return kEvIsOn0 + uint32_t(i); }
constexpr uint32_t Period(int i) { return kPeriod0 + 2u * uint32_t(i); }
constexpr uint32_t InitClock(int i) { return kInitClock0 + 4u * uint32_t(i); }

// Each field follows its neighbour exactly; a change to one shows here.
static_assert(kHead == 0 && kDataOffset == kHead + 4 && kItems == kDataOffset + 4, "geometry words");
static_assert(kTail0 == kItems + 4 && Tail(kSlots) == kTailMap, "eight tails end at TailMap");
static_assert(kItemSize == kTailMap + 1 + 3, "three reserved bytes after TailMap");
static_assert(kEvIsOn0 == kItemSize + 4 && EvIsOn(kSlots) == kPeriod0, "eight EvIsOn bytes");
static_assert(Period(kSlots) + 2 == kInitClock0, "two reserved bytes before InitClock");
static_assert(kInitClock0 == 78 && InitClock(kSlots) == kClock, "InitClock is unaligned, at 78");
static_assert(kElapsed == kClock + 4 && kElapsed + 4 + 10 == kHeaderSize, "ten reserved bytes end the header");
static_assert(kUserArea == kHeaderSize && kUserArea + kUserAreaSize == kHeaderPage, "user area fills the page");
static_assert(kHead % 4 == 0 && kTail0 % 4 == 0, "Head and tails are aligned 32-bit words");
static_assert(kPeriod0 % 2 == 0, "Period words are aligned 16-bit words");
static_assert(kUserArea % 4 == 0 && kUserAreaSize % 4 == 0, "the user area is whole aligned words");

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "shared 32-bit words must be lock-free");
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free, "shared 16-bit words must be lock-free");
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free, "shared bytes must be lock-free");

// A shared word of the mapped header, reached atomically in place.
template <typename T>
inline std::atomic_ref<T> Shared(uint8_t* base, uint32_t offset) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

// Fences between plain accesses of node bytes and the shared counts.
// ThreadSanitizer does not model fences (and warns about them); there the
// compiler barrier stands in, which is all x86 needs.
inline void FenceAcquire() {
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_acquire);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}
inline void FenceRelease() {
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(std::memory_order_release);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

// Plain little-endian fields, aligned or not.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Copies the live header page at base into out (size bytes, at most the
// whole page) one shared word at a time, each load as wide as the engine's
// stores to it, so a copy taken while the writer and readers run is free of
// data races. Head is loaded with acquire (pairs with the writer's release
// store in RingView::Publish); every other word relaxed: a copy is one
// consistent value per word, not one moment for all of them.
inline void CopyHeaderPage(const uint8_t* base, uint8_t* out, uint32_t size) {
    auto* b = const_cast<uint8_t*>(base);
    auto word32 = [&](uint32_t off, std::memory_order order) {
        if (off + 4 > size) return;
        Store32(out + off, Shared<uint32_t>(b, off).load(order));
    };
    word32(kHead, std::memory_order_acquire);
    word32(kDataOffset, std::memory_order_relaxed);
    word32(kItems, std::memory_order_relaxed);
    for (int i = 0; i < kSlots; ++i) word32(Tail(i), std::memory_order_relaxed);
    if (kTailMap < size) out[kTailMap] = Shared<uint8_t>(b, kTailMap).load(std::memory_order_relaxed);
    for (uint32_t off = kTailMap + 1; off < kItemSize && off < size; ++off) out[off] = 0;  // reserved
    word32(kItemSize, std::memory_order_relaxed);
    for (int i = 0; i < kSlots; ++i)
        if (EvIsOn(i) < size) out[EvIsOn(i)] = Shared<uint8_t>(b, EvIsOn(i)).load(std::memory_order_relaxed);
    for (int i = 0; i < kSlots; ++i)
        if (Period(i) + 2 <= size) {
            uint16_t v = Shared<uint16_t>(b, Period(i)).load(std::memory_order_relaxed);
            std::memcpy(out + Period(i), &v, 2);
        }
    // Two reserved bytes, InitClock to the header's end: written only when the file is made.
    constexpr uint32_t kFixedFrom = Period(kSlots);
    if (size > kFixedFrom) std::memcpy(out + kFixedFrom, base + kFixedFrom, std::min(size, kHeaderSize) - kFixedFrom);
    // The user area, in the aligned words PublishUserArea stores.
    for (uint32_t off = kUserArea; off + 4 <= size && off < kHeaderPage; off += 4)
        word32(off, std::memory_order_relaxed);
}

// Stores a block into the user area in whole aligned words (the last one
// merged with what follows the block), so CopyHeaderPage never races it.
// Relaxed: readers take the parameter block as a value, not as a signal.
inline void StoreUserArea(uint8_t* base, const void* block, uint32_t size) {
    const auto* src = static_cast<const uint8_t*>(block);
    size = std::min(size, kUserAreaSize);
    for (uint32_t at = 0; at < size; at += 4) {
        uint32_t off = kUserArea + at;
        uint32_t v = Shared<uint32_t>(base, off).load(std::memory_order_relaxed);
        std::memcpy(&v, src + at, std::min<uint32_t>(4, size - at));
        Shared<uint32_t>(base, off).store(v, std::memory_order_relaxed);
    }
}

// Geometry of a ring as read from (or about to be written to) a header.
struct Geometry {
    uint32_t dataOffset = 0;
    uint32_t items = 0;
    uint32_t itemSize = 0;

    uint32_t NodeSize() const { return itemSize + kLengthWord; }
    uint64_t DataSize() const { return uint64_t(items) * (uint64_t(itemSize) + kLengthWord); }
    uint64_t End() const { return uint64_t(dataOffset) + DataSize(); }
};

// The bytes of a new stream header.
inline void WriteNewHeader(uint8_t* header, const Geometry& g) {
    std::memset(header, 0, kHeaderSize);
    Store32(header + kDataOffset, g.dataOffset);
    Store32(header + kHead, g.dataOffset);
    Store32(header + kItems, g.items);
    for (int i = 0; i < kSlots; ++i) Store32(header + Tail(i), g.dataOffset);
    Store32(header + kItemSize, g.itemSize);
}

inline Geometry ReadGeometry(const uint8_t* header) {
    return Geometry{Load32(header + kDataOffset), Load32(header + kItems), Load32(header + kItemSize)};
}

}  // namespace tolvane::layout
