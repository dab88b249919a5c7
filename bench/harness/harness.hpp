// The comparison harness: one producer process, N consumer processes, one
// transport adapter. Adding a transport is one file in bench/transports/
// that defines a Transport and registers it with TVB_REGISTER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tvb {

constexpr uint32_t kRecordSize = 1492;   // one TDataArray
constexpr uint32_t kMaxRecord = 1496;    // the default node payload
constexpr int kMaxConsumers = 16;

inline uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// What every transport must carry: a sequence number and the send time
// at the start of the record; the rest is payload.
struct RecordHead {
    uint64_t seq;
    uint64_t stamp_ns;
};

using RecordFn = void (*)(void *ctx, const void *rec, uint32_t len);

// Producer side of a transport, made in the producer process.
struct Sink {
    virtual ~Sink() = default;
    // Blocks until every consumer is connected, when the transport can
    // tell (subscriptions); false on timeout.
    virtual bool wait_subscribers(int /*consumers*/) { return true; }
    // Delivers one record to every consumer, waiting rather than dropping.
    virtual void send(const void *rec, uint32_t len) = 0;
    virtual void finish() {}
};

// Consumer side, made in each consumer process.
struct Source {
    virtual ~Source() = default;
    // True once records sent from now on will reach this consumer.
    virtual bool wait_connected() { return true; }
    // Hands every record available now to fn (at least one if any arrives
    // within timeout_ms) and returns how many. Copying transports pass a
    // pointer to their copy, zero-copy ones a pointer into shared memory.
    virtual uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) = 0;
};

struct Transport {
    virtual ~Transport() = default;
    virtual std::string description() const = 0;
    // Runs in the parent before any fork: channels that must be inherited.
    virtual bool setup(int /*consumers*/, const std::string & /*tag*/) { return true; }
    // Messages a consumer's queue holds, for transports that have one.
    virtual double queue_depth() const { return 0; }
    virtual std::unique_ptr<Sink> make_sink(int consumers) = 0;
    virtual std::unique_ptr<Source> make_source(int index, int consumers) = 0;
    // Runs in the parent after every child ended.
    virtual void teardown() {}
};

using Factory = std::function<std::unique_ptr<Transport>()>;
std::map<std::string, Factory> &registry();

struct Registrar {
    Registrar(const char *name, Factory f) { registry()[name] = std::move(f); }
};

#define TVB_CONCAT2(a, b) a##b
#define TVB_CONCAT(a, b) TVB_CONCAT2(a, b)
#define TVB_REGISTER(name, type) \
    static ::tvb::Registrar TVB_CONCAT(tvb_reg_, __LINE__)(name, [] { return std::unique_ptr<::tvb::Transport>(new type()); })

// A folder private to this run (on tmpfs when there is one).
const std::string &run_dir();

}  // namespace tvb
