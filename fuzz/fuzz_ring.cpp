// Fuzz target: the ring view and its companion on two plain arrays, no
// stream file and no shared object. The input gives the header (with a
// small geometry), the companion's words, planted length words, then
// interleaved writes, reads, claims, releases and hostile stores into the
// header and the nodes. Both buffers are exactly their size, so
// AddressSanitizer catches any step outside them; besides, every result is
// checked against the view's own bounds, each counting reader's account
// must never go back, and the account a reader publishes in the companion
// is its own.
//
// Input layout (little-endian; missing bytes read as 0; fuzz/make_corpus.py
// writes the seeds):
//   128  header bytes; Items and the item size are reduced to 1..64 and
//        1..256, DataOffset is the header page
//   u8   flags: bit 0 a companion, bit 1 light publishing
//   u64 count, u32 epoch, u32 wait mask, u32 full-fence, u32 fence-ack: the companion's words
//   u8   count of planted length words (up to 16), each u8 node, u32 value
//   then operations: one byte (low 4 bits the operation, bit 7 the reader
//        passes its cursor) and its arguments; see the switch below
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "uadmmf/companion.h"
#include "uadmmf/ring.h"

using namespace tolvane;

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint8_t U8() { return at < n ? p[at++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(U8()) << (8 * i);
        return v;
    }
    uint64_t U64() { return U32() | uint64_t(U32()) << 32; }
    bool Done() const { return at >= n; }
};

