// Faults with real processes: writers and readers killed with SIGKILL, a
// full disk, opens that the file system refuses, dozens of racing openers;
// and the permissions and names of what the library creates.
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <random>
#include <set>

#include "platform/platform.h"
#include "support.h"
#include "uadmmf/companion.h"
#include "uadmmf/names.h"

using testsupport::CheckRecord;
using testsupport::WaitUntil;
using testsupport::Fork;
using testsupport::MakeRecord;
using testsupport::Pipe;
using testsupport::SharedMem;
using testsupport::TempDir;
using testsupport::U32;
using testsupport::Wait;

namespace {

constexpr uint32_t kNode = 1500;
constexpr uint64_t kDefaultFile = 6148096;
constexpr int kSkip = 77;  // a child's "cannot run here"


uint32_t Load(const void* header, uint32_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(
                                         static_cast<const uint8_t*>(header) + off)))
        .load(std::memory_order_acquire);
}

uint8_t TailMap(const void* header) {
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(static_cast<const uint8_t*>(header) + KX_HDR_TAIL_MAP))
        .load();
}

// Record sizes vary with the sequence number: 12 to 1496 bytes, whole words.
uint32_t SizeOf(uint64_t seq) { return 12 + 4 * uint32_t(seq * 7919 % 372); }

size_t Entries(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// What one reader saw, checked record by record. With exact counts, the
// records between two intact ones are exactly those counted lost, and a
// copy the writer reached while it was made is dropped, never delivered:
// under exact counts every record delivered must be intact and in its
// place. Only once counts became unknown (a writer killed inside its wrap)
// may a call deliver such a copy.
struct ReaderStats {
    uint64_t reads, intact, tornCounted, tornUncounted, outOfOrder, countMismatch, inexact, lost;
    char firstMismatch[160];
};

class Verifier {
public:
    explicit Verifier(ReaderStats& s) : s_(s) {}

    // count records delivered by one call, with the loss count around it.
    void Deliver(const uint8_t* cells, size_t cell, const uint32_t* lengths, uint32_t count, uint64_t lostBefore,
                 uint64_t lostAfter) {
        bool exact = lostBefore != KX_LOST_UNKNOWN && lostAfter != KX_LOST_UNKNOWN;
        if (!exact) s_.inexact = 1;
        ++s_.reads;
        uint32_t goodInCall = 0;
        bool trailingBad = false;
        uint64_t lastSeq = 0;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* rec = cells + k * cell;
            uint32_t n = lengths[k];
            uint64_t seq = 0;
            bool ok = n >= 12 && n <= 1496 && n % 4 == 0 && CheckRecord(rec, n, seq) && SizeOf(seq) == n;
            if (!ok) {
                trailingBad = true;
                if (exact)
                    ++s_.tornUncounted;
                else
                    ++s_.tornCounted;
                continue;
            }
            if (exact && !Fits(seq, goodInCall, lostAfter)) {
                ++s_.tornUncounted;  // a record of a later lap handed out under exact counts
                trailingBad = true;
                continue;
            }
            trailingBad = false;
            ++s_.intact;
            if (haveGood_ && seq <= last_) ++s_.outOfOrder;
            if (goodInCall == 0) firstAfterGood_ = haveGood_ ? last_ : 0;
            ++goodInCall;
            lastSeq = seq;
            if (haveGood_ && seq > last_) last_ = seq;
            if (!haveGood_) last_ = seq;
        }
        if (goodInCall == 0) return;
        if (haveGood_ && exact && exactSince_ && lastSeq > firstAfterGood_) {
            uint64_t lower = lastSeq - firstAfterGood_ - 1 - (goodInCall - 1);
            uint64_t counted = lostAfter - lostAtGood_;
            if ((counted < lower || counted > lower + count) && s_.countMismatch++ == 0)
                std::snprintf(s_.firstMismatch, sizeof s_.firstMismatch,
                              "records %llu to %llu: %u delivered in one call of %u, %llu missing, %llu counted lost",
                              (unsigned long long)firstAfterGood_ + 1, (unsigned long long)lastSeq, goodInCall - 1,
                              count, (unsigned long long)lower, (unsigned long long)counted);
        }
        haveGood_ = true;
        lostAtGood_ = lostAfter;
        // Losses counted for records after the last good one belong to the
        // next span: skip that span's check rather than guess.
        exactSince_ = exact && !trailingBad;
    }

private:
    // Whether an intact record could be the one of its place: after the last
    // good one, with every record skipped since counted lost.
    bool Fits(uint64_t seq, uint32_t goodInCall, uint64_t lostAfter) const {
        if (!haveGood_) return true;
        if (seq <= last_) return false;
        if (!exactSince_) return true;
        const uint64_t from = goodInCall == 0 ? last_ : firstAfterGood_;
        return seq - from - 1 - goodInCall <= lostAfter - lostAtGood_;
    }

    ReaderStats& s_;
    bool haveGood_ = false, exactSince_ = false;
    uint64_t last_ = 0, firstAfterGood_ = 0, lostAtGood_ = 0;
};

