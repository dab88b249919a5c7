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
