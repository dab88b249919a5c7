// The stream engine: file layout, creation and attach, the write path and
// its wrap, the platform layer's files, events and clock.
#include <sched.h>
#include <sys/mman.h>

#include <set>
#include <thread>

#include "platform/platform.h"
#include "support.h"
#include "uadmmf/names.h"
#include "uadmmf/uadmmf.h"

using namespace tolvane;
using testsupport::TempDir;
using testsupport::U32;

namespace {

// 4096-byte header plus 4096 nodes of 1500 bytes (1496-byte item and 4-byte length): 4096 +
// 6144000 = 6148096.
constexpr uint64_t kDefaultFile = 6148096;

// Wraps one TUseMMapRingBuf: ok is what Init returned and err its message. The defaults ask for a
// default stream; mayCreate false only attaches, so a missing file fails with "no stream".
struct Ring {
    TUseMMapRingBuf rb;
    bool ok;
    std::string err;
    Ring(const std::string& name, int32_t nodes = 4096, int32_t itemSize = 1496, bool mayCreate = true) {
        ok = rb.Init(name.c_str(), nodes, itemSize, err, mayCreate);
    }
};

// A fresh default stream's header holds 4096 in each of its first eleven words (offsets 0 to 40)
// and 1496 at offset 48, and every other byte of the file is zero. A node is 1500 bytes (1496 plus
// a 4-byte length), so the data spans 4096 × 1500 = 6144000 bytes.
TEST(StreamFile, NewDefaultStreamHasExactBytes) {
    TempDir dir;
    Ring r(dir.Stream());
    ASSERT_TRUE(r.ok) << r.err;
    auto bytes = testsupport::ReadBytes(dir.Stream() + ".#");
    ASSERT_EQ(bytes.size(), kDefaultFile);
    for (int off = 0; off < 44; off += 4) EXPECT_EQ(U32(bytes, off), 4096u) << "offset " << off;
    EXPECT_EQ(bytes[44], 0);
    EXPECT_EQ(U32(bytes, 48), 1496u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i < 12 + 32 || (i >= 48 && i < 52)) continue;
        if (bytes[i] != 0) FAIL() << "byte " << i << " is " << int(bytes[i]);
    }
    EXPECT_EQ(r.rb.NodeSize(), 1500u);
    EXPECT_EQ(r.rb.DataSize(), 6144000u);
    // The position NodeCount(-1) reports is the head offset divided by the node size: 4096 / 1500
    // = 2 before any write.
    EXPECT_EQ(r.rb.NodeCount(-1), 2u);
    struct stat st{};
    ASSERT_EQ(stat((dir.Stream() + ".#").c_str(), &st), 0);
    // The umask is read by setting it to 0 and restoring it; with umask 022 the file must be 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

// The attacher asks for item size 1496, but the header's 2996 wins, and attaching writes no byte.
TEST(StreamFile, AttachChangesNothingAndTakesHeaderGeometry) {
    TempDir dir;
    {
        Ring creator(dir.Stream(), 4096, 2996);
        ASSERT_TRUE(creator.ok) << creator.err;
        uint8_t rec[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        creator.rb.PushNoFlag(rec, 16);
    }
    auto before = testsupport::ReadBytes(dir.Stream() + ".#");
    ASSERT_EQ(before.size(), 4096u + 4096u * 3000u);
    Ring attacher(dir.Stream(), 4096, 1496);
    ASSERT_TRUE(attacher.ok) << attacher.err;
    EXPECT_EQ(attacher.rb.ItemSize(), 2996u);
    EXPECT_EQ(attacher.rb.NodeSize(), 3000u);
    // Head moved from 4096 to 7096 with the one push, and 7096 / 3000 = 2 = 4096 / 3000 + 1.
    EXPECT_EQ(attacher.rb.NodeCount(-1), 4096u / 3000u + 1);
    EXPECT_EQ(testsupport::ReadBytes(dir.Stream() + ".#"), before);
}

// With the companion object removed, a read-only open still succeeds, but CompanionError names the
// missing object and RecordsWritten reports false.
TEST(StreamFile, SaysWhyItHasNoCompanion) {
    TempDir dir;
    Ring r(dir.Stream());
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.rb.CompanionError(), "");
    const std::string object = StreamNames(dir.Stream().c_str()).CompanionObject();
    platform::RemoveShared(object);
    TUseMMapRingBuf inspector;
    std::string err;
    ASSERT_TRUE(inspector.InitReadOnly(dir.Stream().c_str(), err)) << err;
    EXPECT_NE(inspector.CompanionError().find(object), std::string::npos) << inspector.CompanionError();
    uint64_t n;
    EXPECT_FALSE(inspector.RecordsWritten(n));
}

// Backslashes separate folders like slashes, and ".#" is appended even to a name already ending in
// ".#".
TEST(StreamFile, NamesFollowTheStreamName) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a/b");
    Ring back((dir.path() + "\\a\\b\\c").c_str());
    ASSERT_TRUE(back.ok) << back.err;
    EXPECT_TRUE(platform::FileExists(dir.path() + "/a/b/c.#"));
    Ring doubled(dir.Stream("x.#"));
    ASSERT_TRUE(doubled.ok);
    EXPECT_TRUE(platform::FileExists(dir.Stream("x.#.#")));
    // The empty name is the file ".#" in the current folder.
    auto cwd = std::filesystem::current_path();
    // The working folder is restored before the assertion so a failure cannot leave later tests
    // inside the temporary folder.
    std::filesystem::current_path(dir.path());
    Ring empty("");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(empty.ok) << empty.err;
    EXPECT_TRUE(platform::FileExists(dir.path() + "/.#"));
}

