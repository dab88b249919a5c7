// POSIX message queue, one per consumer. The system default depth is 10;
// the adapter moves the run into a private IPC namespace where it may raise
// that limit, asks for 256 (as deep as an iceoryx queue) and halves the
// depth until the per-user byte limit accepts it. The depth used is reported.
// Busy-polling: the consumer's end is opened O_NONBLOCK and its receive
// retried in a loop; the producer's sends block in both.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/resource.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "../harness/harness.hpp"

namespace tvb {
namespace {

class MqSink : public Sink {
public:
    explicit MqSink(const std::vector<std::string> &names) {
        for (auto &n : names) q_.push_back(mq_open(n.c_str(), O_WRONLY));
    }
    ~MqSink() override {
        for (mqd_t q : q_) mq_close(q);
    }
    bool wait_subscribers(int) override {
        for (mqd_t q : q_)
            if (q == mqd_t(-1)) return false;
        return true;
    }
    void send(const void *rec, uint32_t len) override {
        for (mqd_t q : q_)
            while (mq_send(q, static_cast<const char *>(rec), len, 0) < 0 && errno == EINTR) {
            }
    }

private:
    std::vector<mqd_t> q_;
};

class MqSource : public Source {
public:
    MqSource(const std::string &name, bool spin)
        : q_(mq_open(name.c_str(), O_RDONLY | (spin ? O_NONBLOCK : 0))), spin_(spin) {}
    ~MqSource() override {
        if (q_ != mqd_t(-1)) mq_close(q_);
    }
    bool wait_connected() override { return q_ != mqd_t(-1); }
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        if (spin_) {
            uint32_t n = 0;
            for (ssize_t r; n < 64 && (r = mq_receive(q_, buf_, sizeof buf_, nullptr)) > 0; ++n)
                fn(ctx, buf_, uint32_t(r));
            return n;
        }
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += long(timeout_ms) * 1000000L;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        ssize_t r = mq_timedreceive(q_, buf_, sizeof buf_, nullptr, &until);
        if (r <= 0) return 0;
        fn(ctx, buf_, uint32_t(r));
        return 1;
    }

private:
    mqd_t q_;
    bool spin_;
    alignas(64) char buf_[kMaxRecord];
};

template <bool Spin>
class PosixMqueue : public Transport {
public:
    std::string description() const override {
        return Spin ? "POSIX message queue, O_NONBLOCK busy-polling" : "POSIX message queue, one per consumer";
    }
    bool setup(int consumers, const std::string &tag) override {
        rlimit lim;
        if (getrlimit(RLIMIT_MSGQUEUE, &lim) == 0) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_MSGQUEUE, &lim);
        }
        // Only for this process and the ones it forks from now on.
        if (unshare(CLONE_NEWIPC) == 0) {
            if (FILE *f = std::fopen("/proc/sys/fs/mqueue/msg_max", "w")) {
                std::fputs("256", f);
                std::fclose(f);
            }
        }
        for (long depth : {256L, 128L, 64L, 32L, 16L, 10L}) {
            teardown();
            bool ok = true;
            for (int i = 0; i < consumers && ok; ++i) {
                std::string n = "/" + tag + "-mq" + std::to_string(i);
                mq_unlink(n.c_str());
                mq_attr a{};
                a.mq_maxmsg = depth;
                a.mq_msgsize = kMaxRecord;
                mqd_t q = mq_open(n.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &a);
                if (q == mqd_t(-1)) {
                    ok = false;
                    break;
                }
                mq_close(q);
                names_.push_back(n);
            }
            if (ok) {
                depth_ = double(depth);
                return true;
            }
        }
        return false;
    }
    double queue_depth() const override { return depth_; }
    std::unique_ptr<Sink> make_sink(int) override { return std::make_unique<MqSink>(names_); }
    std::unique_ptr<Source> make_source(int idx, int) override {
        return std::make_unique<MqSource>(names_[size_t(idx)], Spin);
    }
    void teardown() override {
        for (auto &n : names_) mq_unlink(n.c_str());
        names_.clear();
    }

private:
    std::vector<std::string> names_;
    double depth_ = 0;
};

}  // namespace
TVB_REGISTER("posix_mqueue", PosixMqueue<false>);
TVB_REGISTER("posix_mqueue_poll", PosixMqueue<true>);
}  // namespace tvb
