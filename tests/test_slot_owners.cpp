// Owners of reader slots, with real processes: slots of killed readers are
// taken over by a claim that finds all eight taken; slots of live readers
// (stopped ones too, and in another pid namespace) never are.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support.h"
#include "tolvane.h"

using testsupport::Pipe;
using testsupport::TempDir;

namespace {

// A child that claims a slot, reports it and its pid, then waits to be killed.
struct Holder {
    pid_t pid = -1;
    int32_t slot = -1;
};

Holder StartHolder(const std::string& stream, const Pipe& ready) {
    Holder h;
    h.pid = testsupport::Fork([&] {
        void* r = kx_OpenRead(stream.c_str());
        int32_t slot = r != nullptr ? kx_TailIs(r) : -1;
        ready.Send(&slot, sizeof slot);
        for (;;) pause();
        return 0;
    });
    EXPECT_TRUE(ready.Receive(&h.slot, sizeof h.slot));
    return h;
}

void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Children a test started, killed on every way out of it (a failed
// assertion included) so that none outlives the test.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, WNOHANG);
    }
};

// A holder process on each of the eight slots, killed by guard at the end.
std::vector<Holder> StartEightHolders(const std::string& stream, const Pipe& ready, Children& guard) {
    std::vector<Holder> holders;
    for (int i = 0; i < KX_SLOTS; ++i) {
        holders.push_back(StartHolder(stream, ready));
        guard.pids.push_back(holders.back().pid);
    }
    return holders;
}

uint8_t TailMap(void* h) { return static_cast<const uint8_t*>(kx_HeaderPtr(h))[KX_HDR_TAIL_MAP]; }

}  // namespace

TEST(SlotOwners, SlotsOfKilledReadersAreTakenOverWhenAllEightAreClaimed) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe ready;
    Children guard;
    std::vector<Holder> holders = StartEightHolders(s, ready, guard);
    ASSERT_EQ(TailMap(w), 0xFF);
    for (const Holder& h : holders) {
        int64_t pid = 0;
        EXPECT_EQ(kx_SlotOwner(w, h.slot, &pid), KX_OWNER_ALIVE);
        EXPECT_EQ(pid, h.pid);
    }
    // Half are reaped, half stay zombies: both are dead to the stream.
    for (const Holder& h : holders) kill(h.pid, SIGKILL);
    for (size_t i = 0; i < holders.size() / 2; ++i) waitpid(holders[i].pid, nullptr, 0);
    for (size_t i = holders.size() / 2; i < holders.size(); ++i) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, id_t(holders[i].pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    }
    for (const Holder& h : holders) EXPECT_EQ(kx_SlotOwner(w, h.slot, nullptr), KX_OWNER_DEAD) << "slot " << h.slot;

    std::vector<void*> readers;
    for (int i = 0; i < KX_SLOTS; ++i) {
        void* r = kx_OpenRead(s.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_GE(kx_TailIs(r), 0) << "opener " << i << " of eight after the kill";
        readers.push_back(r);
    }
    ASSERT_EQ(TailMap(w), 0xFF);
    for (int i = 0; i < KX_SLOTS; ++i) {
        int64_t pid = 0;
        EXPECT_EQ(kx_SlotOwner(w, i, &pid), KX_OWNER_ALIVE);
        EXPECT_EQ(pid, getpid());
    }
    // The taken-over slot reads what is written from now on.
    const uint32_t rec[4] = {1, 2, 3, 4};
    ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (void* r : readers) EXPECT_EQ(kx_Read(r, buf), sizeof rec);
    void* ninth = kx_OpenRead(s.c_str());
    EXPECT_EQ(kx_TailIs(ninth), -1) << "eight live readers: nothing to take over";
    kx_CloseRead(ninth);
    for (void* r : readers) kx_CloseRead(r);
    for (size_t i = holders.size() / 2; i < holders.size(); ++i) waitpid(holders[i].pid, nullptr, 0);
    kx_CloseWrite(w);
}

TEST(SlotOwners, LiveAndStoppedReadersKeepTheirSlots) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe ready;
    Children guard;
    std::vector<Holder> holders = StartEightHolders(s, ready, guard);
    ASSERT_EQ(kill(holders[3].pid, SIGSTOP), 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(holders[3].pid), &info, WSTOPPED), 0);  // stopped for sure

    EXPECT_EQ(kx_SlotOwner(w, holders[3].slot, nullptr), KX_OWNER_ALIVE);
    void* ninth = kx_OpenRead(s.c_str());
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(kx_TailIs(ninth), -1);
    kx_CloseRead(ninth);
    for (int i = 0; i < KX_SLOTS; ++i) EXPECT_EQ(kx_ReleaseDeadSlot(w, i), 0) << "slot " << i;
    EXPECT_EQ(TailMap(w), 0xFF);

    // One killed: exactly that slot becomes free to --dead and nothing else.
    KillAndReap(holders[5].pid);
    for (int i = 0; i < KX_SLOTS; ++i)
        EXPECT_EQ(kx_ReleaseDeadSlot(w, i), i == holders[5].slot ? 1 : 0) << "slot " << i;
    EXPECT_EQ(TailMap(w), uint8_t(0xFF & ~(1u << holders[5].slot)));
    EXPECT_EQ(kx_SlotOwner(w, holders[5].slot, nullptr), KX_OWNER_FREE);
    kill(holders[3].pid, SIGCONT);
    for (const Holder& h : holders)
        if (h.pid != holders[5].pid) KillAndReap(h.pid);
    kx_CloseWrite(w);
}

