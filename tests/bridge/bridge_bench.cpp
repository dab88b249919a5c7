// bridge_bench [SECONDS [PACED_RATE]]: figures for docs/bridge.md, on one loopback
// nats-server started here.
//   paced:    10k records/s of 1492 bytes end to end: losses, latency
//   flat out: records/s through the bridge pair with the default batching
//             and with one record per message
//   engine:   the server's own asynchronous publish rate for 1492-byte
//             messages, same server, same run
#include <fmt/core.h>
#include <nats/nats.h>

#include <algorithm>

#include "harness.h"

using namespace bridge_test;

namespace {

struct Result {
    uint64_t sent = 0, received = 0, gaps = 0, relayed_losses = 0;
    double seconds = 0;
    std::vector<uint64_t> latencies;
};

double pct(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * v.size()))] / 1e3;
}

Result run(TempDir& dir, const std::string& url, const std::string& tag, uint64_t count, double rate,
           const std::vector<std::string>& out_extra = {}) {
    std::string a = dir.stream("A" + tag), b = dir.stream("B" + tag), subject = "bench." + tag;
    void* w = kx_OpenWrite(a.c_str(), 0, 1000);
    kx_CloseWrite(w);
    DestReader reader(b);
    Proc in({TOLVANE_TOOL, "bridge", "in", b, "--subject", subject, "-s", url, "--interval", "0"},
            dir.path("in" + tag + ".log"));
    std::vector<std::string> oa{TOLVANE_TOOL, "bridge", "out", a, "--subject", subject, "-s", url, "--interval", "0"};
    oa.insert(oa.end(), out_extra.begin(), out_extra.end());
    Proc out(oa, dir.path("out" + tag + ".log"));
    reader.pump_until([&] { return out.log().find("next sequence") != std::string::npos; }, 20);
    reader.pump_for(0.3);
    Proc gen({BRIDGE_GEN, a, "0", std::to_string(count), std::to_string(rate), "1492"}, dir.path("gen" + tag + ".log"));
    // Until the last record arrives, or nothing more came for a second.
    size_t last_n = 0;
    auto last_change = Clock::now();
    reader.pump_until(
        [&] {
            if (reader.got_counter(count - 1)) return true;
            if (reader.seen.size() != last_n) last_n = reader.seen.size(), last_change = Clock::now();
            return Clock::now() - last_change > std::chrono::seconds(1) && gen.wait(0) == 0;
        },
        600);
    gen.wait(10);
    reader.pump_for(0.2);
    Result r;
    r.sent = count;
    r.received = reader.seen.size();
    if (!reader.seen.empty()) {
        uint64_t prev = reader.seen.front().counter;
        r.gaps = prev;
        for (size_t i = 1; i < reader.seen.size(); ++i) {
            r.gaps += reader.seen[i].counter - prev - 1;
            prev = reader.seen[i].counter;
        }
        r.gaps += count - 1 - prev;
        for (auto& s : reader.seen) r.latencies.push_back(s.latency_ns);
        r.seconds = (reader.seen.back().arrival_ns - reader.seen.front().arrival_ns) / 1e9;
    }
    r.relayed_losses = reader.relayed_losses();
    if (const char* dump = std::getenv("BRIDGE_BENCH_DUMP")) {
        FILE* f = std::fopen((std::string(dump) + "." + tag).c_str(), "w");
        for (auto& s : reader.seen) std::fprintf(f, "%llu %llu\n", (unsigned long long)s.counter, (unsigned long long)s.latency_ns);
        std::fclose(f);
    }
    out.stop(SIGTERM);
    in.stop(SIGTERM);
    return r;
}

// Records received over the span in which they arrived.
double flat_rate(TempDir& dir, const std::string& url, const std::string& tag, uint64_t count, double rate,
                 const std::vector<std::string>& extra, Result& r) {
    r = run(dir, url, tag, count, rate, extra);
    return r.received / std::max(r.seconds, 1e-9);
}

