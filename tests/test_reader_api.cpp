// Reader slots and reads through the kx_ functions, one process.
#include "support.h"
#include "uadmmf/layout.h"

using testsupport::TempDir;
using testsupport::U32;

namespace {

struct Stream {
    TempDir dir;
    void* w = nullptr;
    explicit Stream(int32_t itemSize = 0) {
        w = kx_OpenWrite(dir.Stream().c_str(), itemSize, 1000);
        EXPECT_NE(w, nullptr) << kx_LastError();
    }
    ~Stream() { kx_CloseWrite(w); }
    std::string name() const { return dir.Stream(); }
    void WriteSeq(uint32_t first, uint32_t count, int32_t size = 100) {
        // The buffer is at least four bytes so the sequence number always fits, even when a record
        // is shorter than one word.
        std::vector<uint8_t> rec(size_t(size > 4 ? size : 4));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = first + i;
            std::memcpy(rec.data(), &v, 4);
            kx_Write(w, rec.data(), size);
        }
    }
    // A copy of the header's first 128 bytes, so a later state can be compared with an earlier
    // one. The tests read the word at 0 (compared with slot 0's tail on a fresh claim), the word
    // at 12 (slot 0's tail), the claim bits in byte 44 and one byte per slot from 52.
    std::vector<uint8_t> Header() const {
        auto* h = static_cast<const uint8_t*>(kx_HeaderPtr(w));
        return {h, h + 128};
    }
};

uint32_t SeqOf(const uint8_t* buf) { return U32({buf, buf + 4}, 0); }

// 6148096 is a 4096-byte header plus 4096 nodes of 1500 bytes (1496 plus a length word). A
// position is a node's byte offset divided by the node size, so node 0 at offset 4096 is position
// 4096 / 1500 = 2.
TEST(OpenRead, CreatesADefaultStreamOnSlotZero) {
    TempDir dir;
    void* r = kx_OpenRead(dir.Stream().c_str());
    ASSERT_NE(r, nullptr) << kx_LastError();
    EXPECT_EQ(std::filesystem::file_size(dir.Stream() + ".#"), 6148096u);
    EXPECT_EQ(kx_TailIs(r), 0);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    EXPECT_EQ(kx_HeadPos(r), 2u);
    EXPECT_EQ(kx_TailPos(r), 2u);
    EXPECT_EQ(kx_WritePos(kx_HandleIs(r)), kx_HeadPos(r));
    const auto* user = static_cast<const uint8_t*>(kx_GetParamPtr(kx_HandleIs(r)));
    // The user area starts 128 bytes into the header and runs to its end: 4096 - 128 = 3968 bytes.
    for (int i = 0; i < 3968; ++i) ASSERT_EQ(user[i], 0) << i;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 2996, 1000);  // attaches: keeps 1496
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(kx_ItemSize(w), 1496u);
    EXPECT_EQ(reinterpret_cast<const TADParams*>(user)->MaxChanNumber, 340);
    kx_CloseWrite(w);
    kx_CloseRead(r);
}

// The claim puts the tail at the head, so the five earlier records are never shown. Without a
// wrap, positions are consecutive, which is why the tail is three below the head.
TEST(Read, NewReaderSeesOnlyWhatFollowsItsClaim) {
    Stream s;
    s.WriteSeq(0, 5);
    void* r = kx_OpenRead(s.name().c_str());
    uint8_t buf[1496];
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    EXPECT_EQ(kx_Read(r, buf), 0u);
    s.WriteSeq(100, 3);
    EXPECT_EQ(kx_NodesToRead(r), 3u);
    EXPECT_EQ(kx_TailPos(r), kx_HeadPos(r) - 3);
    for (uint32_t want = 100; want < 103; ++want) {
        ASSERT_EQ(kx_Read(r, buf), 100u);
        EXPECT_EQ(SeqOf(buf), want);
    }
    EXPECT_EQ(kx_Read(r, buf), 0u);
    kx_CloseRead(r);
}

