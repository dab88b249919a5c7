// tvbench: runs one measurement point and prints it as tab-separated rows
//   kind  transport  consumers  param  rep  metric  value
// bench/run.sh calls it once per point and per repeat; `tvbench report`
// turns the collected rows into docs/benchmarks.md and chart data.
#include "harness.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tvb {

// The map is a function-local static, so Registrar objects in other files can add entries during
// static initialisation whatever order those files start in. Being a std::map, it keeps transports
// sorted by name, which is the order `list` prints them in.
std::map<std::string, Factory> &registry() {
    static std::map<std::string, Factory> r;
    return r;
}

// Set by make_run_dir, which main calls only for ext, sat and lat. For list, report and limits it
// stays empty, and remove_run_dir then does nothing.
static std::string g_run_dir;
const std::string &run_dir() { return g_run_dir; }

// Each of these two receives argv shifted by one, so its own argv[1] is the word after the mode.
int report_main(int argc, char **argv);   // report.cpp
int extension_main(int argc, char **argv);  // extension.cpp

namespace {

// User plus system CPU time of the calling process, in nanoseconds. Each child calls it inside its
// own process, and callers only use the difference between two readings taken around the measured
// loop.
uint64_t cpu_ns_self() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval &t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_usec) * 1000u; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Context switches of this process so far: voluntary (it blocked) and
// involuntary (it was preempted).
struct Switches {
    uint64_t vol = 0, invol = 0;
    // Snapshot of the voluntary and involuntary counts. since() subtracts an earlier snapshot
    // taken in the same process, giving the switches of the code in between.
    static Switches now() {
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return {uint64_t(ru.ru_nvcsw), uint64_t(ru.ru_nivcsw)};
    }
    Switches since(const Switches &a) const { return {vol - a.vol, invol - a.invol}; }
};

// One slot per consumer inside the shared Control. Only consumer idx writes its slot, and the
// parent reads it after waitpid. The 64-byte alignment keeps two consumers from writing the same
// cache line. Fields stay zero if the consumer fails before filling them.
struct alignas(64) ConsumerResult {
    uint64_t received, lost, t_last, cpu_ns, checksum;
    Switches csw;
    uint64_t p50, p99, p999, pmax;
    int ok;
};

// Lives in an anonymous shared mapping made before fork, so the parent, the producer and every
// consumer see one object. ready counts consumers about to poll. The producer writes sent, t0, t1
// and its counters, then sets done with a release store. finished counts consumers that have
// stopped reading. ready and done sit on separate cache lines from the fields around them.
struct Control {
    alignas(64) std::atomic<int> ready;
    alignas(64) std::atomic<int> done;
    std::atomic<int> finished;
    uint64_t sent, t0, t1, prod_cpu_ns;
    Switches prod_csw;
    int prod_ok;
    alignas(64) ConsumerResult cons[kMaxConsumers];
};

// Field order matters: main fills Options by aggregate initialisation in the order kind,
// transport, consumers, seconds, rate, rep.
struct Options {
    std::string kind, transport;
    int consumers = 1;
    double seconds = 1.0;
    double rate = 0;  // records/s, latency mode
    int rep = 0;
};

// Checks cond first and then every 200 µs, so a condition already true returns at once even with a
// zero timeout. The deadline is fixed at entry. Returns false only when the deadline has passed
// and cond is still false.
bool wait_until(const std::function<bool()> &cond, double timeout_s) {
    uint64_t end = now_ns() + uint64_t(timeout_s * 1e9);
    while (!cond()) {
        if (now_ns() > end) return false;
        usleep(200);
    }
    return true;
}

// Per-consumer state handed to on_record as ctx. expected is the next sequence number not yet
// seen. last_seq starts at all ones so that last_seq + 1 wraps to 0: a consumer that got nothing
// then matches a producer that reports sent = 0.
struct ConsState {
    uint64_t expected = 0, received = 0, lost = 0, sum = 0, last_seq = ~0ull;
    bool latency = false;
    std::vector<uint32_t> samples;
};

