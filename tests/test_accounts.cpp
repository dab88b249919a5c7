// The reader's account (received intact + lost = written since the claim),
// the companion's identity and permissions, read-only inspection and the
// cost of an unbounded wait: one process, or forked ones where another
// user or a second writer is the point.
#include <sys/stat.h>

#include "support.h"
#include "uadmmf/names.h"
#include "uadmmf/uadmmf.h"

using testsupport::Fork;
using testsupport::TempDir;
using testsupport::Wait;

namespace {

constexpr uint32_t kItems = KX_DEFAULT_ITEMS;

void WriteN(void* w, uint64_t first, uint64_t count) {
    uint8_t rec[64];
    for (uint64_t i = 0; i < count; ++i) {
        testsupport::MakeRecord(rec, sizeof rec, first + i);
        ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    }
}

// Reads everything pending; counts the intact records.
uint64_t Drain(void* r) {
    std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE);
    uint64_t intact = 0, seq;
    while (uint32_t n = kx_Read(r, buf.data())) intact += testsupport::CheckRecord(buf.data(), n, seq);
    return intact;
}

std::string CompanionPath(const std::string& stream) {
    return "/dev/shm" + tolvane::StreamNames(stream.c_str()).CompanionObject();
}

// ---- 1. whole laps and lent records ---------------------------------------------

TEST(Account, WholeLapsBehindAreCountedEvenWhenTheRingLooksEmpty) {
    // Every read style, then a wait, which settles the account as well.
    constexpr size_t kWait = std::size(testsupport::kReadStyles);
    for (size_t style = 0; style <= kWait; ++style) {
        for (uint64_t laps : {1u, 2u}) {
            SCOPED_TRACE(std::string(style == kWait ? "kx_WaitForData" : testsupport::kReadStyles[style].name) +
                         ", laps " + std::to_string(laps));
            TempDir dir;
            void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
            void* r = kx_OpenRead(dir.Stream().c_str());
            ASSERT_TRUE(w && r);
            WriteN(w, 0, laps * kItems);
            testsupport::ReadBuffer buf(64, 4);
            const uint32_t got =
                style == kWait ? kx_WaitForData(r, 0) : buf.Take(r, testsupport::kReadStyles[style].call);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(kx_LostRecords(r), laps * kItems);
            EXPECT_EQ(kx_ReadSeq(r), laps * kItems);
            WriteN(w, laps * kItems, 3);
            EXPECT_EQ(Drain(r), 3u);
            EXPECT_EQ(kx_LostRecords(r) + 3, laps * kItems + 3);
            kx_CloseRead(r);
            kx_CloseWrite(w);
        }
    }
}