// On an empty ring neither pointer call touches ptr. A peek returns the same record each time and
// leaves it pending.
TEST(Read, PeeksRepeatAndPointersAreLeftAloneWhenEmpty) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    uint8_t buf[1496];
    void* ptr = &buf;
    EXPECT_EQ(kx_ReadPtr(r, &ptr), 0u);
    EXPECT_EQ(kx_PeekPtr(r, &ptr), 0u);
    EXPECT_EQ(ptr, static_cast<void*>(&buf));
    s.WriteSeq(7, 2);
    EXPECT_EQ(kx_Peek(r, buf), 100u);
    EXPECT_EQ(SeqOf(buf), 7u);
    EXPECT_EQ(kx_Peek(r, buf), 100u);
    EXPECT_EQ(kx_NodesToRead(r), 2u);
    ASSERT_EQ(kx_PeekPtr(r, &ptr), 100u);
    EXPECT_EQ(SeqOf(static_cast<uint8_t*>(ptr)), 7u);
    EXPECT_EQ(kx_Read(r, buf), 100u);
    EXPECT_EQ(SeqOf(buf), 7u);
    EXPECT_EQ(kx_NodesToRead(r), 1u);
    ASSERT_EQ(kx_ReadPtr(r, &ptr), 100u);
    EXPECT_EQ(SeqOf(static_cast<uint8_t*>(ptr)), 8u);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    kx_CloseRead(r);
}

TEST(Read, ResetSkipsEverythingPending) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    s.WriteSeq(0, 10);
    EXPECT_EQ(kx_NodesToRead(r), 10u);
    kx_ResetTail(r);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    EXPECT_EQ(kx_TailPos(r), kx_HeadPos(r));
    s.WriteSeq(42, 1);
    uint8_t buf[1496];
    ASSERT_EQ(kx_Read(r, buf), 100u);
    EXPECT_EQ(SeqOf(buf), 42u);
    EXPECT_EQ(kx_LostRecords(r), 0u);  // skipped on purpose, not lost
    kx_CloseRead(r);
}

// Only whole 4-byte words are copied, but the length returned is the one written. Size 10 gives 8
// bytes, 13 gives 12, and 1 or 3 give none; the rest of buf keeps its 0xCC fill.
TEST(Read, PartialWordsAreNotCarried) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    struct Case {
        int32_t size;
        uint32_t copied;
    } cases[] = {{10, 8}, {16, 16}, {1, 0}, {3, 0}, {13, 12}};
    for (const Case& c : cases) {
        std::vector<uint8_t> rec(16);
        for (int i = 0; i < 16; ++i) rec[size_t(i)] = uint8_t(0x10 + i);
        kx_Write(s.w, rec.data(), c.size);
        uint8_t buf[1496];
        std::memset(buf, 0xCC, sizeof buf);
        uint32_t before = kx_TailPos(r);
        ASSERT_EQ(kx_Read(r, buf), uint32_t(c.size));
        for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(buf[i], i < c.copied ? uint8_t(0x10 + i) : 0xCC) << c.size;
        EXPECT_EQ(kx_TailPos(r), before + 1) << "the tail moves even when no byte is copied";
    }
    kx_CloseRead(r);
}

// After a full lap of 4096 records, the head is back on the tail and nothing looks pending. One
// more record shows one, and the 4096 before it count as lost.
TEST(Read, LappingLooksEmptyThenShowsTheNewest) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    uint8_t buf[1496];
    s.WriteSeq(0, 4096);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    EXPECT_EQ(kx_Read(r, buf), 0u);
    s.WriteSeq(4096, 1);
    EXPECT_EQ(kx_NodesToRead(r), 1u);
    ASSERT_EQ(kx_Read(r, buf), 100u);
    EXPECT_EQ(SeqOf(buf), 4096u);
    EXPECT_EQ(kx_LostRecords(r), 4096u);

    // r2 claims after 4097 records, then 4101 are written. Only the last five are left to read,
    // 4096 are lost, and its sequence is the writer's total: 4097 + 4096 + 5 = 8198.
    void* r2 = kx_OpenRead(s.name().c_str());
    s.WriteSeq(10000, 4096 + 5);
    for (uint32_t want = 10000 + 4096; want < 10000 + 4096 + 5; ++want) {
        ASSERT_EQ(kx_Read(r2, buf), 100u);
        EXPECT_EQ(SeqOf(buf), want);
    }
    EXPECT_EQ(kx_Read(r2, buf), 0u);
    EXPECT_EQ(kx_LostRecords(r2), 4096u);
    // Numbering in the writer's count: 4096 + 1 records came before r2's claim.
    EXPECT_EQ(kx_ReadSeq(r2), 4097u + 4096u + 5u);
    kx_CloseRead(r);
    kx_CloseRead(r2);
}

