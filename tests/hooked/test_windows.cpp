// Faults inside windows a few instructions wide, widened by the engine's
// test points: a writer killed or stopped between publishing Head and
// publishing its record count, a record overwritten while a reader copies
// it, a reader whose system-wide barrier fails, a sleep whose wake-up is lost.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support.h"
#include "uadmmf/companion.h"
#include "uadmmf/names.h"
#include "uadmmf/testpoint.h"

using testsupport::Fork;
using testsupport::TempDir;
using testsupport::Wait;
using tolvane::testpoint::Point;

namespace {

constexpr uint64_t kItems = KX_DEFAULT_ITEMS;

void WriteN(void* w, uint64_t first, uint64_t count) {
    uint8_t rec[64];
    for (uint64_t i = 0; i < count; ++i) {
        testsupport::MakeRecord(rec, sizeof rec, first + i);
        kx_Write(w, rec, sizeof rec);
    }
}

uint64_t Drain(void* r) {
    std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE);
    uint64_t intact = 0, seq;
    while (uint32_t n = kx_Read(r, buf.data())) intact += testsupport::CheckRecord(buf.data(), n, seq);
    return intact;
}

uint32_t CompanionWord(const std::string& stream, size_t off) {
    uint32_t v = ~0u;
    int fd = open(("/dev/shm" + tolvane::StreamNames(stream.c_str()).CompanionObject()).c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, &v, 4, off_t(off)) != 4) v = ~0u;
    if (fd >= 0) close(fd);
    return v;
}

// What the hook does, per process (a forked child inherits and changes it).
bool gFailBarrier = false;
bool gUncapped = false;   // waits sleep at once and until woken: a lost wake-up hangs
std::atomic<uint64_t> gAnnounces{0};
int gSignal = 0;          // sent to itself at the gWhen-th Head store
uint64_t gWhen = 0;
uint64_t gStores = 0;
std::string gStream;      // for the copy fault
int gCopyFaults = 0;

bool Hook(Point p) {
    if (p == Point::HeadStored && gSignal != 0 && ++gStores == gWhen) raise(gSignal);
    if (p == Point::CopyDone && gCopyFaults > 0) {
        --gCopyFaults;
        // While the reader holds its copy: a writer rewrites the node and is
        // killed inside its next wrap, after Head, before the count.
        pid_t w = Fork([] {
            gSignal = SIGKILL;
            gWhen = 2 * kItems - 1;
            gStores = 0;
            void* h = kx_OpenWrite(gStream.c_str(), 64, 1000);
            WriteN(h, 1, 2 * kItems);
            return 0;
        });
        Wait(w);
    }
    if (p == Point::BarrierFails) gAnnounces.fetch_add(1, std::memory_order_relaxed);
    if (p == Point::SleepUncapped || p == Point::SpinSkipped) return gUncapped;
    return p == Point::BarrierFails && gFailBarrier;
}

TEST(WriterCaught, BetweenHeadAndCountItsRecordIsCountedOnceAndReadersNeverWait) {
    tolvane::testpoint::hook = Hook;
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
        TempDir dir;
        const std::string name = dir.Stream();
        void* r = kx_OpenRead(name.c_str());
        ASSERT_NE(r, nullptr);
        constexpr uint64_t kMore = 100;
        // Caught at the wrap: Head back at node 0, the count one short.
        pid_t writer = Fork([&] {
            gSignal = sig;
            gWhen = kItems;
            void* w = kx_OpenWrite(name.c_str(), 64, 1000);
            WriteN(w, 0, kItems + kMore);
            return 0;
        });
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, WUNTRACED), writer);
        ASSERT_TRUE(sig == SIGKILL ? WIFSIGNALED(status) : WIFSTOPPED(status));
        // A read answers at once and the account stays exact.
        EXPECT_EQ(Drain(r), 0u);
        EXPECT_EQ(kx_LostRecords(r), kItems);
        EXPECT_EQ(kx_ReadSeq(r), kItems);
        uint64_t written = kItems;
        if (sig == SIGKILL) {
            void* w2 = kx_OpenWrite(name.c_str(), 64, 1000);  // the next writer goes on
            WriteN(w2, kItems, kMore);
            kx_CloseWrite(w2);
        } else {
            kill(writer, SIGCONT);
            EXPECT_EQ(Wait(writer), 0);
        }
        written += kMore;
        EXPECT_EQ(Drain(r), kMore);
        EXPECT_EQ(kx_LostRecords(r), kItems);
        EXPECT_EQ(kx_ReadSeq(r), written);
        kx_CloseRead(r);
    }
    tolvane::testpoint::hook = nullptr;
}