// Each push returns 2 + n, since the head advances 1500 bytes from 4096. The 4096th push wraps
// Head to 4096 rather than storing the file's end, and the next push lands on position 2 again.
TEST(Positions, WrapAfterTheLastNodeNeverStoresTheEnd) {
    TempDir dir;
    Ring r(dir.Stream());
    ASSERT_TRUE(r.ok);
    uint8_t rec[1496] = {};
    for (uint32_t n = 0; n < 4096; ++n) {
        uint32_t pos = r.rb.PushNoFlag(rec, 8);
        ASSERT_EQ(pos, 2 + n);
        uint32_t head = U32({r.rb.Header(), r.rb.Header() + 4}, 0);
        ASSERT_LT(head, kDefaultFile);
    }
    EXPECT_EQ(U32({r.rb.Header(), r.rb.Header() + 4}, 0), 4096u);
    EXPECT_EQ(r.rb.PushNoFlag(rec, 8), 2u);
    EXPECT_EQ(r.rb.NodeCount(-1), 3u);
}

// The length word holds the full size, but only whole 4-byte words are copied: 13 carries 12
// bytes, while 2 and 1 carry none.
TEST(WritePath, CarriesWholeWordsOnly) {
    TempDir dir;
    Ring r(dir.Stream());
    ASSERT_TRUE(r.ok);
    struct Case {
        int32_t size;
        uint32_t carried;
    } cases[] = {{13, 12}, {2, 0}, {1496, 1496}, {16, 16}, {1, 0}};
    for (const Case& c : cases) {
        // The node the next push fills: the position minus the two taken by the 4096-byte header,
        // times 1500.
        uint8_t* node = r.rb.DataBuf(4096 + 1500 * (r.rb.NodeCount(-1) - 2));
        // Prefilled with 0xEE so that bytes the push did not copy stay visible.
        std::memset(node + 4, 0xEE, 1496);
        std::vector<uint8_t> rec(size_t(c.size));
        for (int i = 0; i < c.size; ++i) rec[size_t(i)] = uint8_t(i + 1);
        r.rb.PushNoFlag(rec.data(), c.size);
        EXPECT_EQ(testsupport::U32({node, node + 4}, 0), uint32_t(c.size));
        for (uint32_t i = 0; i < 1496; ++i) {
            uint8_t want = i < c.carried ? uint8_t(i + 1) : 0xEE;
            ASSERT_EQ(node[4 + i], want) << "size " << c.size << " byte " << i;
        }
    }
}