// The last node's offset 4096 + 4095 * 1500 gives position 4097. The first read after it wraps the
// tail to node 0, position 2.
TEST(Read, TailAtTheLastNodeWrapsToTheFirst) {
    Stream s;
    s.WriteSeq(0, 4095);  // head at the last node
    void* r = kx_OpenRead(s.name().c_str());
    EXPECT_EQ(kx_TailPos(r), 4097u);
    s.WriteSeq(1, 2);
    uint8_t buf[1496];
    ASSERT_EQ(kx_Read(r, buf), 100u);
    EXPECT_EQ(kx_TailPos(r), 2u);
    ASSERT_EQ(kx_Read(r, buf), 100u);
    EXPECT_EQ(SeqOf(buf), 2u);
    kx_CloseRead(r);
}

// Only eight slots exist. A reader without one reads nothing, and closing or resetting it leaves
// all 128 header bytes as they were.
TEST(Slots, NinthReaderHasNoSlotAndChangesNothing) {
    Stream s;
    std::vector<void*> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(kx_OpenRead(s.name().c_str()));
        EXPECT_EQ(kx_TailIs(readers.back()), i);
    }
    EXPECT_EQ(s.Header()[44], 0xFF);
    void* ninth = kx_OpenRead(s.name().c_str());
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(kx_TailIs(ninth), -1);
    s.WriteSeq(0, 3);
    auto header = s.Header();
    uint8_t buf[1496];
    void* ptr = nullptr;
    EXPECT_EQ(kx_Read(ninth, buf), 0u);
    EXPECT_EQ(kx_ReadPtr(ninth, &ptr), 0u);
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(kx_NodesToRead(ninth), 0u);
    EXPECT_EQ(kx_TailPos(ninth), kx_HeadPos(ninth));
    kx_ResetTail(ninth);
    kx_CloseRead(ninth);
    EXPECT_EQ(s.Header(), header);

    kx_CloseRead(readers[5]);
    kx_CloseRead(readers[2]);
    // Closing clears each slot's claim bit: 0xFF without bits 5 and 2 is 0xDB. New claims take the
    // lowest free slot first, 2 and then 5.
    EXPECT_EQ(s.Header()[44], 0xFF & ~(1 << 5) & ~(1 << 2));
    EXPECT_EQ(s.Header()[52 + 2], 0);
    void* a = kx_OpenRead(s.name().c_str());
    void* b = kx_OpenRead(s.name().c_str());
    EXPECT_EQ(kx_TailIs(a), 2);
    EXPECT_EQ(kx_TailIs(b), 5);
    EXPECT_EQ(s.Header()[52 + 2], 1);
    for (void* r : readers) kx_CloseRead(r);  // closed ones are ignored
    kx_CloseRead(a);
    kx_CloseRead(b);
    EXPECT_EQ(s.Header()[44], 0);
}

// Closing leaves slot 0's tail word where the reader stopped. A new claim sets it to the head
// word, so the four records written in between are skipped.
TEST(Slots, ReleaseKeepsTheTailAndAClaimResetsIt) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    s.WriteSeq(0, 3);
    uint8_t buf[1496];
    kx_Read(r, buf);
    uint32_t tail = U32(s.Header(), 12);
    kx_CloseRead(r);
    EXPECT_EQ(U32(s.Header(), 12), tail);
    s.WriteSeq(0, 4);
    void* again = kx_OpenRead(s.name().c_str());
    EXPECT_EQ(kx_TailIs(again), 0);
    EXPECT_EQ(U32(s.Header(), 12), U32(s.Header(), 0));
    kx_CloseRead(again);
}

