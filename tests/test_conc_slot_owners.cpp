// Owner entries of reader slots under threads that claim and release while
// another inspects and tries to free dead slots: no entry is ever seen
// half written (a live owner judged dead), and no live slot is freed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.h"
#include "tolvane.h"

TEST(ConcSlotOwners, ClaimsReleasesAndInspectionsNeverFreeALiveSlot) {
    testsupport::TempDir dir;
    const std::string s = dir.Stream();
    void* first = kx_OpenRead(s.c_str());  // creates the stream; holds slot 0 throughout
    void* a = kx_Attach(s.c_str());
    ASSERT_NE(a, nullptr);
    std::atomic<int> running{4};
    std::atomic<int> wrongOwner{0}, freed{0}, deadSeen{0};
    std::vector<std::thread> claimers;
    for (int t = 0; t < 4; ++t) {
        claimers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                void* r = kx_OpenRead(s.c_str());
                int32_t slot = kx_TailIs(r);
                int64_t pid = 0;
                if (slot >= 0 && (kx_SlotOwner(a, slot, &pid) != KX_OWNER_ALIVE || pid != getpid())) ++wrongOwner;
                kx_CloseRead(r);
            }
            --running;
        });
    }
    std::thread inspector([&] {
        while (running.load() > 0) {
            for (int i = 0; i < KX_SLOTS; ++i) {
                if (kx_SlotOwner(a, i, nullptr) == KX_OWNER_DEAD) ++deadSeen;
                if (kx_ReleaseDeadSlot(a, i) == 1) ++freed;
            }
        }
    });
    for (auto& t : claimers) t.join();
    inspector.join();
    EXPECT_EQ(wrongOwner.load(), 0);
    EXPECT_EQ(deadSeen.load(), 0);
    EXPECT_EQ(freed.load(), 0);
    EXPECT_EQ(kx_SlotOwner(a, 0, nullptr), KX_OWNER_ALIVE);
    kx_CloseRead(first);
    kx_CloseWrite(a);
}
