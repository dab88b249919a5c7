// The ring view on an ordinary buffer, sized exactly to its geometry so
// that AddressSanitizer sees any step outside it: empty, full and wrapped
// rings, a lapped reader's account, and damaged Head, Tail and length words.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support.h"
#include "uadmmf/ring.h"

using namespace tolvane;

namespace {

constexpr uint32_t kBase = layout::kHeaderPage;

// A ring of `items` nodes of `itemSize` bytes in heap memory of exactly its size.
struct MemRing {
    layout::Geometry g;
    std::unique_ptr<uint32_t[]> words;  // 32-bit aligned, as a mapping is
    uint8_t* base;
    RingView view;

    MemRing(uint32_t items, uint32_t itemSize, Companion* comp = nullptr)
        : g{kBase, items, itemSize}, words(new uint32_t[g.End() / 4]()), base(reinterpret_cast<uint8_t*>(words.get())) {
        layout::WriteNewHeader(base, g);
        view = RingView(base, g, comp);
    }
    uint32_t Word(uint32_t off) const { return layout::Load32(base + off); }
    void SetWord(uint32_t off, uint32_t v) { layout::Store32(base + off, v); }
    // One record whose payload words all hold `value`; the node it went to.
    uint32_t Push(uint32_t value, uint32_t size = 8) {
        uint64_t count = 0;
        uint32_t node = view.Reserve(count);
        for (uint32_t i = 0; i + 4 <= size; i += 4) layout::Store32(base + node + 4 + i, value);
        if (view.Publish(node, size, count) != 0) view.WakeSleepers();
        return node;
    }
    // The first payload word of the next record of slot, or -1 when none.
    int64_t Pop(int32_t slot, ReadCursor* cursor = nullptr) {
        std::vector<uint8_t> buf(view.ItemSize());
        if (view.Pop(buf.data(), slot, cursor) == 0) return -1;
        return layout::Load32(buf.data());
    }
};

// A companion of its own under an identity no file has, removed at the end.
struct OwnCompanion {
    platform::FileId id;
    Companion* comp = nullptr;
    OwnCompanion(uint32_t items, uint32_t itemSize) {
        static std::atomic<uint64_t> next{1};
        id.dev = 0xFFFF'FFFF'0000'0000ull | uint64_t(getpid());
        id.ino = next++;
        std::string err;
        comp = Companion::Open(id, "", items, itemSize, 0, err);
        EXPECT_NE(comp, nullptr) << err;
    }
    ~OwnCompanion() {
        delete comp;
        platform::RemoveShared(Companion::ObjectName(id.dev, id.ino));
    }
};

TEST(RingView, EmptyRingHasNothingToRead) {
    MemRing r(4, 8);
    ASSERT_EQ(r.view.ClaimSlot(nullptr), 0);
    uint8_t buf[8];
    void* p = nullptr;
    uint32_t len[4];
    EXPECT_EQ(r.view.Pending(0), 0u);
    EXPECT_EQ(r.view.Pop(buf, 0, nullptr), 0u);
    EXPECT_EQ(r.view.PopPtr(&p, 0, nullptr), 0u);
    EXPECT_EQ(r.view.Peek(buf, 0), 0u);
    EXPECT_EQ(r.view.PopBatch(buf, 4, len, 0, nullptr), 0u);
    EXPECT_EQ(r.view.RewindTail(0, 3, nullptr), 0u);
    EXPECT_EQ(r.Word(layout::Tail(0)), kBase);
    uint64_t n;
    EXPECT_FALSE(r.view.RecordsWritten(n));  // no companion: nothing is counted
}

TEST(RingView, SlotsClaimLowestFreeAndRunOut) {
    MemRing r(2, 4);
    for (int32_t want = 0; want < layout::kSlots; ++want) EXPECT_EQ(r.view.ClaimSlot(nullptr), want);
    EXPECT_EQ(r.view.ClaimSlot(nullptr), -1);
    EXPECT_EQ(r.view.ReleaseSlot(3), 1);
    EXPECT_EQ(r.view.ReleaseSlot(3), 0);
    EXPECT_EQ(r.view.ReleaseSlot(8), -1);
    EXPECT_EQ(r.view.ReleaseSlot(-1), -1);
    EXPECT_EQ(r.view.ClaimSlot(nullptr), 3);
}

TEST(RingView, WrapsInOrderAndHeadNeverHoldsTheEnd) {
    MemRing r(4, 8);
    ASSERT_EQ(r.view.ClaimSlot(nullptr), 0);
    uint32_t next = 1;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3; ++i) {
            r.Push(next + uint32_t(i));
            ASSERT_LT(r.Word(layout::kHead), r.g.End());
        }
        EXPECT_EQ(r.view.Pending(0), 3u);  // three of four nodes: the most a reader can see
        for (int i = 0; i < 3; ++i) ASSERT_EQ(r.Pop(0), int64_t(next++));
        EXPECT_EQ(r.Pop(0), -1);
    }
    // A full lap with no reads looks empty: the head is back at the tail.
    for (int i = 0; i < 4; ++i) r.Push(100);
    EXPECT_EQ(r.view.Pending(0), 0u);
}

