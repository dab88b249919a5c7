// bridge_bench [SECONDS [PACED_RATE]]: figures for docs/bridge.md, on one loopback
// nats-server started here.
// bridge_bench outage kill9|sigterm|cluster [RUNS]: 10k records/s through a
// server killed for 5 s, a relay stopped and restarted 0.2 s later, or a
// 3-node cluster whose stream leader is killed; records lost and repeated.
// bridge_bench leaders [KILLS]: the stream leader killed every 5 s, KILLS times: how far B falls behind
// (BRIDGE_BENCH_LOGS=PREFIX keeps both relays' logs and each record's arrival and age in PREFIX.in/.out/.age).
// bridge_bench halves [ROUNDS]: flat out, bridge out alone (no consumer),
// then bridge in alone draining what it stored, then both at once, each
// against the engine and with the server's processor time per record.
// BRIDGE_BENCH_TOOL names another build of the tool to measure (an older one).
//   paced:    10k records/s of 1492 bytes end to end: losses, latency
//   flat out: records/s through the bridge pair with the default batching,
//             the same with spool files, and with one record per message
//             (BRIDGE_BENCH_FLAT set: only these and the engine figures)
//   engine:   the server's own asynchronous publish rate for messages of the
//             same sizes (plain, and with the relay's headers), same server,
//             measured just before each flat-out run
#include <fmt/core.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "harness.h"
#include "wire.h"

using namespace bridge_test;

namespace {

const char* tool() {
    const char* t = std::getenv("BRIDGE_BENCH_TOOL");
    return t && *t ? t : TOLVANE_TOOL;
}

struct Result {
    uint64_t sent = 0, received = 0, gaps = 0, relayed_losses = 0, unarrived = 0;
    uint64_t direct_gets = 0;  // messages bridge in took by direct gets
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
    Proc in({tool(), "bridge", "in", b, "--subject", subject, "-s", url, "--interval", "0", "--status-json"},
            dir.path("in" + tag + ".log"));
    std::vector<std::string> oa{tool(), "bridge", "out", a, "--subject", subject, "-s", url, "--interval", "0"};
    oa.insert(oa.end(), out_extra.begin(), out_extra.end());
    Proc out(oa, dir.path("out" + tag + ".log"));
    // A loaded server may take long to answer; a figure from a relay that
    // never started would be no figure.
    if (!reader.pump_until([&] { return out.log().find("next sequence") != std::string::npos; }, 300)) {
        fmt::print(stderr, "bridge out did not start:\n{}\n", out.log());
        std::exit(1);
    }
    reader.pump_for(0.3);
    Proc gen({BRIDGE_GEN, a, "0", std::to_string(count), std::to_string(rate), "1492"}, dir.path("gen" + tag + ".log"));
    // Until the last record arrives, or nothing more came for a second after
    // the producer ended.
    size_t last_n = 0;
    auto last_change = Clock::now();
    reader.pump_until(
        [&] {
            if (reader.got_counter(count - 1)) return true;
            if (reader.seen.size() != last_n) last_n = reader.seen.size(), last_change = Clock::now();
            return Clock::now() - last_change > std::chrono::seconds(1) && gen.exited();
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
        r.unarrived = count - 1 - prev;  // newer than the last record that came before the run ended
        r.gaps += r.unarrived;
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
    const std::string log = in.log();
    const size_t at = log.rfind("\"direct_gets\":");
    if (at != std::string::npos) r.direct_gets = std::strtoull(log.c_str() + at + 14, nullptr, 10);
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

// What a flat-out run stored is deleted before the next figure: the disk
// would still be writing it out while the next one is measured.
void drop_relayed(const std::string& url, const std::string& tag) {
    Engine e(url, true);
    js_DeleteStream(e.js, ("TOLVANE_bench_" + tag).c_str(), nullptr, nullptr);
}

// A file-storage stream for the engine's own figures, made afresh (what an
// earlier figure stored is deleted, so the disk is not still writing it out).
void raw_stream(jsCtx* js) {
    js_DeleteStream(js, "BENCH_RAW", nullptr, nullptr);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subj[] = {"bench.raw"};
    cfg.Name = "BENCH_RAW";
    cfg.Subjects = subj;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    js_AddStream(nullptr, js, &cfg, nullptr, nullptr);
}

uint64_t raw_stored(jsCtx* js) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, "BENCH_RAW", nullptr, nullptr) != NATS_OK) return 0;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
}

// Synchronous publish: one message, wait for its acknowledgement, next.
double engine_sync_rate(const std::string& url, uint64_t count, bool asap) {
    Engine e(url, asap);
    raw_stream(e.js);
    std::vector<char> payload(1492 + 4 + 56, 'x');
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i)
        js_Publish(nullptr, e.js, "bench.raw", payload.data(), int(payload.size()), nullptr, nullptr);
    return raw_stored(e.js) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Asynchronous publish, 256 in flight, messages stored per second. With
// relay_headers each message carries what the relay's carry: a message id
// for the duplicate window and the sequence its predecessor must have.
double engine_rate(const std::string& url, uint64_t count, size_t bytes, bool relay_headers = false) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 256;
    Engine e(url, true, &jo);
    raw_stream(e.js);
    std::vector<char> payload(bytes, 'x');
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (!relay_headers) {
            js_PublishAsync(e.js, "bench.raw", payload.data(), int(payload.size()), nullptr);
            continue;
        }
        natsMsg* m = nullptr;
        natsMsg_Create(&m, "bench.raw", nullptr, payload.data(), int(payload.size()));
        std::string id = fmt::format("bench-{}", i);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        po.ExpectLastSeq = i;  // 0 (unset) for the first
        if (js_PublishMsgAsync(e.js, &m, &po) != NATS_OK) natsMsg_Destroy(m);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    js_PublishAsyncComplete(e.js, &po);
    const double rate = raw_stored(e.js) / std::chrono::duration<double>(Clock::now() - t0).count();
    js_DeleteStream(e.js, "BENCH_RAW", nullptr, nullptr);
    return rate;
}

