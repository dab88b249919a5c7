// Writers and readers on threads of one process, for ThreadSanitizer: two
// writer handles on one stream, and readers that sleep and batch. Nobody
// is lapped here; the race the design accepts (a reader lapped while it
// copies) is kept out of this test.
#include <algorithm>
#include <atomic>
#include <thread>

#include "support.h"

using testsupport::TempDir;

namespace {

TEST(Threads, TwoWritersTwoReadersEveryRecordOnce) {
    TempDir dir;
    constexpr uint32_t kPerWriter = 20000;
    void* r1 = kx_OpenRead(dir.Stream().c_str());
    void* r2 = kx_OpenRead(dir.Stream().c_str());
    void* w1 = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* w2 = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    ASSERT_TRUE(r1 && r2 && w1 && w2);

    auto writer = [&](void* w, uint32_t id) {
        std::vector<uint8_t> rec(64);
        for (uint32_t i = 0; i < kPerWriter; ++i) {
            while (kx_NodesToRead(r1) > 3000 || kx_NodesToRead(r2) > 3000) std::this_thread::yield();
            uint32_t word[2] = {id, i};
            std::memcpy(rec.data(), word, 8);
            ASSERT_NE(kx_Write(w, rec.data(), 64), KX_WRITE_REJECTED);
        }
    };
    auto reader = [&](void* r, bool batch, uint32_t* bad) {
        uint32_t next[2] = {0, 0};
        std::vector<uint8_t> cells(1496 * 32);
        std::vector<uint32_t> lengths(32);
        auto hang = testsupport::HangDeadline();
        while (next[0] + next[1] < 2 * kPerWriter) {
            if (kx_WaitForData(r, 100) == 0) {  // the writers may be descheduled; only a hang fails
                if (std::chrono::steady_clock::now() < hang) continue;
                ++*bad;
                return;
            }
            hang = testsupport::HangDeadline();
            uint32_t n = batch ? kx_ReadBatch(r, cells.data(), 32, lengths.data())
                               : (lengths[0] = kx_Read(r, cells.data())) != 0;
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t word[2];
                std::memcpy(word, &cells[size_t(k) * 1496], 8);
                if (lengths[k] != 64 || word[0] > 1 || word[1] != next[word[0]]) ++*bad;
                if (word[0] <= 1) next[word[0]] = word[1] + 1;
            }
        }
    };
    uint32_t bad1 = 0, bad2 = 0;
    std::thread tr1(reader, r1, true, &bad1), tr2(reader, r2, false, &bad2);
    std::thread tw1(writer, w1, 0u), tw2(writer, w2, 1u);
    tw1.join();
    tw2.join();
    tr1.join();
    tr2.join();
    EXPECT_EQ(bad1, 0u);
    EXPECT_EQ(bad2, 0u);
    EXPECT_EQ(kx_LostRecords(r1), 0u);
    EXPECT_EQ(kx_LostRecords(r2), 0u);
    kx_CloseRead(r1);
    kx_CloseRead(r2);
    kx_CloseWrite(w1);
    kx_CloseWrite(w2);
}

