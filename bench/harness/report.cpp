// tvbench report RESULTS.tsv META.tsv OUTDIR
// Reads the rows of one run, takes the median and spread of the repeats,
// and writes OUTDIR/benchmarks.md plus the data files the charts plot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tvb {

namespace {

// NaN fields when a key had no values. ok() tests the count, and the NaN makes ratio and fmt print
// "-".
struct Stat {
    double med = NAN, lo = NAN, hi = NAN;
    size_t n = 0;
    bool ok() const { return n > 0; }
};

// v holds every repeat's value for a key. The three sets give the report's axes: consumer counts,
// latency rates and transports.
struct Results {
    std::map<std::string, std::vector<double>> v;
    std::set<int> sat_consumers;
    std::set<double> lat_rates;
    std::set<std::string> transports;

    // param is kept as the text the harness printed with %g, so a lookup must format numbers the
    // same way. pstr does that.
    static std::string key(const std::string &kind, const std::string &tr, int c, const std::string &param,
                           const std::string &metric) {
        return kind + "|" + tr + "|" + std::to_string(c) + "|" + param + "|" + metric;
    }
    // Sorts a copy, so repeated lookups leave v unchanged. Example: {3, 1, 2, 4} gives lo 1, hi 4
    // and a median of (2 + 3) / 2 = 2.5.
    Stat get(const std::string &kind, const std::string &tr, int c, const std::string &param,
             const std::string &metric) const {
        Stat s;
        auto it = v.find(key(kind, tr, c, param, metric));
        if (it == v.end() || it->second.empty()) return s;
        std::vector<double> x = it->second;
        std::sort(x.begin(), x.end());
        s.n = x.size();
        s.lo = x.front();
        s.hi = x.back();
        s.med = x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
        return s;
    }
};

// Scales by G, M or k with sig significant digits. The k suffix starts at 1e4. Example: 12345
// gives "12.3k" and 2.5e6 gives "2.5M".
std::string fmt(double x, int sig = 3) {
    if (std::isnan(x)) return "-";
    char b[64];
    double a = std::fabs(x);
    if (a >= 1e9) std::snprintf(b, sizeof b, "%.*gG", sig, x / 1e9);
    else if (a >= 1e6) std::snprintf(b, sizeof b, "%.*gM", sig, x / 1e6);
    else if (a >= 1e4) std::snprintf(b, sizeof b, "%.*gk", sig, x / 1e3);
    else std::snprintf(b, sizeof b, "%.*g", sig, x);
    return b;
}

// Converts ns to µs: two decimals below 10 µs, none above. Example: 1234 gives "1.23" and 25000
// gives "25".
std::string us(double ns) {
    if (std::isnan(ns)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, ns < 10000 ? "%.2f" : "%.0f", ns / 1000.0);
    return b;
}

// Shows "median (lowest–highest)" of the repeats, or "-" when nothing was measured.
std::string spread(const Stat &s, bool as_us = false) {
    if (!s.ok()) return "-";
    if (as_us) return us(s.med) + " (" + us(s.lo) + "–" + us(s.hi) + ")";
    return fmt(s.med) + " (" + fmt(s.lo) + "–" + fmt(s.hi) + ")";
}

// "-" whenever either side is missing (NaN) or the divisor is zero.
std::string ratio(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

const char *verdict(bool met) { return met ? "met" : "**missed**"; }

// Each peer is looked up both under its name and with kPollSuffix appended, the busy-polling
// configuration.
const std::vector<std::string> kPeers = {"unix_seqpacket", "pipe", "posix_mqueue", "boost_mq", "zeromq_ipc",
                                         "iceoryx"};
const char *kPollSuffix = "_poll";

// Each peer as configured to block, then busy-polling.
std::vector<std::string> order() {
    std::vector<std::string> o = {"tolvane", "tolvane_plain", "tolvane_batchpoll"};
    for (auto &p : kPeers) {
        o.push_back(p);
        o.push_back(p + kPollSuffix);
    }
    o.push_back("bare_ring");
    return o;
}

// The 5 is the length of "_poll". A name must be longer than the suffix alone.
bool is_poll(const std::string &t) {
    return t.size() > 5 && t.compare(t.size() - 5, 5, kPollSuffix) == 0;
}

// Unknown names are shown as they are. A polling name recurses on its base name and appends how
// that peer polls, when listed.
std::string label(const std::string &t) {
    static const std::map<std::string, std::string> m = {
        {"tolvane", "Tolvane (kx_ReadBatch + kx_WaitForData)"},
        {"tolvane_plain", "Tolvane (kx_Read per record, hard polling)"},
        {"tolvane_batchpoll", "Tolvane (kx_ReadBatch, polling with a short pause)"},
        {"unix_seqpacket", "Unix socket SOCK_SEQPACKET"},
        {"pipe", "pipe"},
        {"posix_mqueue", "POSIX mqueue"},
        {"boost_mq", "Boost.Interprocess message_queue"},
        {"zeromq_ipc", "ZeroMQ ipc:// (XPUB_NODROP)"},
        {"iceoryx", "iceoryx 2.0.3"},
        {"bare_ring", "bare ring (limit)"}};
    static const std::map<std::string, std::string> how = {
        {"unix_seqpacket", "MSG_DONTWAIT"}, {"pipe", "O_NONBLOCK"},         {"posix_mqueue", "O_NONBLOCK"},
        {"boost_mq", "try_receive"},        {"zeromq_ipc", "ZMQ_DONTWAIT"}, {"iceoryx", "take()"}};
    if (is_poll(t)) {
        std::string base = t.substr(0, t.size() - 5);
        auto h = how.find(base);
        return label(base) + ", busy-polling" + (h == how.end() ? "" : " " + h->second);
    }
    auto it = m.find(t);
    return it == m.end() ? t : it->second;
}

// Same %g formatting the harness uses for its param column, so a rate of 100000 is "100000" on
// both sides.
std::string pstr(double p) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", p);
    return b;
}

// The run's description (META.tsv): a key, a tab and a value a line, in order.
struct Meta {
    std::map<std::string, std::string> kv;
    std::vector<std::string> order;
    std::string get(const std::string &k, const std::string &dflt) const {
        auto it = kv.find(k);
        return it == kv.end() ? dflt : it->second;
    }
};

// Each line needs seven tab-separated fields. Rows with too few, or a non-numeric consumer count,
// repeat or value, are skipped; the harness's usage and error text on stderr never reach here.
Results read_results(const char *path) {
    Results R;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string kind, tr, param, metric;
        int c = 0;
        double val = 0;
        if (!std::getline(ss, kind, '\t') || !std::getline(ss, tr, '\t')) continue;
        std::string cs, reps, vals;
        if (!std::getline(ss, cs, '\t') || !std::getline(ss, param, '\t') || !std::getline(ss, reps, '\t') ||
            !std::getline(ss, metric, '\t') || !std::getline(ss, vals, '\t'))
            continue;
        try {
            c = std::stoi(cs);
            (void)std::stoi(reps);  // a row without a repeat number is not a measurement
            val = std::stod(vals);
        } catch (...) {
            continue;
        }
        // Every valid row is stored, including limit, ext, gbench and folder-suffixed rows that
        // never define the axes.
        R.v[Results::key(kind, tr, c, param, metric)].push_back(val);
        // Runs in another folder (transport@folder) have a section of their own.
        if (kind == "sat" && tr != "bare_ring" && tr.find('@') == std::string::npos) {
            R.transports.insert(tr);
            // Consumer counts come from non-tolvane transports only. A count that only the tolvane
            // transports ran (as in the readers table) adds no column.
            if (tr.rfind("tolvane", 0) != 0) R.sat_consumers.insert(c);  // counts every transport ran
        }
        // Rates come from single-consumer rows, since the latency table is 1 consumer. stod here
        // cannot throw, because the param text passed through the row's other checks.
        if (kind == "lat" && c == 1) R.lat_rates.insert(std::stod(param));
    }
    return R;
}