struct Tally {
    uint64_t lost = 0, repeated = 0, received = 0, markers = 0;
};

Tally tally(const DestReader& r, uint64_t count) {
    Tally t;
    t.received = r.seen.size();
    t.markers = r.relayed_losses();
    std::vector<bool> got(count);
    for (auto& s : r.seen) {
        if (s.counter < count && got[s.counter]) ++t.repeated;
        if (s.counter < count) got[s.counter] = true;
    }
    for (bool g : got) t.lost += !g;
    return t;
}

// 10k records/s for `seconds`; `event` runs at `at` seconds.
Tally outage_run(TempDir& dir, const std::string& tag, const std::string& urls, const std::vector<std::string>& out_extra,
                 double seconds, double at, const std::function<void(Proc& out)>& event) {
    std::string a = dir.stream("A" + tag), b = dir.stream("B" + tag), subject = "outage." + tag;
    void* w = kx_OpenWrite(a.c_str(), 0, 1000);
    kx_CloseWrite(w);
    DestReader reader(b);
    Proc in({tool(), "bridge", "in", b, "--subject", subject, "-s", urls, "--interval", "0"},
            dir.path("in" + tag + ".log"));
    std::vector<std::string> oa{tool(), "bridge", "out", a, "--subject", subject, "-s", urls, "--interval", "0"};
    oa.insert(oa.end(), out_extra.begin(), out_extra.end());
    Proc out(oa, dir.path("out" + tag + ".log"));
    reader.pump_until([&] { return out.log().find("next sequence") != std::string::npos; }, 60);
    const uint64_t count = uint64_t(10000 * seconds);
    Proc gen({BRIDGE_GEN, a, "0", std::to_string(count), "10000", "1492"}, dir.path("gen" + tag + ".log"));
    reader.pump_for(at);
    event(out);
    reader.pump_until([&] { return reader.got_counter(count - 1); }, seconds + 120);
    reader.pump_for(0.5);
    Tally t = tally(reader, count);
    if (t.lost || t.repeated) fmt::print("{}\n{}\n", out.log(), in.log());
    out.stop(SIGTERM);
    in.stop(SIGTERM);
    return t;
}

