// Unix domain socket, SOCK_SEQPACKET: one connected pair per consumer,
// one message per record, blocking send. The consumer receives with
// MSG_DONTWAIT, then blocks in poll(), or busy-polls: retries in a loop.
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "fd_common.hpp"

namespace tvb {
namespace {

ssize_t send_nosignal(int fd, const void *rec, size_t len) { return ::send(fd, rec, len, MSG_NOSIGNAL); }

class SeqSource : public Source {
public:
    SeqSource(int fd, bool spin) : fd_(fd), spin_(spin) {}
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        uint32_t n = 0;
        for (;;) {
            ssize_t r = recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
            if (r > 0) {
                fn(ctx, buf_, uint32_t(r));
                if (++n == 64) return n;
                continue;
            }
            if (n || spin_ || !wait_readable(fd_, timeout_ms)) return n;
            timeout_ms = 0;
        }
    }

private:
    int fd_;
    bool spin_;
    alignas(64) unsigned char buf_[kMaxRecord];
};

template <bool Spin>
class UnixSeqpacket : public FdTransport<FdSink<send_nosignal>, SeqSource, Spin> {
public:
    std::string description() const override {
        return Spin ? "Unix socket SOCK_SEQPACKET, MSG_DONTWAIT busy-polling" : "Unix socket SOCK_SEQPACKET, one pair per consumer";
    }

private:
    bool open_pair(int &rd, int &wr) override {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return false;
        wr = sv[0];
        rd = sv[1];
        return true;
    }
};

}  // namespace
TVB_REGISTER("unix_seqpacket", UnixSeqpacket<false>);
TVB_REGISTER("unix_seqpacket_poll", UnixSeqpacket<true>);
}  // namespace tvb
