// Every reading call's account checked against the writer's own numbering,
// across real processes: each record carries its number, and at every call
// the rise of kx_LostRecords must be exactly the gap the numbers show (a
// record the writer reached while it was copied is skipped, never handed
// out and counted lost), and kx_ReadSeq must name the records just
// delivered: received + lost = written with no arithmetic. Half the readers pace the writer and so
// can never be lapped: any loss they report is false. The other half are
// stopped until the writer has gone more than a ring past them.
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "support.h"
#include "uadmmf/uadmmf.h"

using testsupport::Fork;
using testsupport::Pipe;
using testsupport::TempDir;
using testsupport::Wait;
using testsupport::WaitUntil;

namespace {

enum Style { kRead, kReadPtr, kBatchPause, kWait, kStyles };
const char* const kStyleName[kStyles] = {"kx_Read", "kx_ReadPtr", "kx_ReadBatch+pause", "kx_WaitForData"};

struct Case {
    int32_t items, size;
    uint64_t records;
};

// Written by readers (their kx_ReadSeq) and read by the writer, which never
// runs more than half a ring ahead of a pacing reader.
struct Shared {
    std::atomic<uint64_t> progress[kStyles];
    std::atomic<bool> failed;  // a reader gave up: nobody waits for it
};

struct Result {
    uint64_t intact, flagged, lost, seq, calls;  // flagged: lent records damaged before settled
    int32_t style;
    bool paced;
    char error[200];
};

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
// Seconds without progress that only a real hang reaches: deadlines restart
// whenever the count they watch moves, since two busy cores under a
// sanitizer may make the whole run long without anything being stuck.
constexpr double kHang = std::chrono::duration<double>(testsupport::kHang).count();

int Intact(const void* rec, uint32_t len, const Case& c, uint64_t want) {
    uint64_t got = 0;
    return len == uint32_t(c.size) && testsupport::CheckRecord(static_cast<const uint8_t*>(rec), len, got) &&
           got == want;
}

// One reader's account, checked call by call.
class Checker {
public:
    Checker(void* r, const Case& c, bool paced) : r_(r), c_(c), paced_(paced) {
        seq_ = kx_ReadSeq(r);
        lost_ = kx_LostRecords(r);
    }
    // After a call that delivered n records: copies in recs, or (recs null)
    // one lent by address, checked by the caller and settled by the next
    // call, which passes in lent whether it was still intact (-1: none lent).
    bool After(const uint8_t* recs, uint32_t n, const uint32_t* lens, int lent) {
        ++res_.calls;
        const uint64_t seq = kx_ReadSeq(r_), lost = kx_LostRecords(r_);
        if (seq == KX_LOST_UNKNOWN || lost == KX_LOST_UNKNOWN) return Fail("account became unknown");
        if (seq < seq_ + n || lost < lost_) return Fail("account went back");
        const uint64_t gap = seq - n - seq_, rise = lost - lost_;
        if (rise < gap) return Fail("gap of " + std::to_string(gap) + " but lost rose by " + std::to_string(rise));
        uint64_t flagged = rise - gap;  // counted lost beyond the gap: only a lent record may be
        if (lent >= 0) {                // the previous kx_ReadPtr record is settled now
            if (flagged > 1) return Fail("lent record: lost rose by " + std::to_string(flagged) + " beyond the gap");
            if (flagged == 0 && lent == 0) return Fail("a lent record was damaged but not counted");
            (flagged ? res_.flagged : res_.intact) += 1;
            flagged = 0;
        }
        if (flagged != 0)
            return Fail("lost rose by " + std::to_string(rise) + ", gap " + std::to_string(gap) +
                        ": a record delivered was counted lost");
        for (uint32_t i = 0; recs != nullptr && i < n; ++i) {
            uint64_t got = 0;
            const uint64_t want = seq - n + i;
            if (lens[i] != uint32_t(c_.size) ||
                !testsupport::CheckRecord(recs + size_t(i) * c_.size, uint32_t(c_.size), got) || got != want)
                return Fail("record " + std::to_string(want) + " delivered as " + std::to_string(got) +
                            " (length " + std::to_string(lens[i]) + "), lost rose by " + std::to_string(rise) +
                            ", gap " + std::to_string(gap));
            ++res_.intact;
        }
        if (paced_ && lost != 0) return Fail("a reader that was never lapped lost " + std::to_string(lost));
        seq_ = seq;
        lost_ = lost;
        return true;
    }
    bool Fail(const std::string& why) {
        if (res_.error[0] == 0)
            std::snprintf(res_.error, sizeof res_.error, "after %llu calls at seq %llu: %s",
                          (unsigned long long)res_.calls, (unsigned long long)seq_, why.c_str());
        return false;
    }
    uint64_t Seq() const { return seq_; }
    Result Finish() {
        res_.lost = lost_;
        res_.seq = seq_;
        return res_;
    }

private:
    void* r_;
    Case c_;
    bool paced_;
    uint64_t seq_ = 0, lost_ = 0;
    Result res_{};
};

int ReaderBody(void* r, const Case& c, Style style, bool paced, Shared* sh, const Pipe& results) {
    Checker ck(r, c, paced);
    if (ck.Seq() != 0) ck.Fail("a claim before the first write must start at 0");
    const uint32_t batch = style == kBatchPause ? 64 : style == kWait ? 16 : 1;
    std::vector<uint8_t> buf(size_t(kx_ItemSize(r)) * batch);
    std::vector<uint32_t> lens(batch);
    void* lent = nullptr;  // the kx_ReadPtr record not yet settled
    uint64_t lentWant = 0;
    bool lentIntact = false;
    double deadline = Now() + kHang;
    uint64_t seen = ck.Seq();
    bool ok = true;
    while (ok && !sh->failed.load() && (ck.Seq() < c.records || lent != nullptr)) {
        if (ck.Seq() != seen) seen = ck.Seq(), deadline = Now() + kHang;
        if (Now() > deadline) {
            ok = ck.Fail("hung: pending " + std::to_string(kx_NodesToRead(r)) + " tail " + std::to_string(kx_TailPos(r)) +
                         " head " + std::to_string(kx_HeadPos(r)) + " written " +
                         std::to_string(kx_WrittenCount(kx_HandleIs(r))) + " lost " + std::to_string(kx_LostRecords(r)));
            break;
        }
        uint32_t n = 0;
        switch (style) {
            case kRead:
                lens[0] = kx_Read(r, buf.data());
                n = lens[0] != 0;
                ok = ck.After(buf.data(), n, lens.data(), -1);
                break;
            case kReadPtr: {
                // The lent record is looked at once more just before the
                // call that settles it: damaged by then, it must be counted.
                const int settled = lent == nullptr ? -1 : lentIntact && Intact(lent, lens[0], c, lentWant);
                if (lent != nullptr && !paced) sched_yield();
                lens[0] = kx_ReadPtr(r, &lent);
                n = lens[0] != 0;
                if (n == 0) lent = nullptr;
                ok = ck.After(nullptr, n, lens.data(), settled);
                if (ok && n != 0) {
                    lentWant = ck.Seq() - 1;
                    // A lapped reader may find it rewritten already: then
                    // the next call must count it.
                    lentIntact = Intact(lent, lens[0], c, lentWant);
                    if (paced && !lentIntact) ok = ck.Fail("a record lent to a reader never lapped was damaged");
                }
                break;
            }
            case kBatchPause:
                n = kx_ReadBatch(r, buf.data(), batch, lens.data());
                ok = ck.After(buf.data(), n, lens.data(), -1);
                if (ok && n == 0) {
                    kx_WaitForData(r, 10);
                    ok = ck.After(buf.data(), 0, lens.data(), -1);
                } else if (n < batch) {
                    usleep(2000);  // as a display consumer lets a batch gather
                }
                break;
            case kWait:
                kx_WaitForData(r, 20);
                ok = ck.After(buf.data(), 0, lens.data(), -1);
                while (ok && (n = kx_ReadBatch(r, buf.data(), batch, lens.data())) != 0)
                    ok = ck.After(buf.data(), n, lens.data(), -1);
                break;
            default: break;
        }
        if (paced) sh->progress[style].store(ck.Seq(), std::memory_order_release);
    }
    if (!ok) sh->failed.store(true);
    Result res = ck.Finish();
    res.style = style;
    res.paced = paced;
    results.Send(&res, sizeof res);
    kx_CloseRead(r);
    return 0;
}

// The writer numbers its records and keeps within half a ring of every
// pacing reader's account (so a small ring runs at the pausing reader's pace).
int WriterBody(const std::string& name, const Case& c, Shared* sh) {
    void* w = kx_OpenWrite(name.c_str(), c.size, 1000);
    if (w == nullptr) return 10;
    std::vector<uint8_t> rec(size_t(c.size));
    const uint64_t ahead = uint64_t(c.items) / 2;
    double deadline = Now() + kHang;
    for (uint64_t seq = 0; seq < c.records; ++seq, deadline = Now() + kHang) {
        for (int s = 0; s < kStyles; ++s)
            while (sh->progress[s].load(std::memory_order_acquire) + ahead <= seq) {
                if (Now() > deadline) return 11;
                if (sh->failed.load()) return 13;
                sched_yield();
            }
        testsupport::MakeRecord(rec.data(), uint32_t(c.size), seq);
        if (kx_Write(w, rec.data(), c.size) == KX_WRITE_REJECTED) return 12;
    }
    kx_CloseWrite(w);
    return 0;
}

// Children still running when a test ends early (a failed assertion, a
// stopped reader) are killed, so that nothing outlives the test.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t p : pids)
            if (waitpid(p, nullptr, WNOHANG) == 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
};

class ReaderAccounts : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderAccounts, EveryCallMatchesTheWritersNumbering) {
    const Case c = GetParam();
    TempDir dir;
    const std::string name = dir.Stream();
    {
        tolvane::TUseMMapRingBuf make;
        std::string err;
        ASSERT_TRUE(make.Init(name.c_str(), c.items, c.size, err)) << err;
    }
    void* probe = kx_Attach(name.c_str());
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(kx_WrittenCount(probe), 0u);
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* sh = new (mem) Shared{};
    Pipe ready, results;
    Reaper reaper;
    std::vector<pid_t> paced, lapped;
    for (int k = 0; k < 2 * kStyles; ++k) {
        const Style style = Style(k % kStyles);
        const bool pacing = k < kStyles;
        pid_t pid = Fork([&, style, pacing] {
            void* r = kx_OpenReadExisting(name.c_str());
            if (r == nullptr || kx_TailIs(r) < 0) return 20;
            char one = 'r';
            ready.Send(&one, 1);
            return ReaderBody(r, c, style, pacing, sh, results);
        });
        (pacing ? paced : lapped).push_back(pid);
        reaper.pids.push_back(pid);
    }
    for (int k = 0; k < 2 * kStyles; ++k) {
        char one;
        ASSERT_TRUE(ready.Receive(&one, 1));
    }
    pid_t writer = Fork([&] { return WriterBody(name, c, sh); });
    reaper.pids.push_back(writer);
    // Stop the lapped readers three times, each time until the writer has
    // gone a ring and a half further than it was once they all stood still.
    auto written = [&] { return kx_WrittenCount(probe); };
    // Each wait ends when the writer moves; only a writer stuck for the
    // suite's hang deadline ends it early.
    auto reach = [&](uint64_t target) {
        for (uint64_t last = written(); last < target && !sh->failed.load(); last = written())
            if (!WaitUntil([&] { return written() != last || sh->failed.load(); })) break;
        return written() >= target;
    };
    const uint64_t stretch = uint64_t(c.items) * 3 / 2;
    for (int round = 0; round < 3 && !sh->failed.load(); ++round) {
        if (!reach(c.records * uint64_t(round + 1) / 5)) break;
        for (pid_t p : lapped) kill(p, SIGSTOP);
        for (pid_t p : lapped) {
            int st = 0;
            ASSERT_EQ(waitpid(p, &st, WUNTRACED), p);
            ASSERT_TRUE(WIFSTOPPED(st));
        }
        const uint64_t at = written();
        const bool moved = reach(std::min(at + stretch, c.records));
        for (pid_t p : lapped) kill(p, SIGCONT);
        EXPECT_TRUE(moved) << "the writer stalled with readers stopped";
    }
    EXPECT_EQ(Wait(writer), 0);
    uint64_t lappedLost = 0, lentFlagged = 0;
    for (int k = 0; k < 2 * kStyles; ++k) {
        Result res{};
        ASSERT_TRUE(results.Receive(&res, sizeof res));
        const std::string who = std::string(res.paced ? "pacing " : "lapped ") + kStyleName[res.style];
        EXPECT_STREQ(res.error, "") << who;
        EXPECT_EQ(res.intact + res.lost, c.records) << who << ": received + lost";
        EXPECT_EQ(res.seq, c.records) << who;
        if (!res.paced) {
            EXPECT_GT(res.lost, 0u) << who << " was stopped for more than a ring";
        }
        lappedLost += res.paced ? 0 : res.lost;
        lentFlagged += res.flagged;
    }
    for (int k = 0; k < kStyles; ++k) {
        EXPECT_EQ(Wait(paced[size_t(k)]), 0) << kStyleName[k];
        EXPECT_EQ(Wait(lapped[size_t(k)]), 0) << kStyleName[k];
    }
    RecordProperty("lapped_lost", std::to_string(lappedLost));
    RecordProperty("lent_damaged", std::to_string(lentFlagged));
    kx_CloseWrite(probe);
    munmap(mem, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Rings, ReaderAccounts,
                         ::testing::Values(Case{4096, 1492, 20000}, Case{64, 64, 15000}, Case{7, 16, 2000}),
                         [](const auto& info) { return "Items" + std::to_string(info.param.items); });

}  // namespace