[[noreturn]] void Fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
    fprintf(stderr, "contract broken: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
    abort();
}
#define CHECK(c, ...) \
    do {              \
        if (!(c)) Fail(#c, ##__VA_ARGS__); \
    } while (0)

// One companion for the whole run, over a plain array; its words are set
// from each input.
alignas(64) uint8_t gCompMem[CompanionLayout::kSize];
Companion* gComp = nullptr;

void StoreCompanion(Input& in) {
    uint64_t count = in.U64();
    uint32_t words[4] = {in.U32(), in.U32(), in.U32(), in.U32()};
    std::memcpy(gCompMem + CompanionLayout::kCountOff, &count, 8);
    std::memcpy(gCompMem + CompanionLayout::kEpochOff, &words[0], 4);
    std::memcpy(gCompMem + CompanionLayout::kWaitMaskOff, &words[1], 4);
    std::memcpy(gCompMem + CompanionLayout::kFullFenceOff, &words[2], 4);
    std::memcpy(gCompMem + CompanionLayout::kFenceAckOff, &words[3], 4);
}

int32_t Slot(Input& in) { return int32_t(int8_t(in.U8())) % 10; }  // -9..9: out of range too

struct Run {
    layout::Geometry g;
    std::unique_ptr<uint32_t[]> words;
    uint8_t* base;
    RingView view;
    ReadCursor cursors[layout::kSlots];
    std::unique_ptr<uint8_t[]> buf;

    Run(const uint8_t* header, Companion* comp) {
        layout::Geometry raw = layout::ReadGeometry(header);
        (void)RingView::CheckGeometry(raw);
        g = {layout::kHeaderPage, 1 + raw.items % 64, 1 + raw.itemSize % 256};
        CHECK(RingView::CheckGeometry(g).empty());
        words.reset(new uint32_t[(g.End() + 3) / 4]());
        base = reinterpret_cast<uint8_t*>(words.get());
        std::memcpy(base, header, layout::kHeaderSize);
        layout::Store32(base + layout::kDataOffset, g.dataOffset);
        layout::Store32(base + layout::kItems, g.items);
        layout::Store32(base + layout::kItemSize, g.itemSize);
        view = RingView(base, g, comp);
        buf.reset(new uint8_t[size_t(g.itemSize) * 8]);
    }
    bool InPayload(const void* p, uint32_t n) const {
        auto* b = static_cast<const uint8_t*>(p);
        if (b < base + g.dataOffset + layout::kLengthWord) return false;
        uint64_t off = uint64_t(b - base);
        return (off - g.dataOffset) % g.NodeSize() == layout::kLengthWord && off + n <= g.End();
    }
    ReadCursor* Cursor(int32_t slot, bool use) {
        return use && slot >= 0 && slot < layout::kSlots ? &cursors[slot] : nullptr;
    }
};

void Push(Run& r, Input& in) {
    uint32_t size = 1 + (in.U8() | uint32_t(in.U8()) << 8) % r.g.itemSize;
    uint8_t fill = in.U8();
    uint64_t count = 0;
    uint32_t node = r.view.Reserve(count);
    CHECK(r.view.ValidNode(node), node);
    std::memset(r.base + node + layout::kLengthWord, fill, size & ~3u);
    if (r.view.Publish(node, size, count) != 0) r.view.WakeSleepers();
    CHECK(r.view.ValidNode(layout::Load32(r.base + layout::kHead)));
}

void Read(Run& r, Input& in, uint8_t op, bool use) {
    const int32_t slot = Slot(in);
    ReadCursor* c = r.Cursor(slot, use);
    const uint64_t lostBefore = c != nullptr ? c->lost : 0;
    const bool exactBefore = c != nullptr && c->exact;
    void* p = nullptr;
    uint32_t lengths[8];
    uint32_t back = 0;  // a rewind gives back at most the records it goes back over
    switch (op) {
        case 1: CHECK(r.view.Pop(r.buf.get(), slot, c) <= r.g.itemSize); break;
        case 2: {
            uint32_t n = r.view.PopPtr(&p, slot, c);
            CHECK(n <= r.g.itemSize && (n == 0 || r.InPayload(p, n)), n);
            break;
        }
        case 3: CHECK(r.view.Peek(r.buf.get(), slot) <= r.g.itemSize); break;
        case 4: {
            uint32_t n = r.view.PeekPtr(&p, slot);
            CHECK(n <= r.g.itemSize && (n == 0 || r.InPayload(p, n)), n);
            break;
        }
        case 5: {
            uint32_t max = in.U8() % 9;
            uint32_t got = r.view.PopBatch(r.buf.get(), max, lengths, slot, c);
            CHECK(got <= max, got, max);
            for (uint32_t i = 0; i < got; ++i) CHECK(lengths[i] <= r.g.itemSize, lengths[i]);
            break;
        }
        case 6: CHECK(r.view.Pending(slot) < r.g.items, r.view.Pending(slot)); break;
        case 7: r.view.ResetTail(slot, c); break;
        case 8: r.view.Settle(slot, c); break;
        default: {
            uint32_t want = in.U8();
            back = r.view.RewindTail(slot, want, c);
            CHECK(back <= want && back < r.g.items, back, want);
            break;
        }
    }
    if (exactBefore && c->exact) CHECK(c->lost + back >= lostBefore, c->lost, lostBefore);
    // What a monitor reads for the slot is this reader's own account, as the
    // call left it (a cursor of an earlier claim publishes under that
    // claim's tag, which the slot's line then no longer shows).
    Companion::AccountWords a;
    if (c != nullptr && c->shows && c->claimTag == gComp->OwnerSequence(slot) && r.view.ReaderAccount(slot, a))
        CHECK(a.received == c->received && a.lost == c->lost && (a.flags & CompanionLayout::kAccountExact) == (c->exact ? CompanionLayout::kAccountExact : 0u),
              a.received, c->received);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gComp = Companion::OverMemory(gCompMem);
    if (gComp == nullptr) Fail("out of memory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t header[layout::kHeaderSize] = {};
    for (uint8_t& b : header) b = in.U8();
    const uint8_t flags = in.U8();
    StoreCompanion(in);
    Run r(header, (flags & 1) ? gComp : nullptr);
    r.view.SetLightPublish((flags & 2) != 0);
    for (int plants = in.U8() % 17; plants > 0; --plants) {
        uint32_t node = in.U8() % r.g.items;
        layout::Store32(r.base + r.g.dataOffset + node * r.g.NodeSize(), in.U32());
    }
    // With a companion a claim records its owner from /proc, and one that
    // finds every slot taken judges each owner there: one such claim per
    // input (TailMap comes from the input), nine without.
    int claims = 0;
    const int maxClaims = (flags & 1) ? 1 : 9;
    for (int steps = 0; !in.Done() && steps < 4096; ++steps) {
        const uint8_t code = in.U8();
        const bool use = (code & 0x80) != 0;
        const uint8_t op = code & 0x0F;
        switch (op) {
            case 0: Push(r, in); break;
            case 10: {
                if (++claims > maxClaims) break;
                ReadCursor c;
                int32_t slot = r.view.ClaimSlot(use ? &c : nullptr);
                CHECK(slot >= -1 && slot < layout::kSlots, slot);
                if (slot >= 0) r.cursors[slot] = c;
                break;
            }
            case 11: CHECK(r.view.ReleaseSlot(Slot(in)) >= -1); break;
            case 12: {  // a hostile store into the header's shared words
                uint32_t off = (in.U8() % (layout::kTailMap + 1)) & ~3u;
                if (off == layout::kDataOffset || off == layout::kItems) off = layout::kHead;
                layout::Store32(r.base + off, in.U32());
                break;
            }
            case 13: {  // and into a node's length word
                uint32_t node = in.U8() % r.g.items;
                layout::Store32(r.base + r.g.dataOffset + node * r.g.NodeSize(), in.U32());
                break;
            }
            case 14: {
                int32_t slot = Slot(in);
                uint32_t pos = r.view.NodeCount(slot);
                if (r.view.ValidNode(pos * r.g.NodeSize())) CHECK(pos >= r.g.dataOffset / r.g.NodeSize());
                uint64_t n;
                (void)r.view.RecordsWritten(n);
                break;
            }
            case 15: {
                int32_t slot = Slot(in);
                if (slot >= 0 && slot < layout::kSlots) r.view.MovePtrPop(layout::Tail(slot));
                else {
                    // Head moved a node without a record: what a torn write leaves.
                    uint32_t next = layout::Load32(r.base + layout::kHead) + r.g.NodeSize();
                    layout::Store32(r.base + layout::kHead, next >= r.g.End() ? r.g.dataOffset : next);
                }
                break;
            }
            default: Read(r, in, op, use); break;
        }
    }
    return 0;
}
