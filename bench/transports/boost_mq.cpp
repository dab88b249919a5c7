// Boost.Interprocess message_queue, one per consumer, 256 messages deep.
// Busy-polling: the consumer retries try_receive in a loop instead of
// timed_receive; the producer's send blocks in both.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <memory>
#include <vector>

#include "../harness/harness.hpp"

namespace tvb {
namespace {

namespace bip = boost::interprocess;
// Maximum messages per queue, given to each queue at creation and reported by queue_depth; once
// this many records are unread, send blocks.
constexpr unsigned kDepth = 256;

class BoostSink : public Sink {
public:
    explicit BoostSink(const std::vector<std::string> &names) {
        for (auto &n : names) q_.push_back(std::make_unique<bip::message_queue>(bip::open_only, n.c_str()));
    }
    void send(const void *rec, uint32_t len) override {
        // Each record goes to every queue in order with priority 0, so one full queue also holds
        // back the records for the queues after it.
        for (auto &q : q_) q->send(rec, len, 0);
    }

private:
    std::vector<std::unique_ptr<bip::message_queue>> q_;
};

class BoostSource : public Source {
public:
    BoostSource(const std::string &name, bool spin) : q_(bip::open_only, name.c_str()), spin_(spin) {}
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        bip::message_queue::size_type got = 0;
        unsigned prio = 0;
        uint32_t n = 0;
        // Drains at most 64 waiting messages per call without blocking; buf_ is kMaxRecord bytes,
        // the maximum message size each queue was created with.
        while (n < 64 && q_.try_receive(buf_, sizeof buf_, got, prio)) {
            fn(ctx, buf_, uint32_t(got));
            ++n;
        }
        // If anything was delivered, or the source is busy-polling, the call returns at once; only
        // an empty blocking poll goes on to wait.
        if (n || spin_) return n;
        // timed_receive takes an absolute deadline in UTC, so the timeout is added to the current
        // universal time: 5 ms becomes now plus 5 ms.
        auto until = boost::posix_time::microsec_clock::universal_time() +
                     boost::posix_time::milliseconds(timeout_ms);
        // Waits for a single message; a timeout returns 0, and a message returns 1 without a
        // further drain.
        if (!q_.timed_receive(buf_, sizeof buf_, got, prio, until)) return 0;
        fn(ctx, buf_, uint32_t(got));
        return 1;
    }

private:
    bip::message_queue q_;
    bool spin_;
    alignas(64) unsigned char buf_[kMaxRecord];
};

template <bool Spin>
class BoostMq : public Transport {
public:
    std::string description() const override {
        return Spin ? "Boost.Interprocess message_queue, try_receive busy-polling"
                    : "Boost.Interprocess message_queue, one per consumer";
    }
    bool setup(int consumers, const std::string &tag) override {
        try {
            for (int i = 0; i < consumers; ++i) {
                std::string n = tag + "-bmq" + std::to_string(i);
                // Removes any queue left under the same name, since create_only throws if one
                // exists.
                bip::message_queue::remove(n.c_str());
                // The local handle closes at the end of the loop body, but the named queue stays
                // until teardown removes it; any exception here fails setup.
                bip::message_queue q(bip::create_only, n.c_str(), kDepth, kMaxRecord);
                names_.push_back(n);
            }
        } catch (const std::exception &) {
            return false;
        }
        return true;
    }
    double queue_depth() const override { return kDepth; }
    std::unique_ptr<Sink> make_sink(int) override {
        try {
            return std::make_unique<BoostSink>(names_);
        } catch (const std::exception &) {
            return nullptr;
        }
    }
    std::unique_ptr<Source> make_source(int idx, int) override {
        try {
            // idx picks the queue setup made for that consumer, so it must be below the consumer
            // count given to setup.
            return std::make_unique<BoostSource>(names_[size_t(idx)], Spin);
        } catch (const std::exception &) {
            return nullptr;
        }
    }
    void teardown() override {
        for (auto &n : names_) bip::message_queue::remove(n.c_str());
        names_.clear();
    }

private:
    std::vector<std::string> names_;
};

}  // namespace
TVB_REGISTER("boost_mq", BoostMq<false>);
TVB_REGISTER("boost_mq_poll", BoostMq<true>);
}  // namespace tvb