struct KillState {
    std::atomic<int> stop;
    std::atomic<uint64_t> written;  // by all writers, in steps of 256
    std::atomic<uint64_t> intact[3];
    std::atomic<uint64_t> dozes;    // naps of reader 2 through which the writers wrote more than a lap
    ReaderStats stats[3];
};

// ---- a writer killed at random moments ------------------------------------

TEST(WriterKilled, ReadersNeverTakeAnUncountedTornRecordAndTheNextWriterContinues) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* probe = kx_OpenWrite(name.c_str(), 0, 1000);  // creates the stream and its companion
    ASSERT_NE(probe, nullptr);
    kx_CloseWrite(probe);
    void* view = kx_Attach(name.c_str());
    ASSERT_NE(view, nullptr);
    const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(view));
    std::vector<uint8_t> fixed(hdr + KX_HDR_DATA_OFFSET, hdr + KX_HDR_TAIL);  // DataOffset, Items

    SharedMem<KillState> state;
    ASSERT_NE(state.p, nullptr);
    Pipe ready;
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(Fork([&, i] {
            void* r = kx_OpenRead(name.c_str());
            if (r == nullptr || kx_TailIs(r) < 0) return 10;
            ready.Send("r", 1);
            Verifier v(state->stats[i]);
            std::vector<uint8_t> cells(1496 * 16);
            uint32_t lengths[16];
            // Losses as of the last delivery: a wait or an empty read may count some too.
            uint64_t before = kx_LostRecords(r);
            while (state->stop.load() == 0) {
                uint32_t got = 0;
                if (i == 1) {  // waits, then takes what is there in batches
                    if (kx_WaitForData(r, 5) == 0) continue;
                    got = kx_ReadBatch(r, cells.data(), 16, lengths);
                } else {
                    if (i == 2 && kx_WaitForData(r, 2) == 0) continue;
                    lengths[0] = kx_Read(r, cells.data());
                    got = lengths[0] != 0;
                    if (got == 0) sched_yield();
                }
                if (got != 0) {
                    const uint64_t now = kx_LostRecords(r);
                    v.Deliver(cells.data(), 1496, lengths, got, before, now);
                    before = now;
                    state->intact[i].store(state->stats[i].intact);
                }
                // Reader 2 dozes now and then until the writers have lapped
                // it: 5000 counted records are more than a ring of 4096 even
                // with a step of 256 begun before the nap.
                if (i == 2 && got != 0 && state->stats[i].reads % 2048 == 0) {
                    uint64_t target = state->written.load() + 5000;
                    while (state->written.load() < target && state->stop.load() == 0) usleep(200);
                    if (state->written.load() >= target) state->dozes.fetch_add(1);
                }
            }
            state->stats[i].lost = kx_LostRecords(r);
            kx_CloseRead(r);
            return 0;
        }));
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        char c;
        ASSERT_TRUE(ready.Receive(&c, 1));
    }

    std::mt19937 rng(20240611);
    // At least kRounds kills, and more until every reader has taken 10000
    // intact records and the dozing one has been lapped: a busy machine
    // needs more rounds, never a different verdict.
    constexpr int kRounds = 80;
    const auto deadline = testsupport::HangDeadline();
    auto bitten = [&] {
        return state->dozes.load() > 0 && state->intact[0].load() >= 10000 && state->intact[1].load() >= 10000 &&
               state->intact[2].load() >= 10000;
    };
    int checkedResumes = 0;
    uint32_t headBefore = Load(hdr, KX_HDR_HEAD);
    for (int round = 0; round < kRounds || !bitten(); ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "hung after " << round << " rounds: " << state->written.load() << " records written, "
            << state->dozes.load() << " laps of the dozing reader, intact " << state->intact[0].load() << ' '
            << state->intact[1].load() << ' ' << state->intact[2].load();
        Pipe report;
        pid_t writer = Fork([&] {
            void* w = kx_OpenWrite(name.c_str(), 0, 1000);
            if (w == nullptr) return 20;
            const auto* h = static_cast<const uint8_t*>(kx_HeaderPtr(w));
            // Continue the numbering of the last published record.
            uint32_t head = Load(h, KX_HDR_HEAD);
            uint32_t prev = head == 4096 ? 4096 + 4095 * kNode : head - kNode;
            uint32_t len = U32({h + prev, h + prev + 4}, 0);
            uint64_t seq = 0;
            if (len != 0) {
                if (len < 12 || len > 1496 || !CheckRecord(h + prev + 4, len, seq)) return 21;
                ++seq;
            }
            std::vector<uint8_t> rec(1496);
            uint32_t pos0 = kx_WritePos(w);
            for (uint64_t k = 0;; ++k, ++seq) {
                MakeRecord(rec.data(), SizeOf(seq), seq);
                uint32_t pos = kx_Write(w, rec.data(), int32_t(SizeOf(seq)));
                if (k == 0) {
                    uint32_t pair[2] = {pos0, pos};
                    report.Send(pair, sizeof pair);
                }
                if (k % 256 == 255) state->written.fetch_add(256);
                if (k % 512 == 511) usleep(200);  // lets readers catch up now and then
            }
        });
        report.CloseWrite();
        // Even rounds: kill after a random number of records, at a random
        // moment inside a write; odd rounds: at any moment, also inside
        // kx_OpenWrite.
        uint32_t pair[2] = {0, 0};
        bool reported = false, wrote = true;
        if (round % 2 == 0) {
            reported = report.Receive(pair, sizeof pair);
            uint64_t until = state->written.load() + std::uniform_int_distribution<uint64_t>(0, 8192)(rng);
            wrote = WaitUntil([&] { return state->written.load() >= until; }, deadline, writer);
            usleep(std::uniform_int_distribution<int>(0, 2000)(rng));
        } else {
            usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
        }
        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": writer ended by itself, status "
                                         << WEXITSTATUS(status);
        ASSERT_TRUE(wrote) << "round " << round << ": the writer stopped writing";
        if (!reported) reported = report.Receive(pair, sizeof pair);
        if (reported) {
            EXPECT_EQ(pair[0], headBefore / kNode) << "round " << round << ": the writer starts at the stored head";
            EXPECT_EQ(pair[1], pair[0]) << "round " << round;
            ++checkedResumes;
        }
        EXPECT_EQ(std::filesystem::file_size(name + ".#"), kDefaultFile) << "round " << round;
        EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), hdr + KX_HDR_DATA_OFFSET)) << "round " << round;
        EXPECT_EQ(U32({hdr + KX_HDR_ITEM_SIZE, hdr + KX_HDR_ITEM_SIZE + 4}, 0), 1496u);
        EXPECT_EQ(TailMap(hdr), 0x07) << "round " << round;
        headBefore = Load(hdr, KX_HDR_HEAD);
        ASSERT_TRUE(headBefore >= 4096 && headBefore < kDefaultFile && (headBefore - 4096) % kNode == 0)
            << "round " << round << ": Head " << headBefore;
    }
    state->stop.store(1);
    for (pid_t r : readers) EXPECT_EQ(Wait(r), 0);
    EXPECT_GE(checkedResumes, kRounds / 2);
    if (!state->stats[2].inexact) {
        EXPECT_GT(state->stats[2].lost, 0u) << "the dozing reader was lapped and must count it";
    }
    for (int i = 0; i < 3; ++i) {
        const ReaderStats& s = state->stats[i];
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(s.tornUncounted, 0u);
        EXPECT_EQ(s.outOfOrder, 0u);
        EXPECT_EQ(s.countMismatch, 0u) << "first: " << s.firstMismatch;
        std::printf("reader %d: %llu calls, %llu intact, %llu torn delivered once counts were unknown; "
                    "%llu lost, counts %s\n",
                    i, (unsigned long long)s.reads, (unsigned long long)s.intact, (unsigned long long)s.tornCounted,
                    (unsigned long long)s.lost,
                    s.inexact ? "became unknown (writer killed inside its wrap)" : "exact throughout");
    }
    kx_CloseWrite(view);
}

