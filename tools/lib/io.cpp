/*
 * Buffers output to a descriptor, reads input in full, and reads and sleeps on clocks, all around
 * the stop flag from signals.h. FdOutput collects text until 64 KiB and then writes all of it in
 * one flush. Once a stop was requested, flush writes only what the descriptor takes at once and
 * drops the rest. read_full stops at end of input, or when a read interrupted by a signal finds a
 * stop requested.
 */
#include "lib/io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include "lib/cli.h"
#include "lib/signals.h"

namespace tolvane {

void FdOutput::put(std::string_view s) {
    buf_.append(s);
    // 1 << 16 is 65536 bytes; below that, text waits for an explicit flush.
    if (buf_.size() >= (1u << 16)) flush();
}

void FdOutput::flush() {
    size_t done = 0;
    while (done < buf_.size()) {
        size_t want = buf_.size() - done;
#ifndef _WIN32
        if (stop_requested()) {
            // Ending: write only what the descriptor takes without blocking.
            pollfd p{fd_, POLLOUT, 0};
            // A zero timeout makes poll return at once; breaking here leaves the rest, which the
            // clear at the end drops.
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
            // Capped at PIPE_BUF, the amount a pipe that polls writable accepts without blocking.
            want = std::min<size_t>(want, PIPE_BUF);
        }
#endif
        ssize_t n = ::write(fd_, buf_.data() + done, want);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            // A write interrupted without a stop is retried; if a stop came, the next pass takes
            // the poll branch.
            continue;
        } else if (n < 0 && errno == EPIPE) {
            // SIGPIPE is ignored by install_stop_signals, so a vanished reader shows as EPIPE. The
            // buffer is dropped so that a later flush does not retry the same bytes.
            buf_.clear();
            throw PipeClosed();
        } else {
            // errno is saved before the calls that build the message.
            int err = errno;
            buf_.clear();
            throw Failure(fmt::format("writing the output failed: {}", std::strerror(err)));
        }
    }
    buf_.clear();
}

size_t read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r > 0) {
            done += size_t(r);
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            // An interrupted read is retried unless a stop was requested, in which case the
            // partial count is returned.
            if (stop_requested()) break;
        } else {
            throw Failure(fmt::format("reading the input failed: {}", std::strerror(errno)));
        }
    }
    return done;
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec ts;
    ts.tv_sec = time_t(s);
    // 1.25 splits into tv_sec 1 and tv_nsec 250000000; the remainder is not kept, so a signal ends
    // the sleep early.
    ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

}  // namespace tolvane
