// Measurements that only make sense for Tolvane.
//   tvbench ext idle SECONDS         CPU used by a reader waiting on an idle stream
//   tvbench ext faults SECONDS RATE  a writer paced at RATE records/s in the run's
//                                    folder (TVB_DIR): page faults per record once
//                                    the ring is warm, and the time of each kx_Write
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tolvane.h>

#include "harness.hpp"

namespace tvb {

namespace {

uint64_t cpu_ns() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return uint64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000u +
           uint64_t(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000u;
}

int idle(double seconds) {
    std::string name = run_dir() + "/idle";
    void *w = kx_OpenWrite(name.c_str(), 0, 1000);
    if (!w) {
        std::fprintf(stderr, "idle: %s\n", kx_LastError());
        return 1;
    }
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
        void *r = kx_OpenRead(name.c_str());
        if (!r || kx_TailIs(r) < 0) _exit(1);
        uint64_t c0 = cpu_ns(), t0 = now_ns(), end = t0 + uint64_t(seconds * 1e9);
        uint64_t woken = 0, calls = 0;
        while (now_ns() < end) {
            woken += kx_WaitForData(r, 250) ? 1 : 0;
            ++calls;
        }
        double pct = 100.0 * double(cpu_ns() - c0) / double(now_ns() - t0);
        double out[3] = {pct, double(woken), double(calls)};
        if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
        kx_CloseRead(r);
        _exit(0);
    }
    close(fds[1]);
    double in[3] = {0, 0, 0};
    bool got = read(fds[0], in, sizeof in) == sizeof in;
    int status = 0;
    waitpid(p, &status, 0);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("ext\ttolvane\t1\t%g\t0\tidle_cpu_pct\t%.6g\n", seconds, in[0]);
    std::printf("ext\ttolvane\t1\t%g\t0\tidle_false_wakeups\t%.6g\n", seconds, in[1]);
    std::printf("ext\ttolvane\t1\t%g\t0\tidle_wait_calls\t%.6g\n", seconds, in[2]);
    return 0;
}

// A stream in a folder on a disk is written back by the kernel, which
// write-protects each page it cleans: the writer's next store to it faults.
int faults(double seconds, double rate) {
    std::string name = run_dir() + "/faults";
    void *w = kx_OpenWrite(name.c_str(), 0, 1000);
    if (!w || rate <= 0) {
        std::fprintf(stderr, "faults: %s\n", w ? "rate must be above 0" : kx_LastError());
        if (w) kx_CloseWrite(w);
        return 1;
    }
    std::vector<unsigned char> rec(kRecordSize, 0x5a);
    const uint32_t items = KX_DEFAULT_ITEMS;
    for (uint32_t i = 0; i < items; ++i) kx_Write(w, rec.data(), kRecordSize);  // every page mapped and dirty
    const uint64_t total = uint64_t(seconds * rate);
    std::vector<uint32_t> took;
    took.reserve(total);
    for (uint64_t i = 0; i < total; ++i) took.push_back(0);  // touched before the count starts
    rusage a, b;
    getrusage(RUSAGE_SELF, &a);
    const uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t due = t0 + uint64_t(double(i) * 1e9 / rate);
        while (now_ns() < due) cpu_relax();
        const uint64_t s = now_ns();
        kx_Write(w, rec.data(), kRecordSize);
        took[i] = uint32_t(std::min<uint64_t>(now_ns() - s, 0xFFFFFFFFu));
    }
    getrusage(RUSAGE_SELF, &b);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
    if (total == 0) return 1;
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return double(took[std::min<size_t>(took.size() - 1, size_t(q * double(total)))]); };
    auto row = [&](const char *metric, double v) {
        std::printf("ext\ttolvane\t1\t%g\t0\t%s\t%.6g\n", seconds, metric, v);
    };
    row("faults_per_record", double(b.ru_minflt - a.ru_minflt + b.ru_majflt - a.ru_majflt) / double(total));
    row("faults_per_ring_page", double(b.ru_minflt - a.ru_minflt + b.ru_majflt - a.ru_majflt) /
                                    (double(items) * (KX_DEFAULT_ITEM_SIZE + 4) / 4096.0));
    row("write_p50_ns", at(0.5));
    row("write_p9999_ns", at(0.9999));
    row("write_max_ns", double(took.back()));
    return 0;
}

}  // namespace

int extension_main(int argc, char **argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "idle" && argc == 3) return idle(std::atof(argv[2]));
    if (what == "faults" && argc == 4) return faults(std::atof(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: tvbench ext idle SECONDS | ext faults SECONDS RATE\n");
    return 2;
}

}  // namespace tvb
