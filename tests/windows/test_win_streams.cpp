// The Windows build's streams across real processes: this program is also
// its own child (started with "--child ROLE ..."). Every wait is for a
// child's report or its end; the test's time limit only catches a hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tolvane.h"
#include "uadmmf/testpoint.h"
#include "win_child.h"

using wintest::CheckRecord;
using wintest::Child;
using wintest::MakeRecord;
using wintest::SizeOf;
using wintest::TempDir;

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Every sleep of a reader without the engine's 50 ms cap: a lost wake-up
// then hangs, and the test's time limit reports it.
bool Uncapped(tolvane::testpoint::Point p) { return p == tolvane::testpoint::Point::SleepUncapped; }

// ---- the children's roles ---------------------------------------------------

// Claims a slot, says so, then takes n records in order, sleeping between them.
int ReaderRole(const char* name, uint64_t n) {
    tolvane::testpoint::hook.store(Uncapped);
    void* r = kx_OpenReadExisting(name);
    if (r == nullptr || kx_TailIs(r) < 0) return 10;
    Say("ready " + std::to_string(kx_TailIs(r)));
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (uint64_t want = 0; want < n;) {
        if (kx_WaitForData(r, -1) == 0) continue;
        uint32_t len = kx_Read(r, buf);
        uint64_t seq;
        if (len == 0) continue;
        if (!CheckRecord(buf, len, seq) || seq != want) return 11;
        ++want;
    }
    Say("done " + std::to_string(kx_LostRecords(r)));
    kx_CloseRead(r);
    return 0;
}

// Writes records 0..n-1 (n 0: without end, until killed).
int WriterRole(const char* name, uint64_t n) {
    void* w = kx_OpenWrite(name, 0, 1000);
    if (w == nullptr) return 20;
    Say("writing");
    uint8_t rec[40];
    for (uint64_t seq = 0; n == 0 || seq < n; ++seq) {
        MakeRecord(rec, seq);
        if (kx_Write(w, rec, int32_t(SizeOf(seq))) == KX_WRITE_REJECTED) return 21;
    }
    kx_CloseWrite(w);
    return 0;
}

// Claims a slot, says which, then waits to be killed.
int HolderRole(const char* name) {
    void* r = kx_OpenReadExisting(name);
    if (r == nullptr) return 30;
    Say("slot " + std::to_string(kx_TailIs(r)));
    Sleep(INFINITE);
    return 0;
}

// Waits for the gate, then creates (or attaches to) the stream; writes its
// id when its own gate opens (one writer at a time: the write lock is
// per process).
int CreatorRole(const char* name, const char* gate, uint64_t id) {
    HANDLE g = OpenEventA(SYNCHRONIZE, FALSE, gate);
    HANDLE turn = OpenEventA(SYNCHRONIZE, FALSE, (std::string(gate) + "-" + std::to_string(id)).c_str());
    if (g == nullptr || turn == nullptr) return 40;
    Say("waiting");
    WaitForSingleObject(g, INFINITE);
    void* w = kx_OpenWrite(name, 0, 1000);
    if (w == nullptr) return 41;
    Say("open");
    WaitForSingleObject(turn, INFINITE);
    uint8_t rec[40];
    MakeRecord(rec, id);
    if (kx_Write(w, rec, int32_t(SizeOf(id))) == KX_WRITE_REJECTED) return 42;
    kx_CloseWrite(w);
    return 0;
}

// Takes one record per round and answers each, sleeping until it comes.
int PingRole(const char* name, uint64_t rounds) {
    tolvane::testpoint::hook.store(Uncapped);
    void* r = kx_OpenReadExisting(name);
    if (r == nullptr) return 50;
    Say("ready");
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (uint64_t k = 0; k < rounds; ++k) {
        while (kx_WaitForData(r, -1) == 0) {
        }
        uint64_t seq;
        uint32_t len = kx_Read(r, buf);
        if (!CheckRecord(buf, len, seq) || seq != k) return 51;
        Say("got " + std::to_string(k));
    }
    kx_CloseRead(r);
    return 0;
}

// Writes records 0..n-1 into a new stream and leaves it.
int FillRole(const char* name, uint64_t n) { return WriterRole(name, n); }

