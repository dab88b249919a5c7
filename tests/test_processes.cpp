// Behaviour across real processes: shared stores, racing creators and
// claimers, slots left by readers that exit, a writer feeding eight
// readers, and exact loss counts for readers that are stopped and lapped.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "support.h"

using testsupport::Fork;
using testsupport::Pipe;
using testsupport::SharedMem;
using testsupport::TempDir;
using testsupport::Wait;
using testsupport::WaitUntil;

namespace {


TEST(Processes, StoresThroughOneViewAreSeenThroughAnother) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    auto* user = static_cast<volatile uint8_t*>(kx_GetParamPtr(w));
    user[3500] = 0;
    pid_t child = Fork([&] {
        void* r = kx_OpenRead(dir.Stream().c_str());
        auto* mine = static_cast<volatile uint8_t*>(kx_GetParamPtr(kx_HandleIs(r)));
        mine[3500] = 0x42;  // seen by the parent
        return WaitUntil([&] { return mine[3501] == 0x43; }) ? 0 : 1;
    });
    EXPECT_TRUE(WaitUntil([&] { return user[3500] == 0x42; }, testsupport::HangDeadline(), child));
    user[3501] = 0x43;
    EXPECT_EQ(Wait(child), 0);
    kx_CloseWrite(w);
}

TEST(Processes, RacingCreatorsAllSeeOneInitialisedStream) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        Pipe go;
        std::vector<pid_t> kids;
        for (int i = 0; i < 24; ++i) {
            kids.push_back(Fork([&, i] {
                char c;
                if (!go.Receive(&c, 1)) return 3;
                void* h = i % 2 ? kx_OpenRead(dir.Stream().c_str()) : kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
                if (h == nullptr) return 2;
                const auto* hdr = static_cast<const uint8_t*>(i % 2 ? kx_HeaderPtr(kx_HandleIs(h)) : kx_HeaderPtr(h));
                return testsupport::U32({hdr, hdr + 52}, 8) == 4096 && testsupport::U32({hdr, hdr + 52}, 48) == 1496 &&
                               testsupport::U32({hdr, hdr + 52}, 4) == 4096
                           ? 0
                           : 1;
            }));
        }
        std::string start(kids.size(), 'g');
        go.Send(start.data(), start.size());
        for (pid_t k : kids) EXPECT_EQ(Wait(k), 0) << "round " << round;
        EXPECT_EQ(std::filesystem::file_size(dir.Stream() + ".#"), 6148096u);
        size_t entries = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "" ? 1 : 0;
        EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    }
}

// Twelve processes claim at once; each exits without closing.
TEST(Processes, ConcurrentClaimsNeverShareASlotAndExitKeepsTheBit) {
    TempDir dir;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe go, report, hold;
    std::vector<pid_t> kids;
    for (int i = 0; i < 12; ++i) {
        kids.push_back(Fork([&] {
            hold.CloseWrite();
            char c;
            if (!go.Receive(&c, 1)) return 255;
            void* r = kx_OpenRead(dir.Stream().c_str());
            int32_t slot = r == nullptr ? -2 : kx_TailIs(r);
            report.Send(&slot, sizeof slot);
            hold.Receive(&c, 1);  // alive until every claim is made: a dead owner's slot may be taken over
            return 0;             // exits holding the slot
        }));
    }
    std::string start(kids.size(), 'g');
    go.Send(start.data(), start.size());
    std::multiset<int> slots;
    for (size_t i = 0; i < kids.size(); ++i) {
        int32_t slot = -3;
        ASSERT_TRUE(report.Receive(&slot, sizeof slot));
        slots.insert(slot);
    }
    EXPECT_EQ(slots.count(-1), 4u);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(slots.count(s), 1u) << "slot " << s;
    void* late = kx_OpenRead(dir.Stream().c_str());
    EXPECT_EQ(kx_TailIs(late), -1);
    hold.CloseWrite();  // the children see the end and exit
    for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
    const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(w));
    EXPECT_EQ(hdr[44], 0xFF);
    EXPECT_EQ(kx_ReleaseSlot(w, 3), 1);
    EXPECT_EQ(kx_ReleaseSlot(w, 3), 0);
    EXPECT_EQ(kx_ReleaseSlot(w, 8), -1);
    void* next = kx_OpenRead(dir.Stream().c_str());
    EXPECT_EQ(kx_TailIs(next), 3);
    kx_CloseRead(next);
    kx_CloseRead(late);
    kx_CloseWrite(w);
}