// Reads every byte of the record (the sum is reported so it cannot be
// optimised away) and counts gaps in the sequence.
void on_record(void *ctx, const void *rec, uint32_t len) {
    // The receive time is read before the record is summed, so the cost of reading 1492 bytes is
    // not counted as latency.
    auto *s = static_cast<ConsState *>(ctx);
    uint64_t t = s->latency ? now_ns() : 0;
    RecordHead h;
    // memcpy rather than a cast, because the record pointer may point into shared memory with no
    // alignment guarantee.
    std::memcpy(&h, rec, sizeof h);
    const auto *p = static_cast<const unsigned char *>(rec);
    uint64_t acc = 0;
    uint32_t i = 0;
    // Sums 8-byte words, then the remaining bytes. For 1492 bytes that is 186 words and 4 single
    // bytes.
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc += w;
    }
    for (; i < len; ++i) acc += p[i];
    s->sum += acc;
    // Example: with expected 5, seq 8 arriving adds 3 to lost and sets expected to 9. A seq below
    // expected (repeated or reordered) changes neither counter, though last_seq still records it.
    if (h.seq > s->expected) s->lost += h.seq - s->expected;
    if (h.seq >= s->expected) s->expected = h.seq + 1;
    s->last_seq = h.seq;
    ++s->received;
    // Samples are kept only up to the capacity reserved in run_consumer, so push_back never
    // reallocates while reading. Records beyond that are still counted and summed.
    if (s->latency && s->samples.size() < s->samples.capacity()) {
        // A receive clock earlier than the due time gives 0. Values are clamped to 32 bits, about
        // 4.29 s.
        uint64_t d = t > h.stamp_ns ? t - h.stamp_ns : 0;
        s->samples.push_back(uint32_t(std::min<uint64_t>(d, 0xFFFFFFFFu)));
    }
}