// Writes records 0..n-1 in the framed form: 4-byte little-endian length, bytes.
int ExpectRole(const char* file, uint64_t n) {
    FILE* f = std::fopen(file, "wb");
    if (f == nullptr) return 60;
    uint8_t rec[40];
    for (uint64_t seq = 0; seq < n; ++seq) {
        uint32_t len = SizeOf(seq);
        uint8_t w[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        MakeRecord(rec, seq);
        std::fwrite(w, 1, 4, f);
        std::fwrite(rec, 1, len, f);
    }
    return std::fclose(f) == 0 ? 0 : 61;
}

// Reads the n records still in an existing stream: records 0..n-1, whole.
int CheckRole(const char* name, uint64_t n) {
    void* r = kx_OpenReadExisting(name);
    if (r == nullptr) return 70;
    if (kx_RewindTail(r, UINT32_MAX) != n) return 71;
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (uint64_t want = 0; want < n; ++want) {
        uint64_t seq;
        uint32_t len = kx_Read(r, buf);
        if (!CheckRecord(buf, len, seq) || seq != want) return 72;
    }
    int rc = kx_Read(r, buf) == 0 ? 0 : 73;
    kx_CloseRead(r);
    return rc;
}

int RunChild(int argc, char** argv) {
    std::string role = argv[2];
    auto num = [&](int i) { return i < argc ? std::strtoull(argv[i], nullptr, 10) : 0ull; };
    if (role == "reader") return ReaderRole(argv[3], num(4));
    if (role == "writer") return WriterRole(argv[3], num(4));
    if (role == "holder") return HolderRole(argv[3]);
    if (role == "creator") return CreatorRole(argv[3], argv[4], num(5));
    if (role == "ping") return PingRole(argv[3], num(4));
    if (role == "fill") return FillRole(argv[3], num(4));
    if (role == "expect") return ExpectRole(argv[3], num(4));
    if (role == "check") return CheckRole(argv[3], num(4));
    return 2;
}

std::unique_ptr<Child> Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), "--child");
    return std::make_unique<Child>(wintest::SelfPath(), args);
}

// Makes the stream (and its companion) and keeps a writer handle on it.
struct Stream {
    explicit Stream(const std::string& n) : name(n), keep(kx_OpenWrite(n.c_str(), 0, 1000)) {}
    ~Stream() {
        kx_CloseWrite(keep);
        kx_RemoveStream(name.c_str());
    }
    std::string name;
    void* keep;
};

}  // namespace

// ---- the tests ------------------------------------------------------------------

TEST(WinProcesses, OneWriterAndEightReadersLoseNothing) {
    TempDir dir;
    Stream s(dir.Stream());
    ASSERT_NE(s.keep, nullptr) << kx_LastError();
    // Fewer records than the ring holds: no reader can be lapped, however slow.
    const uint64_t n = 3000;
    std::vector<std::unique_ptr<Child>> readers;
    std::set<std::string> slots;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(Spawn({"reader", s.name, std::to_string(n)}));
        ASSERT_TRUE(readers.back()->Started());
    }
    for (auto& r : readers) slots.insert(r->ReadLine());
    EXPECT_EQ(slots.size(), 8u) << "each reader holds a slot of its own";
    EXPECT_EQ(slots.count("ready -1"), 0u);
    auto writer = Spawn({"writer", s.name, std::to_string(n)});
    EXPECT_EQ(writer->Wait(), 0);
    for (auto& r : readers) {
        EXPECT_EQ(r->ReadLine(), "done 0");
        EXPECT_EQ(r->Wait(), 0);
    }
    EXPECT_EQ(kx_WrittenCount(s.keep), n);
}

