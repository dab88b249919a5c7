// Who holds a reader slot, with real processes: a reader whose main thread
// ended while another reads, and a reader handed down to a child made by
// fork whose parent left, keep their slots; an owner entry left half
// rewritten by a killed process is taken over. Each case also with the
// claimer's slot mark failing, where the owner's process decides alone.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "uadmmf/testpoint.h"

using testsupport::Fork;
using testsupport::Pipe;
using testsupport::TempDir;
using tolvane::testpoint::Point;

namespace {

// What the hook does in this process (a forked child sets its own).
bool gMarkFails = false;
bool gDieInRewrite = false;

bool Hook(Point p) {
    if (p == Point::OwnerRewrite && gDieInRewrite) _exit(0);
    return p == Point::MarkFails && gMarkFails;
}

uint8_t TailMap(void* h) { return static_cast<const uint8_t*>(kx_HeaderPtr(h))[KX_HDR_TAIL_MAP]; }

// This process claims every slot still free; returns the handles.
std::vector<void*> ClaimTheRest(const std::string& s, void* w) {
    std::vector<void*> readers;
    while (TailMap(w) != 0xFF) {
        void* r = kx_OpenRead(s.c_str());
        if (r == nullptr || kx_TailIs(r) < 0) {
            ADD_FAILURE() << "a free slot could not be claimed: " << kx_LastError();
            kx_CloseRead(r);
            break;
        }
        readers.push_back(r);
    }
    return readers;
}

// The slot a ninth opener gets (-1: none), closed again.
int32_t NinthClaims(const std::string& s) {
    void* r = kx_OpenRead(s.c_str());
    int32_t slot = kx_TailIs(r);
    kx_CloseRead(r);
    return slot;
}

char ProcState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

class SlotTakeover : public testing::TestWithParam<bool> {  // the claimer's mark fails
protected:
    void SetUp() override { tolvane::testpoint::hook = Hook; }
    void TearDown() override { tolvane::testpoint::hook = nullptr; }
};

void* ReaderThread(void* arg) {
    // Blocks until the test closes the pipe, then reads what was written.
    auto* p = static_cast<std::pair<int, void*>*>(arg);
    char c;
    while (read(p->first, &c, 1) > 0) {
    }
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    _exit(kx_Read(p->second, buf) == 16 ? 0 : 3);
}

}  // namespace

TEST_P(SlotTakeover, AReaderWhoseMainThreadEndedKeepsItsSlot) {
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe ready, go;
    // A plain fork: the main thread ends with the thread-only exit call, as
    // pthread_exit ends it, without unwinding the test's frames copied here.
    const pid_t child = fork();
    if (child == 0) {
        gMarkFails = GetParam();
        go.CloseWrite();
        void* r = kx_OpenRead(s.c_str());
        int32_t slot = kx_TailIs(r);
        static std::pair<int, void*> arg;
        arg = {go.fd[0], r};
        pthread_t t;
        if (pthread_create(&t, nullptr, ReaderThread, &arg) != 0) slot = -2;
        ready.Send(&slot, sizeof slot);
        syscall(SYS_exit, 0);  // the process lives on in its reading thread
    }
    int32_t slot = -1;
    ASSERT_TRUE(ready.Receive(&slot, sizeof slot));
    ASSERT_GE(slot, 0);
    // Its main thread is gone: the process shows as a zombie.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ProcState(child) == 'Z'; }));
    std::vector<void*> readers = ClaimTheRest(s, w);
    EXPECT_EQ(kx_SlotOwner(w, slot, nullptr), KX_OWNER_ALIVE);
    EXPECT_EQ(NinthClaims(s), -1) << "a live reader's slot was taken";
    EXPECT_EQ(kx_ReleaseDeadSlot(w, slot), 0);
    // Its own tail still: it reads the record written now.
    const uint32_t rec[4] = {7, 7, 7, 7};
    ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    go.CloseWrite();
    EXPECT_EQ(testsupport::Wait(child), 0);
    EXPECT_EQ(kx_SlotOwner(w, slot, nullptr), KX_OWNER_DEAD);
    EXPECT_EQ(NinthClaims(s), slot) << "its slot once the process ended";
    for (void* r : readers) kx_CloseRead(r);
    kx_CloseWrite(w);
}