TEST(RingView, BatchStopsAtHeadAndAtMax) {
    MemRing r(8, 12);
    ASSERT_EQ(r.view.ClaimSlot(nullptr), 0);
    for (uint32_t v = 1; v <= 5; ++v) r.Push(v, v == 3 ? 6 : 12);
    std::vector<uint8_t> buf(8 * 12);
    uint32_t len[8];
    ASSERT_EQ(r.view.PopBatch(buf.data(), 2, len, 0, nullptr), 2u);
    EXPECT_EQ(layout::Load32(&buf[12]), 2u);
    ASSERT_EQ(r.view.PopBatch(buf.data(), 8, len, 0, nullptr), 3u);
    EXPECT_EQ(len[0], 6u);
    EXPECT_EQ(layout::Load32(&buf[0]), 3u);
    EXPECT_EQ(layout::Load32(&buf[24]), 5u);
    EXPECT_EQ(r.view.RewindTail(0, 100, nullptr), 5u);  // back over all five, no further
    EXPECT_EQ(r.Pop(0), 1);
}

TEST(RingView, LappedReaderCountsWhatWasOverwritten) {
    OwnCompanion own(4, 8);
    ASSERT_NE(own.comp, nullptr);
    MemRing r(4, 8, own.comp);
    ReadCursor cursor;
    ASSERT_EQ(r.view.ClaimSlot(&cursor), 0);
    ASSERT_TRUE(cursor.exact);
    for (uint32_t v = 0; v < 6; ++v) r.Push(v);  // records 0..5 into four nodes
    uint64_t n = 0;
    ASSERT_TRUE(r.view.RecordsWritten(n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(r.Pop(0, &cursor), 4);
    EXPECT_EQ(cursor.lost, 4u);  // 0..3 overwritten unseen
    EXPECT_EQ(r.Pop(0, &cursor), 5);
    EXPECT_EQ(r.Pop(0, &cursor), -1);
    EXPECT_EQ(cursor.readPos, 6u);
    EXPECT_EQ(cursor.lost, 4u);
    // A record lent by address is lost once the writer reaches its node again.
    r.Push(6);
    void* p = nullptr;
    ASSERT_NE(r.view.PopPtr(&p, 0, &cursor), 0u);
    for (uint32_t v = 7; v < 10; ++v) r.Push(v);  // the writer may now begin record 10 on record 6's node
    r.view.Settle(0, &cursor);
    EXPECT_EQ(cursor.lost, 5u);
    EXPECT_EQ(r.Pop(0, &cursor), 7);
    EXPECT_EQ(cursor.lost, 5u);
}

// A writer skips its checks of Head and the count while both are as it
// left them; another writer's records, even a whole lap of them that
// brings Head back to the same node, make it check again.
TEST(RingView, WritersTakingTurnsKeepCountAndPosition) {
    OwnCompanion own(4, 8);
    ASSERT_NE(own.comp, nullptr);
    MemRing r(4, 8, own.comp);
    RingView other(r.base, r.g, own.comp);
    ReadCursor cursor;
    ASSERT_EQ(r.view.ClaimSlot(&cursor), 0);
    r.Push(0);
    for (uint32_t v = 1; v <= 4; ++v) {  // one lap: Head is back where r.view left it
        uint64_t count = 0;
        uint32_t node = other.Reserve(count);
        EXPECT_EQ(count, v);
        layout::Store32(r.base + node + 4, v);
        other.Publish(node, 8, count);
    }
    uint32_t node = r.Push(5);
    EXPECT_EQ(node, kBase + r.view.NodeSize());  // records 0..5 over four nodes: 5 is on node 1
    EXPECT_EQ(r.view.PublishedPosition(), node / r.view.NodeSize());
    uint64_t n = 0;
    ASSERT_TRUE(r.view.RecordsWritten(n));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(r.Pop(0, &cursor), 4);  // the reader at node 0 was lapped: 4 and 5 remain
    EXPECT_TRUE(cursor.exact);
    EXPECT_EQ(cursor.lost, 4u);
}

// A view that never wrote meets Head zeroed from outside: its first record
// goes to node 0, never over the header.
TEST(RingView, FirstRecordAfterHeadZeroedGoesToNodeZero) {
    MemRing r(4, 8);
    r.SetWord(layout::kHead, 0);
    EXPECT_EQ(r.Push(9), kBase);
    EXPECT_EQ(r.Word(layout::kItems), 4u);
    EXPECT_EQ(r.Word(layout::kDataOffset), kBase);
    EXPECT_EQ(r.Word(layout::kHead), kBase + r.view.NodeSize());
}

// A reader goes on through what one snapshot of the writer showed without
// taking another; lapped in between, it still numbers the records at its
// tail afresh and drops none that are intact.
TEST(RingView, ReaderLappedBetweenReadsOfOneSnapshot) {
    OwnCompanion own(4, 8);
    ASSERT_NE(own.comp, nullptr);
    MemRing r(4, 8, own.comp);
    ReadCursor cursor;
    ASSERT_EQ(r.view.ClaimSlot(&cursor), 0);
    for (uint32_t v = 0; v < 3; ++v) r.Push(v);
    EXPECT_EQ(r.Pop(0, &cursor), 0);  // 1 and 2 pending as of this snapshot
    r.Push(3);
    EXPECT_EQ(r.Pop(0, &cursor), 1);
    EXPECT_EQ(cursor.lost, 0u);
    for (uint32_t v = 4; v < 12; ++v) r.Push(v);  // records 0..11: 2..9 overwritten unseen
    EXPECT_EQ(r.Pop(0, &cursor), 10);
    EXPECT_EQ(cursor.lost, 8u);
    EXPECT_EQ(r.Pop(0, &cursor), 11);
    EXPECT_EQ(r.Pop(0, &cursor), -1);
    EXPECT_EQ(cursor.readPos, 12u);
    EXPECT_EQ(cursor.lost, 8u);
}

// Words a damaged file or a foreign writer may hold: every read stays in
// the buffer, reads of what cannot be located return nothing, and the
// writer starts again at node 0 after a damaged Head.
TEST(RingView, DamagedWordsNeverCarryAStepOutside) {
    const uint32_t end = kBase + 4 * 12;
    struct Case {
        const char* what;
        uint32_t offset;  // relative to the buffer; nodes start at 4096
        uint32_t value;
        uint32_t pending;   // what slot 0 then shows
        uint32_t popped;    // length the next Pop returns
    } cases[] = {
        {"Head misaligned", layout::kHead, kBase + 1, 0, 0},
        {"Head zero", layout::kHead, 0, 0, 0},
        {"Head at the end", layout::kHead, end, 0, 0},
        {"Head far out", layout::kHead, 0xFFFFFFFF, 0, 0},
        {"Tail inside the header", layout::Tail(0), 8, 0, 0},
        {"Tail past the end", layout::Tail(0), end + 12, 0, 0},
        {"Tail misaligned", layout::Tail(0), kBase + 13, 0, 0},
        {"length word huge", kBase, 0xFFFFFFFF, 2, 8},
        {"length word just over", kBase, 9, 2, 8},
        {"length word zero", kBase, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemRing r(4, 8);
        ASSERT_EQ(r.view.ClaimSlot(nullptr), 0);
        r.Push(1);
        r.Push(2);
        r.SetWord(c.offset, c.value);
        EXPECT_EQ(r.view.Pending(0), c.pending);
        uint8_t buf[8];
        void* p = nullptr;
        EXPECT_EQ(r.view.Peek(buf, 0), c.popped);
        EXPECT_EQ(r.view.PeekPtr(&p, 0), c.popped);
        if (c.popped != 0) {
            EXPECT_TRUE(p >= r.base + kBase && p < r.base + end);
        }
        EXPECT_EQ(r.view.Pop(buf, 0, nullptr), c.popped);
        EXPECT_LE(r.view.RewindTail(0, 5, nullptr), 3u);
        // The writer and a reset bring every case back to a working ring.
        r.view.ResetTail(0, nullptr);
        r.Push(7);
        ASSERT_TRUE(r.view.ValidNode(r.Word(layout::kHead)));
        EXPECT_EQ(r.Pop(0), 7);
    }
}

TEST(RingView, GeometryChecksNameTheField) {
    struct Case {
        layout::Geometry g;
        const char* word;
    } cases[] = {
        {{0, 4, 8}, "DataOffset"},
        {{kBase, 0, 8}, "Items"},
        {{kBase, 4, 0}, "item size"},
        {{kBase, 0xFFFFFFFF, 0xFFFFFFFF}, "4 GiB"},
    };
    for (const Case& c : cases) EXPECT_NE(RingView::CheckGeometry(c.g).find(c.word), std::string::npos) << c.word;
    EXPECT_EQ(RingView::CheckGeometry({kBase, 4096, 1496}), "");
}

}  // namespace