// What monitors read of a slot: the reader's own figures after each call
// that settles them, and nothing for a claim that publishes none.
TEST(Account, EachReaderPublishesExactlyItsOwnAccount) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* w = kx_OpenWrite(name.c_str(), 64, 1000);
    void* r = kx_OpenRead(name.c_str());
    void* view = kx_AttachReadOnly(name.c_str());
    ASSERT_TRUE(w && r && view);
    TKxReaderAccount a{};
    EXPECT_EQ(kx_ReaderAccount(view, 8, &a), -1);
    EXPECT_EQ(kx_ReaderAccount(view, 0, nullptr), -1);
    EXPECT_EQ(kx_ReaderAccount(nullptr, 0, &a), -1);
    EXPECT_EQ(kx_ReaderAccount(view, 1, &a), 0) << "a free slot";
    enum Call { Read, Batch, Ptr, Wait, Reset, Rewind };
    struct Step {
        uint64_t write;
        Call call;
        uint64_t delivered;
    };
    const Step steps[] = {{10, Read, 1}, {0, Batch, 4}, {0, Ptr, 1},  {2 * kItems, Batch, 4},
                          {0, Rewind, 0}, {0, Read, 1}, {3, Reset, 0}, {kItems + 7, Wait, 0}};
    uint64_t written = 0, received = 0;
    std::vector<uint8_t> buf(64 * 4);
    uint32_t lengths[4];
    void* p = nullptr;
    for (const Step& st : steps) {
        SCOPED_TRACE("call " + std::to_string(st.call) + " after " + std::to_string(written) + " written");
        WriteN(w, written, st.write);
        written += st.write;
        uint64_t got = st.call == Read    ? kx_Read(r, buf.data()) != 0
                       : st.call == Batch ? kx_ReadBatch(r, buf.data(), 4, lengths)
                       : st.call == Ptr   ? kx_ReadPtr(r, &p) != 0
                                          : 0;
        if (st.call == Wait) {
            EXPECT_EQ(kx_WaitForData(r, 0), kx_NodesToRead(r));
        } else if (st.call == Reset) {
            kx_ResetTail(r);
        } else if (st.call == Rewind) {
            EXPECT_EQ(kx_RewindTail(r, 2), 2u);
        }
        EXPECT_EQ(got, st.delivered);
        received += got;
        ASSERT_EQ(kx_ReaderAccount(view, 0, &a), 1);
        EXPECT_EQ(a.Received, received);
        EXPECT_EQ(a.Lost, kx_LostRecords(r));
        EXPECT_EQ(a.NextSeq, kx_ReadSeq(r));
    }
    EXPECT_GT(a.Lost, 0u);
    // Released, then claimed by a reader that keeps no account (as an older
    // library's): the earlier reader's line is no account of the new claim.
    kx_CloseRead(r);
    EXPECT_EQ(kx_ReaderAccount(view, 0, &a), 0);
    tolvane::TUseMMapRingBuf plain;
    std::string err;
    ASSERT_TRUE(plain.Init(name.c_str(), 0, 0, err, false)) << err;
    ASSERT_EQ(plain.AcquireTail(), 0);
    EXPECT_EQ(kx_ReaderAccount(view, 0, &a), 0);
    plain.ReleaseTail(0);
    kx_CloseWrite(view);
    kx_CloseWrite(w);
}

