// iceoryx 2.0.3 (needs iox-roudi running): untyped publisher loaning a
// chunk per record; subscribers with a 256-sample queue that blocks the
// producer when full (lossless), reading in place, waiting on a WaitSet.
// Busy-polling: take() in a loop, no WaitSet.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "../harness/harness.hpp"
#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

namespace tvb {
namespace {

// Processes with the same parent build the same description, so a producer and its sibling
// consumers meet on one service, while runs under different parents stay apart; the instance
// string is cut to its capacity if too long.
iox::capro::ServiceDescription service() {
    std::string inst = "run" + std::to_string(getppid());
    return {"tvbench", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, inst.c_str()), "records"};
}

// The runtime leaves a socket and a lock file in /tmp named after it; the
// harness ends its children with _exit, so the parent removes them.
std::string runtime_prefix(pid_t parent) { return "tvbench-" + std::to_string(parent) + "-"; }

// Sets warnings as the log level, then registers this process with the iceoryx daemon under a name
// made of the parent's prefix, the role and its own pid: unique per process and findable by
// teardown.
void init_runtime(const char *role) {
    iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn,
                                                             iox::log::LogLevelOutput::kHideLogLevel);
    std::string n = runtime_prefix(getppid()) + role + "-" + std::to_string(getpid());
    iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, n.c_str()));
}

class IoxSink : public Sink {
public:
    IoxSink() : pub_(service(), options()) {}
    static iox::popo::PublisherOptions options() {
        iox::popo::PublisherOptions o;
        // Together with the subscribers' BLOCK_PRODUCER policy, this makes publish wait on a full
        // subscriber queue instead of dropping samples.
        o.subscriberTooSlowPolicy = iox::popo::ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER;
        return o;
    }
    void send(const void *rec, uint32_t len) override {
        // A failed loan, for example when no chunk is free, is retried after a pause until it
        // succeeds; publish then hands the chunk to the subscribers.
        for (;;) {
            auto r = pub_.loan(len);
            if (!r.has_error()) {
                void *p = r.value();
                std::memcpy(p, rec, len);
                pub_.publish(p);
                return;
            }
            cpu_relax();
        }
    }

private:
    iox::popo::UntypedPublisher pub_;
};

class IoxSource : public Source {
public:
    explicit IoxSource(bool spin) : sub_(service(), options()), spin_(spin) {
        // Only the blocking mode attaches the subscriber's has-data state to the wait set; an
        // attach error is ignored.
        if (!spin_) ws_.attachState(sub_, iox::popo::SubscriberState::HAS_DATA).or_else([](auto) {});
    }
    static iox::popo::SubscriberOptions options() {
        iox::popo::SubscriberOptions o;
        o.queueCapacity = 256;
        o.queueFullPolicy = iox::popo::QueueFullPolicy::BLOCK_PRODUCER;
        return o;
    }
    bool wait_connected() override {
        // Checks the subscription state up to 20000 times at 1 ms intervals, about 20 s in all.
        for (int i = 0; i < 20000; ++i) {
            if (sub_.getSubscriptionState() == iox::SubscribeState::SUBSCRIBED) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        uint32_t n = 0;
        for (;;) {
            auto r = sub_.take();
            if (!r.has_error()) {
                const void *p = r.value();
                // The payload is read in place, and its size comes from the chunk header; the
                // chunk goes back only after fn returns.
                fn(ctx, p, iox::mepoo::ChunkHeader::fromUserPayload(p)->userPayloadSize());
                sub_.release(p);
                if (++n == 64) return n;
                continue;
            }
            // Returns once something was delivered, when busy-polling, or after the one wait:
            // poll(5) on an empty queue waits up to 5 ms, takes again and, if still empty, returns
            // 0 because timeout_ms is now 0.
            if (n || spin_ || timeout_ms == 0) return n;
            ws_.timedWait(iox::units::Duration::fromMilliseconds(uint64_t(timeout_ms)));
            timeout_ms = 0;
        }
    }

private:
    iox::popo::UntypedSubscriber sub_;
    bool spin_;
    iox::popo::WaitSet<> ws_;
};

template <bool Spin>
class Iceoryx : public Transport {
public:
    std::string description() const override {
        return Spin ? "iceoryx 2.0.3 untyped pub/sub, queue 256, take() busy-polling"
                    : "iceoryx 2.0.3 untyped pub/sub, queue 256, blocking producer";
    }
    // Equal to the subscribers' queueCapacity.
    double queue_depth() const override { return 256; }
    std::unique_ptr<Sink> make_sink(int) override {
        init_runtime("pub");
        return std::make_unique<IoxSink>();
    }
    std::unique_ptr<Source> make_source(int, int) override {
        init_runtime("sub");
        return std::make_unique<IoxSource>(Spin);
    }
    void teardown() override {
        // Runs in the parent, whose pid is the getppid of its children, so this prefix matches
        // their runtime files; the trailing dash keeps pid 12 from matching 123.
        std::string prefix = runtime_prefix(getpid());
        if (DIR *d = opendir("/tmp")) {
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                    unlink(("/tmp/" + std::string(e->d_name)).c_str());
            closedir(d);
        }
    }
};

}  // namespace
TVB_REGISTER("iceoryx", Iceoryx<false>);
TVB_REGISTER("iceoryx_poll", Iceoryx<true>);
}  // namespace tvb
