// C++ side of bench_consumers.py: the same consumer work as the Python
// side (check the sequence number in UserData[0], add up Buf[0]) with
// kx_Read, kx_ReadPtr or kx_ReadBatch.
//   consumer drain NAME ROUNDS FILL METHOD [BATCH]  fill the ring in-process, time the draining only
//                                                   (after one untimed round)
//   consumer live NAME COUNT METHOD [BATCH]         print the slot, then time COUNT records from another process
// Prints: records, seconds, sequence errors, records lost, checksum, the
// consumer thread's processor seconds.
#include <tolvane.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of this thread: what the consumer itself cost, whatever
// else the machine runs.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Consumer {
    void *r;
    std::string method;
    uint32_t itemSize;
    std::vector<uint8_t> buf;
    std::vector<uint32_t> lengths;
    int64_t expect = 0, errors = 0, sum = 0;

    void Take(const TDataArray *rec) {
        if (rec->UserData[0] != expect) errors++;
        expect = int64_t(rec->UserData[0]) + 1;
        sum += rec->Buf[0];
    }
    // Records consumed by one call, 0 when none is pending.
    uint32_t Step(uint32_t max) {
        if (method == "read") {
            if (kx_Read(r, buf.data()) == 0) return 0;
            Take(reinterpret_cast<const TDataArray *>(buf.data()));
            return 1;
        }
        if (method == "readptr") {
            void *p = nullptr;
            if (kx_ReadPtr(r, &p) == 0) return 0;
            Take(static_cast<const TDataArray *>(p));
            return 1;
        }
        uint32_t n = kx_ReadBatch(r, buf.data(), max, lengths.data());
        for (uint32_t i = 0; i < n; i++) Take(reinterpret_cast<const TDataArray *>(buf.data() + size_t(i) * itemSize));
        return n;
    }
};

TDataArray Block(int32_t i) {
    TDataArray rec;
    std::memset(&rec, 0, sizeof rec);
    rec.NItems = MAXITEMS;
    rec.UserData[0] = i;
    for (int c = 0; c < MAXITEMS; c++) rec.Buf[c] = i + c;
    return rec;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s drain NAME ROUNDS FILL METHOD | live NAME COUNT METHOD\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const char *name = argv[2];
    void *w = mode == "drain" ? kx_OpenWrite(name, 0, 1000) : nullptr;
    void *r = kx_OpenRead(name);
    if (!r || kx_TailIs(r) < 0 || (mode == "drain" && !w)) {
        std::fprintf(stderr, "open failed: %s\n", kx_LastError());
        return 1;
    }
    Consumer c{r, argv[mode == "drain" ? 5 : 4], kx_ItemSize(r), {}, {}};
    const int batchArg = mode == "drain" ? 6 : 5;
    const uint32_t batch = argc > batchArg ? uint32_t(std::atol(argv[batchArg])) : 256;
    c.buf.resize(size_t(c.itemSize) * batch);
    c.lengths.resize(batch);
    double seconds = 0, cpu = 0;
    int64_t records = 0;
    if (mode == "drain") {
        const long rounds = std::atol(argv[3]);
        const uint32_t fill = uint32_t(std::atol(argv[4]));
        int32_t seq = 0;
        // Round 0 is not timed: the first pass maps the reader's pages and
        // touches its buffers, once per stream.
        for (long k = 0; k <= rounds; k++) {
            for (uint32_t i = 0; i < fill; i++) {
                TDataArray rec = Block(seq++);
                kx_Write(w, &rec, sizeof rec);
            }
            auto t0 = Clock::now();
            const double c0 = CpuSeconds();
            uint32_t got = 0;
            while (got < fill) got += c.Step(std::min(batch, fill - got));
            if (k == 0) continue;
            cpu += CpuSeconds() - c0;
            seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            records += got;
        }
    } else {
        const int64_t count = std::atoll(argv[3]);
        std::printf("slot %d\n", kx_TailIs(r));
        std::fflush(stdout);
        kx_WaitForData(r, -1);
        auto t0 = Clock::now();
        const double c0 = CpuSeconds();
        while (records < count) {
            uint32_t n = c.Step(batch);
            if (n == 0) kx_WaitForData(r, 1000);
            records += n;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = CpuSeconds() - c0;
    }
    std::printf("%lld %.6f %lld %llu %lld %.6f\n", (long long)records, seconds, (long long)c.errors,
                (unsigned long long)kx_LostRecords(r), (long long)c.sum, cpu);
    kx_CloseRead(r);
    if (w) kx_CloseWrite(w);
    kx_RemoveStream(name);
    return 0;
}