TEST(SlotOwners, ASlotClaimedFromAnotherPidNamespaceIsLeftAloneWhileItsHolderLives) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe ready;
    Pipe inner;  // the inner child's pid, as this side numbers it
    // The child enters a new pid namespace; its own child is pid 1 there.
    pid_t outer = testsupport::Fork([&] {
        int32_t fail = -2;
        if (unshare(CLONE_NEWPID) != 0) {
            ready.Send(&fail, sizeof fail);
            return 0;
        }
        pid_t holder = testsupport::Fork([&] {
            void* r = kx_OpenRead(s.c_str());
            int32_t got = r != nullptr ? kx_TailIs(r) : -1;
            ready.Send(&got, sizeof got);
            for (;;) pause();
            return 0;
        });
        int32_t holderPid = holder;
        inner.Send(&holderPid, sizeof holderPid);
        waitpid(holder, nullptr, 0);
        return 0;
    });
    int32_t slot = -1, innerPid = -1;
    ASSERT_TRUE(ready.Receive(&slot, sizeof slot));
    if (slot == -2) {
        testsupport::Wait(outer);
        kx_CloseWrite(w);
        GTEST_SKIP() << "cannot make a pid namespace here (unshare(CLONE_NEWPID) needs root or a user namespace)";
    }
    Children guard{{outer}};
    ASSERT_TRUE(inner.Receive(&innerPid, sizeof innerPid));
    guard.pids.push_back(innerPid);
    ASSERT_EQ(slot, 0);
    int64_t pid = 0;
    EXPECT_EQ(kx_SlotOwner(w, 0, &pid), KX_OWNER_FOREIGN);
    EXPECT_EQ(pid, 1) << "pid as the owner's namespace numbers it";

    std::vector<void*> readers;
    for (int i = 1; i < KX_SLOTS; ++i) readers.push_back(kx_OpenRead(s.c_str()));
    // Alive, it keeps its slot: its pid means nothing here, its slot's mark
    // on the stream file is held.
    void* ninth = kx_OpenRead(s.c_str());
    EXPECT_EQ(kx_TailIs(ninth), -1);
    kx_CloseRead(ninth);
    EXPECT_EQ(kx_ReleaseDeadSlot(w, 0), 0);
    EXPECT_EQ(TailMap(w), 0xFF);
    // Gone (the outer child reaped it), its mark went with it: that proves
    // it dead from any namespace, and the slot is taken over.
    kill(innerPid, SIGKILL);
    EXPECT_EQ(testsupport::Wait(outer), 0);
    EXPECT_EQ(kx_SlotOwner(w, 0, nullptr), KX_OWNER_DEAD);
    ninth = kx_OpenRead(s.c_str());
    EXPECT_EQ(kx_TailIs(ninth), 0);
    kx_CloseRead(ninth);
    for (void* r : readers) kx_CloseRead(r);
    kx_CloseWrite(w);
}

TEST(SlotOwners, ReleasesClearTheOwnerAndBadArgumentsAreRefused) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* r = kx_OpenRead(s.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kx_SlotOwner(r, 0, nullptr), KX_OWNER_ALIVE);
    EXPECT_EQ(kx_SlotOwner(r, 1, nullptr), KX_OWNER_FREE);
    for (int32_t bad : {int32_t(-1), int32_t(KX_SLOTS), INT32_MIN}) {
        EXPECT_EQ(kx_SlotOwner(r, bad, nullptr), -1);
        EXPECT_EQ(kx_ReleaseDeadSlot(r, bad), -1);
    }
    EXPECT_EQ(kx_SlotOwner(nullptr, 0, nullptr), -1);
    EXPECT_EQ(kx_ReleaseDeadSlot(nullptr, 0), -1);
    void* a = kx_Attach(s.c_str());
    EXPECT_EQ(kx_ReleaseSlot(a, 0), 1);  // forced: the entry goes with the claim
    int64_t pid = -5;
    EXPECT_EQ(kx_SlotOwner(a, 0, &pid), KX_OWNER_FREE);
    EXPECT_EQ(pid, 0);
    kx_CloseWrite(a);
    kx_CloseRead(r);
}