// Zero, negative and over-item-size lengths and a null record all return KX_WRITE_REJECTED and
// leave every byte of the file as it was.
TEST(WritePath, SizeOutsideTheItemSizeWritesNothing) {
    TempDir dir;
    Ring r(dir.Stream());
    ASSERT_TRUE(r.ok);
    auto before = testsupport::ReadBytes(dir.Stream() + ".#");
    uint8_t rec[2000] = {};
    for (int32_t size : {0, -1, 1497, INT32_MAX, INT32_MIN}) EXPECT_EQ(r.rb.PushNoFlag(rec, size), KX_WRITE_REJECTED);
    EXPECT_EQ(r.rb.PushNoFlag(nullptr, 8), KX_WRITE_REJECTED);
    EXPECT_EQ(testsupport::ReadBytes(dir.Stream() + ".#"), before);
}

// Two objects on one file share its head, so concurrent pushes get distinct positions. 4000 writes
// stay under 4096 nodes, so no position can recur through a wrap.
TEST(WritePath, TwoThreadsThroughTwoObjectsNeverShareANode) {
    TempDir dir;
    Ring a(dir.Stream()), b(dir.Stream());
    ASSERT_TRUE(a.ok && b.ok);
    std::vector<uint32_t> posA, posB;
    auto run = [](TUseMMapRingBuf& rb, std::vector<uint32_t>& out) {
        uint8_t rec[64] = {};
        for (int i = 0; i < 2000; ++i) out.push_back(rb.PushNoFlag(rec, 64));
    };
    std::thread ta(run, std::ref(a.rb), std::ref(posA)), tb(run, std::ref(b.rb), std::ref(posB));
    ta.join();
    tb.join();
    std::set<uint32_t> all(posA.begin(), posA.end());
    all.insert(posB.begin(), posB.end());
    EXPECT_EQ(all.size(), 4000u);  // 4000 writes within one lap: every position once
    // Through either object the shared head has moved 4000 nodes: position 2 + 4000.
    EXPECT_EQ(a.rb.NodeCount(-1), 2u + 4000u);
}

// Headers that describe no usable ring, and files too short for theirs.
TEST(Attach, RefusesUnusableFiles) {
    // Each case damages a copy of a good default file; attaching must fail with a message
    // containing the given text. "ring longer than file" needs 4096 + 5000 × 1500 bytes, and "head
    // inside a node" is 4097, not 4096 plus a multiple of 1500.
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;
    } cases[] = {
        {"zero header", [](auto& b) { std::fill(b.begin(), b.begin() + 128, 0); }, "DataOffset 0"},
        {"zero items", [](auto& b) { testsupport::PutU32(b, 8, 0); }, "Items 0"},
        {"zero item size", [](auto& b) { testsupport::PutU32(b, 48, 0); }, "item size 0"},
        {"data offset", [](auto& b) { testsupport::PutU32(b, 4, 100); }, "DataOffset 100"},
        {"ring over 4 GiB", [](auto& b) { testsupport::PutU32(b, 48, 0x7FFFFFFF); }, "4 GiB"},
        {"ring longer than file", [](auto& b) { testsupport::PutU32(b, 8, 5000); }, "holds 6148096 bytes"},
        {"short file", [](auto& b) { b.resize(1000000); }, "holds 1000000 bytes"},
        {"shorter than a header", [](auto& b) { b.resize(60); }, "shorter than a stream header"},
        {"head past the end", [](auto& b) { testsupport::PutU32(b, 0, 0xFFFFFFF0); }, "Head"},
        {"head inside a node", [](auto& b) { testsupport::PutU32(b, 0, 4097); }, "Head 4097"},
    };
    Ring good(dir.Stream("good"));
    ASSERT_TRUE(good.ok);
    const auto pristine = testsupport::ReadBytes(dir.Stream("good") + ".#");
    for (const Case& c : cases) {
        auto bytes = pristine;
        c.damage(bytes);
        testsupport::WriteBytes(dir.Stream("bad") + ".#", bytes);
        Ring r(dir.Stream("bad"));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // A refused attach must not rewrite the damaged file.
        EXPECT_EQ(testsupport::ReadBytes(dir.Stream("bad") + ".#"), bytes) << c.what << ": file changed";
    }
}