// ---- a reader killed -------------------------------------------------------

struct ReaderKillState {
    std::atomic<int> stop;
    std::atomic<uint64_t> received[3];
};

std::string ToolPath() { return std::string(TOLVANE_BINARY_DIR) + "/tools/tolvane"; }

// Runs the command-line tool; its exit status, or -1.
int RunTool(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), ToolPath());
        testsupport::ExecHelper(argv);
        _exit(127);
    }
    return Wait(pid);
}

TEST(ReaderKilled, KeepsItsSlotOthersReadOnAndReleaseSlotFreesIt) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* w = kx_OpenWrite(name.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(w));
    SharedMem<ReaderKillState> state;
    ASSERT_NE(state.p, nullptr);
    Pipe ready;
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {  // one after the other, so that reader i holds slot i
            char c;
            ASSERT_TRUE(ready.Receive(&c, 1));
        }
        readers.push_back(Fork([&, i] {
            void* r = kx_OpenRead(name.c_str());
            if (r == nullptr || kx_TailIs(r) != i) return 10;
            ready.Send("r", 1);
            std::vector<uint8_t> rec(1496);
            uint64_t next = 0;
            while (state->stop.load() == 0) {
                uint32_t n = kx_WaitForData(r, 5) ? kx_Read(r, rec.data()) : 0;
                if (n == 0) continue;
                uint64_t seq;
                if (!CheckRecord(rec.data(), n, seq) || seq != next++) return 11;
                state->received[i].store(next);
            }
            return kx_LostRecords(r) == 0 ? 0 : 12;
        }));
    }
    char c;
    ASSERT_TRUE(ready.Receive(&c, 1));
    // Fewer records in all than the ring holds: no reader can be lapped.
    std::vector<uint8_t> rec(1496);
    uint64_t seq = 0;
    auto writeAndWait = [&](uint64_t until, std::vector<int> who) {
        for (; seq < until; ++seq) {
            MakeRecord(rec.data(), SizeOf(seq), seq);
            kx_Write(w, rec.data(), int32_t(SizeOf(seq)));
        }
        const auto deadline = testsupport::HangDeadline();
        for (int i : who) WaitUntil([&] { return state->received[i].load() >= until; }, deadline);
    };
    writeAndWait(1000, {0, 1, 2});
    ASSERT_EQ(state->received[1].load(), 1000u);
    ASSERT_EQ(kill(readers[1], SIGKILL), 0);
    EXPECT_EQ(Wait(readers[1]), -1);
    EXPECT_EQ(TailMap(hdr), 0x07) << "a killed reader keeps its slot";

    writeAndWait(2000, {0, 2});
    EXPECT_EQ(state->received[0].load(), 2000u);
    EXPECT_EQ(state->received[2].load(), 2000u);
    void* late = kx_OpenRead(name.c_str());
    EXPECT_EQ(kx_TailIs(late), 3) << "slot 1 is still claimed";
    kx_CloseRead(late);

    if (access(ToolPath().c_str(), X_OK) == 0) {
        EXPECT_EQ(RunTool({"release-slot", name, "1"}), 0);
    } else {
        std::printf("note: %s is not built; releasing through kx_ReleaseSlot\n", ToolPath().c_str());
        EXPECT_EQ(kx_ReleaseSlot(w, 1), 1);
    }
    EXPECT_EQ(TailMap(hdr), 0x05);
    EXPECT_EQ(hdr[KX_HDR_EV_IS_ON + 1], 0);
    void* again = kx_OpenRead(name.c_str());
    EXPECT_EQ(kx_TailIs(again), 1);
    kx_CloseRead(again);

    state->stop.store(1);
    EXPECT_EQ(Wait(readers[0]), 0);
    EXPECT_EQ(Wait(readers[2]), 0);
    kx_CloseWrite(w);
}