TEST(TornCheck, ARecordRewrittenDuringItsCopyIsCountedEvenWhenItsWriterDiedMidWrap) {
    TempDir dir;
    gStream = dir.Stream();
    void* r = kx_OpenRead(gStream.c_str());
    void* w = kx_OpenWrite(gStream.c_str(), 64, 1000);
    ASSERT_TRUE(r && w);
    WriteN(w, 0, 1);
    kx_CloseWrite(w);
    tolvane::testpoint::hook = Hook;
    gCopyFaults = 1;
    std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE);
    // Record 0 was rewritten during its copy: skipped, and the read goes on
    // to the oldest intact one. The dead writer published 2 * kItems
    // records (its last one counted by the repair); the newest kItems - 1
    // are in the ring.
    const uint32_t n = kx_Read(r, buf.data());
    tolvane::testpoint::hook = nullptr;
    uint64_t seq = 0;
    ASSERT_EQ(n, 64u);
    EXPECT_TRUE(testsupport::CheckRecord(buf.data(), n, seq));
    EXPECT_EQ(seq, kItems + 1) << "the oldest intact record";
    EXPECT_EQ(kx_LostRecords(r), kItems + 1) << "the torn one and those the writer lapped";
    uint64_t intact = 1 + Drain(r);
    EXPECT_EQ(intact, kItems - 1);
    void* w2 = kx_OpenWrite(gStream.c_str(), 64, 1000);  // repairs the count it left
    WriteN(w2, 2 * kItems, 5);
    kx_CloseWrite(w2);
    intact += Drain(r);
    EXPECT_EQ(intact, kItems - 1 + 5);
    EXPECT_EQ(intact + kx_LostRecords(r), 2 * kItems + 5) << "received + lost = written";
    EXPECT_EQ(kx_ReadSeq(r), 2 * kItems + 5);
    kx_CloseRead(r);
}

// A writer that laps the reader while it copies: the records it reached
// are counted lost and never delivered; the call delivers the intact ones
// after them, or, when none of its copy is intact, goes on to the next.
void* gLapWriter = nullptr;
uint64_t gLapNext = 0, gLapCount = 0;

bool LapDuringCopy(Point p) {
    if (p == Point::CopyDone && gLapCount != 0) {
        WriteN(gLapWriter, gLapNext, gLapCount);
        gLapNext += gLapCount;
        gLapCount = 0;
    }
    return false;
}

TEST(TornCheck, ARecordTheWriterReachedDuringItsCopyIsSkippedNeverDelivered) {
    constexpr uint64_t kPending = 8;
    struct Case {
        const char* what;
        uint32_t max;        // records per call: 1 is kx_Read
        uint64_t torn;       // records of the copy the writer may have reached
        uint64_t firstSeq;   // number of the first record the call delivers
        uint32_t delivered;  // records it delivers
    };
    const Case cases[] = {
        {"kx_Read, its record torn", 1, 1, 1, 1},
        {"kx_ReadBatch, the oldest half torn", 64, 4, 4, 4},
        {"kx_ReadBatch, the whole copy torn", 64, kPending, kPending, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.Stream();
        void* r = kx_OpenRead(name.c_str());
        gLapWriter = kx_OpenWrite(name.c_str(), 64, 1000);
        ASSERT_TRUE(r && gLapWriter);
        WriteN(gLapWriter, 0, kPending);
        // After the copy the count reads kItems - 1 + torn: the writer may be
        // rewriting record torn - 1 (in node torn - 1) right now.
        gLapNext = kPending;
        gLapCount = kItems - 1 + c.torn - kPending;
        tolvane::testpoint::hook = LapDuringCopy;
        std::vector<uint8_t> buf(size_t(KX_DEFAULT_ITEM_SIZE) * c.max);
        std::vector<uint32_t> lens(c.max);
        const uint32_t n = c.max == 1 ? (lens[0] = kx_Read(r, buf.data())) != 0
                                      : kx_ReadBatch(r, buf.data(), c.max, lens.data());
        tolvane::testpoint::hook = nullptr;
        ASSERT_EQ(n, c.delivered);
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t seq = ~0ull;
            EXPECT_TRUE(testsupport::CheckRecord(buf.data() + size_t(i) * KX_DEFAULT_ITEM_SIZE, lens[i], seq) &&
                        seq == c.firstSeq + i)
                << "cell " << i << " holds record " << seq;
        }
        EXPECT_EQ(kx_LostRecords(r), c.torn);
        EXPECT_EQ(kx_ReadSeq(r), c.firstSeq + n);
        const uint64_t received = n + Drain(r);
        EXPECT_EQ(received + kx_LostRecords(r), gLapNext) << "received + lost = written";
        kx_CloseWrite(gLapWriter);
        kx_CloseRead(r);
    }
}