TEST(Attach, FailsForDirectoriesMissingFoldersAndMissingFiles) {
    TempDir dir;
    std::filesystem::create_directory(dir.Stream("d") + ".#");
    Ring d(dir.Stream("d"));
    EXPECT_FALSE(d.ok);
    // A directory occupying the file's name fails the open, and FileExists reports false for it.
    EXPECT_FALSE(platform::FileExists(dir.Stream("d") + ".#"));
    Ring missingFolder(dir.path() + "/no/such/folder/s");
    EXPECT_FALSE(missingFolder.ok);
    Ring attachOnly(dir.Stream("absent"), 4096, 1496, false);
    EXPECT_FALSE(attachOnly.ok);
    EXPECT_NE(attachOnly.err.find("no stream"), std::string::npos) << attachOnly.err;
    EXPECT_FALSE(platform::FileExists(dir.Stream("absent") + ".#"));
    // Nothing half made is left behind by a failed creation.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == "d.#") << e.path();
}

// Cases include 4096 nodes of 2000000 bytes, past 4 GiB, and INT32_MAX nodes, whose product
// overflows 32 bits; none may leave a file.
TEST(Create, RefusesGeometryThatCannotBeMapped) {
    TempDir dir;
    struct Case {
        int32_t nodes, itemSize;
    } cases[] = {{0, 1496}, {-1, 1496}, {4096, 0}, {4096, -5}, {4096, 2000000}, {INT32_MAX, 1}};
    for (const Case& c : cases) {
        Ring r(dir.Stream(), c.nodes, c.itemSize);
        EXPECT_FALSE(r.ok) << c.nodes << " x " << c.itemSize;
        EXPECT_FALSE(platform::FileExists(dir.Stream() + ".#"));
    }
    // A count that does not fill whole blocks still gets the whole ring.
    Ring odd(dir.Stream(), 3, 10);
    ASSERT_TRUE(odd.ok) << odd.err;
    // No rounding up here: 3 nodes of 10 bytes plus length make 4096 + 3 × 14 = 4138 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.Stream() + ".#"), 4096u + 3u * 14u);
}