// One writer process, eight reader processes reading in every way there
// is, in turn; the writer keeps every reader out of reach of a lap.
TEST(Processes, EightReadersReceiveEveryRecordInOrderIntact) {
    TempDir dir;
    constexpr uint64_t kRecords = 200000;
    void* probe = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(probe, nullptr);
    Pipe ready;
    std::vector<pid_t> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(Fork([&, i] {
            void* r = kx_OpenRead(dir.Stream().c_str());
            if (r == nullptr || kx_TailIs(r) < 0) return 10;
            char c = 'r';
            ready.Send(&c, 1);
            testsupport::ReadBuffer buf(1496, 64);
            const testsupport::ReadCall call = testsupport::kReadStyles[i % std::size(testsupport::kReadStyles)].call;
            uint64_t next = 0;
            auto check = [&](const uint8_t* rec, uint32_t n) {
                uint64_t seq;
                if (!testsupport::CheckRecord(rec, n & ~3u, seq)) return false;
                return seq == next++;
            };
            auto hang = testsupport::HangDeadline();
            while (next < kRecords) {
                // Another reader may hold the writer back for a while; only a hang fails.
                if (kx_WaitForData(r, 100) == 0) {
                    if (std::chrono::steady_clock::now() > hang) return 11;
                    continue;
                }
                hang = testsupport::HangDeadline();
                const uint32_t got = buf.Take(r, call);
                for (uint32_t k = 0; k < got; ++k)
                    if (!check(buf.Record(k), buf.Length(k))) return 12;
                if (!buf.PeekAgreed()) return 15;
            }
            if (kx_LostRecords(r) != 0) return 17;
            kx_CloseRead(r);
            return 0;
        }));
    }
    for (int i = 0; i < 8; ++i) {
        char c;
        ASSERT_TRUE(ready.Receive(&c, 1));
    }
    pid_t writer = Fork([&] {
        void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
        const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(w));
        std::vector<uint8_t> rec(1496);
        for (uint64_t seq = 0; seq < kRecords; ++seq) {
            uint32_t size = 12 + 4 * uint32_t(seq * 7919 % 371);  // 12 to 1492 bytes
            testsupport::MakeRecord(rec.data(), size, seq);
            // Stay behind the slowest reader by a safe margin.
            for (;;) {
                uint32_t head = std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(hdr)).load();
                uint32_t worst = 0;
                for (int s = 0; s < 8; ++s) {
                    uint32_t t = std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(hdr + 12 + 4 * s)).load();
                    if (hdr[44] & (1 << s)) worst = std::max(worst, uint32_t((uint64_t(head) + 6144000 - t) % 6144000 / 1500));
                }
                if (worst < 3000) break;
                usleep(50);
            }
            kx_Write(w, rec.data(), int32_t(size));
        }
        return 0;
    });
    EXPECT_EQ(Wait(writer), 0);
    for (pid_t r : readers) EXPECT_EQ(Wait(r), 0);
    kx_CloseWrite(probe);
}