TEST(Barrier, AReaderWithoutItMakesWritersPublishWithAFullFence) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* r = kx_OpenRead(name.c_str());
    void* w = kx_OpenWrite(name.c_str(), 64, 1000);
    ASSERT_TRUE(r && w);
    EXPECT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFullFenceOff), 0u);
    tolvane::testpoint::hook = Hook;
    gFailBarrier = true;
    uint32_t waited = 0;
    std::thread sleeper([&] { waited = kx_WaitForData(r, 60000); });
    // The request is in the companion once the reader tried to sleep, however
    // late a busy machine runs that thread.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return CompanionWord(name, tolvane::CompanionLayout::kFullFenceOff) == 1; }));
    WriteN(w, 0, 1);
    sleeper.join();
    tolvane::testpoint::hook = nullptr;
    gFailBarrier = false;
    EXPECT_EQ(waited, 1u);
    EXPECT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFenceAckOff), 1u)
        << "the writer confirms that it publishes with a full fence";
    EXPECT_EQ(Drain(r), 1u);
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

// Until a writer confirms full fences, a reader without the barrier sleeps
// short once, then in the usual long slices: an idle stream costs it a few
// wake-ups, not one per millisecond. A busy machine only lengthens slices.
TEST(Barrier, WithoutItAnIdleReaderSleepsShortOnlyOnce) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* r = kx_OpenRead(name.c_str());
    void* w = kx_OpenWrite(name.c_str(), 64, 1000);
    ASSERT_TRUE(r && w);
    tolvane::testpoint::hook = Hook;
    gFailBarrier = true;
    gAnnounces = 0;
    constexpr int32_t kIdleMs = 400;
    EXPECT_EQ(kx_WaitForData(r, kIdleMs), 0u);
    tolvane::testpoint::hook = nullptr;
    gFailBarrier = false;
    EXPECT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFenceAckOff), 0u) << "no writer confirmed full fences";
    EXPECT_LE(gAnnounces.load(), uint64_t(2 + kIdleMs / 50 + 2)) << "sleeps in " << kIdleMs << " ms idle";
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

TEST(Wait, WithoutALimitSleepsOncePerRecordOnASlowStream) {
    for (bool companion : {true, false}) {
        SCOPED_TRACE(companion ? "with a companion" : "without a companion");
        TempDir dir;
        const std::string name = dir.Stream();
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        ASSERT_NE(w, nullptr);
        const std::string object = "/dev/shm" + tolvane::StreamNames(name.c_str()).CompanionObject();
        if (!companion) {
            // A companion that cannot be opened: a folder under its name.
            kx_CloseWrite(w);
            ASSERT_EQ(unlink(object.c_str()), 0) << object << ": " << strerror(errno);
            ASSERT_EQ(mkdir(object.c_str(), 0700), 0);
            w = kx_OpenWrite(name.c_str(), 64, 1000);
        }
        void* r = kx_OpenRead(name.c_str());
        ASSERT_TRUE(w && r);
        constexpr int kRecords = 120;
        std::thread writer([&] {
            for (int i = 0; i < kRecords; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the slow stream's pace
                WriteN(w, uint64_t(i), 1);
            }
        });
        tolvane::testpoint::hook = Hook;
        gAnnounces = 0;
        const double start = ThreadCpuSeconds();
        int got = 0;
        std::vector<uint8_t> buf(64);
        while (got < kRecords) {
            ASSERT_NE(kx_WaitForData(r, -1), 0u);
            while (kx_Read(r, buf.data()) != 0) ++got;
        }
        const double cpu = ThreadCpuSeconds() - start;
        writer.join();
        tolvane::testpoint::hook = nullptr;
        // A sleeping wait announces itself about once per record (once more
        // per 50 ms the writer may be held up); a spinning one does so in a
        // loop, and burns the time between records.
        if (companion) {
            EXPECT_LE(gAnnounces.load(), uint64_t(3 * kRecords)) << "sleep announcements";
        }
        EXPECT_LT(cpu, kRecords * 1e-3) << "reader CPU " << cpu * 1e3 << " ms for " << kRecords << " records";
        kx_CloseRead(r);
        kx_CloseWrite(w);
        if (!companion) rmdir(object.c_str());
    }
}