TEST(WinProcesses, AKilledReadersSlotIsJudgedDeadAndTakenOver) {
    TempDir dir;
    Stream s(dir.Stream());
    ASSERT_NE(s.keep, nullptr) << kx_LastError();
    auto holder = Spawn({"holder", s.name});
    std::string line = holder->ReadLine();
    ASSERT_EQ(line.rfind("slot ", 0), 0u) << line;
    const int slot = std::atoi(line.c_str() + 5);
    ASSERT_GE(slot, 0);
    int64_t pid = 0;
    EXPECT_EQ(kx_SlotOwner(s.keep, slot, &pid), KX_OWNER_ALIVE);
    EXPECT_EQ(pid, int64_t(holder->Pid()));
    EXPECT_EQ(kx_ReleaseDeadSlot(s.keep, slot), 0) << "a living owner keeps its slot";
    holder->Kill();
    EXPECT_EQ(kx_SlotOwner(s.keep, slot, &pid), KX_OWNER_DEAD);
    EXPECT_EQ(kx_ReleaseDeadSlot(s.keep, slot), 1);
    EXPECT_EQ(kx_SlotOwner(s.keep, slot, &pid), KX_OWNER_FREE);
    // All eight slots can be had again.
    std::vector<void*> readers;
    for (int i = 0; i < 8; ++i) readers.push_back(kx_OpenReadExisting(s.name.c_str()));
    std::set<int32_t> got;
    for (void* r : readers) got.insert(kx_TailIs(r));
    EXPECT_EQ(got, (std::set<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (void* r : readers) kx_CloseRead(r);
}

TEST(WinProcesses, AWriterKilledMidStreamLeavesExactCounts) {
    TempDir dir;
    Stream s(dir.Stream());
    ASSERT_NE(s.keep, nullptr) << kx_LastError();
    void* r = kx_OpenReadExisting(s.name.c_str());
    ASSERT_NE(r, nullptr);
    auto writer = Spawn({"writer", s.name, "0"});
    ASSERT_EQ(writer->ReadLine(), "writing");
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    uint64_t received = 0, last = 0;
    bool killed = false;
    // Takes every record there is; with the writer alive, until 20000 came.
    auto drain = [&] {
        for (;;) {
            if (!killed && received >= 20000) {
                writer->Kill();  // wherever it is, between any two instructions
                killed = true;
            }
            uint32_t len = kx_Read(r, buf);
            if (len == 0) {
                if (killed) return;
                kx_WaitForData(r, 10);
                continue;
            }
            uint64_t seq;
            ASSERT_TRUE(CheckRecord(buf, len, seq)) << "a torn record after " << received;
            // The library's numbering is the writer's: losses are exactly the gaps.
            if (seq != uint64_t(1) << 40) {
                ASSERT_EQ(kx_ReadSeq(r) - 1, seq);
            }
            last = seq;
            ++received;
        }
    };
    drain();
    EXPECT_EQ(received + kx_LostRecords(r), kx_WrittenCount(r)) << "every record written was read or counted lost";
    // The next writer continues the count (a record the killed writer
    // published but did not count is counted now, and read).
    uint8_t rec[40];
    MakeRecord(rec, uint64_t(1) << 40);
    ASSERT_NE(kx_Write(s.keep, rec, int32_t(SizeOf(uint64_t(1) << 40))), KX_WRITE_REJECTED);
    drain();
    EXPECT_EQ(last, uint64_t(1) << 40);
    EXPECT_EQ(received + kx_LostRecords(r), kx_WrittenCount(r));
    EXPECT_EQ(kx_ReadSeq(r), kx_WrittenCount(r));
    kx_CloseRead(r);
}

TEST(WinProcesses, ASleepingReaderIsWokenEveryTime) {
    TempDir dir;
    Stream s(dir.Stream());
    ASSERT_NE(s.keep, nullptr) << kx_LastError();
    const uint64_t rounds = 300;
    auto reader = Spawn({"ping", s.name, std::to_string(rounds)});
    ASSERT_EQ(reader->ReadLine(), "ready");
    uint8_t rec[40];
    for (uint64_t k = 0; k < rounds; ++k) {
        MakeRecord(rec, k);
        ASSERT_NE(kx_Write(s.keep, rec, int32_t(SizeOf(k))), KX_WRITE_REJECTED);
        // Its sleep has no cap: a lost wake-up would hang here.
        ASSERT_EQ(reader->ReadLine(), "got " + std::to_string(k));
    }
    EXPECT_EQ(reader->Wait(), 0);
}

TEST(WinProcesses, RacingCreatorsMakeOneStream) {
    TempDir dir;
    const std::string name = dir.Stream();
    const std::string gate = "Local\\tolvane-test-gate-" + std::to_string(GetCurrentProcessId());
    HANDLE g = CreateEventA(nullptr, TRUE, FALSE, gate.c_str());
    ASSERT_NE(g, nullptr);
    std::vector<HANDLE> turns;
    std::vector<std::unique_ptr<Child>> creators;
    for (int i = 0; i < 8; ++i) {
        turns.push_back(CreateEventA(nullptr, TRUE, FALSE, (gate + "-" + std::to_string(i)).c_str()));
        creators.push_back(Spawn({"creator", name, gate, std::to_string(i)}));
    }
    for (auto& c : creators) ASSERT_EQ(c->ReadLine(), "waiting");
    SetEvent(g);  // all eight open the missing stream at once
    for (auto& c : creators) ASSERT_EQ(c->ReadLine(), "open");
    for (int i = 0; i < 8; ++i) {
        SetEvent(turns[size_t(i)]);
        EXPECT_EQ(creators[size_t(i)]->Wait(), 0);
        CloseHandle(turns[size_t(i)]);
    }
    CloseHandle(g);
    void* r = kx_OpenReadExisting(name.c_str());
    ASSERT_NE(r, nullptr) << kx_LastError();
    EXPECT_EQ(kx_ItemSize(r), uint32_t(KX_DEFAULT_ITEM_SIZE));
    // Eight records in one ring, none in a file that another creator replaced.
    EXPECT_EQ(kx_RewindTail(r, UINT32_MAX), 8u);
    std::set<uint64_t> ids;
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (uint32_t len; (len = kx_Read(r, buf)) != 0;) {
        uint64_t id;
        ASSERT_TRUE(CheckRecord(buf, len, id));
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    kx_CloseRead(r);
    kx_RemoveStream(name.c_str());
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return RunChild(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