// Readers that are stopped for several laps: what they receive intact plus
// what they are told they lost is exactly what was written, also across a
// writer that closes and reopens.
TEST(Processes, LossCountsAreExactForStoppedAndLappedReaders) {
    TempDir dir;
    constexpr uint64_t kRecords = 60000;
    void* probe = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_NE(probe, nullptr);
    struct Result {
        uint64_t intact, flagged, lost, badUnflagged;
    };
    Pipe ready, results, done;
    // The writer waits at the start of each stop until the parent has
    // stopped a reader; the parent resumes it once two laps went past.
    struct Steps {
        std::atomic<uint64_t> written;
        std::atomic<int> stopped;
    };
    SharedMem<Steps> steps;
    ASSERT_NE(steps.p, nullptr);
    constexpr int kStops = 6;
    auto stopAt = [](int k) { return uint64_t(1000 + 9500 * k); };  // the fourth spans the writer's reopen
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(Fork([&, i] {
            void* r = kx_OpenRead(dir.Stream().c_str());
            if (r == nullptr || kx_TailIs(r) < 0) return 10;
            char c = 'r';
            ready.Send(&c, 1);
            fcntl(done.fd[0], F_SETFL, O_NONBLOCK);
            Result res{};
            uint64_t expected = 0;
            std::vector<uint8_t> buf(1496);
            bool finished = false;
            uint64_t lostBefore = 0;  // at the last record: a wait or an empty read may count losses too
            for (;;) {
                if (!finished) {
                    char d;
                    finished = read(done.fd[0], &d, 1) == 1;
                }
                uint32_t n = kx_Read(r, buf.data());
                if (n == 0) {
                    if (finished) break;
                    kx_WaitForData(r, 20);
                    continue;
                }
                const uint64_t lostNow = kx_LostRecords(r);
                uint64_t counted = lostNow - lostBefore;
                lostBefore = lostNow;
                uint64_t seq = 0;
                bool ok = testsupport::CheckRecord(buf.data(), n & ~3u, seq);
                if (ok && seq == expected + counted) {
                    ++res.intact;  // the record the count says should be there
                    expected = seq + 1;
                } else if (counted > 0 && (ok ? seq + 1 >= expected : true)) {
                    // Flagged: overwritten while it was copied (its bytes may
                    // mix two records). The reader has used up the numbers
                    // before it and this one.
                    ++res.flagged;
                    expected += counted;
                } else {
                    ++res.badUnflagged;
                    if (ok) expected = seq + 1;
                }
                if (i == 1 && seq % 997 == 0) usleep(2000);  // a slow one
            }
            res.lost = kx_LostRecords(r);
            results.Send(&res, sizeof res);
            kx_CloseRead(r);
            return 0;
        }));
    }
    for (int i = 0; i < 3; ++i) {
        char c;
        ASSERT_TRUE(ready.Receive(&c, 1));
    }
    pid_t writer = Fork([&] {
        void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
        std::vector<uint8_t> rec(1496);
        for (uint64_t seq = 0; seq < kRecords; ++seq) {
            for (int k = 0; k < kStops; ++k)
                if (seq == stopAt(k) && !WaitUntil([&] { return steps->stopped.load() > k; })) return 1;
            testsupport::MakeRecord(rec.data(), 256, seq);
            kx_Write(w, rec.data(), 256);
            steps->written.store(seq + 1);
            if (seq % 2000 == 1999) usleep(1000);
            if (seq == kRecords / 2) {
                kx_CloseWrite(w);
                w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
            }
        }
        return 0;
    });
    // Stop readers 0 and 2 in turn while the writer makes two laps.
    for (int k = 0; k < kStops; ++k) {
        pid_t who = readers[k % 2 == 0 ? 0 : 2];
        ASSERT_TRUE(WaitUntil([&] { return steps->written.load() >= stopAt(k); }, testsupport::HangDeadline(), writer));
        ASSERT_EQ(kill(who, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(who, &status, WUNTRACED), who);
        ASSERT_TRUE(WIFSTOPPED(status));
        steps->stopped.store(k + 1);
        ASSERT_TRUE(WaitUntil([&] { return steps->written.load() >= stopAt(k) + 2 * 4096 + 100; },
                              testsupport::HangDeadline(), writer));
        ASSERT_EQ(kill(who, SIGCONT), 0);
    }
    EXPECT_EQ(Wait(writer), 0);
    std::string fin(3, 'd');
    done.Send(fin.data(), fin.size());
    uint64_t totalLost = 0;
    for (int i = 0; i < 3; ++i) {
        Result res{};
        ASSERT_TRUE(results.Receive(&res, sizeof res));
        EXPECT_EQ(res.badUnflagged, 0u) << "a damaged or misplaced record was not counted";
        EXPECT_EQ(res.intact + res.lost, kRecords) << "received intact + lost";
        totalLost += res.lost;
    }
    for (pid_t r : readers) EXPECT_EQ(Wait(r), 0);
    // Each stop let two laps go past a reader: it lost more than one whole ring.
    EXPECT_GE(totalLost, uint64_t(kStops) * 4096) << "every stop laps a reader and must be counted";
    kx_CloseWrite(probe);
}

}  // namespace
