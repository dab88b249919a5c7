// Streams of more than 4096 nodes: which counts a writer may ask for, an
// existing stream's geometry winning over the request, and a 65,536-node
// ring read by every read style, lapped and rewound with exact counts.
#include "support.h"

using testsupport::TempDir;

namespace {

constexpr uint32_t kDeep = 65536;
constexpr int32_t kItem = 60;  // small nodes keep the deep file small

uint32_t ItemsOf(void* h) { return kxl_u32(kx_HeaderPtr(h), KX_HDR_ITEMS); }

TEST(DeepRings, NodeCountsAreMultiplesOf4096Within4GiB) {
    struct Case {
        uint32_t nodes;
        int32_t itemSize;
        uint32_t items;     // of the stream created; 0: refused
        const char* error;  // part of kx_LastError when refused
    } cases[] = {
        {0, 0, 4096, ""},
        {8192, 0, 8192, ""},
        {kDeep, kItem, kDeep, ""},
        {1, 0, 0, "must be a multiple of 4096 from 4096 to 2863104 (for item size 1496)"},
        {4095, 0, 0, "must be a multiple of 4096"},
        {4097, 0, 0, "must be a multiple of 4096"},
        {2863104 + 4096, 0, 0, "from 4096 to 2863104"},
        {UINT32_MAX, 0, 0, "from 4096 to 2863104"},
        {8192, 1000000, 0, "from 4096 to 4096 (for item size 1000000)"},
        {4096, 2000000, 0, "no stream of item size 2000000 holds 4096 nodes within 4 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nodes << " nodes of " << c.itemSize);
        TempDir dir;
        void* w = kx_OpenWriteNodes(dir.Stream().c_str(), c.itemSize, 1000, c.nodes);
        if (c.items == 0) {
            EXPECT_EQ(w, nullptr);
            EXPECT_NE(std::string(kx_LastError()).find(c.error), std::string::npos) << kx_LastError();
            EXPECT_FALSE(std::filesystem::exists(dir.Stream() + ".#")) << "nothing is created";
            continue;
        }
        ASSERT_NE(w, nullptr) << kx_LastError();
        EXPECT_STREQ(kx_LastError(), "");
        EXPECT_EQ(ItemsOf(w), c.items);
        const uint64_t node = uint64_t(c.itemSize ? c.itemSize : KX_DEFAULT_ITEM_SIZE) + 4;
        EXPECT_EQ(std::filesystem::file_size(dir.Stream() + ".#"), 4096 + c.items * node);
        kx_CloseWrite(w);
    }
}

// The header decides; the open stands, and kx_LastError says what differs.
TEST(DeepRings, AnExistingStreamKeepsItsGeometryAndSaysHowItDiffers) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* first = kx_OpenWriteNodes(name.c_str(), 0, 1000, 8192);
    ASSERT_NE(first, nullptr) << kx_LastError();
    struct Case {
        const char* what;
        uint32_t nodes;  // 0: through kx_OpenWrite
        int32_t itemSize;
        const char* note;  // "" when nothing differs
    } cases[] = {
        {"the same again", 8192, 0, ""},
        {"fewer nodes", 4096, 0, "exists with 8192 nodes, not the 4096 asked"},
        {"more nodes", 16384, 0, "exists with 8192 nodes, not the 16384 asked"},
        {"a larger item size", 0, 2996, "exists with item size 1496: records above that are refused (item size 2996"},
        {"a smaller item size", 0, 64, ""},
        {"kx_OpenWrite with the default", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* w = c.nodes ? kx_OpenWriteNodes(name.c_str(), c.itemSize, 1000, c.nodes)
                          : kx_OpenWrite(name.c_str(), c.itemSize, 1000);
        ASSERT_NE(w, nullptr) << kx_LastError();
        const std::string note = kx_LastError();
        if (*c.note == 0)
            EXPECT_EQ(note, "");
        else
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        EXPECT_EQ(ItemsOf(w), 8192u);
        EXPECT_EQ(kx_ItemSize(w), 1496u);
        kx_CloseWrite(w);
    }
    kx_CloseWrite(first);
}

// Records carry their writer's number in their first 8 bytes.
void WriteSeq(void* w, uint64_t& next, uint64_t count) {
    uint8_t rec[kItem] = {};
    for (uint64_t i = 0; i < count; ++i, ++next) {
        std::memcpy(rec, &next, 8);
        ASSERT_NE(kx_Write(w, rec, kItem), KX_WRITE_REJECTED);
    }
}

uint64_t SeqAt(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Reads in one style until nothing is pending (that last call also ends
// the loan of a record lent by address); the records' numbers, in order.
std::vector<uint64_t> ReadAll(void* r, testsupport::ReadStyle style) {
    constexpr uint64_t max = 4 * kDeep;
    std::vector<uint64_t> got;
    testsupport::ReadBuffer buf(kItem, 1000);
    while (got.size() < max) {
        const uint32_t n = buf.Take(r, style.call);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(buf.Length(i), uint32_t(kItem));
            got.push_back(SeqAt(buf.Record(i)));
        }
        if (n == 0) break;
    }
    EXPECT_TRUE(buf.PeekAgreed()) << style.name << ": a read delivered another record than the peek before it";
    return got;
}

// Numbers first, first+1, ... count of them.
bool Consecutive(const std::vector<uint64_t>& got, uint64_t first, uint64_t count) {
    if (got.size() != count) return false;
    for (uint64_t i = 0; i < count; ++i)
        if (got[i] != first + i) return false;
    return true;
}

class DeepRead : public testing::TestWithParam<testsupport::ReadStyle> {};

TEST_P(DeepRead, AFullRingALapAndARewindCountExactly) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* w = kx_OpenWriteNodes(name.c_str(), kItem, 1000, kDeep);
    ASSERT_NE(w, nullptr) << kx_LastError();
    void* r = kx_OpenRead(name.c_str());
    ASSERT_EQ(kx_TailIs(r), 0);
    uint64_t next = 0;

    // More than 4096 pending: counted against the stream's own ring.
    WriteSeq(w, next, 5000);
    EXPECT_EQ(kx_NodesToRead(r), 5000u);
    EXPECT_TRUE(Consecutive(ReadAll(r, GetParam()), 0, 5000));

    // As many as the ring holds without a lap.
    WriteSeq(w, next, kDeep - 1);
    EXPECT_EQ(kx_NodesToRead(r), kDeep - 1);
    EXPECT_TRUE(Consecutive(ReadAll(r, GetParam()), 5000, kDeep - 1));
    EXPECT_EQ(kx_LostRecords(r), 0u);

    // Lapped by one ring and ten: the ten newest remain, the ring is lost.
    WriteSeq(w, next, kDeep + 10);
    EXPECT_EQ(kx_NodesToRead(r), 10u);
    EXPECT_TRUE(Consecutive(ReadAll(r, GetParam()), next - 10, 10));
    EXPECT_EQ(kx_LostRecords(r), uint64_t(kDeep));
    EXPECT_EQ(kx_ReadSeq(r), next);

    // Rewound to the oldest record still in the ring: one ring but the
    // node the writer fills next.
    EXPECT_EQ(kx_RewindTail(r, UINT32_MAX), kDeep - 1);
    EXPECT_TRUE(Consecutive(ReadAll(r, GetParam()), next - (kDeep - 1), kDeep - 1));
    EXPECT_EQ(kx_LostRecords(r), uint64_t(kDeep)) << "a rewind never changes the account";
    EXPECT_EQ(kx_WrittenCount(r), next);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

INSTANTIATE_TEST_SUITE_P(EveryStyle, DeepRead, testing::ValuesIn(testsupport::kReadStyles));

}  // namespace