// ---- a full disk -------------------------------------------------------------

// Gives this (forked, single-threaded) process mounts of its own: directly
// when privileged, else in a new user namespace where this user is root.
// False when the machine allows neither.
bool PrivateMounts() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        auto put = [](const char* file, const std::string& text) {
            int fd = open(file, O_WRONLY);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs body in a child with a private mount namespace and a 4 MiB tmpfs at
// mnt; kSkip when this machine does not allow that.
int OnSmallTmpfs(const std::string& mnt, const std::function<int()>& body) {
    return Wait(Fork([&] {
        if (!PrivateMounts()) return kSkip;
        if (mount("tolvane-test", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) return kSkip;
        return body();
    }));
}

// Writes to the file until the file system is full to the last byte.
bool Fill(const std::string& file) {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    std::vector<char> block(65536, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
    struct statvfs vfs{};
    return statvfs(file.c_str(), &vfs) == 0 && vfs.f_bavail == 0;
}

TEST(FullDisk, CreationFailsCleanlyAndStreamsMadeBeforeNeverFault) {
    TempDir dir;
    const std::string mnt = dir.path() + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    int rc = OnSmallTmpfs(mnt, [&] {
        // A default stream (6 MiB) does not fit: both opens fail, nothing is left.
        if (kx_OpenWrite((mnt + "/big").c_str(), 0, 1000) != nullptr) return 1;
        if (std::string(kx_LastError()).find("big.#") == std::string::npos) return 2;
        if (kx_OpenRead((mnt + "/big").c_str()) != nullptr) return 3;
        if (Entries(mnt) != 0) return 4;
        // A small stream fits; then the disk is filled to the last byte.
        const std::string small = mnt + "/small";
        void* w = kx_OpenWrite(small.c_str(), 200, 1000);
        void* r = kx_OpenRead(small.c_str());
        if (w == nullptr || r == nullptr) return 5;
        if (!Fill(mnt + "/filler")) return 6;
        // Every node of the small stream is written twice over: its blocks
        // were reserved at creation, so no page faults for want of space.
        uint8_t rec[200];
        for (uint64_t s = 0; s < 2 * 4096 + 7; ++s) {
            MakeRecord(rec, 200, s);
            if (kx_Write(w, rec, 200) == KX_WRITE_REJECTED) return 7;
        }
        uint8_t got[200];
        uint64_t seq = 0;
        uint32_t read = 0;
        while (kx_Read(r, got) == 200 && CheckRecord(got, 200, seq)) ++read;
        if (read != 7 || seq != 2 * 4096 + 6) return 8;  // lapped twice: the newest 7 remain
        // Another stream, even a tiny one, fails cleanly on the full disk.
        if (kx_OpenWrite((mnt + "/other").c_str(), 8, 1000) != nullptr) return 9;
        if (Entries(mnt) != 2) return 10;
        // With room again, the same name is created: the failure left nothing in the way.
        unlink((mnt + "/filler").c_str());
        void* other = kx_OpenWrite((mnt + "/other").c_str(), 8, 1000);
        if (other == nullptr) return 11;
        kx_CloseWrite(other);
        kx_CloseRead(r);
        kx_CloseWrite(w);
        kx_RemoveStream((mnt + "/other").c_str());
        kx_RemoveStream(small.c_str());
        return 0;
    });
    if (rc == kSkip) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(rc, 0);
}

// With no room left for the companion object, opening never dies of a
// fault on its unbacked pages: the stream works without one, says so, and
// leaves no half-made object behind.
TEST(FullDisk, AFullSharedMemoryFolderLeavesTheStreamWithoutACompanion) {
    TempDir dir;
    const std::string name = dir.Stream();
    int rc = OnSmallTmpfs("/dev/shm", [&] {
        if (!Fill("/dev/shm/filler")) return 1;
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        if (w == nullptr) return 2;
        const std::string note = kx_LastError();
        if (note.find("companion") == std::string::npos || note.find(strerror(ENOSPC)) == std::string::npos ||
            note.find("losses are unknown") == std::string::npos)
            return 3;
        void* r = kx_OpenRead(name.c_str());
        if (r == nullptr || std::string(kx_LastError()).find("losses are unknown") == std::string::npos) return 4;
        uint8_t rec[64];
        for (uint64_t s = 0; s < 10; ++s) {
            MakeRecord(rec, sizeof rec, s);
            kx_Write(w, rec, sizeof rec);
        }
        uint64_t seq = 0, got = 0;
        while (kx_Read(r, rec) == sizeof rec && CheckRecord(rec, sizeof rec, seq) && seq == got) ++got;
        if (got != 10) return 5;
        if (kx_LostRecords(r) != KX_LOST_UNKNOWN || kx_WrittenCount(r) != KX_LOST_UNKNOWN) return 6;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string object = e.path().filename().string();
            if (object.rfind(tolvane::Companion::kObjectPrefix, 0) == 0) return 7;  // made, or half made
        }
        kx_CloseRead(r);
        kx_CloseWrite(w);
        return 0;
    });
    if (rc == kSkip) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(rc, 0);
}

// ---- opens the file system refuses -------------------------------------------

// Runs body as user and group 65534 in a child; kSkip when that cannot be.
int Unprivileged(const std::function<int()>& body) {
    return Wait(Fork([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return kSkip;
        return body();
    }));
}

TEST(OpenRefused, ReadOnlyFilesUnwritableFoldersAndMissingFoldersFailCleanly) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    auto make = [&](const std::string& name, mode_t mode) {
        void* w = kx_OpenWrite(name.c_str(), 0, 1000);
        ASSERT_NE(w, nullptr);
        kx_CloseWrite(w);
        ASSERT_EQ(chmod((name + ".#").c_str(), mode), 0);
    };
    const std::string ro = dir.Stream("readonly"), lockedDir = dir.path() + "/locked";
    make(ro, 0444);
    ASSERT_EQ(mkdir(lockedDir.c_str(), 0755), 0);
    make(lockedDir + "/open", 0666);
    ASSERT_EQ(mkdir((dir.path() + "/folder.#").c_str(), 0777), 0);
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.#").c_str(), 0666), 0);

    struct Case {
        const char* what;
        std::string name;
        bool opens;  // for readers and writers alike
    } cases[] = {
        {"read-only stream file", ro, false},
        {"new stream in a folder without write permission", lockedDir + "/new", false},
        {"writable stream in a folder without write permission", lockedDir + "/open", true},
        {"path through a missing folder", dir.path() + "/missing/s", false},
        {"folder with the stream file's name", dir.path() + "/folder", false},
        {"FIFO with the stream file's name (must not block)", dir.path() + "/fifo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> before;
        if (std::filesystem::is_regular_file(c.name + ".#")) before = testsupport::ReadBytes(c.name + ".#");
        size_t entries = Entries(dir.path()), lockedEntries = Entries(lockedDir);
        int rc = Unprivileged([&] {
            void* handles[3] = {kx_OpenRead(c.name.c_str()), kx_OpenWrite(c.name.c_str(), 0, 1000),
                                kx_Attach(c.name.c_str())};
            for (void* h : handles) {
                if ((h != nullptr) != c.opens) return 1;
                if (h == nullptr && std::string(kx_LastError()).find(c.name) == std::string::npos) return 2;
            }
            // The failures left this process able to work with another stream.
            void* elsewhere = kx_OpenRead((std::string("/dev/shm/tolvane-faults-") + std::to_string(getpid())).c_str());
            if (elsewhere == nullptr) return 3;
            kx_CloseRead(elsewhere);
            kx_RemoveStream((std::string("/dev/shm/tolvane-faults-") + std::to_string(getpid())).c_str());
            kx_CloseRead(handles[0]);
            kx_CloseWrite(handles[1]);
            kx_CloseWrite(handles[2]);
            return 0;
        });
        if (rc == kSkip) GTEST_SKIP() << "cannot drop privileges to user 65534 here";
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Entries(dir.path()), entries) << "nothing was created";
        EXPECT_EQ(Entries(lockedDir), lockedEntries);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
        if (!c.opens && !before.empty()) {
            EXPECT_EQ(testsupport::ReadBytes(c.name + ".#"), before) << "the refused file is untouched";
        }
    }
}

// ---- dozens of racing openers -------------------------------------------------

struct RaceResult {
    int32_t done, slot;
    uint8_t header[KX_HDR_SIZE];
};
struct RaceState {
    RaceResult r[48];
};

TEST(Race, DozensOfProcessesCreateAndOpenOneStreamAndNeverShareASlot) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string name = dir.Stream();
        SharedMem<RaceState> state;
        ASSERT_NE(state.p, nullptr);
        Pipe go, report, hold;
        std::vector<pid_t> kids;
        for (int i = 0; i < 48; ++i) {
            kids.push_back(Fork([&, i] {
                hold.CloseWrite();
                char c;
                if (!go.Receive(&c, 1)) return 3;
                bool reader = (i + round) % 3 != 0;
                void* h = reader ? kx_OpenRead(name.c_str()) : kx_OpenWrite(name.c_str(), 0, 1000);
                if (h == nullptr) return 2;
                RaceResult& res = state->r[i];
                std::memcpy(res.header, kx_HeaderPtr(reader ? kx_HandleIs(h) : h), KX_HDR_SIZE);
                res.slot = reader ? kx_TailIs(h) : -2;
                res.done = 1;
                report.Send(&c, 1);
                hold.Receive(&c, 1);  // alive until all have claimed: a dead owner's slot may be taken over
                return 0;             // readers exit holding their slots
            }));
        }
        std::string start(kids.size(), 'g');
        ASSERT_TRUE(go.Send(start.data(), start.size()));
        for (size_t i = 0; i < kids.size(); ++i) {
            char c;
            ASSERT_TRUE(report.Receive(&c, 1));
        }
        hold.CloseWrite();
        for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);

        std::multiset<int32_t> slots;
        for (const RaceResult& res : state->r) {
            ASSERT_EQ(res.done, 1);
            // The initialised header, whatever the moment: no one saw zeros.
            for (uint32_t off = 0; off < KX_HDR_TAIL_MAP; off += 4)
                EXPECT_EQ(U32({res.header, res.header + KX_HDR_SIZE}, off), 4096u) << "offset " << off;
            EXPECT_EQ(U32({res.header, res.header + KX_HDR_SIZE}, KX_HDR_ITEM_SIZE), 1496u);
            for (uint32_t off = KX_HDR_EV_IS_ON + 8; off < KX_HDR_SIZE; ++off) EXPECT_EQ(res.header[off], 0);
            if (res.slot != -2) slots.insert(res.slot);
        }
        for (int s = 0; s < 8; ++s) EXPECT_EQ(slots.count(s), 1u) << "slot " << s;
        EXPECT_EQ(slots.count(-1), slots.size() - 8);
        EXPECT_EQ(std::filesystem::file_size(name + ".#"), kDefaultFile);
        EXPECT_EQ(Entries(dir.path()), 1u) << "no temporary file is left behind";
        auto bytes = testsupport::ReadBytes(name + ".#");
        EXPECT_EQ(bytes[KX_HDR_TAIL_MAP], 0xFF);
    }
}