// Four threads write one stream through handles of their own, half of
// their records with kx_Write and half claimed, filled in place and
// committed: the write lock keeps every record whole, and under this much
// contention its waiters spin and may sleep.
TEST(Threads, ClaimsAndWritesOfFourThreadsStayWhole) {
    TempDir dir;
    constexpr uint32_t kThreads = 4, kPerThread = 5000, kSize = 1492;
    void* r = kx_OpenRead(dir.Stream().c_str());
    ASSERT_NE(r, nullptr);
    std::vector<void*> writers;
    for (uint32_t t = 0; t < kThreads; ++t) writers.push_back(kx_OpenWrite(dir.Stream().c_str(), 0, 1000));
    for (void* w : writers) ASSERT_NE(w, nullptr);
    std::atomic<uint32_t> failed{0};
    auto write = [&](uint32_t t) {
        std::vector<uint8_t> rec(kSize);
        for (uint32_t i = 0; i < kPerThread; ++i) {
            while (kx_NodesToRead(r) > 3000) std::this_thread::yield();
            const uint8_t fill = uint8_t(t * 64 + i % 64);
            if (i % 2 == 0) {
                std::memset(rec.data(), fill, kSize);
                if (kx_Write(writers[t], rec.data(), kSize) == KX_WRITE_REJECTED) ++failed;
                continue;
            }
            auto* node = static_cast<uint8_t*>(kx_WriteClaim(writers[t], kSize));
            if (node == nullptr) {
                ++failed;
                continue;
            }
            for (uint32_t k = 0; k < kSize; k += 4) std::memset(node + k, fill, 4);  // in place, word by word
            if (kx_WriteCommit(writers[t], kSize) == KX_WRITE_REJECTED) ++failed;
        }
    };
    uint32_t got = 0, mixed = 0;
    std::thread reader([&] {
        std::vector<uint8_t> rec(1496);
        while (got < kThreads * kPerThread) {
            if (kx_WaitForData(r, 5000) == 0) return;
            while (uint32_t n = kx_Read(r, rec.data())) {
                ++got;
                if (n != kSize || std::count(rec.begin(), rec.begin() + kSize, rec[0]) != long(kSize)) ++mixed;
            }
        }
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(write, t);
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(got, kThreads * kPerThread);
    EXPECT_EQ(mixed, 0u);
    EXPECT_EQ(kx_LostRecords(r), 0u);
    for (void* w : writers) kx_CloseWrite(w);
    kx_CloseRead(r);
}

// kx_CopyHeader through the writer's own handle (one mapping, so that
// ThreadSanitizer sees both sides) while it writes and a reader reads:
// every copy is whole words of the stream, and a plain copy of
// kx_HeaderPtr's bytes is reported here as a race with the Head store.
TEST(Threads, HeaderCopiesRaceNothing) {
    TempDir dir;
    constexpr uint32_t kRecords = 20000;
    void* w = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* r = kx_OpenRead(dir.Stream().c_str());
    ASSERT_TRUE(w && r);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint32_t rec[2] = {0, 0};
        for (uint32_t i = 0; i < kRecords; ++i) {
            rec[0] = i;
            kx_Write(w, rec, sizeof rec);
        }
        done.store(true);
    });
    std::thread reader([&] {
        uint32_t buf[374];
        while (!done.load()) kx_Read(r, buf);
    });
    uint32_t copies = 0, bad = 0;
    std::vector<uint8_t> page(KX_HEADER_PAGE);
    while (!done.load() || copies == 0) {
        if (kx_CopyHeader(w, page.data(), KX_HEADER_PAGE) != KX_HEADER_PAGE) ++bad;
        const auto* par = reinterpret_cast<const TADParams*>(page.data() + KX_USER_AREA);
        if (kxl_u32(page.data(), KX_HDR_ITEMS) != KX_DEFAULT_ITEMS ||
            kxl_node_of(page.data(), kxl_u32(page.data(), KX_HDR_HEAD)) < 0 || !kxl_slot_claimed(page.data(), kx_TailIs(r)) ||
            par->MaxChanNumber != 340)
            ++bad;
        ++copies;
    }
    writer.join();
    reader.join();
    EXPECT_EQ(bad, 0u) << "of " << copies << " copies";
    kx_CloseRead(r);
    kx_CloseWrite(w);
}

TEST(Threads, ConcurrentOpenWriteEachPublishesItsOwnBlock) {
    TempDir dir;
    void* reader = kx_OpenRead(dir.Stream().c_str());
    const auto* par = static_cast<const TADParams*>(kx_GetParamPtr(kx_HandleIs(reader)));
    // Both keep opening until each has opened 300 times: they overlap
    // however the two threads are scheduled.
    std::atomic<int> opened[2] = {0, 0};
    std::vector<std::thread> openers;
    for (int k : {0, 1}) {
        openers.emplace_back([&, k] {
            while (opened[0].load() < 300 || opened[1].load() < 300) {
                kx_CloseWrite(kx_OpenWrite(dir.Stream().c_str(), 0, k == 0 ? 1000 : 3));
                opened[k].fetch_add(1);
            }
        });
    }
    for (auto& t : openers) t.join();
    // Whichever open came last, its block is whole (ThreadSanitizer reports
    // the two copies if they are not serialised).
    EXPECT_TRUE(par->BinWidthUs == 1000 || par->BinWidthUs == 333333) << par->BinWidthUs;
    EXPECT_EQ(par->MaxChanNumber, 340);
    kx_CloseRead(reader);
}

}  // namespace