// A connection and a JetStream context straight to the engine, no relay.
struct Engine {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    Engine(const std::string& url, bool asap, jsOptions* jo = nullptr) {
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetSendAsap(opts, asap);
        natsConnection_Connect(&nc, opts);
        natsConnection_JetStream(&js, nc, jo);
    }
    ~Engine() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        natsOptions_Destroy(opts);
    }
};

// Synchronous publish: one message, wait for its acknowledgement, next.
double engine_sync_rate(const std::string& url, uint64_t count, bool asap) {
    Engine e(url, asap);
    std::vector<char> payload(1492 + 4 + 56, 'x');
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i)
        js_Publish(nullptr, e.js, "bench.raw", payload.data(), int(payload.size()), nullptr, nullptr);
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

double engine_rate(const std::string& url, uint64_t count) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 256;
    Engine e(url, true, &jo);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subj[] = {"bench.raw"};
    cfg.Name = "BENCH_RAW";
    cfg.Subjects = subj;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    js_AddStream(nullptr, e.js, &cfg, nullptr, nullptr);
    std::vector<char> payload(1492 + 4 + 56, 'x');  // one relayed record's bytes
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) js_PublishAsync(e.js, "bench.raw", payload.data(), int(payload.size()), nullptr);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    js_PublishAsyncComplete(e.js, &po);
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const double paced_rate = argc > 2 ? std::atof(argv[2]) : 10000;
    TempDir dir;
    Server server(dir.path("js"), free_port());
    server.start();
    if (!server.wait_ready()) return 1;
    const std::string url = server.url();

    for (bool memory : {false, true}) {
        Result paced = run(dir, url, memory ? "pacedmem" : "paced", uint64_t(paced_rate * seconds), paced_rate,
                           memory ? std::vector<std::string>{"--memory"} : std::vector<std::string>{});
        fmt::print("paced {:.0f} rec/s x {:.0f} s, 1492 B, {} storage: sent {}, received {}, missing {}, loss markers "
                   "{}; latency p50 {:.0f} us, p90 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
                   paced_rate, seconds, memory ? "memory" : "file", paced.sent, paced.received, paced.gaps, paced.relayed_losses,
                   pct(paced.latencies, 0.5), pct(paced.latencies, 0.9), pct(paced.latencies, 0.99),
                   pct(paced.latencies, 1.0));
    }

    // "Flat out": the generator writes 250k records/s, more than the relay
    // carries, so the relay runs saturated and the source ring laps it.
    const double over = 250000;
    const uint64_t n = uint64_t(over * seconds);
    double engine = engine_rate(url, 300000);
    fmt::print("engine: asynchronous publish of 1552-byte messages (one record + headers): {:.0f} msg/s\n", engine);
    fmt::print("engine: synchronous publish, same messages: {:.0f} msg/s with the send-at-once option, {:.0f} msg/s "
               "without\n",
               engine_sync_rate(url, 3000, true), engine_sync_rate(url, 1000, false));
    Result r64, r1;
    double batched = flat_rate(dir, url, "flat64", n, over, {}, r64);
    fmt::print("flat out, up to 64 records per message: {:.0f} rec/s ({:.0f} MB/s) = {:.0f}% of the engine rate; "
               "received {} of {}, lost at the source {} (markers {})\n",
               batched, batched * 1492 / 1e6, 100 * batched / engine, r64.received, n, r64.gaps, r64.relayed_losses);
    double single = flat_rate(dir, url, "flat1", n, over, {"--max-batch", "1"}, r1);
    fmt::print("flat out, one record per message: {:.0f} rec/s = {:.0f}% of the engine rate; received {} of {}, "
               "lost at the source {} (markers {})\n",
               single, 100 * single / engine, r1.received, n, r1.gaps, r1.relayed_losses);
    server.stop();
    return 0;
}