// Picks the element at rank floor(q × n), capped at n − 1, with no interpolation. Example: n =
// 1000 gives rank 500 for q = 0.5 and 999 for q = 0.999. nth_element partly reorders v, which is
// harmless because each call needs only its own rank.
uint64_t percentile(std::vector<uint32_t> &v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// Runs in a forked child and never returns: every path ends in _exit, so destructors of the
// parent's copies never run here.
void run_consumer(Transport &t, const Options &o, Control *ctl, int idx) {
    ConsumerResult &r = ctl->cons[idx];
    auto src = t.make_source(idx, o.consumers);
    // On failure it still increments finished, so the producer's final wait is not held, and exits
    // 1 with r.ok left 0.
    if (!src || !src->wait_connected()) {
        std::fprintf(stderr, "%s: consumer %d could not connect\n", o.transport.c_str(), idx);
        ctl->finished.fetch_add(1);
        _exit(1);
    }
    ConsState st;
    st.latency = o.kind == "lat";
    // Reserve enough for every scheduled record plus slack, e.g. 100000 records/s for 1 s reserves
    // 100016.
    if (st.latency) st.samples.reserve(size_t(o.rate * o.seconds) + 16);
    uint64_t cpu0 = cpu_ns_self();
    Switches sw0 = Switches::now();
    // ready is raised only after the CPU and switch baselines are taken, so the producer starts
    // sending only once every consumer is measuring.
    ctl->ready.fetch_add(1);
    uint64_t idle_since = 0, clocked = 0;
    for (;;) {
        // A 10 ms poll timeout bounds how long the loop takes to notice done.
        uint32_t n = src->poll(10, on_record, &st);
        if (n) {
            idle_since = 0;
            // The clock is read once per 64 records, then on every batch once done is seen. So
            // t_last can lag the last record by up to 63 records if they all arrived before done
            // was observed.
            if (st.received - clocked >= 64 || ctl->done.load(std::memory_order_acquire)) {
                r.t_last = now_ns();
                clocked = st.received;
            }
            continue;
        }
        // While the producer is still running, an empty poll just polls again.
        if (!ctl->done.load(std::memory_order_acquire)) continue;
        // Normal end: the last record seen is the final one sent, sequence number sent − 1.
        if (st.last_seq + 1 == ctl->sent) break;
        uint64_t t = now_ns();
        // After done, 300 ms in a row without records ends the loop. Any batch resets idle_since
        // to 0, and now_ns is never 0, so 0 safely means "not idle".
        if (!idle_since) idle_since = t;
        else if (t - idle_since > 300000000u) break;  // the rest was lost
    }
    r.cpu_ns = cpu_ns_self() - cpu0;
    r.csw = Switches::now().since(sw0);
    // Records after the last one seen count as lost, e.g. sent 1000 and expected 990 adds 10.
    if (ctl->sent > st.expected) st.lost += ctl->sent - st.expected;
    r.received = st.received;
    r.lost = st.lost;
    r.checksum = st.sum;
    if (st.latency) {
        r.p50 = percentile(st.samples, 0.50);
        r.p99 = percentile(st.samples, 0.99);
        r.p999 = percentile(st.samples, 0.999);
        r.pmax = st.samples.empty() ? 0 : *std::max_element(st.samples.begin(), st.samples.end());
    }
    // ok is written before finished is incremented, so a producer that sees finished reach the
    // count sees finished results.
    r.ok = 1;
    ctl->finished.fetch_add(1);
    // Explicit reset, because _exit skips destructors and the source would otherwise never be
    // closed.
    src.reset();
    _exit(0);
}

// Runs in a forked child and ends in _exit. It waits until the sink reports its subscribers and
// until every consumer has raised ready, up to 30 s.
void run_producer(Transport &t, const Options &o, Control *ctl) {
    auto sink = t.make_sink(o.consumers);
    if (!sink || !sink->wait_subscribers(o.consumers) ||
        !wait_until([&] { return ctl->ready.load() >= o.consumers; }, 30)) {
        std::fprintf(stderr, "%s: producer could not reach its consumers\n", o.transport.c_str());
        // On failure, sent = 0 with done set lets a consumer that received nothing stop at once
        // through the last_seq wrap; others stop after 300 ms idle.
        ctl->sent = 0;
        ctl->done.store(1);
        _exit(1);
    }
    // The payload pattern is written once. Only the RecordHead at the front changes per record.
    alignas(64) unsigned char rec[kMaxRecord];
    for (uint32_t i = 0; i < sizeof rec; ++i) rec[i] = static_cast<unsigned char>(i * 131u + 7u);
    RecordHead h{0, 0};
    uint64_t cpu0 = cpu_ns_self();
    Switches sw0 = Switches::now();
    uint64_t t0 = now_ns();
    ctl->t0 = t0;
    uint64_t n = 0;
    // Example: rate 10000 gives period 100000 ns and record n is due at t0 + n × 100 µs. If sends
    // fall behind, later records are sent at once and their stamps show the delay.
    if (o.kind == "lat") {
        // Paced by schedule: each record carries the time it was due, so a
        // producer held up by a slow transport shows as latency.
        uint64_t total = uint64_t(o.rate * o.seconds);
        double period = 1e9 / o.rate;
        for (; n < total; ++n) {
            uint64_t due = t0 + uint64_t(double(n) * period);
            while (now_ns() < due) cpu_relax();
            h.seq = n;
            h.stamp_ns = due;
            std::memcpy(rec, &h, sizeof h);
            sink->send(rec, kRecordSize);
        }
    } else {
        // The clock is checked once every 256 sends, so n is always a multiple of 256 and the run
        // may pass end by up to 255 records.
        uint64_t end = t0 + uint64_t(o.seconds * 1e9);
        for (;;) {
            for (int k = 0; k < 256; ++k, ++n) {
                h.seq = n;
                std::memcpy(rec, &h, sizeof h);
                sink->send(rec, kRecordSize);
            }
            if (now_ns() >= end) break;
        }
    }
    // finish runs before t1 is taken, so the producer's time includes whatever the sink does to
    // complete.
    sink->finish();
    ctl->t1 = now_ns();
    ctl->prod_cpu_ns = cpu_ns_self() - cpu0;
    ctl->prod_csw = Switches::now().since(sw0);
    // Everything the consumers and parent read is stored before the release store of done, so a
    // consumer's acquire load of done also sees sent.
    ctl->sent = n;
    ctl->prod_ok = 1;
    ctl->done.store(1, std::memory_order_release);
    // Some transports drop what is in flight when the sender goes away.
    wait_until([&] { return ctl->finished.load() >= o.consumers; }, 60);
    sink.reset();
    _exit(0);
}

// The param column carries the rate in latency mode and the seconds otherwise; report.cpp rebuilds
// its keys from that text.
void row(const Options &o, const char *metric, double v) {
    std::printf("%s\t%s\t%d\t%g\t%d\t%s\t%.6g\n", o.kind.c_str(), o.transport.c_str(), o.consumers,
                o.kind == "lat" ? o.rate : o.seconds, o.rep, metric, v);
}

// Forks one process per consumer, then the producer; each child ends in _exit.
std::vector<pid_t> start_children(Transport &t, const Options &o, Control *ctl) {
    // Flushes stdio so buffered output is not duplicated into every child.
    std::fflush(nullptr);
    std::vector<pid_t> kids;
    for (int i = 0; i < o.consumers; ++i) {
        pid_t p = fork();
        // run_consumer never returns, so the child never reaches push_back. Consumers are forked
        // before the producer, which then waits for their ready.
        if (p == 0) run_consumer(t, o, ctl, i);
        kids.push_back(p);
    }
    pid_t prod = fork();
    if (prod == 0) run_producer(t, o, ctl);
    kids.push_back(prod);
    return kids;
}

// True when every child exited with 0 before the deadline; one that hangs
// is killed.
bool wait_children(const std::vector<pid_t> &kids, const Options &o) {
    bool all_ok = true;
    // One deadline for all children: 4 × seconds + 60 s, e.g. 64 s for a 1 s run. Once it has
    // passed, each child not yet exited is killed when its turn comes.
    uint64_t deadline = now_ns() + uint64_t((o.seconds * 4 + 60) * 1e9);
    for (pid_t k : kids) {
        int status = 0;
        for (;;) {
            pid_t w = waitpid(k, &status, WNOHANG);
            if (w == k) break;
            if (now_ns() > deadline) {
                std::fprintf(stderr, "%s: pid %d hung, killed\n", o.transport.c_str(), int(k));
                kill(k, SIGKILL);
                waitpid(k, &status, 0);
                all_ok = false;
                break;
            }
            usleep(2000);
        }
        // A killed child is also caught here, since it did not exit normally.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
    }
    return all_ok;
}

void producer_rows(const Options &o, const Control *ctl) {
    // Producer rate over its own t0 to t1. The per-record figures divide by at least 1, so sent =
    // 0 gives the raw totals.
    double secs = double(ctl->t1 - ctl->t0) / 1e9;
    row(o, "prod_rps", double(ctl->sent) / secs);
    const double sent = double(std::max<uint64_t>(ctl->sent, 1));
    row(o, "prod_cpu_ns", double(ctl->prod_cpu_ns) / sent);
    row(o, "prod_vcsw", double(ctl->prod_csw.vol) / sent);
    row(o, "prod_ivcsw", double(ctl->prod_csw.invol) / sent);
}

void consumer_rows(const Options &o, const Control *ctl, double queue_depth) {
    double sum_rps = 0, min_rps = 1e300, lost = 0, cpu = 0, recv = 0, vcsw = 0, ivcsw = 0;
    uint64_t p50 = 0, p99 = 0, p999 = 0, pmax = 0;
    for (int i = 0; i < o.consumers; ++i) {
        const ConsumerResult &r = ctl->cons[i];
        // Each consumer's rate runs from the producer's start to that consumer's last stamped
        // record. A consumer with no stamp after t0 gets a 1 ns span.
        double cs = double(r.t_last > ctl->t0 ? r.t_last - ctl->t0 : 1) / 1e9;
        double rps = double(r.received) / cs;
        sum_rps += rps;
        min_rps = std::min(min_rps, rps);
        lost += double(r.lost);
        cpu += double(r.cpu_ns);
        vcsw += double(r.csw.vol);
        ivcsw += double(r.csw.invol);
        recv += double(r.received);
        // Each percentile is the maximum over consumers, so each is the worst consumer's, possibly
        // a different one per percentile.
        p50 = std::max(p50, r.p50);
        p99 = std::max(p99, r.p99);
        p999 = std::max(p999, r.p999);
        pmax = std::max(pmax, r.pmax);
        row(o, ("cons_rps_" + std::to_string(i)).c_str(), rps);
    }
    // cons_rps is the mean of per-consumer rates, while the CPU and switch figures below divide
    // totals over all consumers by all records received.
    row(o, "cons_rps", sum_rps / o.consumers);
    row(o, "cons_rps_min", min_rps);
    row(o, "lost", lost);
    // queue_depth is printed only for transports that report one above zero.
    if (queue_depth > 0) row(o, "queue_depth", queue_depth);
    row(o, "cons_cpu_ns", cpu / std::max(recv, 1.0));
    row(o, "cons_vcsw", vcsw / std::max(recv, 1.0));
    row(o, "cons_ivcsw", ivcsw / std::max(recv, 1.0));
    if (o.kind == "lat") {
        // The worst consumer's percentiles.
        row(o, "p50_ns", double(p50));
        row(o, "p99_ns", double(p99));
        row(o, "p999_ns", double(p999));
        row(o, "max_ns", double(pmax));
    }
}

int run_point(const Options &o) {
    auto it = registry().find(o.transport);
    if (it == registry().end()) {
        std::fprintf(stderr, "unknown transport %s\n", o.transport.c_str());
        return 2;
    }
    // The range is checked because Control has room for kMaxConsumers results.
    if (o.consumers < 1 || o.consumers > kMaxConsumers) return 2;
    auto t = it->second();
    // The tag includes the pid so concurrent runs get distinct channel names.
    std::string tag = "tvb" + std::to_string(getpid());
    if (!t->setup(o.consumers, tag)) {
        std::fprintf(stderr, "%s: setup failed\n", o.transport.c_str());
        return 1;
    }
    // Anonymous shared memory starts zero-filled and stays shared across fork. Placement-new
    // constructs the atomics in it.
    void *mem = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    auto *ctl = new (mem) Control();
    bool all_ok = wait_children(start_children(*t, o, ctl), o);
    // Teardown runs in the parent only after wait_children has reaped or killed every child.
    t->teardown();
    // No rows are printed unless every child exited 0 and the producer marked success, so a
    // partial run leaves nothing in the results.
    if (!all_ok || !ctl->prod_ok) {
        std::fprintf(stderr, "%s x%d: run failed\n", o.transport.c_str(), o.consumers);
        munmap(mem, sizeof(Control));
        return 1;
    }
    producer_rows(o, ctl);
    // queue_depth is read after teardown, so a transport must keep that figure past teardown.
    consumer_rows(o, ctl, t->queue_depth());
    std::fflush(stdout);
    munmap(mem, sizeof(Control));
    return 0;
}

// The machine's limits: copying a record into and out of a 6 MB ring of
// nodes, and one cache line passed between two processes.
int run_limits(int rep) {
    Options o;
    o.kind = "limit";
    o.transport = "machine";
    o.rep = rep;
    // 1500-byte nodes × 4096 nodes is about 6.1 MB. Each copy lands 4 bytes into its node, after
    // the space of a length word.
    const size_t node = 1500, nodes = 4096;
    std::vector<unsigned char> ring(node * nodes + 64), rec(kMaxRecord, 0x5a), out(kMaxRecord);
    // The volatile pointer and the empty asm with a memory clobber stop the compiler from removing
    // or merging the copies.
    auto *volatile sink = out.data();
    // Pass 0 copies into the ring and pass 1 out of it. 2,000,000 iterations cover the ring about
    // 488 times.
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t iters = 2000000;
        uint64_t t0 = now_ns();
        for (uint64_t i = 0; i < iters; ++i) {
            unsigned char *dst = ring.data() + (i % nodes) * node + 4;
            if (pass == 0) std::memcpy(dst, rec.data(), kRecordSize);
            else std::memcpy(sink, dst, kRecordSize);
            asm volatile("" ::: "memory");
        }
        double ns = double(now_ns() - t0) / double(iters);
        row(o, pass == 0 ? "memcpy_in_ns" : "memcpy_out_ns", ns);
    }
    // Ping-pong on one shared line: half the round trip is the one-way time.
    auto *line = static_cast<std::atomic<uint64_t> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (line) std::atomic<uint64_t>(0);
    const uint64_t trips = 200000;
    pid_t p = fork();
    if (p == 0) {
        for (uint64_t i = 0; i < trips; ++i) {
            while (line->load(std::memory_order_acquire) != 2 * i + 1) cpu_relax();
            line->store(2 * i + 2, std::memory_order_release);
        }
        _exit(0);
    }
    uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < trips; ++i) {
        line->store(2 * i + 1, std::memory_order_release);
        while (line->load(std::memory_order_acquire) != 2 * i + 2) cpu_relax();
    }
    double rt = double(now_ns() - t0) / double(trips);
    // Reaped after timing, so the wait does not count in the round-trip figure.
    waitpid(p, nullptr, 0);
    row(o, "cacheline_oneway_ns", rt / 2);
    munmap(line, 4096);
    return 0;
}

