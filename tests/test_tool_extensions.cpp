// The extensions that spare tools a probe-then-open dance: a reader that
// never creates its stream, the writer's count without a slot, and a
// reader moved back over records still in the ring.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <vector>

#include "support.h"
#include "tolvane.h"

using testsupport::TempDir;

TEST(ToolExtensions, OpenReadExistingNeverCreatesAndOtherwiseClaimsLikeOpenRead) {
    TempDir dir;
    const std::string s = dir.Stream();
    EXPECT_EQ(kx_OpenReadExisting(s.c_str()), nullptr);
    EXPECT_NE(std::string(kx_LastError()).find(s + ".#"), std::string::npos) << kx_LastError();
    struct stat st;
    EXPECT_NE(stat((s + ".#").c_str(), &st), 0) << "nothing created";
    EXPECT_EQ(kx_OpenReadExisting(nullptr), nullptr);

    void* w = kx_OpenWrite(s.c_str(), 100, 1000);
    std::vector<void*> readers;
    for (int i = 0; i < KX_SLOTS; ++i) {
        readers.push_back(kx_OpenReadExisting(s.c_str()));
        ASSERT_NE(readers.back(), nullptr);
        EXPECT_EQ(kx_TailIs(readers.back()), i);
        EXPECT_EQ(kx_ItemSize(readers.back()), 100u) << "the stream's geometry, not the default";
    }
    void* ninth = kx_OpenReadExisting(s.c_str());
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(kx_TailIs(ninth), -1);
    kx_CloseRead(ninth);

    // The writer's count, through any kind of handle, with every slot taken.
    uint8_t rec[100] = {};
    for (int i = 0; i < 5000; ++i) kx_Write(w, rec, sizeof rec);
    void* a = kx_Attach(s.c_str());
    for (void* h : {w, a, readers[0]}) EXPECT_EQ(kx_WrittenCount(h), 5000u);
    EXPECT_EQ(kx_WrittenCount(nullptr), 0u);
    kx_CloseWrite(a);
    for (void* r : readers) kx_CloseRead(r);
    kx_CloseWrite(w);
}

// Rewound to the oldest record, the tail sits one node past Head; one more
// write brings Head onto it. The positions then read as empty, yet only the
// oldest record is within the writer's reach: the rest is read, not lost.
TEST(ToolExtensions, AWholeRingBehindAfterARewindIsReadNotLost) {
    enum class Style { Read, Batch };
    for (Style style : {Style::Read, Style::Batch}) {
        SCOPED_TRACE(style == Style::Read ? "kx_Read" : "kx_ReadBatch");
        TempDir dir;
        const std::string s = dir.Stream();
        void* w = kx_OpenWrite(s.c_str(), 0, 1000);
        uint32_t rec[4] = {};
        auto write = [&](uint32_t from, uint32_t to) {
            for (rec[0] = from; rec[0] < to; ++rec[0]) kx_Write(w, rec, sizeof rec);
        };
        write(0, 5000);
        void* r = kx_OpenRead(s.c_str());
        ASSERT_EQ(kx_RewindTail(r, UINT32_MAX), uint32_t(KX_DEFAULT_ITEMS - 1));
        write(5000, 5001);
        std::vector<uint8_t> buf(size_t(KX_DEFAULT_ITEM_SIZE) * 512);
        uint32_t lengths[512];
        std::vector<uint32_t> got;
        for (;;) {
            uint32_t n = style == Style::Read ? (kx_Read(r, buf.data()) != 0 ? 1 : 0)
                                              : kx_ReadBatch(r, buf.data(), 512, lengths);
            if (n == 0) break;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t first;
                std::memcpy(&first, buf.data() + size_t(i) * KX_DEFAULT_ITEM_SIZE, 4);
                got.push_back(first);
            }
        }
        ASSERT_EQ(got.size(), size_t(KX_DEFAULT_ITEMS - 1));
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 5001u - (KX_DEFAULT_ITEMS - 1) + i) << "at " << i;
        EXPECT_EQ(kx_LostRecords(r), 1u) << "only the oldest, the next one the writer overwrites";
        EXPECT_EQ(kx_ReadSeq(r), 5001u);
        kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

TEST(ToolExtensions, RewindTailReachesBackOnlyOverRecordsStillInTheRing) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    uint32_t rec[4] = {};
    for (uint32_t i = 0; i < 10; ++i) {
        rec[0] = i;
        kx_Write(w, rec, sizeof rec);
    }
    void* r = kx_OpenRead(s.c_str());
    EXPECT_EQ(kx_RewindTail(r, 3), 3u);
    EXPECT_EQ(kx_NodesToRead(r), 3u);
    EXPECT_EQ(kx_RewindTail(r, UINT32_MAX), 7u) << "never past the first record written";
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    ASSERT_EQ(kx_Read(r, buf), sizeof rec);
    EXPECT_EQ(buf[0], 0);
    // Round the ring: the node at the head is the next overwritten, never read back.
    for (uint32_t i = 10; i < 5000; ++i) {
        rec[0] = i;
        kx_Write(w, rec, sizeof rec);
    }
    kx_ResetTail(r);
    EXPECT_EQ(kx_RewindTail(r, UINT32_MAX), uint32_t(KX_DEFAULT_ITEMS - 1));
    ASSERT_EQ(kx_Read(r, buf), sizeof rec);
    uint32_t first;
    std::memcpy(&first, buf, 4);
    EXPECT_EQ(first, 5000u - (KX_DEFAULT_ITEMS - 1));
    // The reader was a whole lap behind when it reset: those records stay
    // counted lost; a rewind only reads back what the ring still holds.
    EXPECT_EQ(kx_LostRecords(r), uint64_t(KX_DEFAULT_ITEMS)) << "a reset settles the lap it was behind first";
    EXPECT_EQ(kx_RewindTail(nullptr, 5), 0u);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}