// Lines without a tab are skipped. The value is everything after the first tab, further tabs
// included.
Meta read_meta(const char *path) {
    Meta m;
    std::ifstream mf(path);
    std::string line;
    while (std::getline(mf, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        m.kv[line.substr(0, tab)] = line.substr(tab + 1);
        m.order.push_back(line.substr(0, tab));
    }
    return m;
}

// Medians of voluntary / involuntary switches per record. Only the first Stat decides whether
// anything is shown.
std::string per_rec(const Stat &v, const Stat &i) {
    if (!v.ok()) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.3g / %.3g", v.med, i.med);
    return b;
}

// Column heads of a table with two columns per consumer count.
void consumer_columns(std::ostream &md, const std::set<int> &counts, const char *after) {
    // The caller has already written "| name |". `after` supplies the second heading of each pair
    // and the closing bars, and the separator row has one column plus two per count.
    for (int c : counts) md << " " << c << " consumer" << (c > 1 ? "s" : "") << after;
    md << "\n|---|";
    for (size_t i = 0; i < counts.size(); ++i) md << "---|---|";
    md << "\n";
}

// A NaN value prints "not measured" and a NaN limit prints "reference" with no verdict. below
// chooses ≤ or ≥, e.g. 1.08 against 1.15 with below true is met.
void target_row(std::ostream &md, const std::string &what, double v, double limit, bool below) {
    if (std::isnan(v)) {
        md << "| " << what << " | not measured | - |\n";
        return;
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.2f", v);
    md << "| " << what << " | " << b << " | "
       << (std::isnan(limit) ? "reference" : verdict(below ? v <= limit : v >= limit)) << " |\n";
}

// One run's results and figures, written as benchmarks.md and chart data.
class Report {
public:
    // sat_param must equal the text the harness printed for the saturation seconds. trs puts the
    // transports in order() first, then any others in sorted name order.
    Report(Results r, Meta m) : R(std::move(r)), meta(std::move(m)) {
        sat_param = meta.get("sat_seconds", "1");
        for (auto &t : order())
            if (R.transports.count(t)) trs.push_back(t);
        for (auto &t : R.transports)
            if (std::find(trs.begin(), trs.end(), t) == trs.end()) trs.push_back(t);
        with_ring = trs;
        with_ring.push_back("bare_ring");
    }

    // Sections appear in this call order, and several read figures that earlier sections show.
    std::string markdown() const {
        std::ostringstream md;
        intro(md);
        limits(md);
        writer_alone(md);
        folders(md);
        peers_at_best(md);
        saturation(md);
        saturation_details(md);
        latency(md);
        readers(md);
        waiting(md);
        targets(md);
        bounds(md);
        md << "\n## Charts\n\n![delivered records/s](bench-throughput.png)\n\n![latency](bench-latency.png)\n";
        if (meta.kv.count("notes")) md << "\n## Notes\n\n" << meta.kv.at("notes") << "\n";
        return md.str();
    }
    void throughput_data(std::ostream &tp) const;
    void latency_data(std::ostream &lt) const;

private:
    Results R;
    Meta meta;
    std::string sat_param;
    std::vector<std::string> trs;        // every transport measured, in the report's order
    std::vector<std::string> with_ring;  // and the bare ring last

    // All saturation lookups share the one seconds value from the meta file.
    Stat sat(const std::string &t, int c, const std::string &m) const { return R.get("sat", t, c, sat_param, m); }
    Stat lat(const std::string &t, int c, double rate, const std::string &m) const {
        return R.get("lat", t, c, pstr(rate), m);
    }
    Stat limit(const char *m) const { return R.get("limit", "machine", 0, "1", m); }
    // A Google Benchmark figure in a folder: shm (/dev/shm) or disk.
    Stat gbench(const std::string &name, const std::string &where = "shm") const {
        return R.get("gbench", name + "@" + where, 0, "0", "ns");
    }
    // A peer at its best for throughput: whichever of its configurations
    // delivered more at that consumer count.
    std::pair<std::string, Stat> best(const std::string &peer, int c) const {
        Stat a = sat(peer, c, "cons_rps"), b = sat(peer + kPollSuffix, c, "cons_rps");
        if (!b.ok() || (a.ok() && a.med >= b.med)) return std::make_pair(peer, a);
        return std::make_pair(peer + kPollSuffix, b);
    }
    // Largest consumer count any peer ran, or 1 when there is none; used for the fan-out rows.
    int cmax() const { return R.sat_consumers.empty() ? 1 : *R.sat_consumers.rbegin(); }
    // NaN when no latency rows exist, so lookups at that rate print "nan" as param and find
    // nothing.
    double top_rate() const { return R.lat_rates.empty() ? NAN : *R.lat_rates.rbegin(); }
    // The meta value goes through stod, so a non-numeric wake_rate throws out of the report.
    double wake_rate() const { return std::stod(meta.get("wake_rate", "1000")); }
    // The better paced p50 of the two ways of reading at the highest rate.
    double best_p50() const {
        Stat lp = lat("tolvane_plain", 1, top_rate(), "p50_ns"), lr = lat("tolvane", 1, top_rate(), "p50_ns");
        return std::min(lp.ok() ? lp.med : 1e300, lr.ok() ? lr.med : 1e300);
    }

    void intro(std::ostream &md) const;
    void limits(std::ostream &md) const;
    void writer_alone(std::ostream &md) const;
    void folders(std::ostream &md) const;
    void peers_at_best(std::ostream &md) const;
    void saturation(std::ostream &md) const;
    void saturation_details(std::ostream &md) const;
    void latency(std::ostream &md) const;
    void readers(std::ostream &md) const;
    void waiting(std::ostream &md) const;
    void wake_ups(std::ostream &md) const;
    void targets(std::ostream &md) const;
    void bounds(std::ostream &md) const;
};

void Report::intro(std::ostream &md) const {
    md << "# Benchmarks\n\n"
       << "Produced by `make bench` (bench/run.sh). Every figure below comes from one run on one machine; "
          "absolute numbers on shared virtual machines move by up to 2x between runs, so the claims are the "
          "ratios measured within the run. Each point ran "
       << meta.get("repeats", "3")
       << " times: the table shows the median and, in parentheses, the lowest and highest run.\n\n";
    md << "## Machine and versions\n\n";
    // Lists every meta key in file order; at() cannot fail, since order only holds keys read into
    // kv.
    for (auto &k : meta.order) md << "- " << k << ": " << meta.kv.at(k) << "\n";

    md << "\n## Workload\n\n"
          "One producer process and separate consumer processes (fork), records of 1492 bytes (one `TDataArray`) "
          "carrying a sequence number and a send time from the monotonic clock. Every consumer reads every byte of "
          "every record it receives (a 64-bit sum over the record), so copying and zero-copy transports do the same "
          "work, and counts gaps in the sequence. Channel transports (socket, pipe, queues) get one channel per "
          "consumer and the producer sends each record to each channel in turn. Every transport runs lossless: the "
          "queue-based ones block the sender when a queue is full; Tolvane's writer never waits by design, so the "
          "benchmark's producer reads the slowest claimed tail from the header (`kx_HeaderPtr`) and holds back "
          "before it would lap a reader (it looks only when its credit of free nodes runs out). Stream files live "
          "on tmpfs (/dev/shm), except in the section on folders. Processes are not pinned one by one: the scheduler places them on the cores "
          "the run was given (see Machine).\n\n"
          "- Saturation: the producer sends as fast as the transport takes records for "
       << sat_param
       << " s. Delivered records/s per consumer = records received / time from the producer's start to the "
          "consumer's last record.\n"
          "- Latency: the producer is paced by schedule (record i is due at t0 + i / rate, and carries its due "
          "time, so a producer held up by the transport shows as latency); one-way latency = receive time - due "
          "time. "
       << meta.get("lat_seconds", "1") << " s per point; percentiles are the worst consumer's.\n"
          "- CPU per record: the consumers' user + system time (getrusage) divided by the records they "
          "received; pollers burn a core whether or not data flows.\n\n";
}

void Report::limits(std::ostream &md) const {
    Stat ring = sat("bare_ring", 1, "cons_rps");
    md << "## The machine's limits (same run)\n\n"
          "| limit | median (min–max) |\n|---|---|\n"
       << "| memcpy of 1492 bytes into successive nodes of a 6 MB buffer, ns | " << spread(limit("memcpy_in_ns"))
       << " |\n"
       << "| memcpy of 1492 bytes out of successive nodes of a 6 MB buffer, ns | " << spread(limit("memcpy_out_ns"))
       << " |\n"
       << "| cache line one way between two processes (half a ping-pong round trip), ns | "
       << spread(limit("cacheline_oneway_ns")) << " |\n"
       << "| bare shared-memory ring (same node geometry, head and tails on lines of their own, batches of 32), "
          "1 producer to 1 consumer, records/s | "
       << spread(ring) << " |\n"
       << "| bare ring bandwidth, GB/s | " << (ring.ok() ? fmt(ring.med * kRecordSize / 1e9) : "-") << " |\n\n";
}

void Report::writer_alone(std::ostream &md) const {
    md << "## The writer alone (tolvane_write_bench, Google Benchmark)\n\n"
          "CPU ns per record. The bound is a memcpy of the same 1492 bytes after the length word of successive "
          "nodes of a shared mapping of a file of the stream's size, in the same folder (the kind of memory the "
          "writer stores into); every figure is taken after one lap of the ring (4096 records) of warm-up, so "
          "every page is mapped and dirty. The disk-backed folder is named under Machine.\n\n"
          "| what | /dev/shm: ns, median (min–max) | ÷ memcpy | disk-backed: ns, median (min–max) | ÷ memcpy |\n"
          "|---|---|---|---|---|\n";
    const std::pair<const char *, const char *> rows[] = {
        {"BM_MemcpyMapped", "memcpy of 1492 bytes into the next node of a shared file mapping"},
        {"BM_Write/0", "kx_Write of 1492 bytes, default stream, no reader"},
        {"BM_Write/8", "kx_Write of 1492 bytes, eight idle readers claimed (none waiting)"},
        {"BM_WriteAfterSleep", "kx_Write of 1492 bytes once a reader has slept (full fences)"}};
    // Each row shows both folders, each divided by the memcpy bound measured in that same folder.
    for (auto &[name, what] : rows) {
        md << "| " << what << " |";
        for (const char *where : {"shm", "disk"}) {
            Stat g = gbench(name, where), m = gbench("BM_MemcpyMapped", where);
            md << " " << spread(g) << " | " << ratio(g.med, m.med) << " |";
        }
        md << "\n";
    }
    // Both build-and-publish figures are looked up in /dev/shm only.
    Stat fw = gbench("BM_FillThenWrite"), cf = gbench("BM_ClaimFillCommit");
    md << "\nA `TDataArray` built channel by channel (header fields and 340 samples computed and stored once), "
          "then published (/dev/shm):\n\n| what | ns per record, median (min–max) | ratio to fill + kx_Write |\n"
          "|---|---|---|\n"
       << "| filled in the producer's buffer, then kx_Write | " << spread(fw) << " | 1 |\n"
       << "| kx_WriteClaim, filled in the node, kx_WriteCommit | " << spread(cf) << " | " << ratio(cf.med, fw.med)
       << " |\n\n";
    md << "Ring depth: a record of 1492 bytes written (no reader) and read (kx_Read into one buffer, the ring "
          "refilled outside the timing) on a ring of 4,096 and of 262,144 nodes (6 MB and 393 MB), each beside "
          "its bound, a memcpy into (or out of) successive nodes of a shared mapping of a file of the same "
          "geometry in the same folder; all after a warm-up lap.\n\n"
          "| what | nodes | /dev/shm: ns, median (min–max) | ÷ memcpy | disk-backed: ns, median (min–max) | ÷ memcpy |\n"
          "|---|---|---|---|---|---|\n";
    const std::pair<const char *, const char *> depth[] = {{"BM_DepthWrite", "BM_DepthMemcpyIn"},
                                                           {"BM_DepthRead", "BM_DepthMemcpyOut"}};
    // For each ring size, the memcpy bound is printed before its kx_ call, and the bound's own
    // ratio comes out 1.00.
    for (const char *nodes : {"4096", "262144"}) {
        for (auto &[op, bound] : depth) {
            for (const char *name : {bound, op}) {
                // Compares pointers to tell entries apart. It works because name, bound and op all
                // point at the literals stored in depth.
                md << "| " << (name == bound ? (op == depth[0].first ? "memcpy in" : "memcpy out")
                                             : (op == depth[0].first ? "kx_Write" : "kx_Read"))
                   << " | " << nodes << " |";
                for (const char *where : {"shm", "disk"}) {
                    Stat g = gbench(std::string(name) + "/" + nodes, where),
                         m = gbench(std::string(bound) + "/" + nodes, where);
                    md << " " << spread(g) << " | " << ratio(g.med, m.med) << " |";
                }
                md << "\n";
            }
        }
    }
    md << "\n";
}

// The same stream in tmpfs and in a disk-backed folder.
void Report::folders(std::ostream &md) const {
    Stat s1 = sat("tolvane", 1, "cons_rps"), d1 = sat("tolvane@disk", 1, "cons_rps");
    // The whole section is left out unless the disk-backed saturation point was measured.
    if (!d1.ok()) return;
    md << "## Where the stream file lives: /dev/shm against a disk-backed folder\n\n"
          "The recommended consumer, one writer to one reader, the stream file in each folder (same run). A "
          "shared mapping of a file on a disk is written back by the kernel, which write-protects the pages it "
          "cleans: the writer's next store to such a page takes a fault.\n\n"
          "| measure | /dev/shm | disk-backed | disk ÷ /dev/shm |\n|---|---|---|---|\n"
       << "| delivered records/s | " << spread(s1) << " | " << spread(d1) << " | " << ratio(d1.med, s1.med)
       << " |\n";
    for (const char *m : {"p50_ns", "p99_ns", "max_ns"}) {
        // The latency rate is fixed at 100000, so this row needs a point run at exactly that rate.
        Stat a = lat("tolvane", 1, 100000, m), b = lat("tolvane@disk", 1, 100000, m);
        md << "| " << std::string(m).substr(0, 3) << " µs at 100k records/s | " << us(a.med) << " | " << us(b.med)
           << " | " << ratio(b.med, a.med) << " |\n";
    }
    Stat ws = gbench("BM_Write/0"), wd = gbench("BM_Write/0", "disk");
    md << "| kx_Write alone, ns | " << spread(ws) << " | " << spread(wd) << " | " << ratio(wd.med, ws.med)
       << " |\n";
    // The ext rows use the seconds as param, so fault_seconds must match the text tvbench printed,
    // e.g. "40".
    const std::string fs = meta.get("fault_seconds", "40");
    auto ext = [&](const char *t, const char *m) { return R.get("ext", t, 1, fs, m); };
    const std::string paced = "a writer paced at " + meta.get("fault_rate", "20000") + " records/s for " + fs + " s";
    const std::pair<const char *, std::string> rows[] = {
        {"faults_per_ring_page", "page faults per page of the ring, " + paced},
        {"faults_per_record", "page faults per record, " + paced},
        {"write_p50_ns", "kx_Write p50 ns, " + paced},
        {"write_p9999_ns", "kx_Write p99.99 ns, " + paced},
        {"write_max_ns", "kx_Write max ns, " + paced}};
    for (auto &[m, what] : rows) {
        Stat a = ext("tolvane", m), b = ext("tolvane@disk", m);
        // A metric with neither folder measured leaves no row.
        if (!a.ok() && !b.ok()) continue;
        md << "| " << what << " | " << fmt(a.med) << " | " << fmt(b.med) << " | " << ratio(b.med, a.med) << " |\n";
    }
    md << "\n";
}

void Report::peers_at_best(std::ostream &md) const {
    md << "## Tolvane against each peer at its best\n\n"
          "Each peer ran two ways: blocking receive (the consumer sleeps in the kernel until a record arrives) and "
          "busy-polling (the consumer retries its non-blocking receive in a loop and never sleeps; the producer "
          "sends as in the blocking configuration). "
          "The ratio is the recommended Tolvane consumer's delivered records/s divided by the better of the two "
          "(above 1: Tolvane delivers more); the configuration that won is named.\n\n| peer |";
    consumer_columns(md, R.sat_consumers, ": Tolvane ÷ best | best of |");
    for (auto &peer : kPeers) {
        // A peer with neither configuration measured is skipped. A peer with only one still gets a
        // row, with that one as its best.
        if (!R.transports.count(peer) && !R.transports.count(peer + kPollSuffix)) continue;
        md << "| " << label(peer) << " |";
        for (int c : R.sat_consumers) {
            auto b = best(peer, c);
            md << " " << ratio(sat("tolvane", c, "cons_rps").med, b.second.med) << " | "
               << (b.second.ok() ? (is_poll(b.first) ? "busy-polling" : "blocking") : "-") << " |";
        }
        md << "\n";
    }
    md << "\n";
}

void Report::saturation(std::ostream &md) const {
    md << "## Saturation: delivered records/s per consumer\n\n"
          "Median (min–max) of the mean per-consumer rate; \"Tolvane ÷ peer\" is the recommended Tolvane "
          "consumer's median divided by the peer's (above 1: Tolvane delivers more).\n\n| transport |";
    consumer_columns(md, R.sat_consumers, " | Tolvane ÷ peer |");
    for (auto &t : with_ring) {
        md << "| " << label(t) << " |";
        for (int c : R.sat_consumers) {
            Stat s = sat(t, c, "cons_rps");
            // Every row is divided into the same tolvane figure, so the tolvane row itself reads
            // 1.00.
            Stat tv = sat("tolvane", c, "cons_rps");
            md << " " << spread(s) << " | " << ratio(tv.med, s.med) << " |";
        }
        md << "\n";
    }
}

void Report::saturation_details(std::ostream &md) const {
    md << "\n### Producer rate, losses, CPU and context switches\n\n"
          "Context switches per record (getrusage ru_nvcsw / ru_nivcsw: voluntary, the process blocked / "
          "involuntary, it was preempted), summed over the consumers and divided by the records they received; "
          "the producer's divided by the records it sent. A blocking consumer that is woken for every record "
          "shows about one voluntary switch per record.\n\n"
          "| transport | consumers | producer records/s | delivered GB/s per consumer | records lost | consumer "
          "CPU ns per record | producer CPU ns per record | consumer switches per record, vol / invol | producer "
          "switches per record, vol / invol |\n|---|---|---|---|---|---|---|---|---|\n";
    for (auto &t : with_ring)
        for (int c : R.sat_consumers) {
            Stat p = sat(t, c, "prod_rps"), r = sat(t, c, "cons_rps"), l = sat(t, c, "lost"),
                 cc = sat(t, c, "cons_cpu_ns"), pc = sat(t, c, "prod_cpu_ns"), qd = sat(t, c, "queue_depth");
            // Transports with no producer figure at this count are skipped.
            if (!p.ok()) continue;
            // GB/s uses the median per-consumer rate × 1492 bytes. Losses show the highest over
            // the repeats, so one lossy run is visible.
            md << "| " << label(t) << (qd.ok() ? " (queue " + fmt(qd.med) + ")" : "") << " | " << c << " | "
               << spread(p) << " | " << fmt(r.med * kRecordSize / 1e9) << " | " << fmt(l.hi) << " | "
               << fmt(cc.med) << " | " << fmt(pc.med) << " | "
               << per_rec(sat(t, c, "cons_vcsw"), sat(t, c, "cons_ivcsw")) << " | "
               << per_rec(sat(t, c, "prod_vcsw"), sat(t, c, "prod_ivcsw")) << " |\n";
        }
}

void Report::latency(std::ostream &md) const {
    md << "\n## Paced one-way latency, 1 consumer (µs)\n\n"
          "Median over the runs of each run's percentile (min–max of that percentile in parentheses for p50). "
          "\"peer ÷ Tolvane\" compares p50 with the recommended Tolvane consumer (above 1: Tolvane is faster).\n\n"
          "| transport | rate/s | p50 | p99 | p99.9 | max | peer ÷ Tolvane (p50) | consumer CPU ns per record | "
          "consumer switches per record, vol / invol |\n"
          "|---|---|---|---|---|---|---|---|---|\n";
    // Rates ascend because lat_rates is a set. A transport without a p50 at a rate is left out of
    // that rate.
    for (double rate : R.lat_rates)
        for (auto &t : with_ring) {
            Stat p50 = lat(t, 1, rate, "p50_ns");
            if (!p50.ok()) continue;
            Stat tv = lat("tolvane", 1, rate, "p50_ns");
            md << "| " << label(t) << " | " << fmt(rate) << " | " << spread(p50, true) << " | "
               << us(lat(t, 1, rate, "p99_ns").med) << " | " << us(lat(t, 1, rate, "p999_ns").med) << " | "
               << us(lat(t, 1, rate, "max_ns").med) << " | " << ratio(p50.med, tv.med) << " | "
               << fmt(lat(t, 1, rate, "cons_cpu_ns").med) << " | "
               << per_rec(lat(t, 1, rate, "cons_vcsw"), lat(t, 1, rate, "cons_ivcsw")) << " |\n";
        }
}

// One writer and one / eight readers.
void Report::readers(std::ostream &md) const {
    md << "\n## Tolvane: one writer and one reader, one writer and eight readers\n\n"
          "| consumer | readers | writer records/s | writer GB/s | each reader records/s | each reader GB/s | "
          "p50 / p99 / p99.9 µs at "
       << meta.get("multi_rate", "100000") << "/s |\n|---|---|---|---|---|---|---|\n";
    // The same meta value as the heading, read through stod, so a non-numeric value throws.
    double multi_rate = std::stod(meta.get("multi_rate", "100000"));
    for (std::string t : {"tolvane", "tolvane_plain", "tolvane_batchpoll"})
        for (int c : {1, 8}) {
            Stat p = sat(t, c, "prod_rps");
            if (!p.ok()) continue;
            std::string each;
            // Lists each consumer's median rate by index from the per-consumer rows, then the
            // median slowest-consumer rate after "≥".
            for (int i = 0; i < c; ++i) {
                Stat r = sat(t, c, "cons_rps_" + std::to_string(i));
                each += (i ? ", " : "") + fmt(r.med);
            }
            Stat mn = sat(t, c, "cons_rps_min");
            Stat l50 = lat(t, c, multi_rate, "p50_ns");
            md << "| " << label(t) << " | " << c << " | " << spread(p) << " | " << fmt(p.med * kRecordSize / 1e9)
               << " | " << each << " | ≥ " << fmt(mn.med * kRecordSize / 1e9) << " | "
               << (l50.ok() ? us(l50.med) + " / " + us(lat(t, c, multi_rate, "p99_ns").med) + " / " +
                                  us(lat(t, c, multi_rate, "p999_ns").med)
                            : "-")
               << " |\n";
        }
    Stat mi = limit("memcpy_in_ns"), mo = limit("memcpy_out_ns");
    // 1492 bytes ÷ ns is GB/s directly, e.g. 100 ns gives 14.9 GB/s.
    md << "\nBeside it, in the same run: memcpy of the same 1492 bytes " << fmt(mi.med) << " ns in, " << fmt(mo.med)
       << " ns out (" << (mi.ok() ? fmt(kRecordSize / mi.med) : "-") << " GB/s in).\n";
}

// The waiting extension.
void Report::waiting(std::ostream &md) const {
    // The param is the idle seconds as tvbench printed them, so idle_seconds in the meta file must
    // match that text.
    Stat idle = R.get("ext", "tolvane", 1, meta.get("idle_seconds", "3"), "idle_cpu_pct");
    // The many-reader rows use the largest consumer count from the peers, not a fixed 8.
    int n = cmax();
    Stat pNr = sat("tolvane", n, "prod_rps"), pNp = sat("tolvane_plain", n, "prod_rps");
    Stat p1r = sat("tolvane", 1, "prod_rps"), p1p = sat("tolvane_plain", 1, "prod_rps");
    md << "\n## Waiting and batch reads (the extension)\n\n| measure | value |\n|---|---|\n"
       << "| CPU of a reader waiting in kx_WaitForData on an idle stream | " << spread(idle) << " % of a core |\n"
       << "| producer rate, 1 reader: batch + wait / per-record hard polling | " << fmt(p1r.med) << " / "
       << fmt(p1p.med) << " records/s (" << ratio(p1r.med, p1p.med) << "x) |\n";
    md << "| producer rate, " << n << " readers: batch + wait / per-record hard polling | " << fmt(pNr.med)
       << " / " << fmt(pNp.med) << " records/s (" << ratio(pNr.med, pNp.med) << "x) |\n"
       << "| writer alone with eight idle readers claimed / with none | "
       << ratio(gbench("BM_Write/8").med, gbench("BM_Write/0").med) << " (ns per record ratio) |\n"
       << "| writer alone once a reader has slept (full fences) / before any reader slept | "
       << ratio(gbench("BM_WriteAfterSleep").med, gbench("BM_Write/0").med) << " (ns per record ratio) |\n";
    wake_ups(md);
}

// Wake-ups against a blocking Unix socket, same run, same pacing.
void Report::wake_ups(std::ostream &md) const {
    md << "\n### Wake-ups: a sleeping reader against a blocking Unix socket (same run)\n\n"
          "| rate/s | transport | p50 µs | p99 µs | consumer CPU ns per record | consumer switches per record, "
          "vol / invol | Tolvane ÷ socket: p50, p99, CPU |\n|---|---|---|---|---|---|---|\n";
    // Two fixed rates: the meta's wake_rate and 10000. The last column is filled only on the
    // tolvane rows, as their ratio to the socket.
    for (double rate : {wake_rate(), 10000.0})
        for (std::string t : {"tolvane", "unix_seqpacket"}) {
            Stat a = lat(t, 1, rate, "p50_ns");
            if (!a.ok()) continue;
            Stat b = lat(t, 1, rate, "p99_ns"), c = lat(t, 1, rate, "cons_cpu_ns");
            md << "| " << fmt(rate) << " | " << label(t) << " | " << spread(a, true) << " | " << us(b.med) << " | "
               << fmt(c.med) << " | " << per_rec(lat(t, 1, rate, "cons_vcsw"), lat(t, 1, rate, "cons_ivcsw"))
               << " | ";
            if (t == "tolvane")
                md << ratio(a.med, lat("unix_seqpacket", 1, rate, "p50_ns").med) << ", "
                   << ratio(b.med, lat("unix_seqpacket", 1, rate, "p99_ns").med) << ", "
                   << ratio(c.med, lat("unix_seqpacket", 1, rate, "cons_cpu_ns").med);
            md << " |\n";
        }
}

void Report::targets(std::ostream &md) const {
    Stat t1 = sat("tolvane", 1, "cons_rps"), ring = sat("bare_ring", 1, "cons_rps");
    Stat u1 = best("unix_seqpacket", 1).second, i1 = best("iceoryx", 1).second;
    int n = cmax();
    Stat pNr = sat("tolvane", n, "prod_rps"), pNp = sat("tolvane_plain", n, "prod_rps");
    Stat p1r = sat("tolvane", 1, "prod_rps");
    Stat idle = R.get("ext", "tolvane", 1, meta.get("idle_seconds", "3"), "idle_cpu_pct");
    Stat wt = lat("tolvane", 1, wake_rate(), "p50_ns"), wt99 = lat("tolvane", 1, wake_rate(), "p99_ns");
    md << "\n## Targets\n\n| target | measured | verdict |\n|---|---|---|\n";
    // Four rows: each folder, without and with a reader having slept, each against memcpy in the
    // same folder. A missing figure gives NaN, printed as not measured.
    for (const char *where : {"shm", "disk"})
        for (const char *b : {"BM_Write/0", "BM_WriteAfterSleep"})
            target_row(md,
                       std::string("writer alone, ") + (where == std::string("shm") ? "/dev/shm" : "disk-backed") +
                           (b == std::string("BM_Write/0") ? "" : ", a reader has slept") +
                           ": kx_Write ÷ memcpy into the same mapping ≤ 1.15",
                       gbench(b, where).med / gbench("BM_MemcpyMapped", where).med, 1.15, true);
    target_row(md, "1:1 delivered: Tolvane ÷ Unix socket at its best ≥ 10", t1.med / u1.med, 10, false);
    target_row(md, "1:1 delivered: Tolvane ÷ iceoryx at its best ≥ 5", t1.med / i1.med, 5, false);
    target_row(md, "1:1 delivered: Tolvane ÷ bare ring ≥ 0.9", t1.med / ring.med, 0.9, false);
    // With a single consumer count the fan-out ratio is NaN, which reports not measured rather
    // than a 1:1 ÷ 1:1.
    target_row(md, "1:" + std::to_string(n) + " producer rate ÷ 1:1 producer rate ≥ 0.7",
               n > 1 ? pNr.med / p1r.med : NAN, 0.7, false);
    target_row(md, "paced p50 ÷ cache-line one-way ≤ 3", best_p50() / limit("cacheline_oneway_ns").med, 3, true);
    target_row(md, "idle waiting reader CPU % ≤ 1", idle.med, 1, true);
    target_row(md, "wake-up p50 µs ≤ 20", wt.med / 1000, 20, true);
    target_row(md, "wake-up p99 µs ≤ 200", wt99.med / 1000, 200, true);
    // Each row divides a tolvane latency or CPU figure by the blocking socket's at the same rate.
    // Below 1 means tolvane did better.
    for (double rate : {wake_rate(), 10000.0})
        for (const char *m : {"p50_ns", "p99_ns", "cons_cpu_ns"})
            target_row(md,
                       std::string("sleeping reader ÷ blocking Unix socket at ") + fmt(rate) + "/s, " +
                           (std::string(m) == "cons_cpu_ns" ? "CPU per record" : std::string(m).substr(0, 3)) +
                           " ≤ 1",
                       lat("tolvane", 1, rate, m).med / lat("unix_seqpacket", 1, rate, m).med, 1, true);
    target_row(md, std::to_string(n) + " readers: batch+wait producer ÷ hard-polling producer ≥ 2",
               n > 1 ? pNr.med / pNp.med : NAN, 2, false);
    Stat lb = lat("bare_ring", 1, top_rate(), "p50_ns");
    // The NaN limit makes this a reference row with no verdict.
    target_row(md, "paced p50 ÷ bare ring paced p50 (the record's own transfer)", best_p50() / lb.med, NAN, true);
}

// What bounds the targets, from this run's own figures.
void Report::bounds(std::ostream &md) const {
    Stat ring = sat("bare_ring", 1, "cons_rps"), t1 = sat("tolvane", 1, "cons_rps");
    Stat u1 = best("unix_seqpacket", 1).second;
    // Both the bare ring's paced p50 and best_p50 use the highest latency rate, so the two are
    // comparable.
    Stat bl = lat("bare_ring", 1, top_rate(), "p50_ns"), cl = limit("cacheline_oneway_ns");
    Stat wt = lat("tolvane", 1, wake_rate(), "p50_ns"), ws = lat("unix_seqpacket", 1, wake_rate(), "p50_ns");
    md << "\n## What bounds these numbers (from this run)\n\n"
       << "- Delivered rate, 1 consumer: the bare ring, which does nothing but move the record, is "
       << ratio(ring.med, u1.med) << "x the Unix socket at its best. A Tolvane consumer that copies and reads every byte "
       << "cannot exceed the bare ring, so its ratio to the socket is bounded by that figure on this machine; "
          "Tolvane reaches "
       << ratio(t1.med, ring.med) << " of the bare ring.\n"
       << "- Paced latency: the bare ring's p50 is " << us(bl.med) << " µs, " << ratio(bl.med, cl.med)
       << "x the cache-line one-way time: the consumer's clock is read after the whole 1492-byte record (24 "
          "cache lines) has crossed to its core and been read, not after one line. Tolvane's best p50 is "
       << ratio(best_p50(), bl.med) << "x the bare ring's.\n"
       << "- Wake-up: a sleeping Tolvane reader wakes in " << us(wt.med) << " µs (p50), a Unix socket's blocking "
          "receive in "
       << us(ws.med)
       << " µs: both pay the kernel waking a sleeping process, which on a virtual machine includes waking an "
          "idle virtual CPU. Only a reader that spins gets below that. Per sleep the reader pays one system "
          "call, the futex wait (the socket's reader pays a receive that finds nothing, the poll and the receive); "
          "its announcement is one locked instruction, because once a reader has slept the writer publishes with "
          "a full fence (the cost in the table above), and only sleeps before the writer confirms that pay a "
          "system-wide barrier. It spins before sleeping (20 µs) only while, in its last two waits, records came "
          "within that time of each other, so at paced rates whose gaps are longer than the spin it sleeps at "
          "once, as a blocking socket does.\n";
    int n = cmax();
    // The fan-out point is written only when some peer ran more than one consumer.
    if (n <= 1) return;
    Stat ringN = sat("bare_ring", n, "prod_rps"), tvN = sat("tolvane", n, "prod_rps");
    md << "- Fan-out: with " << n << " consumers the bare ring (head and every tail on lines of their own) "
       << "kept its producer at " << spread(ringN) << " records/s, Tolvane's at " << spread(tvN) << ". ";
    // Picks the explanation by whether the bare ring's producer beat tolvane's by more than 20%,
    // e.g. 6e6 against 4.5e6 is above 5.4e6 and takes the first text.
    if (ringN.med > 1.2 * tvN.med)
        md << "In the stream file Head and all eight tails share the first 64-byte line, so every published "
              "record and every tail store moves that line between cores; the gap is what that line and the "
              "accesses of the write and read paths to it cost.\n";
    else
        md << "The bare ring did not do better here: with one producer and " << n
           << " consumers all busy, any other load on the machine deschedules one of them, and a lossless "
              "producer waits for its slowest consumer. The spread of the runs shows how much of that this run "
              "met; compare with a run on a quiet machine.\n";
}

// Chart data: one row per transport, one column per consumer count.
void Report::throughput_data(std::ostream &tp) const {
    tp << "transport";
    // One column per consumer count from the peers, ascending.
    for (int c : R.sat_consumers) tp << "\t" << c;
    tp << "\n";
    for (auto &t : with_ring) {
        tp << '"' << label(t) << '"';
        for (int c : R.sat_consumers) {
            Stat s = sat(t, c, "cons_rps");
            // A point not measured is written as 0, so the chart has a value in every cell.
            tp << "\t" << (s.ok() ? s.med : 0);
        }
        tp << "\n";
    }
}

void Report::latency_data(std::ostream &lt) const {
    std::vector<double> chart_rates;  // the rates every transport ran at
    // Only rates at which both the socket and the pipe have a p50 become chart columns.
    for (double r : R.lat_rates)
        if (lat("unix_seqpacket", 1, r, "p50_ns").ok() && lat("pipe", 1, r, "p50_ns").ok()) chart_rates.push_back(r);
    lt << "transport";
    for (double r : chart_rates) lt << "\tp50, " << fmt(r) << "/s\tp99, " << fmt(r) << "/s";
    lt << "\n";
    for (auto &t : with_ring) {
        lt << '"' << label(t) << '"';
        for (double r : chart_rates) {
            Stat a = lat(t, 1, r, "p50_ns"), b = lat(t, 1, r, "p99_ns");
            // Medians in µs. A missing point is written as NaN rather than 0, unlike the
            // throughput data.
            lt << "\t" << (a.ok() ? a.med / 1000 : NAN) << "\t" << (b.ok() ? b.med / 1000 : NAN);
        }
        lt << "\n";
    }
}

}  // namespace

int report_main(int argc, char **argv) {
    // Four, because main passes argv shifted by one and argv[0] is then "report".
    if (argc != 4) {
        std::fprintf(stderr, "usage: tvbench report RESULTS.tsv META.tsv OUTDIR\n");
        return 2;
    }
    Report report(read_results(argv[1]), read_meta(argv[2]));
    std::string outdir = argv[3];
    // Each output goes through its own stream, and the markdown stream is a temporary closed at
    // the end of that statement.
    std::ofstream(outdir + "/benchmarks.md") << report.markdown();
    std::ofstream tp(outdir + "/throughput.dat");
    report.throughput_data(tp);
    std::ofstream lt(outdir + "/latency.dat");
    report.latency_data(lt);
    return 0;
}

}  // namespace tvb
