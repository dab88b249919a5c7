// Unix domain socket, SOCK_SEQPACKET: one connected pair per consumer,
// one message per record, blocking send. The consumer receives with
// MSG_DONTWAIT, then blocks in poll(), or busy-polls: retries in a loop.
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "fd_common.hpp"

namespace tvb {
namespace {

class SeqSink : public Sink {
public:
    explicit SeqSink(std::vector<int> fds) : fds_(std::move(fds)) {}
    void send(const void *rec, uint32_t len) override {
        for (int fd : fds_)
            while (::send(fd, rec, len, MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }
    }

private:
    std::vector<int> fds_;
};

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
class UnixSeqpacket : public Transport {
public:
    std::string description() const override {
        return Spin ? "Unix socket SOCK_SEQPACKET, MSG_DONTWAIT busy-polling" : "Unix socket SOCK_SEQPACKET, one pair per consumer";
    }
    bool setup(int consumers, const std::string &) override {
        for (int i = 0; i < consumers; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return false;
            fds_.wr.push_back(sv[0]);
            fds_.rd.push_back(sv[1]);
        }
        return true;
    }
    std::unique_ptr<Sink> make_sink(int) override {
        fds_.keep_producer();
        return std::make_unique<SeqSink>(fds_.wr);
    }
    std::unique_ptr<Source> make_source(int idx, int) override {
        fds_.keep_consumer(idx);
        return std::make_unique<SeqSource>(fds_.rd[size_t(idx)], Spin);
    }
    void teardown() override { fds_.close_all(); }

private:
    FdPairs fds_;
};

}  // namespace
TVB_REGISTER("unix_seqpacket", UnixSeqpacket<false>);
TVB_REGISTER("unix_seqpacket_poll", UnixSeqpacket<true>);
}  // namespace tvb