TEST_P(SlotTakeover, AnOwnerEntryLeftMidRewriteIsTakenOver) {
    // Killed inside its claim's rewrite, or inside its release's: the
    // entry stays odd, the slot claimed.
    for (bool inRelease : {false, true}) {
        SCOPED_TRACE(inRelease ? "killed releasing" : "killed claiming");
        if (!inRelease && GetParam()) continue;  // no mark, no words yet: nothing tells who it was
        TempDir dir;
        const std::string s = dir.Stream();
        void* w = kx_OpenWrite(s.c_str(), 0, 1000);
        ASSERT_NE(w, nullptr);
        const pid_t child = Fork([&] {
            gMarkFails = GetParam();
            gDieInRewrite = !inRelease;
            void* r = kx_OpenRead(s.c_str());
            gDieInRewrite = true;
            kx_CloseRead(r);
            return 1;  // never reached: the hook ends it
        });
        ASSERT_EQ(testsupport::Wait(child), 0) << "died inside the rewrite";
        ASSERT_EQ(TailMap(w), 0x01) << "its claim stays";
        std::vector<void*> readers = ClaimTheRest(s, w);
        ASSERT_EQ(readers.size(), size_t(KX_SLOTS - 1));
        void* ninth = kx_OpenRead(s.c_str());
        EXPECT_EQ(kx_TailIs(ninth), 0) << "the dead claimer's slot";
        int64_t pid = 0;
        EXPECT_EQ(kx_SlotOwner(w, 0, &pid), KX_OWNER_ALIVE);
        EXPECT_EQ(pid, getpid());
        kx_CloseRead(ninth);
        EXPECT_EQ(kx_SlotOwner(w, 0, nullptr), KX_OWNER_FREE) << "released cleanly after the take-over";
        for (void* r : readers) kx_CloseRead(r);
        kx_CloseWrite(w);
    }
}

// Opened, then forked, and the opener leaves (a daemon's start): the child
// holds the handle and the slot, although the claiming pid is gone.
// (Without marks the claiming process decides alone: gone with the parent.)
TEST(SlotHandedDown, AReaderHandedToAForkedChildKeepsItsSlotAfterItsParentLeft) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned child is ours to reap
    TempDir dir;
    const std::string s = dir.Stream();
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Pipe ready, go;
    const pid_t parent = Fork([&] {
        go.CloseWrite();
        void* r = kx_OpenRead(s.c_str());
        int32_t report[2] = {kx_TailIs(r), 0};
        report[1] = Fork([&] {
            char c;
            while (read(go.fd[0], &c, 1) > 0) {
            }
            uint8_t buf[KX_DEFAULT_ITEM_SIZE];
            return kx_Read(r, buf) == 16 && kx_LostRecords(r) == 0 ? 0 : 3;
        });
        ready.Send(report, sizeof report);
        return 0;  // leaves without closing: the child keeps the handle
    });
    int32_t report[2] = {-1, -1};
    ASSERT_TRUE(ready.Receive(report, sizeof report));
    EXPECT_EQ(testsupport::Wait(parent), 0);
    const int32_t slot = report[0];
    const pid_t child = report[1];
    ASSERT_GE(slot, 0);
    ASSERT_GT(child, 0);
    std::vector<void*> readers = ClaimTheRest(s, w);
    EXPECT_EQ(kx_SlotOwner(w, slot, nullptr), KX_OWNER_ALIVE);
    EXPECT_EQ(NinthClaims(s), -1) << "the child's slot was taken";
    EXPECT_EQ(kx_ReleaseDeadSlot(w, slot), 0);
    const uint32_t rec[4] = {7, 7, 7, 7};
    ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    go.CloseWrite();
    EXPECT_EQ(testsupport::Wait(child), 0) << "the child read on its own tail";
    EXPECT_EQ(kx_SlotOwner(w, slot, nullptr), KX_OWNER_DEAD);
    EXPECT_EQ(NinthClaims(s), slot) << "its slot once the last holder ended";
    for (void* r : readers) kx_CloseRead(r);
    kx_CloseWrite(w);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(MarkWorksOrFails, SlotTakeover, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "NoMark" : "Mark"; });
