// A pipe per consumer. Writes of 1492 bytes are atomic (below PIPE_BUF);
// the consumer reads up to 64 KiB at once and splits the records.
// Busy-polling: the consumer retries its non-blocking read in a loop
// instead of waiting in poll(); the producer's writes block in both.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fd_common.hpp"

namespace tvb {
namespace {

class PipeSource : public Source {
public:
    PipeSource(int fd, bool spin) : fd_(fd), spin_(spin) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        ssize_t r = read(fd_, buf_ + have_, sizeof buf_ - have_);
        if (r <= 0) {
            if (spin_ || !wait_readable(fd_, timeout_ms)) return 0;
            r = read(fd_, buf_ + have_, sizeof buf_ - have_);
            if (r <= 0) return 0;
        }
        have_ += size_t(r);
        uint32_t n = 0;
        size_t off = 0;
        for (; have_ - off >= kRecordSize; off += kRecordSize, ++n) fn(ctx, buf_ + off, kRecordSize);
        std::memmove(buf_, buf_ + off, have_ - off);
        have_ -= off;
        return n;
    }

private:
    int fd_;
    bool spin_;
    size_t have_ = 0;
    alignas(64) unsigned char buf_[65536];
};

template <bool Spin>
class Pipe : public FdTransport<FdSink<::write>, PipeSource, Spin> {
public:
    std::string description() const override { return Spin ? "pipe, O_NONBLOCK busy-polling" : "pipe, one per consumer"; }

private:
    bool open_pair(int &rd, int &wr) override {
        int p[2];
        if (pipe(p) != 0) return false;
        rd = p[0];
        wr = p[1];
        return true;
    }
};

}  // namespace
TVB_REGISTER("pipe", Pipe<false>);
TVB_REGISTER("pipe_poll", Pipe<true>);
}  // namespace tvb