// A 2996-byte item makes 3000-byte nodes, so node 0 at offset 4096 is position 1 and node 1 is
// position 2.
TEST(Geometry, ReadersFollowTheStreamsItemSize) {
    Stream s(2996);
    void* r = kx_OpenRead(s.name().c_str());
    EXPECT_EQ(kx_ItemSize(r), 2996u);
    std::vector<uint8_t> rec(2996), buf(2996);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(i * 7);
    kx_Write(s.w, rec.data(), 2996);
    ASSERT_EQ(kx_Read(r, buf.data()), 2996u);
    EXPECT_EQ(buf, rec);
    EXPECT_EQ(kx_WritePos(s.w), 4096u / 3000u + 1u);  // node 1: positions start at 1 here
    kx_CloseRead(r);
}

// A length word that no writer of this library makes: reads stay in the node.
TEST(Damage, HugeLengthWordIsClampedToTheItemSize) {
    // The param pointer is 128 bytes past the header's start, so this finds node 0's length word.
    // The peek and the read both give at most 1496 bytes, and the batch that follows still finds
    // the second record with its length of 100.
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    s.WriteSeq(0, 2);
    auto* node = static_cast<uint8_t*>(kx_GetParamPtr(s.w)) - 128 + 4096;
    uint32_t huge = 0xFFFFFFF0;
    std::memcpy(node, &huge, 4);
    std::vector<uint8_t> buf(1496 + 64, 0xCC);
    EXPECT_EQ(kx_Peek(r, buf.data()), 1496u);
    EXPECT_EQ(kx_Read(r, buf.data()), 1496u);
    for (size_t i = 1496; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xCC) << "wrote past the item size";
    uint32_t lengths[4];
    EXPECT_EQ(kx_ReadBatch(r, buf.data(), 1, lengths), 1u);
    EXPECT_EQ(lengths[0], 100u);
    kx_CloseRead(r);
}

// A zero length word returns nothing from single and batch reads, and the tail stays on node 0 at
// position 2.
TEST(Damage, ZeroLengthNodeStallsTheReaderUntilOverwritten) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    s.WriteSeq(0, 1);
    auto* node = static_cast<uint8_t*>(kx_GetParamPtr(s.w)) - 128 + 4096;
    std::memset(node, 0, 4);
    uint8_t buf[1496];
    EXPECT_EQ(kx_Read(r, buf), 0u);
    uint32_t lengths[1];
    EXPECT_EQ(kx_ReadBatch(r, buf, 1, lengths), 0u);
    EXPECT_EQ(kx_TailPos(r), 2u);
    kx_CloseRead(r);
}

// Both readers claim before any write, so each sees all 4050 records. That is under the 4095 a
// ring of 4096 nodes can hold, so no lap occurs. Only whole words are compared: 13-byte records
// give 12.
TEST(Batch, DeliversWhatSingleReadsWould) {
    Stream s;
    void* one = kx_OpenRead(s.name().c_str());
    void* many = kx_OpenRead(s.name().c_str());
    s.WriteSeq(0, 4000, 64);
    s.WriteSeq(4000, 50, 13);
    std::vector<uint8_t> cells(1496 * 256);
    std::vector<uint32_t> lengths(256);
    uint32_t total = 0;
    uint8_t single[1496];
    while (uint32_t n = kx_ReadBatch(many, cells.data(), 256, lengths.data())) {
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(kx_Read(one, single), lengths[i]);
            ASSERT_EQ(std::memcmp(single, &cells[size_t(i) * 1496], lengths[i] & ~3u), 0) << total + i;
        }
        total += n;
    }
    EXPECT_EQ(total, 4050u);
    EXPECT_EQ(kx_Read(one, single), 0u);
    EXPECT_EQ(kx_TailPos(one), kx_TailPos(many));
    kx_CloseRead(one);
    kx_CloseRead(many);
}

// The count returned is the number pending. A zero timeout answers at once, and pending records
// return without waiting.
TEST(Wait, ReturnsPendingOrTimesOut) {
    Stream s;
    void* r = kx_OpenRead(s.name().c_str());
    EXPECT_EQ(kx_WaitForData(r, 0), 0u);
    EXPECT_EQ(kx_WaitForData(r, 30), 0u);
    s.WriteSeq(0, 3);
    EXPECT_EQ(kx_WaitForData(r, 1000), 3u);
    EXPECT_EQ(kx_WaitForData(r, 0), 3u);
    kx_CloseRead(r);
}

}  // namespace