// ---- permissions and names ----------------------------------------------------

TEST(Security, StreamFilesAndSharedObjectsTakeTheProcessUmask) {
    TempDir dir;
    for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077), mode_t(027)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const std::string name = dir.Stream("u" + std::to_string(mask));
        int rc = Wait(Fork([&] {
            umask(mask);
            void* r = kx_OpenRead(name.c_str());  // creates file, companion and slot 0's event
            if (r == nullptr) return 1;
            const mode_t want = 0666 & ~mask;
            struct stat st{};
            if (stat((name + ".#").c_str(), &st) != 0 || (st.st_mode & 07777) != want) return 2;
            std::string event = "/dev/shm" + tolvane::StreamNames(name.c_str()).SlotEventObject(0);
            if (stat(event.c_str(), &st) != 0 || (st.st_mode & 07777) != want) return 3;
            std::string companion = "/dev/shm" + tolvane::StreamNames(name.c_str()).CompanionObject();
            if (stat(companion.c_str(), &st) != 0 || (st.st_mode & 07777) != want) return 4;
            kx_CloseRead(r);
            return kx_RemoveStream(name.c_str()) == 1 ? 0 : 5;
        }));
        EXPECT_EQ(rc, 0);
    }
}

TEST(Security, SharedObjectNamesNeverLeaveTheirFolder) {
    const std::string hostile[] = {
        "", ".", "..", "../../etc/passwd", "/dev/shm/../x", "a/b", "a\\b", "%2F", "%2E%2E",
        std::string("a\0b", 3), "\x01\x7f\x80\xff", std::string(300, 'x'), std::string(300, '/'),
        "tolvane.ev.", "~", "x~y",
    };
    std::set<std::string> seen;
    for (const std::string& name : hostile) {
        for (int slot = 0; slot < 8; ++slot) {
            std::string object = tolvane::platform::SharedObjectName("tolvane.ev", name + std::to_string(slot));
            EXPECT_EQ(object[0], '/');
            EXPECT_EQ(object.find('/', 1), std::string::npos) << object;
            EXPECT_EQ(object.find('\0'), std::string::npos);
            EXPECT_LE(object.size(), size_t(NAME_MAX));
            EXPECT_TRUE(seen.insert(object).second) << "shared by two names: " << object;
        }
    }
    // For real: a stream whose name holds dots, escapes and raw bytes puts
    // its event and companion directly in /dev/shm, and removing it
    // removes them.
    TempDir dir;
    const std::string name = dir.path() + "/..%2F.. \x01\xfe" + std::string(200, 'n');
    void* r = kx_OpenRead(name.c_str());
    ASSERT_NE(r, nullptr) << kx_LastError();
    const std::string objects[] = {tolvane::StreamNames(name.c_str()).SlotEventObject(0),
                                   tolvane::StreamNames(name.c_str()).CompanionObject()};
    for (const std::string& o : objects) {
        struct stat st{};
        EXPECT_EQ(lstat(("/dev/shm" + o).c_str(), &st), 0) << o;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << o;
    }
    kx_CloseRead(r);
    EXPECT_EQ(kx_RemoveStream(name.c_str()), 1);
    for (const std::string& o : objects) EXPECT_FALSE(std::filesystem::exists("/dev/shm" + o)) << o;
}