TEST(Account, ARecordLentByAddressIsLostOnceTheWriterReachesItsNodeAgain) {
    // One record lent, then `after` more written. Once the writer has
    // published kItems - 1 more it may be rewriting the lent node: the record
    // is lost (once), besides the records the reader's tail was lapped by.
    for (uint64_t after : {uint64_t(kItems - 2), uint64_t(kItems - 1), uint64_t(kItems), uint64_t(kItems + 7)}) {
        SCOPED_TRACE("written after: " + std::to_string(after));
        TempDir dir;
        void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
        void* r = kx_OpenRead(dir.Stream().c_str());
        ASSERT_TRUE(w && r);
        WriteN(w, 0, 1);
        void* p = nullptr;
        ASSERT_EQ(kx_ReadPtr(r, &p), 64u);
        WriteN(w, 1, after);
        const bool reached = after >= kItems - 1;
        const uint64_t intact = Drain(r);
        EXPECT_EQ(kx_LostRecords(r), reached ? 1 + (after >= kItems ? kItems : 0) : 0u);
        EXPECT_EQ((reached ? 0 : 1) + intact + kx_LostRecords(r), 1 + after) << "lent intact + read + lost = written";
        EXPECT_EQ(kx_ReadSeq(r), 1 + after);
        kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

TEST(Account, APeekEndsTheLoanOfARecordLentByAddress) {
    // The lent record is the caller's until its next call, a peek included,
    // whether the peek finds something pending or not: it is lost only if
    // the writer reached its node (kItems - 1 more records) before the peek.
    enum Peek { Copy, Ptr };
    for (Peek peek : {Copy, Ptr}) {
        for (bool reachedFirst : {false, true}) {
            SCOPED_TRACE(std::string(peek == Copy ? "kx_Peek" : "kx_PeekPtr") +
                         (reachedFirst ? ", writer reached the node first" : ", peek first"));
            TempDir dir;
            void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
            void* r = kx_OpenRead(dir.Stream().c_str());
            ASSERT_TRUE(w && r);
            WriteN(w, 0, 1);
            void* p = nullptr;
            ASSERT_EQ(kx_ReadPtr(r, &p), 64u);
            if (reachedFirst) WriteN(w, 1, kItems - 1);
            std::vector<uint8_t> buf(64);
            void* q = nullptr;
            const uint32_t got = peek == Copy ? kx_Peek(r, buf.data()) : kx_PeekPtr(r, &q);
            EXPECT_EQ(got, reachedFirst ? 64u : 0u);
            EXPECT_EQ(kx_LostRecords(r), reachedFirst ? 1u : 0u) << "settled by the peek";
            if (!reachedFirst) WriteN(w, 1, kItems - 1);
            EXPECT_EQ(Drain(r), uint64_t(kItems - 1));
            EXPECT_EQ(kx_LostRecords(r), reachedFirst ? 1u : 0u) << "a loan that ended is never counted later";
            EXPECT_EQ(kx_ReadSeq(r), uint64_t(kItems));
            kx_CloseRead(r);
            kx_CloseWrite(w);
        }
    }
}

TEST(Account, ResetSkipsThePendingRecordsAndCountsTheOverwrittenOnesLost) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
    void* r = kx_OpenRead(dir.Stream().c_str());
    ASSERT_TRUE(w && r);
    std::vector<uint8_t> buf(64);
    WriteN(w, 0, 10);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kx_Read(r, buf.data()), 64u);
    uint32_t skipped = kx_NodesToRead(r);
    kx_ResetTail(r);
    EXPECT_EQ(skipped, 7u);
    EXPECT_EQ(kx_LostRecords(r), 0u);
    EXPECT_EQ(kx_ReadSeq(r), 10u);  // received 3 + lost 0 + skipped 7
    // Lapped before the reset: the overwritten records are lost, only the
    // pending ones are skipped.
    WriteN(w, 10, kItems + 5);
    skipped += kx_NodesToRead(r);
    kx_ResetTail(r);
    EXPECT_EQ(kx_LostRecords(r), uint64_t(kItems));
    EXPECT_EQ(kx_ReadSeq(r), 3u + kx_LostRecords(r) + skipped);
    WriteN(w, kItems + 15, 2);
    EXPECT_EQ(Drain(r), 2u);
    EXPECT_EQ(kx_ReadSeq(r), 5u + kx_LostRecords(r) + skipped);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

// After a lap the reader goes back over records still intact that the lap
// counted lost (as the recorder and `cat` do): what it then reads is no
// longer lost, so received + lost stays the count written, also in the
// account it publishes for monitors.
TEST(Account, ARewindAfterALapGivesBackTheRecordsItReads) {
    for (const uint64_t ask : {uint64_t(100), uint64_t(kItems)}) {
        SCOPED_TRACE(ask);
        TempDir dir;
        void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
        void* r = kx_OpenRead(dir.Stream().c_str());
        ASSERT_TRUE(w && r);
        WriteN(w, 0, 5);
        ASSERT_EQ(Drain(r), 5u);
        WriteN(w, 5, kItems + 1000);
        const uint64_t written = kItems + 1005;
        kx_RewindTail(r, 0);  // settles: the lap shows
        const uint64_t lapped = kx_LostRecords(r);
        ASSERT_EQ(kx_ReadSeq(r) - 5, lapped);
        const uint32_t back = kx_RewindTail(r, uint32_t(ask));
        // Only the oldest intact records are reachable: the ring keeps Items - 1.
        EXPECT_EQ(back, std::min<uint64_t>(ask, lapped - (written - (kItems - 1) - 5)));
        EXPECT_EQ(kx_LostRecords(r), lapped - back);
        const uint64_t got = 5 + Drain(r);
        EXPECT_EQ(got + kx_LostRecords(r), written);
        TKxReaderAccount a{};
        ASSERT_EQ(kx_ReaderAccount(r, 0, &a), 1);  // the only reader: slot 0
        EXPECT_EQ(a.Lost, kx_LostRecords(r));
        EXPECT_EQ(a.Received, got);
        kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

// ---- 2. Head damaged from outside ------------------------------------------------

// A writer that does not count (no companion it may write) moving Head by
// whole rings and one node leaves Head one node past the count, as a
// counting writer between its Head store and its count store does; only
// the latter announced its record, so only then is the count exact.
TEST(Account, HeadOneNodePastTheCountIsExactOnlyWhenTheWriterAnnouncedIt) {
    for (uint64_t moved : {uint64_t(1), uint64_t(kItems) + 1, 2 * uint64_t(kItems) + 1}) {
        SCOPED_TRACE("Head moved by " + std::to_string(moved) + " records without a count");
        TempDir dir;
        const std::string name = dir.Stream();
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        void* r = kx_OpenRead(name.c_str());
        ASSERT_TRUE(w && r);
        WriteN(w, 0, 5);
        tolvane::TUseMMapRingBuf view;
        std::string err;
        ASSERT_TRUE(view.Init(name.c_str(), 0, 0, err, false)) << err;
        auto* base = const_cast<uint8_t*>(view.Header());
        tolvane::RingView uncounted(base, tolvane::layout::ReadGeometry(base), nullptr);
        uint8_t rec[64];
        for (uint64_t i = 0; i < moved; ++i) {
            uint64_t count;
            uint32_t node = uncounted.Reserve(count);
            testsupport::MakeRecord(rec, sizeof rec, 5 + i);
            std::memcpy(uncounted.DataBuf(node) + KX_LENGTH_WORD, rec, sizeof rec);
            uncounted.Publish(node, sizeof rec, count);
        }
        Drain(r);
        EXPECT_EQ(kx_LostRecords(r), KX_LOST_UNKNOWN);
        EXPECT_EQ(kx_WrittenCount(w), KX_LOST_UNKNOWN);
        kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

TEST(Account, HeadDamagedWhileRunningMakesCountsUnknownAndNeverDeliversGarbage) {
    const uint32_t node = 64 + 4;
    struct Case {
        const char* what;
        uint32_t head;
    } cases[] = {{"past the ring", 0xFFFFFF00u}, {"between two nodes", 4096 + node * 5 + 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
        void* r = kx_OpenRead(dir.Stream().c_str());
        ASSERT_TRUE(w && r);
        WriteN(w, 0, 10);
        EXPECT_EQ(Drain(r), 10u);
        WriteN(w, 10, 3);  // pending while Head is damaged
        int fd = open((dir.Stream() + ".#").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &c.head, 4, KX_HDR_HEAD), 4);
        std::vector<uint8_t> buf(64);
        uint64_t seq;
        for (uint32_t n; (n = kx_Read(r, buf.data())) != 0;)
            EXPECT_TRUE(testsupport::CheckRecord(buf.data(), n, seq)) << "a record that was never written";
        WriteN(w, 13, 20);
        for (uint32_t n; (n = kx_Read(r, buf.data())) != 0;)
            EXPECT_TRUE(testsupport::CheckRecord(buf.data(), n, seq)) << "a record that was never written";
        EXPECT_EQ(kx_LostRecords(r), KX_LOST_UNKNOWN);
        EXPECT_EQ(kx_ReadSeq(r), KX_LOST_UNKNOWN);
        close(fd);
        kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

// ---- 3. a new file on a reused inode ---------------------------------------------

TEST(Companion, ANewStreamOnAReusedInodeStartsItsOwnCount) {
    TempDir dir;
    const std::string old = dir.Stream("old");
    void* w = kx_OpenWrite(old.c_str(), 64, 1000);
    ASSERT_NE(w, nullptr);
    WriteN(w, 0, 5000);
    kx_CloseWrite(w);
    struct stat st{};
    ASSERT_EQ(stat((old + ".#").c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    ASSERT_EQ(unlink((old + ".#").c_str()), 0);  // as rm does: the companion stays
    // Create streams until the filesystem hands out the freed inode again.
    std::string reused;
    for (int i = 0; i < 2000 && reused.empty(); ++i) {
        std::string name = dir.Stream("n" + std::to_string(i));
        struct stat made{};
        uint8_t header[128] = {};
        const uint32_t words[] = {4096, 4096, kItems};
        std::memcpy(header, words, sizeof words);
        for (int t = 0; t < 8; ++t) std::memcpy(header + 12 + 4 * t, &words[0], 4);
        const uint32_t item = 64;
        std::memcpy(header + KX_HDR_ITEM_SIZE, &item, 4);
        int fd = open((name + ".#").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096 + off_t(kItems) * 68), 0);
        ASSERT_EQ(pwrite(fd, header, sizeof header, 0), ssize_t(sizeof header));
        ASSERT_EQ(fstat(fd, &made), 0);
        close(fd);
        if (made.st_ino == ino) reused = name;
    }
    if (reused.empty()) GTEST_SKIP() << "this filesystem never reused the inode";
    void* r = kx_OpenRead(reused.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kx_ReadSeq(r), 0u) << "the dead stream's count was adopted";
    void* w2 = kx_OpenWrite(reused.c_str(), 64, 1000);
    WriteN(w2, 0, 3);
    EXPECT_EQ(Drain(r), 3u);
    EXPECT_EQ(kx_LostRecords(r), 0u);
    EXPECT_EQ(kx_ReadSeq(r), 3u);
    kx_CloseRead(r);
    kx_CloseWrite(w2);
}

TEST(Companion, ANewCompanionOfAWrittenStreamCountsOnFromItsHead) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* w = kx_OpenWrite(name.c_str(), 64, 1000);
    ASSERT_NE(w, nullptr);
    WriteN(w, 0, 10);
    kx_CloseWrite(w);
    ASSERT_EQ(unlink(CompanionPath(name).c_str()), 0);  // as after a restart
    void* r = kx_OpenRead(name.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kx_ReadSeq(r), 10u);
    w = kx_OpenWrite(name.c_str(), 64, 1000);
    WriteN(w, 10, 5);
    EXPECT_EQ(Drain(r), 5u);
    EXPECT_EQ(kx_LostRecords(r), 0u);
    EXPECT_EQ(kx_ReadSeq(r), 15u);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

// ---- 4. other users ----------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// Runs body as another user (root only), else skips.
// A companion is stale, and removed by kx_StaleObjects, only when no
// process has it open and its file is gone: a stream renamed (mv) while in
// use, or renamed and closed, keeps it, and with it its exact counts.
TEST(Companion, IsStaleOnlyWhenNoProcessHasItOpenAndItsFileIsGone) {
    struct Case {
        const char* what;
        bool renamed;  // else unlinked
        bool open;     // handles still open
        bool stale;
    } cases[] = {{"renamed while in use", true, true, false},
                 {"renamed, then closed", true, false, false},
                 {"unlinked while in use", false, true, false},
                 {"unlinked and closed", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.Stream();
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        void* r = kx_OpenRead(name.c_str());
        ASSERT_TRUE(w && r);
        WriteN(w, 0, 3);
        const std::string object = CompanionPath(name);
        if (!c.open) {
            kx_CloseRead(r);
            kx_CloseWrite(w);
        }
        if (c.renamed) {
            ASSERT_EQ(rename((name + ".#").c_str(), (name + "-moved.#").c_str()), 0);
        } else {
            ASSERT_EQ(unlink((name + ".#").c_str()), 0);
        }
        char list[4096];
        const int32_t found = kx_StaleObjects(dir.path().c_str(), 1, list, sizeof list);
        EXPECT_EQ(std::string(list).find("tolvane.cmp") != std::string::npos, c.stale) << list;
        EXPECT_EQ(access(object.c_str(), F_OK) != 0, c.stale) << found << " found: " << list;
        if (c.open) {
            WriteN(w, 3, kItems + 5);
            const uint64_t received = Drain(r);
            EXPECT_EQ(received + kx_LostRecords(r), kItems + 8);
            kx_CloseRead(r);
            kx_CloseWrite(w);
        }
        if (c.renamed) kx_RemoveStream((name + "-moved").c_str());
    }
}

#define AS_ANOTHER_USER_OR_SKIP()                                       \
    do {                                                                \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user"; \
    } while (0)

TEST(OtherUser, InspectsAStreamItMayOnlyRead) {
    AS_ANOTHER_USER_OR_SKIP();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    void* w = kx_OpenWrite(dir.Stream().c_str(), 64, 1000);
    ASSERT_NE(w, nullptr);
    WriteN(w, 0, 5);
    ASSERT_EQ(chmod((dir.Stream() + ".#").c_str(), 0644), 0);
    const std::string name = dir.Stream();
    int rc = Wait(Fork([&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
        if (kx_Attach(name.c_str()) != nullptr) return 11;  // needs write access
        void* a = kx_AttachReadOnly(name.c_str());
        if (a == nullptr) return 12;
        const auto* h = static_cast<const uint8_t*>(kx_HeaderPtr(a));
        uint32_t head;
        std::memcpy(&head, h + KX_HDR_HEAD, 4);
        if (head != 4096 + 5 * 68 || kx_ItemSize(a) != 64 || kx_WritePos(a) != head / 68) return 13;
        uint8_t rec[64] = {};
        if (kx_Write(a, rec, 64) != KX_WRITE_REJECTED) return 14;
        if (kx_ReleaseSlot(a, 0) != -1 || kx_GetParamPtr(a) != nullptr) return 15;
        if (kx_WrittenCount(a) != 5) return 17;  // the companion, read-only too
        kx_CloseWrite(a);
        // The tool's inspection commands need no more than that.
        const std::string tool = std::string(TOLVANE_BINARY_DIR) + "/tools/tolvane";
        if (access(tool.c_str(), X_OK) != 0) return 0;
        for (std::string cmd : {" info ", " watch --count 1 --interval 0.05 "})
            if (std::system((testsupport::ShellCommand(tool) + cmd + name + " > /dev/null").c_str()) != 0) return 16;
        return 0;
    }));
    EXPECT_EQ(rc, 0);
    kx_CloseWrite(w);
}

TEST(OtherUser, AWriterAllowedToWriteTheStreamCountsAndOneThatCannotIsNoticed) {
    AS_ANOTHER_USER_OR_SKIP();
    for (bool companionClosed : {false, true}) {
        SCOPED_TRACE(companionClosed ? "companion not writable for it" : "companion as the stream");
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string name = dir.Stream();
        // Made by its owner under umask 022, then opened to the world; the
        // companion is made later (as after a restart) by a reader.
        mode_t old = umask(022);
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        kx_CloseWrite(w);
        ASSERT_EQ(unlink(CompanionPath(name).c_str()), 0);
        ASSERT_EQ(chmod((name + ".#").c_str(), 0666), 0);
        void* r = kx_OpenRead(name.c_str());
        umask(old);
        ASSERT_NE(r, nullptr);
        struct stat st{};
        ASSERT_EQ(stat(CompanionPath(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u) << "the companion follows the stream file's permissions";
        if (companionClosed) {
            ASSERT_EQ(chmod(CompanionPath(name).c_str(), 0644), 0);
        }
        constexpr uint64_t kWritten = kItems + 5;
        int rc = Wait(Fork([&] {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
            void* fw = kx_OpenWrite(name.c_str(), 64, 1000);
            if (fw == nullptr) return 11;
            WriteN(fw, 0, kWritten);
            kx_CloseWrite(fw);
            return 0;
        }));
        ASSERT_EQ(rc, 0);
        uint64_t intact = Drain(r);
        if (companionClosed) {
            EXPECT_EQ(kx_LostRecords(r), KX_LOST_UNKNOWN) << "records written without a count passed as exact";
        } else {
            EXPECT_EQ(intact + kx_LostRecords(r), kWritten);
            EXPECT_EQ(kx_ReadSeq(r), kWritten);
        }
        kx_CloseRead(r);
    }
}

}  // namespace