// MapFd refuses 8193 bytes of an 8192-byte file and names the file's size in its message.
TEST(Platform, MapFdRefusesAViewLongerThanTheFile) {
    TempDir dir;
    testsupport::WriteBytes(dir.Stream() + ".#", std::vector<uint8_t>(8192));
    std::string err;
    platform::FileHandle fd = platform::OpenExisting(dir.Stream() + ".#", err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(platform::MapFd(fd, 8193, err), nullptr);
    EXPECT_NE(err.find("8192"), std::string::npos) << err;
    void* v = platform::MapFd(fd, 8192, err);
    // The file is closed before the mapping is used, so the mapping alone must keep the bytes
    // readable.
    platform::CloseFile(fd);  // the mapping keeps the file
    ASSERT_NE(v, nullptr) << err;
    EXPECT_EQ(static_cast<uint8_t*>(v)[8191], 0);
    platform::Unmap(v, 8192);
    // FileExists is false for the folder and for a missing path, true only for the regular file.
    EXPECT_FALSE(platform::FileExists(dir.path()));
    EXPECT_FALSE(platform::FileExists(dir.Stream("missing")));
    EXPECT_TRUE(platform::FileExists(dir.Stream() + ".#"));
}

TEST(Platform, EventsWithOneNameAreOneObject) {
    // Slashes, an escape-like sequence, dots and a newline must still yield one object per name;
    // the pid keeps concurrent runs apart.
    std::string name = "/tmp/tolvane-event-test/\\odd name%2F..\n" + std::to_string(getpid());
    platform::Event a = platform::InitEvent(name), b = platform::InitEvent(name);
    ASSERT_TRUE(a.Valid() && b.Valid());
    struct stat sa{}, sb{};
    fstat(int(a.handle), &sa);
    fstat(int(b.handle), &sb);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    platform::Event other = platform::InitEvent(name + "x");
    struct stat so{};
    fstat(int(other.handle), &so);
    EXPECT_NE(sa.st_ino, so.st_ino);
    platform::CloseEvent(a);
    platform::CloseEvent(b);
    platform::CloseEvent(other);
    // Events live as shared objects under the "tolvane.ev" prefix, so they are removed by that
    // name.
    platform::RemoveShared(platform::SharedObjectName("tolvane.ev", name));
    platform::RemoveShared(platform::SharedObjectName("tolvane.ev", name + "x"));
}

// Every name, including empty, NUL, invalid bytes and 300 or 301 characters, must become a single
// '/'-led component of at most 255 characters; no two may collide, such as "a/b" and "a%2Fb".
TEST(Platform, SharedObjectNamesStayInTheirNamespace) {
    std::set<std::string> seen;
    const std::string names[] = {"", "a/b", "a%2Fb", "a.b", "a%2Eb", "../../etc/passwd", std::string(1, '\0'),
                                 std::string(300, 'x'), std::string(301, 'x'), "\xff\xfe"};
    for (const std::string& n : names) {
        std::string obj = platform::SharedObjectName("tolvane.ev", n);
        EXPECT_EQ(obj[0], '/');
        EXPECT_EQ(obj.find('/', 1), std::string::npos) << obj;
        EXPECT_LE(obj.size(), 255u);
        EXPECT_EQ(obj.find('\0'), std::string::npos);
        EXPECT_TRUE(seen.insert(obj).second) << "collision for " << obj;
    }
}

TEST(Clock, CounterArithmetic) {
    struct Case {
        int64_t counter, frequency;
        uint32_t ms;
    } cases[] = {{123456789, 10000000, 12345}, {4294967301LL, 1000, 5}, {0, 1000, 0}, {999, 1000000, 0}, {5, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(platform::TimestampFromCounter(c.counter, c.frequency), c.ms);
    // Readings across the 2^32 wrap still subtract to the elapsed time.
    uint32_t before = platform::TimestampFromCounter(4294967290LL, 1000);
    uint32_t after = platform::TimestampFromCounter(4294967300LL, 1000);
    EXPECT_EQ(uint32_t(after - before), 10u);
    // Milliseconds, bracketed by the monotonic clock however long the pause.
    auto ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    // The library's reading brackets the monotonic clock moving 20 ms (the
    // clock watched, not slept on), and the monotonic clock brackets it.
    int64_t outer0 = ms();
    uint32_t t0 = kx_TimestampMs();
    int64_t inner0 = ms(), inner = 0;
    while ((inner = ms() - inner0) < 20) sched_yield();
    uint32_t elapsed = kx_TimestampMs() - t0;
    int64_t outer = ms() - outer0;
    // One millisecond of slack on each side covers truncation, since the library and monotonic
    // readings are taken at different instants.
    EXPECT_GE(int64_t(elapsed), inner - 1);
    EXPECT_LE(int64_t(elapsed), outer + 1);
}

}  // namespace