int outage(const std::string& kind, int runs) {
    for (int run = 0; run < runs; ++run) {
        TempDir dir;
        std::vector<std::unique_ptr<Server>> nodes;
        std::string urls;
        const int n = kind == "cluster" ? 3 : 1;
        int ports[3], routes[3];
        std::string all_routes;
        for (int i = 0; i < n; ++i) ports[i] = free_port(), routes[i] = free_port();
        for (int i = 0; i < n; ++i) all_routes += (i ? ",nats://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(routes[i]);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> extra;
            if (n > 1)
                extra = {"--name", "n" + std::to_string(i), "--cluster_name", "bench", "--cluster",
                         "nats://127.0.0.1:" + std::to_string(routes[i]), "--routes", all_routes};
            nodes.push_back(std::make_unique<Server>(dir.path("js" + std::to_string(i)), ports[i], extra));
            nodes.back()->start();
        }
        for (int i = 0; i < n; ++i) {
            if (!nodes[i]->wait_ready()) return 1;
            urls += (i ? "," : "") + nodes[i]->url();
        }
        auto t0 = Clock::now();
        Tally t;
        if (kind == "kill9") {
            t = outage_run(dir, "k", urls, {}, 20, 5, [&](Proc&) {
                nodes[0]->stop(SIGKILL);
                std::this_thread::sleep_for(std::chrono::seconds(5));
                nodes[0]->start();
            });
        } else if (kind == "sigterm") {
            t = outage_run(dir, "t", urls, {}, 10, 3, [&](Proc& out) {
                out.stop(SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                out.start({tool(), "bridge", "out", dir.stream("At"), "--subject", "outage.t", "-s", urls,
                           "--interval", "0"}, dir.path("out2.log"));
            });
        } else {
            t = outage_run(dir, "c", urls, {"--replicas", "3"}, 20, 5, [&](Proc&) {
                int leader = -1;
                natsConnection* nc = nullptr;
                jsCtx* js = nullptr;
                jsStreamInfo* si = nullptr;
                if (natsConnection_ConnectTo(&nc, urls.c_str()) == NATS_OK &&
                    natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                    js_GetStreamInfo(&si, js, "TOLVANE_outage_c", nullptr, nullptr) == NATS_OK) {
                    if (si->Cluster && si->Cluster->Leader) leader = si->Cluster->Leader[1] - '0';
                    jsStreamInfo_Destroy(si);
                }
                jsCtx_Destroy(js);
                natsConnection_Destroy(nc);
                if (leader >= 0) nodes[leader]->stop(SIGKILL);
                fmt::print("killed leader n{}\n", leader);
            });
        }
        fmt::print("{} run {}: received {}, lost {}, repeated {}, loss markers {} ({:.0f} s)\n", kind, run + 1,
                   t.received, t.lost, t.repeated, t.markers,
                   std::chrono::duration<double>(Clock::now() - t0).count());
        for (auto& s : nodes) s->stop();
    }
    return 0;
}

// bridge_bench leaders [KILLS]: 10k records/s through a 3-node cluster
// whose stream leader is killed every 5 s (the node before started again
// first, so that two of three always stand): how far B falls behind the
// producer (a record's age when B's reader gets it), records lost and
// repeated, and how often bridge in kept its consumer.
int leaders(int kills) {
    TempDir dir;
    std::vector<std::unique_ptr<Server>> nodes;
    int ports[3], routes[3];
    std::string urls, all_routes;
    for (int i = 0; i < 3; ++i) ports[i] = free_port(), routes[i] = free_port();
    for (int i = 0; i < 3; ++i) all_routes += (i ? ",nats://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(routes[i]);
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_unique<Server>(
            dir.path("js" + std::to_string(i)), ports[i],
            std::vector<std::string>{"--name", "n" + std::to_string(i), "--cluster_name", "bench", "--cluster",
                                     "nats://127.0.0.1:" + std::to_string(routes[i]), "--routes", all_routes}));
        nodes.back()->start();
    }
    for (int i = 0; i < 3; ++i) {
        if (!nodes[i]->wait_ready()) return 1;
        urls += (i ? "," : "") + nodes[i]->url();
    }
    const std::string a = dir.stream("Al"), b = dir.stream("Bl"), subject = "outage.l";
    void* w = kx_OpenWrite(a.c_str(), 0, 1000);
    kx_CloseWrite(w);
    DestReader reader(b);
    // A status line a second from each: where the time goes (BRIDGE_BENCH_LOGS keeps them).
    Proc in({tool(), "bridge", "in", b, "--subject", subject, "-s", urls, "--interval", "1", "--status-json"},
            dir.path("inl.log"));
    Proc out({tool(), "bridge", "out", a, "--subject", subject, "-s", urls, "--interval", "1", "--status-json",
              "--replicas", "3"},
             dir.path("outl.log"));
    reader.pump_until([&] { return out.log().find("next sequence") != std::string::npos; }, 60);
    const double seconds = 5.0 * (kills + 1);
    const uint64_t count = uint64_t(10000 * seconds);
    // The stream's end, asked every 20 ms: when each record was stored, so
    // that how far B stays behind the stream shows apart from the stream's
    // own stalls (no leader, no store) while a leader is elected.
    std::mutex sm;
    std::vector<std::pair<uint64_t, uint64_t>> stored;  // (steady ns, records stored)
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        if (natsConnection_ConnectTo(&nc, urls.c_str()) != NATS_OK || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK)
            return;
        while (polling) {
            natsMsg* m = nullptr;
            jsOptions o;
            jsOptions_Init(&o);
            o.Wait = 500;
            if (js_GetLastMsg(&m, js, "TOLVANE_outage_l", subject.c_str(), &o, nullptr) == NATS_OK) {
                tolvane::bridge::Header h;
                const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
                if (tolvane::bridge::decode_header({p, size_t(natsMsg_GetDataLength(m))}, h)) {
                    const uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             Clock::now().time_since_epoch()).count();
                    std::lock_guard lk(sm);
                    stored.emplace_back(now, h.next_seq());
                }
                natsMsg_Destroy(m);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    });
    Proc gen({BRIDGE_GEN, a, "0", std::to_string(count), "10000", "1492"}, dir.path("genl.log"));
    int down = -1;
    for (int k = 0; k < kills; ++k) {
        reader.pump_for(k ? 2.5 : 5);
        if (down >= 0) {
            nodes[down]->start();
            nodes[down]->wait_ready();
        }
        reader.pump_for(2.5);
        int leader = -1;
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        jsStreamInfo* si = nullptr;
        if (natsConnection_ConnectTo(&nc, urls.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
            js_GetStreamInfo(&si, js, "TOLVANE_outage_l", nullptr, nullptr) == NATS_OK) {
            if (si->Cluster && si->Cluster->Leader) leader = si->Cluster->Leader[1] - '0';
            jsStreamInfo_Destroy(si);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        if (leader >= 0) nodes[leader]->stop(SIGKILL);
        down = leader;
        fmt::print("kill {}: leader n{}\n", k + 1, leader);
    }
    reader.pump_until([&] { return reader.got_counter(count - 1); }, seconds + 120);
    reader.pump_for(0.5);
    polling = false;
    poller.join();
    // Behind the stream: from the first time the stream was seen holding a
    // record to its arrival in B (at most 20 ms short of the truth).
    std::vector<uint64_t> behind;
    for (size_t i = 0, k = 0; i < reader.seen.size(); ++i) {
        const Seen& s = reader.seen[i];
        while (k < stored.size() && stored[k].second <= s.counter) ++k;
        if (k == stored.size()) break;
        behind.push_back(s.arrival_ns > stored[k].first ? s.arrival_ns - stored[k].first : 0);
    }
    std::sort(behind.begin(), behind.end());
    auto bpct = [&](double p) { return behind.empty() ? 0.0 : behind[size_t(p * double(behind.size() - 1))] / 1e6; };
    Tally t = tally(reader, count);
    std::vector<uint64_t> age;
    for (auto& s : reader.seen) age.push_back(s.latency_ns);
    std::sort(age.begin(), age.end());
    auto pct = [&](double p) { return age.empty() ? 0.0 : age[size_t(p * double(age.size() - 1))] / 1e6; };
    in.stop(SIGTERM);
    out.stop(SIGTERM);
    const std::string log = in.log();
    if (const char* keep = std::getenv("BRIDGE_BENCH_LOGS")) {
        std::ofstream(std::string(keep) + ".in") << log;
        std::ofstream(std::string(keep) + ".out") << out.log();
        if (FILE* f = std::fopen((std::string(keep) + ".age").c_str(), "w")) {
            for (auto& s : reader.seen)
                std::fprintf(f, "%llu %llu %llu\n", (unsigned long long)s.counter, (unsigned long long)s.arrival_ns,
                             (unsigned long long)s.latency_ns);
            std::fclose(f);
        }
    }
    const size_t kept = log.rfind("\"consumers_kept\":");
    fmt::print("leaders: {} kills, received {}, lost {}, repeated {}, loss markers {}; age in B p50 {:.1f} ms, p99 "
               "{:.0f} ms, max {:.0f} ms; records older than 1 s in B {}; consumers kept {}; B behind the stream: p50 "
               "{:.0f} ms, p99 {:.0f} ms, max {:.0f} ms, records more than 1 s behind {} (of {} timed)\n",
               kills, t.received, t.lost, t.repeated, t.markers, pct(0.5), pct(0.99), pct(1.0),
               std::count_if(age.begin(), age.end(), [](uint64_t n) { return n > 1'000'000'000ull; }),
               kept == std::string::npos ? std::string("?") : log.substr(kept + 17, log.find(',', kept) - kept - 17),
               bpct(0.5), bpct(0.99), bpct(1.0),
               std::count_if(behind.begin(), behind.end(), [](uint64_t n) { return n > 1'000'000'000ull; }),
               behind.size());
    for (auto& s : nodes) s->stop();
    return 0;
}

// The server's processor time so far (user and system), in ns.
uint64_t cpu_ns(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    std::istringstream is(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; is >> x;) f.push_back(x);
    return f.size() > 12 ? (std::stoull(f[11]) + std::stoull(f[12])) * 1'000'000'000ull / uint64_t(sysconf(_SC_CLK_TCK)) : 0;
}

// The pid in the ports file the server writes into its folder.
pid_t server_pid(const std::string& dir) {
    for (auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("nats-server_", 0) == 0) return std::atoi(n.c_str() + 12);
    }
    return 0;
}

int halves(int rounds) {
    TempDir dir;
    Server server(dir.path("js"));
    server.start();
    if (!server.wait_ready()) return 1;
    const std::string url = server.url();
    const pid_t spid = server_pid(dir.path("js"));
    const size_t batch_bytes = 56 + 64 * (4 + 1492);
    const uint64_t n = 2000000;
    const double per_k = 1e3 / 1e6;  // ns per record -> ms per 1000 records
    for (int round = 0; round < rounds; ++round) {
        const std::string tag = "h" + std::to_string(round), subject = "bench." + tag;
        const std::string a = dir.stream("A" + tag), b = dir.stream("B" + tag);
        const double engine = engine_rate(url, 20000, batch_bytes) * 64;

        // bridge out alone: records stored per second, from the stream's bytes over time.
        void* w = kx_OpenWrite(a.c_str(), 0, 1000);
        kx_CloseWrite(w);
        Proc out({tool(), "bridge", "out", a, "--subject", subject, "-s", url, "--interval", "0"},
                 dir.path("out" + tag + ".log"));
        Engine probe(url, true);
        auto stored = [&] {
            jsStreamInfo* si = nullptr;
            if (js_GetStreamInfo(&si, probe.js, ("TOLVANE_bench_" + tag).c_str(), nullptr, nullptr) != NATS_OK) return uint64_t(0);
            const uint64_t bytes = si->State.Bytes;
            jsStreamInfo_Destroy(si);
            return bytes;
        };
        for (auto end = Clock::now() + std::chrono::seconds(300); out.log().find("next sequence") == std::string::npos;) {
            if (Clock::now() > end || out.exited()) return fmt::print(stderr, "bridge out did not start:\n{}\n", out.log()), 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const uint64_t cpu0 = cpu_ns(spid);
        Proc gen({BRIDGE_GEN, a, "0", std::to_string(n), "400000", "1492"}, dir.path("gen" + tag + ".log"));
        uint64_t first = 0, last = 0;
        auto t_first = Clock::now(), t_last = Clock::now(), changed = Clock::now();
        while (!gen.exited() || Clock::now() - changed < std::chrono::seconds(1)) {
            const uint64_t bytes = stored();
            if (bytes != last) {
                if (!first) first = bytes, t_first = Clock::now();
                last = bytes, t_last = changed = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out.stop(SIGTERM);
        const uint64_t cpu1 = cpu_ns(spid);
        const double out_records = last / 1496.0;  // 1492 bytes and a length word each, headers aside
        const double out_rate = (last - first) / 1496.0 / std::max(1e-9, std::chrono::duration<double>(t_last - t_first).count());

        // bridge in alone, draining what bridge out stored.
        double in_rate = 0;
        uint64_t drained = 0;
        {
            DestReader reader(b);
            Proc in({tool(), "bridge", "in", b, "--subject", subject, "-s", url, "--interval", "0"},
                    dir.path("in" + tag + ".log"));
            size_t seen = 0;
            auto moved = Clock::now();
            reader.pump_until([&] {
                if (reader.seen.size() != seen) seen = reader.seen.size(), moved = Clock::now();
                return seen && Clock::now() - moved > std::chrono::seconds(1);
            }, 600);
            in.stop(SIGTERM);
            drained = reader.seen.size();
            if (drained > 1)
                in_rate = drained / ((reader.seen.back().arrival_ns - reader.seen.front().arrival_ns) / 1e9);
        }
        const uint64_t cpu2 = cpu_ns(spid);
        drop_relayed(url, tag);

        // Both at once, against the engine measured again just before.
        const double engine2 = engine_rate(url, 20000, batch_bytes) * 64;
        Result r;
        const uint64_t cpu3 = cpu_ns(spid);
        const double chain = flat_rate(dir, url, tag + "c", n, 400000, {}, r);
        const uint64_t cpu4 = cpu_ns(spid);
        drop_relayed(url, tag + "c");
        fmt::print("round {}: engine {:.0f} records/s; bridge out alone {:.0f} records/s = {:.0f}% (server {:.1f} ms per "
                   "1000 records); bridge in alone {:.0f} records/s = {:.0f}% (server {:.1f} ms); engine again {:.0f}; "
                   "both {:.0f} records/s = {:.0f}% (server {:.1f} ms)\n",
                   round, engine, out_rate, 100 * out_rate / engine, (cpu1 - cpu0) * per_k / std::max(1.0, out_records),
                   in_rate, 100 * in_rate / engine, (cpu2 - cpu1) * per_k / std::max<double>(1, drained), engine2, chain,
                   100 * chain / engine2, (cpu4 - cpu3) * per_k / std::max<double>(1, r.received));
        std::fflush(stdout);
    }
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "halves") return halves(argc > 2 ? std::atoi(argv[2]) : 3);
    if (argc > 2 && std::string(argv[1]) == "outage") return outage(argv[2], argc > 3 ? std::atoi(argv[3]) : 1);
    if (argc > 1 && std::string(argv[1]) == "leaders") return leaders(argc > 2 ? std::atoi(argv[2]) : 10);
    double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const double paced_rate = argc > 2 ? std::atof(argv[2]) : 10000;
    TempDir dir;
    Server server(dir.path("js"));
    server.start();
    if (!server.wait_ready()) return 1;
    const std::string url = server.url();

    const bool flat_only = std::getenv("BRIDGE_BENCH_FLAT") != nullptr;
    for (bool memory : {false, true}) {
        if (flat_only) break;
        Result paced = run(dir, url, memory ? "pacedmem" : "paced", uint64_t(paced_rate * seconds), paced_rate,
                           memory ? std::vector<std::string>{"--memory"} : std::vector<std::string>{});
        fmt::print("paced {:.0f} rec/s x {:.0f} s, 1492 B, {} storage: sent {}, received {}, missing {}, loss markers "
                   "{}; latency p50 {:.0f} us, p90 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
                   paced_rate, seconds, memory ? "memory" : "file", paced.sent, paced.received, paced.gaps, paced.relayed_losses,
                   pct(paced.latencies, 0.5), pct(paced.latencies, 0.9), pct(paced.latencies, 0.99),
                   pct(paced.latencies, 1.0));
    }

    // "Flat out": the generator writes 400k records/s, more than the relay
    // carries, so the relay runs saturated and the source ring laps it. Each
    // relay figure is set against the engine's, measured just before it.
    const double over = 400000;
    const uint64_t n = uint64_t(over * seconds);
    const size_t batch_bytes = 56 + 64 * (4 + 1492);  // a relay message of 64 records
    fmt::print("engine: synchronous publish of 1552-byte messages: {:.0f} msg/s with the send-at-once option, "
               "{:.0f} msg/s without\n",
               engine_sync_rate(url, 3000, true), engine_sync_rate(url, 1000, false));
    const double headers64 = engine_rate(url, 20000, batch_bytes, true) * 64;
    const double engine64 = engine_rate(url, 20000, batch_bytes) * 64;
    fmt::print("engine: asynchronous publish of {}-byte messages (64 records): {:.0f} records/s; with the relay's "
               "headers (message id, expected last sequence): {:.0f} records/s\n",
               batch_bytes, engine64, headers64);
    Result r64, r1;
    double batched = flat_rate(dir, url, "flat64", n, over, {}, r64);
    drop_relayed(url, "flat64");
    fmt::print("flat out, up to 64 records per message: {:.0f} rec/s ({:.0f} MB/s) = {:.0f}% of the engine rate for "
               "64-record messages; received {} of {}, lost at the source {} (markers {}, after the last received {}); "
               "{} messages by direct gets\n",
               batched, batched * 1492 / 1e6, 100 * batched / engine64, r64.received, n, r64.gaps, r64.relayed_losses,
               r64.unarrived, r64.direct_gets);
    const double engine64b = engine_rate(url, 20000, batch_bytes) * 64;
    Result rsp;
    double spooled = flat_rate(dir, url, "flat64spool", n, over, {"--spool-dir", dir.path("spool")}, rsp);
    drop_relayed(url, "flat64spool");
    fmt::print("flat out, up to 64 records per message, spool files (--spool-dir): {:.0f} rec/s = {:.0f}% of the "
               "engine rate for 64-record messages measured again just before ({:.0f} records/s); received {} of {}, "
               "lost at the source {} (markers {}, after the last received {})\n",
               spooled, 100 * spooled / engine64b, engine64b, rsp.received, n, rsp.gaps, rsp.relayed_losses,
               rsp.unarrived);
    const double engine = engine_rate(url, 300000, 1492 + 4 + 56);
    fmt::print("engine: asynchronous publish of 1552-byte messages (one record + headers): {:.0f} msg/s\n", engine);
    double single = flat_rate(dir, url, "flat1", n, over, {"--max-batch", "1"}, r1);
    fmt::print("flat out, one record per message: {:.0f} rec/s = {:.0f}% of the engine rate; received {} of {}, "
               "lost at the source {} (markers {})\n",
               single, 100 * single / engine, r1.received, n, r1.gaps, r1.relayed_losses);
    server.stop();
    return 0;
}