TEST(Security, ACompanionIsTrustedOnlyFromTheStreamFileOwnerOrTheCaller) {
    struct Case {
        uint32_t object, file, caller;
        bool trusted;
    };
    const Case cases[] = {
        {1000, 1000, 1000, true}, {1000, 1000, 0, true},  // the file's owner made it
        {0, 1000, 0, true},                               // the caller made it
        {4242, 1000, 1000, false}, {4242, 0, 0, false},   // a third user did
        {1000, 0, 2000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tolvane::TrustedCompanionOwner(c.object, c.file, c.caller), c.trusted)
            << "object of " << c.object << ", file of " << c.file << ", opened by " << c.caller;
}

// The companion's name follows from the stream file's device and inode and
// /dev/shm is writable by all: another user can make it first, here a
// faithful copy of the real one, so that only its owner gives it away. It
// is then neither used nor replaced; the stream runs without one and says so.
TEST(Security, ACompanionMadeFirstByAnotherUserIsNeitherUsedNorReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "making an object as a second user needs root";
    struct Case {
        const char* what;
        uid_t fileOwner, objectOwner;
        bool trusted;
    };
    const Case cases[] = {
        {"made by a stranger", 0, 4242, false},
        {"made by the stream file's owner", 4242, 4242, true},
        {"made by a stranger for another user's stream", 4242, 4343, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.Stream();
        void* w = kx_OpenWrite(name.c_str(), 64, 1000);
        ASSERT_NE(w, nullptr);
        uint8_t rec[64];
        for (uint64_t s = 0; s < 3; ++s) {
            MakeRecord(rec, sizeof rec, s);
            kx_Write(w, rec, sizeof rec);
        }
        kx_CloseWrite(w);
        ASSERT_EQ(chown((name + ".#").c_str(), c.fileOwner, 0), 0);
        const std::string object = "/dev/shm" + tolvane::StreamNames(name.c_str()).CompanionObject();
        const std::vector<uint8_t> copy = testsupport::ReadBytes(object);
        ASSERT_EQ(copy.size(), tolvane::CompanionLayout::kSize);
        ASSERT_EQ(unlink(object.c_str()), 0);
        ASSERT_EQ(Wait(Fork([&] {
                      if (setgroups(0, nullptr) != 0 || setgid(c.objectOwner) != 0 || setuid(c.objectOwner) != 0)
                          return 1;
                      int fd = open(object.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                      bool ok = fd >= 0 && fchmod(fd, 0666) == 0 &&
                                write(fd, copy.data(), copy.size()) == ssize_t(copy.size());
                      return ok ? 0 : 2;
                  })),
                  0);

        w = kx_OpenWrite(name.c_str(), 64, 1000);
        ASSERT_NE(w, nullptr) << kx_LastError();
        const std::string note = kx_LastError();
        MakeRecord(rec, sizeof rec, 3);
        kx_Write(w, rec, sizeof rec);
        void* inspect = kx_AttachReadOnly(name.c_str());
        ASSERT_NE(inspect, nullptr);
        const std::string inspectNote = kx_LastError();
        if (c.trusted) {
            EXPECT_EQ(note, "");
            EXPECT_EQ(inspectNote, "");
            EXPECT_EQ(kx_WrittenCount(inspect), 4u);
        } else {
            for (const std::string& n : {note, inspectNote}) {
                EXPECT_NE(n.find("owned by user " + std::to_string(c.objectOwner)), std::string::npos) << n;
                EXPECT_NE(n.find("not trusted"), std::string::npos) << n;
            }
            EXPECT_EQ(kx_WrittenCount(inspect), KX_LOST_UNKNOWN);
            EXPECT_TRUE(testsupport::ReadBytes(object) == copy) << "never written through";
            struct stat st{};
            ASSERT_EQ(stat(object.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.objectOwner) << "never replaced";
        }
        kx_CloseWrite(inspect);
        kx_CloseWrite(w);
    }
}

TEST(Security, TheLoadStepsFolderIsMadeStickyAndAnExistingOneIsLeftAlone) {
    TempDir dir;
    const std::string made = dir.path() + "/tmp", existing = dir.path() + "/existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    int rc = Wait(Fork([&] {
        umask(022);
        tolvane::platform::MkDir((made + "/").c_str(), 01777);
        tolvane::platform::MkDir((existing + "/").c_str(), 01777);
        return 0;
    }));
    ASSERT_EQ(rc, 0);
    struct stat st{};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
