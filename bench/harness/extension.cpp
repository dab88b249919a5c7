// Measurements that only make sense for Tolvane's waiting reader.
//   tvbench ext idle SECONDS   CPU used by a reader waiting on an idle stream
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int extension_main(int argc, char **argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "idle" && argc == 3) return idle(std::atof(argv[2]));
    std::fprintf(stderr, "usage: tvbench ext idle SECONDS\n");
    return 2;
}

}  // namespace tvb
