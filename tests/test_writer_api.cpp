// The writer functions, the parameter block, and what bad handles do.
#include <cstdio>
#include <functional>
#include <set>

#include "dataformat/dataformat.h"
#include "support.h"

using testsupport::TempDir;
using testsupport::U32;

namespace {

// Reads the whole backing file, whose path is the stream name with ".#" appended; the tests below
// check its bytes by offset: the Head word at 8, the parameter block at 128 and the nodes from
// 4096.
std::vector<uint8_t> FileOf(const TempDir& dir, const std::string& name = "s") {
    return testsupport::ReadBytes(dir.Stream(name) + ".#");
}

TEST(ParamBlock, InitGivesTheDefaultsAndWipesOldContents) {
    TADParams p;
    // Filling with 0x5A first means any zero found below was written by InitADParams, not left
    // over from the stack.
    std::memset(&p, 0x5A, sizeof p);
    tolvane::InitADParams(p, 340, 1000);
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    // After Init with 340 and 1000, the first eight 32-bit words must read 1000, 340, 340, 1, 0,
    // 100, 200, 255 in that order.
    const uint32_t words[] = {1000, 340, 340, 1, 0, 100, 200, 255};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(U32({b, b + 32}, size_t(4 * i)), words[i]) << "word " << i;
    // Everything from byte 32 to byte 3172 must have lost the 0x5A fill.
    for (size_t i = 32; i < 3173; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    // With labels 9 bytes apart, the 340th label starts at 3164 and ends at byte 3173, exactly
    // where the zero check above stops.
    EXPECT_EQ(offsetof(TADParams, Labels) + 9 * 339, 3164u);
}

TEST(OpenWrite, PublishesTheBlockOfItsFrequency) {
    TempDir dir;
    // Each expected bin width is 1000000 divided by the frequency, truncated: 1000 gives 1000, 3
    // gives 333333, 1 gives 1000000, and 2000000 gives 0.
    struct Case {
        int32_t freq, binWidth;
    } cases[] = {{1000, 1000}, {3, 333333}, {2000000, 0}, {1, 1000000}};
    for (const Case& c : cases) {
        void* w = kx_OpenWrite(dir.Stream().c_str(), 0, c.freq);
        ASSERT_NE(w, nullptr) << kx_LastError();
        auto bytes = FileOf(dir);
        // The block's first word lands at file offset 128 and holds the bin width; the two words
        // after it hold the 340s that Init writes.
        EXPECT_EQ(int32_t(U32(bytes, 128)), c.binWidth) << "Freq " << c.freq;
        EXPECT_EQ(U32(bytes, 132), 340u);
        EXPECT_EQ(U32(bytes, 136), 340u);
        const auto* par = static_cast<const TADParams*>(kx_GetParamPtr(w));
        EXPECT_EQ(par->BinWidthUs, c.binWidth);
        // The parameter pointer lies 128 bytes into the header, so writes through it go to the
        // same bytes that FileOf reads.
        EXPECT_EQ(static_cast<const uint8_t*>(kx_GetParamPtr(w)), static_cast<const uint8_t*>(kx_HeaderPtr(w)) + 128);
        kx_CloseWrite(w);
    }
}

TEST(OpenWrite, RefusesFrequenciesAndSizesWithoutMeaning) {
    TempDir dir;
    for (int32_t freq : {0, -1, INT32_MIN}) {
        EXPECT_EQ(kx_OpenWrite(dir.Stream().c_str(), 0, freq), nullptr) << freq;
        // Every refusal leaves an error text that mentions the frequency.
        EXPECT_NE(std::string(kx_LastError()).find("frequency"), std::string::npos);
    }
    EXPECT_EQ(kx_OpenWrite(dir.Stream().c_str(), -4, 1000), nullptr);
    // None of the refused opens above created the file, neither the bad frequencies nor the
    // negative item size.
    EXPECT_FALSE(std::filesystem::exists(dir.Stream() + ".#"));  // nothing touched
}

TEST(OpenWrite, UserAreaBeyondTheBlockIsLeftAlone) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    auto bytes = FileOf(dir);
    for (size_t i = 3305; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
    auto* user = static_cast<uint8_t*>(kx_GetParamPtr(w));
    // The user pointer sits at file offset 128, so user + 3177 is file byte 3305, and the 791
    // bytes written end at file byte 4096, the first node.
    std::memset(user + 3177, 0xAB, 3968 - 3177);  // a client's own bytes
    kx_CloseWrite(w);
    // Reopening with frequency 50 rewrites the block (bin width 1000000 / 50 = 20000), yet the
    // client bytes from 3305 on must survive.
    void* again = kx_OpenWrite(dir.Stream().c_str(), 0, 50);
    ASSERT_NE(again, nullptr);
    bytes = FileOf(dir);
    EXPECT_EQ(U32(bytes, 128), 20000u);
    for (size_t i = 3305; i < 4096; ++i) ASSERT_EQ(bytes[i], 0xAB) << i;
    kx_CloseWrite(again);
}

TEST(OpenWrite, DefaultAndExplicitItemSizeMakeTheSameStream) {
    TempDir dir;
    void* a = kx_OpenWrite(dir.Stream("a").c_str(), 0, 1000);
    void* b = kx_OpenWrite(dir.Stream("b").c_str(), 1496, 1000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(FileOf(dir, "a"), FileOf(dir, "b"));
    // The file is a 4096-byte header plus 4096 nodes of 1500 bytes each, a 1496-byte item plus a
    // 4-byte length word: 4096 + 4096 * 1500 = 6148096.
    EXPECT_EQ(FileOf(dir, "a").size(), 6148096u);
    EXPECT_EQ(kx_ItemSize(a), 1496u);
    kx_CloseWrite(a);
    kx_CloseWrite(b);
}

TEST(Write, PositionsRunAndWrapAndReopenContinues) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    // A fresh stream writes first at position 2, and kx_Write returns the position it wrote.
    EXPECT_EQ(kx_WritePos(w), 2u);
    TDataArray block{};
    EXPECT_EQ(kx_Write(w, &block, sizeof block), 2u);
    EXPECT_EQ(kx_WritePos(w), 3u);
    // These 4094 writes fill positions 3 to 4096, so the next write goes to 4097.
    for (int i = 2; i < 4096; ++i) kx_Write(w, &block, sizeof block);
    EXPECT_EQ(kx_Write(w, &block, sizeof block), 4097u);  // the 4096th
    // Positions run from 2 to 4097, which is 4096 nodes; after 4097 the next position wraps back
    // to 2.
    EXPECT_EQ(kx_WritePos(w), 2u);
    EXPECT_EQ(kx_Write(w, &block, sizeof block), 2u);  // the 4097th
    for (int i = 0; i < 10; ++i) kx_Write(w, &block, sizeof block);
    uint32_t pos = kx_WritePos(w);
    kx_CloseWrite(w);
    void* again = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(again, nullptr);
    // The position is kept in the file, so a new writer handle continues where the closed one
    // stopped.
    EXPECT_EQ(kx_Write(again, &block, sizeof block), pos);
    kx_CloseWrite(again);
}

TEST(Write, TwoHandlesInOneProcessInterleaveWholeRecords) {
    TempDir dir;
    void* a = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* b = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_TRUE(a && b && a != b);
    std::vector<uint8_t> ra(1000, 0xAA), rb(1000, 0xBB);
    std::set<uint32_t> positions;
    for (int i = 0; i < 100; ++i) {
        positions.insert(kx_Write(a, ra.data(), 1000));
        positions.insert(kx_Write(b, rb.data(), 1000));
    }
    // 200 distinct positions show that no two writes, from either handle, shared a node.
    EXPECT_EQ(positions.size(), 200u);
    auto bytes = FileOf(dir);
    for (uint32_t k = 0; k < 200; ++k) {
        // The first record, written at position 2, sits in node 0; the records alternate between a
        // and b because the calls alternate.
        const uint8_t* node = bytes.data() + 4096 + 1500 * k;
        uint8_t want = k % 2 == 0 ? 0xAA : 0xBB;
        ASSERT_EQ(U32({node, node + 4}, 0), 1000u);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(node[4 + i], want) << "node " << k;
    }
    kx_CloseWrite(a);
    kx_CloseWrite(b);
}

// The write in two steps stores exactly what kx_Write stores: same node,
// same length word, same whole words, same position.
TEST(WriteClaim, CommitPublishesWhatWriteWould) {
    TempDir dir;
    void* viaWrite = kx_OpenWrite(dir.Stream("a").c_str(), 0, 1000);
    void* viaClaim = kx_OpenWrite(dir.Stream("b").c_str(), 0, 1000);
    void* r = kx_OpenRead(dir.Stream("b").c_str());
    ASSERT_TRUE(viaWrite && viaClaim && r);
    // The sizes cover a single byte, a size that is not a multiple of 4, a whole word, and the
    // largest item.
    for (int32_t size : {1, 7, 8, 1492, 1496}) {
        std::vector<uint8_t> rec(static_cast<size_t>(size));
        for (int32_t i = 0; i < size; ++i) rec[size_t(i)] = uint8_t(i * 7 + size);
        uint32_t want = kx_Write(viaWrite, rec.data(), size);
        auto* node = static_cast<uint8_t*>(kx_WriteClaim(viaClaim, size));
        ASSERT_NE(node, nullptr);
        // Only whole 4-byte words are copied and compared (7 bytes gives 4, 1 byte gives 0),
        // matching the "same whole words" promise above.
        std::memcpy(node, rec.data(), size_t(size) & ~size_t(3));
        EXPECT_EQ(kx_NodesToRead(r), 0u) << "visible before the commit";
        // The commit must return the same position that kx_Write returned on the other stream; the
        // two streams advance in step.
        EXPECT_EQ(kx_WriteCommit(viaClaim, size), want);
        uint8_t got[1496] = {};
        ASSERT_EQ(kx_Read(r, got), uint32_t(size));
        EXPECT_EQ(0, std::memcmp(got, rec.data(), size_t(size) & ~size_t(3))) << size;
    }
    auto a = FileOf(dir, "a"), b = FileOf(dir, "b");
    ASSERT_EQ(a.size(), b.size());
    // Offset 8 holds Head; equal Heads mean both streams published the same number of records.
    EXPECT_EQ(U32(a, 8), U32(b, 8));  // Head
    for (uint32_t k = 0; k < 5; ++k) {
        const size_t node = 4096 + 1500 * size_t(k);
        uint32_t len = U32(a, node);
        EXPECT_EQ(len, U32(b, node));
        EXPECT_TRUE(std::equal(a.begin() + long(node + 4), a.begin() + long(node + 4 + (len & ~3u)), b.begin() + long(node + 4)));
    }
    kx_CloseRead(r);
    kx_CloseWrite(viaWrite);
    kx_CloseWrite(viaClaim);
}

// What ends a claim without publishing, and what a claim refuses. After
// each case the write lock must be free again: the kx_Write that follows
// would never return otherwise.
TEST(WriteClaim, RefusedAndAbandonedClaimsPublishNothingAndFreeTheLock) {
    TempDir dir;
    // The reader opens first, so the stream exists before the writer attaches.
    void* r = kx_OpenRead(dir.Stream().c_str());
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_TRUE(r && w);
    uint8_t rec[1496] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::function<void(void* w)> run;
    };
    const Case cases[] = {
        {"claim of 0 bytes", [](void* h) { EXPECT_EQ(kx_WriteClaim(h, 0), nullptr); }},
        {"claim of -1 bytes", [](void* h) { EXPECT_EQ(kx_WriteClaim(h, -1), nullptr); }},
        {"claim above the item size", [](void* h) { EXPECT_EQ(kx_WriteClaim(h, 1497), nullptr); }},
        {"commit without a claim", [](void* h) { EXPECT_EQ(kx_WriteCommit(h, 8), KX_WRITE_REJECTED); }},
        {"commit of 0 bytes",
         [](void* h) {
             ASSERT_NE(kx_WriteClaim(h, 8), nullptr);
             EXPECT_EQ(kx_WriteCommit(h, 0), KX_WRITE_REJECTED);
             // A refused commit also ends the claim, so a second commit has nothing to publish.
             EXPECT_EQ(kx_WriteCommit(h, 8), KX_WRITE_REJECTED);  // that claim is over
         }},
        {"commit above the size claimed",
         [](void* h) {
             ASSERT_NE(kx_WriteClaim(h, 8), nullptr);
             EXPECT_EQ(kx_WriteCommit(h, 12), KX_WRITE_REJECTED);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must leave Head where it was and nothing readable. A plain write must then
        // succeed at that same position, which proves the lock is free, and the read drains it so
        // the next case starts empty.
        uint32_t head = kx_WritePos(w);
        c.run(w);
        EXPECT_EQ(kx_WritePos(w), head);
        EXPECT_EQ(kx_NodesToRead(r), 0u);
        EXPECT_EQ(kx_Write(w, rec, 8), head);
        ASSERT_EQ(kx_Read(r, rec), 8u);
    }

    // A second claim while one is open is refused and leaves the first
    // open; so is a kx_Write on that handle. The first still commits.
    auto* first = static_cast<uint8_t*>(kx_WriteClaim(w, 16));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5A, 16);
    // The refused second claim must not disturb the first: it still commits at the current head.
    EXPECT_EQ(kx_WriteClaim(w, 16), nullptr);
    EXPECT_EQ(kx_Write(w, rec, 8), KX_WRITE_REJECTED);
    uint32_t head = kx_WritePos(w);
    EXPECT_EQ(kx_WriteCommit(w, 16), head);
    uint8_t got[1496] = {};
    ASSERT_EQ(kx_Read(r, got), 16u);
    EXPECT_EQ(got[0], 0x5A);
    EXPECT_EQ(got[15], 0x5A);

    // Closed with a claim open: nothing is published, the lock is freed.
    head = kx_WritePos(w);
    auto* abandoned = static_cast<uint8_t*>(kx_WriteClaim(w, 16));
    ASSERT_NE(abandoned, nullptr);
    std::memset(abandoned, 0xEE, 16);
    kx_CloseWrite(w);
    // Closing with a claim open publishes nothing: the reader's head is unchanged and nothing is
    // pending.
    EXPECT_EQ(kx_HeadPos(r), head);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    void* again = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(again, nullptr);
    // The next writer reuses the abandoned claim's position, and the reader then gets only this
    // 8-byte record.
    EXPECT_EQ(kx_Write(again, rec, 8), head);
    EXPECT_EQ(kx_Read(r, got), 8u);
    EXPECT_EQ(kx_NodesToRead(r), 0u);
    kx_CloseWrite(again);
    kx_CloseRead(r);
}

TEST(CloseWrite, LeavesTheFileAndItsReadersAlone) {
    TempDir dir;
    void* r = kx_OpenRead(dir.Stream().c_str());
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_TRUE(r && w);
    uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kx_Write(w, rec, 8);
    kx_Write(w, rec, 8);
    auto before = FileOf(dir);
    kx_CloseWrite(w);
    // Closing must not touch a single byte of the file.
    EXPECT_EQ(FileOf(dir), before);
    uint8_t buf[1496];
    // Both records stay readable after the close; a third read finds nothing.
    EXPECT_EQ(kx_Read(r, buf), 8u);
    EXPECT_EQ(kx_Read(r, buf), 8u);
    EXPECT_EQ(kx_Read(r, buf), 0u);
    kx_CloseRead(r);
}

TEST(OpenWrite, NullNameIsTheEmptyName) {
    TempDir dir;
    auto cwd = std::filesystem::current_path();
    // The working directory is switched so that the empty-name file lands in the temp dir, and it
    // is restored before the assertion so that a failure does not leave it changed.
    std::filesystem::current_path(dir.path());
    void* w = kx_OpenWrite(nullptr, 0, 1000);
    std::filesystem::current_path(cwd);
    ASSERT_NE(w, nullptr) << kx_LastError();
    // A null name opens the file named just ".#" in the working directory.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/.#"));
    kx_CloseWrite(w);
}

// Null, closed and wrong-kind handles: nothing happens, nothing crashes.
TEST(Handles, BadHandlesAreHarmless) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* r = kx_OpenRead(dir.Stream().c_str());
    void* closedW = kx_OpenWrite(dir.Stream("c").c_str(), 0, 1000);
    void* closedR = kx_OpenRead(dir.Stream("c").c_str());
    ASSERT_TRUE(w && r && closedW && closedR);
    kx_CloseWrite(closedW);
    kx_CloseRead(closedR);
    // The snapshot of stream "s" must match at the end, after every bad call.
    const auto before = FileOf(dir);
    uint8_t buf[1496] = {};
    // ptr is preset so that the check below shows kx_ReadPtr left it untouched on a bad handle.
    void* ptr = &buf;
    for (void* bad : {static_cast<void*>(nullptr), closedW, closedR, r}) {  // r: a reader is not a writer
        EXPECT_EQ(kx_Write(bad, buf, 8), KX_WRITE_REJECTED);
        EXPECT_EQ(kx_WriteClaim(bad, 8), nullptr);
        EXPECT_EQ(kx_WriteCommit(bad, 8), KX_WRITE_REJECTED);
        EXPECT_EQ(kx_WritePos(bad), 0u);
        EXPECT_EQ(kx_GetParamPtr(bad), nullptr);
        kx_CloseWrite(bad);
    }
    for (void* bad : {static_cast<void*>(nullptr), closedW, closedR, w}) {
        EXPECT_EQ(kx_Read(bad, buf), 0u);
        EXPECT_EQ(kx_ReadPtr(bad, &ptr), 0u);
        EXPECT_EQ(ptr, static_cast<void*>(&buf));
        EXPECT_EQ(kx_Peek(bad, buf), 0u);
        EXPECT_EQ(kx_PeekPtr(bad, &ptr), 0u);
        EXPECT_EQ(kx_NodesToRead(bad), 0u);
        EXPECT_EQ(kx_TailPos(bad), 0u);
        EXPECT_EQ(kx_HeadPos(bad), 0u);
        EXPECT_EQ(kx_TailIs(bad), -1);
        EXPECT_EQ(kx_HandleIs(bad), nullptr);
        EXPECT_EQ(kx_WaitForData(bad, 0), 0u);
        kx_ResetTail(bad);
        kx_CloseRead(bad);
    }
    // The reader's own ring is not the caller's to close.
    kx_CloseWrite(kx_HandleIs(r));
    // Nothing was written to "s", so the ring still reports position 2 after the close attempt
    // above.
    EXPECT_EQ(kx_WritePos(kx_HandleIs(r)), 2u);
    EXPECT_EQ(FileOf(dir), before);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

// The exported interface is exactly the kx_ functions, in both spellings.
TEST(Exports, OnlyTheKxFunctions) {
    std::string cmd = "nm -D --defined-only " TOLVANE_BINARY_DIR "/libtolvane.so";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        // The symbol name is the last space-separated field of each nm line.
        auto sp = s.find_last_of(' ');
        std::string name = s.substr(sp + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        // A version suffix after '@' is cut off so that versioned names compare as plain names.
        if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
        // The TOLVANE_1 entry is skipped because it is not a function name.
        if (name == "TOLVANE_1") continue;
        names.insert(name);
    }
    pclose(p);
    // Each of these eighteen must be exported both as written and with a leading underscore.
    const char* eighteen[] = {"kx_OpenRead",  "kx_TailIs",      "kx_CloseRead", "kx_Read",        "kx_ReadPtr",
                              "kx_Peek",      "kx_PeekPtr",     "kx_NodesToRead", "kx_TailPos",   "kx_HeadPos",
                              "kx_ResetTail", "kx_HandleIs",    "kx_OpenWrite", "kx_CloseWrite",  "kx_Write",
                              "kx_WritePos",  "kx_GetParamPtr", "kx_TimestampMs"};
    for (const char* f : eighteen) {
        EXPECT_TRUE(names.count(f)) << f;
        EXPECT_TRUE(names.count(std::string("_") + f)) << "_" << f;
    }
    // Any further export, such as kx_Attach or kx_WriteClaim, is allowed only if it also carries
    // the kx_ or _kx_ prefix.
    for (const std::string& n : names)
        EXPECT_TRUE(n.rfind("kx_", 0) == 0 || n.rfind("_kx_", 0) == 0) << "exported: " << n;
}

}  // namespace
