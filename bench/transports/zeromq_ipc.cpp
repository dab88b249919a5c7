// ZeroMQ over ipc://: XPUB with ZMQ_XPUB_NODROP (lossless: the sender waits
// at the high-water mark, 1000 messages, instead of dropping), SUB per
// consumer. The producer counts subscriptions before it starts.
// Busy-polling: the consumer retries zmq_recv(ZMQ_DONTWAIT) in a loop
// instead of waiting in zmq_poll; the producer is the same in both.
#include <zmq.h>

#include <memory>

#include "../harness/harness.hpp"

namespace tvb {
namespace {

std::string endpoint() { return "ipc://" + run_dir() + "/zmq.sock"; }

class ZmqSink : public Sink {
public:
    ZmqSink() : ctx_(zmq_ctx_new()), s_(zmq_socket(ctx_, ZMQ_XPUB)) {
        int one = 1;
        // NODROP makes send fail at the high-water mark instead of dropping; VERBOSE passes up
        // every subscription message, even repeats of the same empty topic, so each consumer can
        // be counted.
        zmq_setsockopt(s_, ZMQ_XPUB_NODROP, &one, sizeof one);
        zmq_setsockopt(s_, ZMQ_XPUB_VERBOSE, &one, sizeof one);
        ok_ = zmq_bind(s_, endpoint().c_str()) == 0;
    }
    ~ZmqSink() override {
        int zero = 0;
        // A linger of 0 lets zmq_ctx_term return without waiting for undelivered messages.
        zmq_setsockopt(s_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(s_);
        zmq_ctx_term(ctx_);
    }
    bool wait_subscribers(int consumers) override {
        if (!ok_) return false;
        int ms = 20000;
        // Each receive waits at most 20 s; a timeout makes zmq_recv return -1, and the wait fails.
        zmq_setsockopt(s_, ZMQ_RCVTIMEO, &ms, sizeof ms);
        for (int seen = 0; seen < consumers;) {
            unsigned char m[16];
            int r = zmq_recv(s_, m, sizeof m, 0);
            if (r < 0) return false;
            // A subscription message begins with 1 and an unsubscription with 0, so three
            // consumers need three messages starting with 1.
            if (r >= 1 && m[0] == 1) ++seen;
        }
        return true;
    }
    void send(const void *rec, uint32_t len) override {
        // At the high-water mark the non-blocking send fails; the loop waits up to 1 ms for room
        // and retries until the record is queued.
        while (zmq_send(s_, rec, len, ZMQ_DONTWAIT) < 0) {
            zmq_pollitem_t it{s_, 0, ZMQ_POLLOUT, 0};
            zmq_poll(&it, 1, 1);
        }
    }

private:
    void *ctx_, *s_;
    bool ok_ = false;
};

class ZmqSource : public Source {
public:
    explicit ZmqSource(bool spin) : ctx_(zmq_ctx_new()), s_(zmq_socket(ctx_, ZMQ_SUB)), spin_(spin) {
        // An empty prefix subscribes to every message.
        zmq_setsockopt(s_, ZMQ_SUBSCRIBE, "", 0);
        ok_ = zmq_connect(s_, endpoint().c_str()) == 0;
    }
    ~ZmqSource() override {
        zmq_close(s_);
        zmq_ctx_term(ctx_);
    }
    // Reflects only whether zmq_connect was accepted; the producer's wait_subscribers confirms the
    // subscription itself.
    bool wait_connected() override { return ok_; }
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        uint32_t n = 0;
        for (;;) {
            int r = zmq_recv(s_, buf_, sizeof buf_, ZMQ_DONTWAIT);
            if (r > 0) {
                fn(ctx, buf_, uint32_t(r));
                if (++n == 64) return n;
                continue;
            }
            if (n || spin_) return n;
            zmq_pollitem_t it{s_, 0, ZMQ_POLLIN, 0};
            // Waits once for input; a timeout or error returns 0, otherwise timeout_ms becomes 0
            // so the next empty receive returns.
            if (zmq_poll(&it, 1, timeout_ms) <= 0) return 0;
            timeout_ms = 0;
        }
    }

private:
    void *ctx_, *s_;
    bool spin_;
    bool ok_ = false;
    alignas(64) unsigned char buf_[kMaxRecord];
};

template <bool Spin>
class ZeroMqIpc : public Transport {
public:
    std::string description() const override {
        return Spin ? "ZeroMQ XPUB/SUB over ipc://, ZMQ_DONTWAIT busy-polling" : "ZeroMQ XPUB/SUB over ipc://, XPUB_NODROP";
    }
    // ZeroMQ's default send high-water mark of 1000 messages.
    double queue_depth() const override { return 1000; }
    std::unique_ptr<Sink> make_sink(int) override { return std::make_unique<ZmqSink>(); }
    std::unique_ptr<Source> make_source(int, int) override { return std::make_unique<ZmqSource>(Spin); }
};

}  // namespace
TVB_REGISTER("zeromq_ipc", ZeroMqIpc<false>);
TVB_REGISTER("zeromq_ipc_poll", ZeroMqIpc<true>);
}  // namespace tvb