// TVB_DIR names the folder the run's streams live in; tmpfs by default.
void make_run_dir() {
    struct stat st;
    // A non-empty TVB_DIR wins, then /dev/shm if it is a directory, then /tmp.
    const char *chosen = std::getenv("TVB_DIR");
    std::string base = chosen && *chosen ? chosen
                       : (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm"
                                                                            : "/tmp";
    std::string templ = base + "/tvbench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's data.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_run_dir = buf.data();
}

void remove_run_dir() {
    if (g_run_dir.empty()) return;
    // Removes the folder and whatever streams remain in it through the shell, with the path in
    // single quotes.
    std::string cmd = "rm -rf '" + g_run_dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_run_dir.c_str());
}

int usage() {
    std::fprintf(stderr,
                 "usage: tvbench list\n"
                 "       tvbench sat TRANSPORT CONSUMERS SECONDS REP\n"
                 "       tvbench lat TRANSPORT CONSUMERS RATE SECONDS REP\n"
                 "       tvbench limits REP\n"
                 "       tvbench ext idle|writer ...\n"
                 "       tvbench report RESULTS.tsv META.txt OUTDIR\n");
    return 2;
}

}  // namespace
}  // namespace tvb

int main(int argc, char **argv) {
    using namespace tvb;
    // list, report and limits run without a run folder. Every other mode creates one and removes
    // it before returning.
    if (argc < 2) return usage();
    std::string mode = argv[1];
    if (mode == "list") {
        for (auto &kv : registry()) std::printf("%s\t%s\n", kv.first.c_str(), kv.second()->description().c_str());
        return 0;
    }
    if (mode == "report") return report_main(argc - 1, argv + 1);
    if (mode == "limits" && argc == 3) return run_limits(std::atoi(argv[2]));
    make_run_dir();
    int rc = 2;
    if (mode == "ext") {
        rc = extension_main(argc - 1, argv + 1);
    } else if (mode == "sat" && argc == 6) {
        // sat: seconds from argv[4], rate 0.
        Options o{"sat", argv[2], std::atoi(argv[3]), std::atof(argv[4]), 0, std::atoi(argv[5])};
        rc = run_point(o);
    } else if (mode == "lat" && argc == 7) {
        // lat takes RATE before SECONDS on the command line, so argv[5] goes to seconds and
        // argv[4] to rate.
        Options o{"lat", argv[2], std::atoi(argv[3]), std::atof(argv[5]), std::atof(argv[4]), std::atoi(argv[6])};
        rc = run_point(o);
    } else {
        rc = usage();
    }
    remove_run_dir();
    return rc;
}