// A writer process and two sleeping reader processes pass records one at a
// time: the writer writes the next record only once both readers have
// taken the last, so each record meets readers on their way into a sleep.
// Sleeps are uncapped, so one lost wake-up stops the exchange, and the
// hang deadline catches it. Run with the readers' first sleeps covered by
// the system-wide barrier and without it (sleeping short until the writer
// confirms full fences); either way the writer ends publishing with them.
TEST(Wake, NoWakeUpIsLostBetweenProcessesPassingRecordsOneAtATime) {
    for (bool failBarrier : {false, true}) {
        SCOPED_TRACE(failBarrier ? "without the barrier" : "with the barrier");
        TempDir dir;
        const std::string name = dir.Stream();
        constexpr uint64_t kRecords = 10000;
        constexpr int kReaders = 2;
        struct Exchange {
            std::atomic<uint64_t> taken[kReaders];
            std::atomic<uint64_t> sleeps[kReaders];
            std::atomic<int> ready;
        };
        testsupport::SharedMem<Exchange> ex;
        ASSERT_NE(ex.p, nullptr);
        void* creator = kx_OpenWrite(name.c_str(), 64, 1000);  // the stream exists before the readers open it
        ASSERT_NE(creator, nullptr);
        ASSERT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFullFenceOff), 0u) << "a fresh stream";
        std::vector<pid_t> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.push_back(Fork([&, i] {
                tolvane::testpoint::hook = Hook;
                gUncapped = true;
                gFailBarrier = failBarrier;
                void* r = kx_OpenRead(name.c_str());
                if (r == nullptr || kx_TailIs(r) < 0) return 10;
                ex->ready.fetch_add(1);
                std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE);
                for (uint64_t next = 0; next < kRecords;) {
                    if (kx_WaitForData(r, -1) == 0) return 11;  // without a limit it returns only with data
                    uint64_t seq;
                    while (uint32_t n = kx_Read(r, buf.data())) {
                        if (!testsupport::CheckRecord(buf.data(), n, seq) || seq != next) return 12;
                        ex->taken[i].store(++next);
                    }
                }
                ex->sleeps[i].store(gAnnounces.load());
                kx_CloseRead(r);
                return 0;
            }));
        }
        pid_t writer = Fork([&] {
            void* w = kx_OpenWrite(name.c_str(), 64, 1000);
            if (w == nullptr) return 20;
            const auto hang = testsupport::HangDeadline();
            for (uint64_t i = 0; i < kRecords; ++i) {
                for (int k = 0; k < kReaders; ++k) {
                    while (ex->ready.load() < kReaders || ex->taken[k].load() < i) {
                        if (std::chrono::steady_clock::now() > hang) return 21;  // a reader never woke
                        sched_yield();
                    }
                }
                WriteN(w, i, 1);
            }
            kx_CloseWrite(w);
            return 0;
        });
        // Every child exits by itself when the exchange completes; a lost
        // wake-up leaves them waiting, and the deadline stops them all.
        std::vector<pid_t> kids = readers;
        kids.push_back(writer);
        auto exited = [](pid_t k) {
            siginfo_t info{};
            return waitid(P_PID, id_t(k), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
        };
        const bool done = testsupport::WaitUntil([&] { return std::all_of(kids.begin(), kids.end(), exited); });
        if (!done)
            for (pid_t k : kids) kill(k, SIGKILL);
        EXPECT_TRUE(done) << "records taken: " << ex->taken[0].load() << " and " << ex->taken[1].load() << " of "
                          << kRecords;
        for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
        EXPECT_EQ(ex->taken[0].load(), kRecords);
        EXPECT_EQ(ex->taken[1].load(), kRecords);
        for (int k = 0; k < kReaders; ++k) EXPECT_GT(ex->sleeps[k].load(), 0u) << "reader " << k << " slept";
        EXPECT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFullFenceOff), 1u) << "readers slept";
        EXPECT_EQ(CompanionWord(name, tolvane::CompanionLayout::kFenceAckOff), 1u)
            << "the writer confirmed full fences";
        kx_CloseWrite(creator);
    }
}

}  // namespace
