// "tolvane demo": a producer and three consumers, each a process of its own
// (this same binary, started again), on a stream in a fresh folder.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/records.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"

namespace tolvane {

namespace {

// ---------------------------------------------------------------- consumer

enum class Mode { stats, borrow, slow };

struct ConsumerOptions {
    std::string stream;
    Mode mode = Mode::stats;
    int32_t delay_us = 1000;
};

// Each line is flushed at once, so the parent, which reads this pipe and splits it on newlines in
// pump, sees it as soon as it is said; handle_line then acts on the first word.
void say(FdOutput& out, const std::string& line) {
    out.put(line);
    out.put("\n");
    out.flush();
}

// Builds a 64-bit block number from the two 32-bit words at the start of UserData, low word first:
// words 5 and 1 give 2^32 + 5.
uint64_t block_seq(const uint8_t* p) {
    return uint64_t(kxl_u32(p, offsetof(TDataArray, UserData))) |
           (uint64_t(kxl_u32(p, offsetof(TDataArray, UserData) + 4)) << 32);
}

// Counts blocks missing from the producer's sequence numbers: a check on
// the library's own loss count.
struct SeqCheck {
    uint64_t next = 0;
    uint64_t gaps = 0;
    // Example: next 10, seq 13 adds 3 gaps (10, 11, 12) and sets next to 14. A seq below next adds
    // nothing and moves next back to seq + 1.
    void see(uint64_t seq) {
        if (seq > next) gaps += seq - next;
        next = seq + 1;
    }
};

// Most records one kx_ReadBatch may return; it also sizes the copy buffer in run_consumer.
constexpr uint32_t kBatch = 64;

// What one consumer gathers while it reads.
struct ConsumerTally {
    // Every record handed out, including ones too short to decode.
    uint64_t received = 0;
    SeqCheck seq;
    // stats: per-channel moments of the copied blocks
    std::vector<double> sum = std::vector<double>(MAXITEMS), sumsq = std::vector<double>(MAXITEMS);
    std::vector<int32_t> lo = std::vector<int32_t>(MAXITEMS, INT32_MAX), hi = std::vector<int32_t>(MAXITEMS, INT32_MIN);
    // borrow: latency from the producer's timestamp
    uint64_t latency_sum = 0;
    uint32_t latency_max = 0;
};

// Each read_* takes what is there in its mode's way; false when nothing was.
bool read_stats(void* h, uint8_t* base, uint32_t item, ConsumerTally& t) {
    uint32_t lengths[kBatch];
    uint32_t n = kx_ReadBatch(h, base, kBatch, lengths);
    if (n == 0) return false;
    for (uint32_t i = 0; i < n; ++i) {
        // The records lie back to back in base at a stride of the stream's item size.
        const uint8_t* p = base + size_t(i) * item;
        // A short record is still counted in received (n is added below), but it is left out of
        // the moments and the numbering check.
        if (lengths[i] < sizeof(TDataArray)) continue;
        TDataArray d = decode_block(p);
        t.seq.see(block_seq(p));
        for (int c = 0; c < MAXITEMS; ++c) {
            double v = d.Buf[c];
            t.sum[c] += v;
            t.sumsq[c] += v * v;
            t.lo[c] = std::min(t.lo[c], d.Buf[c]);
            t.hi[c] = std::max(t.hi[c], d.Buf[c]);
        }
    }
    t.received += n;
    return true;
}

// kx_ReadPtr lends a pointer into the stream instead of copying, so this mode needs no buffer.
bool read_borrowed(void* h, ConsumerTally& t) {
    void* ptr = nullptr;
    uint32_t len = kx_ReadPtr(h, &ptr);
    if (len == 0) return false;
    ++t.received;
    if (len < sizeof(TDataArray)) return true;
    const auto* p = static_cast<const uint8_t*>(ptr);
    // The difference is taken in 32-bit unsigned arithmetic, so a millisecond counter that wraps
    // between the two readings still gives the small difference: now 5, origin 2^32 - 3 gives 8.
    uint32_t lat = kx_TimestampMs() - kxl_u32(p, offsetof(TDataArray, TimestampOrig));
    t.latency_sum += lat;
    t.latency_max = std::max(t.latency_max, lat);
    t.seq.see(block_seq(p));
    return true;
}

// One copied record per call, then a pause of delay_us. At 1000 us it takes at most about 1000
// records a second, below the demo's default rate of 4000, so the producer laps it.
bool read_slowly(void* h, uint8_t* base, int32_t delay_us, ConsumerTally& t) {
    if (kx_Read(h, base) == 0) return false;
    ++t.received;
    t.seq.see(block_seq(base));
    sleep_seconds(delay_us * 1e-6);
    return true;
}

void report_consumer(FdOutput& out, Mode mode, const ConsumerTally& t) {
    if (mode == Mode::stats && t.received) {
        // Only the first three channels get a line; the other channels are tallied but not
        // printed.
        static const char* kind[] = {"sine", "ramp", "noise"};
        for (int c = 0; c < 3; ++c) {
            double n = double(t.received);
            double mean = t.sum[c] / n;
            // Clamping at zero keeps rounding from giving a slightly negative variance, and so a
            // NaN square root.
            double sd = std::sqrt(std::max(0.0, t.sumsq[c] / n - mean * mean));
            say(out, fmt::format("note channel {} ({:<5}) mean {:>10.1f}  sd {:>9.1f}  min {:>8}  max {:>8}", c,
                                 kind[c], mean, sd, t.lo[c], t.hi[c]));
        }
    }
    if (mode == Mode::borrow && t.received)
        say(out, fmt::format("note latency from the producer's timestamp: mean {:.2f} ms, max {} ms",
                             double(t.latency_sum) / double(t.received), t.latency_max));
    say(out, fmt::format("note gaps in the block numbers: {}", t.seq.gaps));
}

// The "ready <slot>" line is what start_consumers waits for before it starts the producer. After
// that the consumer reads until a stop signal, reporting "status <received> <lost>" at most every
// 0.1 s.
int run_consumer(const ConsumerOptions& opt) {
    install_stop_signals();
    FdOutput out(STDOUT_FILENO);
    StreamName s = resolve_stream(opt.stream);
    StreamReader reader(s);
    void* h = reader.handle();
    const uint32_t item = reader.item_size();
    say(out, fmt::format("ready {}", reader.slot()));

    ConsumerTally t;
    // Taken before the first read; it is the base for the torn count below.
    const uint64_t first_seq = kx_ReadSeq(h);
    // The item size is rounded up to whole 4-byte cells, times kBatch, plus one cell. For a
    // 100-byte item that is 25 * 64 + 1 = 1601 cells (6404 bytes). uint32 storage also puts the
    // buffer on a 4-byte boundary.
    std::vector<uint32_t> cells((size_t(item) + 3) / 4 * kBatch + 1);
    auto* base = reinterpret_cast<uint8_t*>(cells.data());

    // Starting at now makes the first status line go out on the first pass.
    double next_status = now_seconds();
    while (!stop_requested()) {
        double now = now_seconds();
        if (now >= next_status) {
            say(out, fmt::format("status {} {}", t.received, kx_LostRecords(h)));
            next_status = now + 0.1;
        }
        bool got = opt.mode == Mode::stats    ? read_stats(h, base, item, t)
                   : opt.mode == Mode::borrow ? read_borrowed(h, t)
                                              : read_slowly(h, base, opt.delay_us, t);
        // When nothing was read, the loop blocks in kx_WaitForData, with 50 passed as its limit,
        // instead of spinning, and then checks the stop flag again.
        if (!got) kx_WaitForData(h, 50);
    }
    // The loss count is brought up to date by reads, an empty one too: one
    // more, in case the writer lapped this reader after its last one.
    if (kx_Read(h, base) > 0) ++t.received;
    // These are read while the reader is still open, before close.
    const uint64_t lost = kx_LostRecords(h), seq = kx_ReadSeq(h);
    const uint32_t unread = kx_NodesToRead(h);
    reader.close();
    // Copies never hand out a record counted lost. A record lent in place
    // (borrow) is handed out first and counted lost afterwards when the
    // producer reached it before it was let go; the numbering tells how
    // many of those there were.
    uint64_t torn = 0;
    // seq - first_seq records went past this reader; less the ones lost, the rest could have been
    // handed out. Example: first_seq 100, seq 1100, lost 30 leaves 970; received 975 gives torn 5.
    // The mins keep every step from going below zero.
    if (lost != KX_LOST_UNKNOWN && seq != KX_LOST_UNKNOWN && first_seq != KX_LOST_UNKNOWN && seq >= first_seq)
        torn = t.received - std::min(t.received, seq - first_seq - std::min(lost, seq - first_seq));
    // Parsed by handle_line as count, lost, unread and torn. Torn records are taken off received,
    // so received + lost + unread can match what was written.
    say(out, fmt::format("done {} {} {} {}", t.received - torn, lost, unread, torn));
    report_consumer(out, opt.mode, t);
    return kExitOk;
}

// ---------------------------------------------------------------- demo

struct DemoOptions {
    double seconds = 10;
    double rate = 4000;
    int32_t slow_delay_us = 1000;
};

// The parent's view of one child: its pid and the read end of its stdout pipe (-1 once closed),
// text not yet ending in a newline, and fields parsed from its lines. The slot stays -1 until the
// child says ready; count_at_frame and rate belong to the table.
struct Child {
    std::string label;
    pid_t pid = -1;
    int fd = -1;
    std::string pending_text;
    bool ready = false, done = false;
    int slot = -1;
    uint64_t count = 0, lost = 0, unread = 0, torn = 0;
    uint64_t count_at_frame = 0;
    double rate = 0;
    std::vector<std::string> notes;
    int exit_status = -1;
};

std::string self_exe() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw Failure("cannot find this program's own file (/proc/self/exe)");
    return std::string(buf, size_t(n));
}

// The pipe is made with O_CLOEXEC so its ends do not pass into later children. dup2 gives the
// child a stdout without that flag, so stdout survives exec. If execv fails, _exit(127) ends the
// child without running the parent's exit handlers. The parent closes its write end, so a read
// returns 0 once the child is gone.
void spawn(Child& c, const std::string& exe, const std::vector<std::string>& args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw Failure(fmt::format("pipe failed: {}", std::strerror(errno)));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw Failure(fmt::format("fork failed: {}", std::strerror(errno)));
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(p[1]);
    c.pid = pid;
    c.fd = p[0];
}

// Fields are parsed after the first word; lines starting with an unknown word are ignored.
// "written" fills the same two fields as "status".
void handle_line(Child& c, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "ready") {
        in >> c.slot;
        c.ready = true;
    } else if (word == "status" || word == "written") {
        in >> c.count >> c.lost;
    } else if (word == "done") {
        in >> c.count >> c.lost >> c.unread >> c.torn;
        c.done = true;
    } else if (word == "note") {
        // Drops the leading "note " (five characters).
        c.notes.push_back(line.substr(5));
    }
}

// Reads what the children printed, waiting at most timeout seconds.
void pump(std::vector<Child*>& kids, double timeout) {
    // Only pipes still open are polled. With none, the call still sleeps the timeout, so the
    // callers' loops go on in time.
    std::vector<pollfd> fds;
    for (Child* c : kids)
        if (c->fd >= 0) fds.push_back({c->fd, POLLIN, 0});
    if (fds.empty()) {
        sleep_seconds(timeout);
        return;
    }
    // The timeout is rounded up to whole milliseconds, so a small positive remainder does not
    // become a zero-wait poll. A timeout or a poll error, EINTR included, returns without reading.
    if (poll(fds.data(), fds.size(), int(std::ceil(timeout * 1000))) <= 0) return;
    for (Child* c : kids) {
        if (c->fd < 0) continue;
        auto it = std::find_if(fds.begin(), fds.end(), [&](const pollfd& f) { return f.fd == c->fd; });
        if (it == fds.end() || !(it->revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(c->fd, buf, sizeof buf);
        // End of file or a read error other than EINTR closes the pipe and sets fd to -1, which
        // the callers take to mean that child has gone.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            close(c->fd);
            c->fd = -1;
            continue;
        }
        c->pending_text.append(buf, size_t(n));
        size_t nl;
        // Each complete line is handled; an unfinished tail stays in pending_text for the next
        // read.
        while ((nl = c->pending_text.find('\n')) != std::string::npos) {
            handle_line(*c, c->pending_text.substr(0, nl));
            c->pending_text.erase(0, nl + 1);
        }
    }
}

void reap(Child& c) {
    if (c.pid <= 0) return;
    int st = 0;
    // waitpid blocks with no time limit and is retried when a signal interrupts it.
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code; death by a signal gives 128 plus the signal number, so SIGKILL
    // (9) gives 137.
    c.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    c.pid = -1;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

class Table {
public:
    // On a terminal each frame overwrites the last; otherwise frames are appended one after
    // another.
    Table(const std::string& file, double seconds) : file_(file), seconds_(seconds), tty_(isatty(STDOUT_FILENO)) {}

    // Every row comes from one snapshot of the stream (a header copy and the
    // writer's count at the same head), so that no consumer is ever shown
    // ahead of the producer and each row adds up: read + lost + pending = written.
    void draw(Child& producer, const std::vector<Child*>& consumers, const Inspector& a, double elapsed, double span) {
        HeaderCopy h = a.header();
        uint64_t written = 0;
        // Header, writer count, header again: when the head has not moved, the count and h belong
        // together. This is tried up to 100 times. With no count from the stream, the producer's
        // last reported count stands in.
        for (int attempt = 0; attempt < 100; ++attempt) {
            written = a.written().value_or(producer.count);
            HeaderCopy again = a.header();
            if (again.head() == h.head()) break;
            h = again;
        }
        std::string o = fmt::format("tolvane demo: 1 producer, 3 consumers on {}   {:.1f} s of {:.0f} s\n\n", file_,
                                    elapsed, seconds_);
        o += fmt::format("{:<20} {:>4} {:>10} {:>11} {:>11} {:>8} {:>6} {:>9}\n", "process", "slot", "records",
                         "rate", "throughput", "pending", "fill", "lost");
        std::vector<uint64_t> counts{written};
        for (Child* c : consumers) {
            // A consumer that has no valid slot yet is shown with the count it reported itself.
            if (c->slot < 0 || c->slot >= KX_SLOTS) {
                counts.push_back(c->count);
                continue;
            }
            // Read = past the tail, less what the consumer says it lost: read + lost + pending = written.
            uint64_t past = written - std::min<uint64_t>(written, h.pending(c->slot));
            uint64_t lost = c->lost == KX_LOST_UNKNOWN ? 0 : c->lost;
            counts.push_back(past - std::min(past, lost));
        }
        std::vector<Child*> rows{&producer};
        rows.insert(rows.end(), consumers.begin(), consumers.end());
        double top = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            Child& c = *rows[i];
            if (span >= 0.2) {  // a shorter span (the last frame) keeps the rate of the one before
                // Example: 5000 now, 4000 at the last frame, span 0.25 s gives 4000/s.
                c.rate = double(counts[i] - std::min(counts[i], c.count_at_frame)) / span;
                c.count_at_frame = counts[i];
            }
            top = std::max(top, c.rate);
        }
        // One unit scale from the largest rate, so all rows share the same unit.
        UnitScale rates = UnitScale::for_value(top), bytes = UnitScale::for_value(top * sizeof(TDataArray));
        for (size_t i = 0; i < rows.size(); ++i) {
            Child& c = *rows[i];
            std::string pending = "-", fill = "-", lost = "-", slot = "-";
            if (i > 0 && c.slot >= 0 && c.slot < KX_SLOTS) {
                slot = std::to_string(c.slot);
                pending = format_count(h.pending(c.slot));
                // Fill is the share of the stream's items still pending for this slot; zero items
                // gives 0%.
                fill = fmt::format("{:.0f}%", h.items() ? 100.0 * h.pending(c.slot) / h.items() : 0.0);
                lost = format_lost(c.lost);
            }
            o += fmt::format("{:<20} {:>4} {:>10} {:>11} {:>11} {:>8} {:>6} {:>9}\n", c.label, slot,
                             format_count(counts[i]), rates.format(c.rate, "/s"),
                             bytes.format(c.rate * sizeof(TDataArray), "B/s"), pending, fill, lost);
        }
        // Moves the cursor up over the previous frame and clears to the end of the screen. Nothing
        // is drawn over on the first frame, when lines_ is 0.
        if (tty_ && lines_) fmt::print("\x1b[{}A\r\x1b[J", lines_);
        fmt::print("{}{}", o, tty_ ? "" : "\n");
        std::fflush(stdout);
        lines_ = int(std::count(o.begin(), o.end(), '\n'));
    }

    bool tty() const { return tty_; }

private:
    std::string file_;
    double seconds_;
    bool tty_;
    int lines_ = 0;
};

// The producer and the three consumers; the lists point into this object, so it is never copied.
struct DemoChildren {
    Child producer, stats, borrow, slow;
    std::vector<Child*> consumers{&stats, &borrow, &slow};
    std::vector<Child*> all{&producer, &stats, &borrow, &slow};

    explicit DemoChildren(int32_t slow_delay_us) {
        producer.label = "producer (generate)";
        stats.label = "stats (copies)";
        borrow.label = "borrow (in place)";
        // Example: 1000 us gives "slow (1 ms/record)".
        slow.label = fmt::format("slow ({} ms/record)", slow_delay_us / 1000.0);
    }
    DemoChildren(const DemoChildren&) = delete;
    DemoChildren& operator=(const DemoChildren&) = delete;

    // Only children still running or not yet reaped have pid > 0.
    void signal_all(int sig) {
        for (Child* c : all)
            if (c->pid > 0) kill(c->pid, sig);
    }
};

std::string make_demo_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder; an unset or
    // empty TMPDIR falls back to /tmp.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-demo.XXXXXX";
    if (!mkdtemp(templ.data()))
        throw Failure(fmt::format("cannot make a temporary folder {}: {}", templ, std::strerror(errno)));
    return templ;
}

// The consumers start before the producer and are waited for, up to 10 s, until each says ready or
// its pipe closes. Any that has not said ready, a closed pipe or a stop request included, ends the
// demo with a Failure.
void start_consumers(DemoChildren& k, const std::string& exe, const StreamName& s, const DemoOptions& opt) {
    spawn(k.stats, exe, {"demo-consumer", s.name, "--mode", "stats"});
    spawn(k.borrow, exe, {"demo-consumer", s.name, "--mode", "borrow"});
    spawn(k.slow, exe, {"demo-consumer", s.name, "--mode", "slow", "--delay-us", std::to_string(opt.slow_delay_us)});
    double deadline = now_seconds() + 10;
    while (!stop_requested() && now_seconds() < deadline &&
           !std::all_of(k.consumers.begin(), k.consumers.end(), [](Child* c) { return c->ready || c->fd < 0; }))
        pump(k.consumers, 0.1);
    for (Child* c : k.consumers)
        if (!c->ready) throw Failure(fmt::format("the consumer '{}' did not start", c->label));
}

// Runs the producer to its end (or an interruption) with the live table;
// returns how long it wrote.
double produce_with_table(DemoChildren& k, const std::string& exe, const StreamName& s, const DemoOptions& opt,
                          const Inspector& watch) {
    // The loop ends when the producer says done, its pipe closes, or a stop is requested. Each
    // pump waits only until the next frame is due.
    Child& producer = k.producer;
    const double t0 = now_seconds();
    spawn(producer, exe,
          {"generate", s.name, "--rate", fmt::format("{}", opt.rate), "--seconds", fmt::format("{}", opt.seconds),
           "--quiet", "--status"});
    Table table(s.file, opt.seconds);
    // On a terminal the table is redrawn every 0.25 s; otherwise only every second, to keep output
    // short.
    const double frame_every = table.tty() ? 0.25 : 1.0;
    double last_frame = t0;
    while (!stop_requested() && !producer.done && producer.fd >= 0) {
        pump(k.all, std::max(0.0, last_frame + frame_every - now_seconds()));
        double now = now_seconds();
        if (now - last_frame >= frame_every) {
            table.draw(producer, k.consumers, watch, now - t0, now - last_frame);
            last_frame = now;
        }
    }
    double deadline;
    // The producer is sent SIGTERM, and the parent waits up to 5 s for its done line or for its
    // pipe to close.
    if (!producer.done) {  // interrupted: stop the producer and take its last count
        kill(producer.pid, SIGTERM);
        deadline = now_seconds() + 5;
        while (!producer.done && producer.fd >= 0 && now_seconds() < deadline) pump(k.all, 0.1);
    }
    const double produced_for = now_seconds() - t0;
    // Let the two fast consumers catch up before everyone is stopped.
    deadline = now_seconds() + 2;
    // A consumer has caught up when received plus lost reaches the producer's count, or when its
    // pipe has closed. The slow consumer is not waited for.
    auto caught_up = [&](Child* c) {
        return c->count + (c->lost == KX_LOST_UNKNOWN ? 0 : c->lost) >= producer.count || c->fd < 0;
    };
    while (now_seconds() < deadline && !(caught_up(&k.stats) && caught_up(&k.borrow))) pump(k.all, 0.05);
    // The span here may be under 0.2 s, in which case draw keeps the rates of the frame before.
    table.draw(producer, k.consumers, watch, now_seconds() - t0, now_seconds() - last_frame);
    return produced_for;
}

// After SIGTERM the consumers' pipes are drained, for up to 5 s, so that their done and note lines
// are read. Then every child is reaped.
void stop_children(DemoChildren& k) {
    k.signal_all(SIGTERM);
    double deadline = now_seconds() + 5;
    while (now_seconds() < deadline &&
           std::any_of(k.consumers.begin(), k.consumers.end(), [](Child* c) { return c->fd >= 0; }))
        pump(k.consumers, 0.1);
    for (Child* c : k.all) reap(*c);
}

// Prints what each process did; returns the exit status for the demo.
int print_summary(const DemoChildren& k, double produced_for) {
    // Summary is "accounted" only if every consumer said done, its losses are known, and received
    // + lost + unread equals the producer's count. Any child with a nonzero exit status makes the
    // result kExitFailure.
    const Child& producer = k.producer;
    fmt::print("\nsummary ({:.1f} s of writing)\n", produced_for);
    fmt::print("  {:<20} wrote {} ({}), {}, {}\n", producer.label, format_count(producer.count, "block"),
               format_bytes(double(producer.count) * sizeof(TDataArray)),
               format_rate(double(producer.count) / produced_for),
               format_byte_rate(double(producer.count) * sizeof(TDataArray) / produced_for));
    bool accounted = true;
    for (const Child* c : k.consumers) {
        fmt::print("  {:<20} received {}, lost {} to lapping, left unread {}\n", c->label, format_count(c->count),
                   format_lost(c->lost), format_count(c->unread));
        if (c->torn != 0) {
            const bool one = c->torn == 1;
            fmt::print("  {:<20}   of the lost, {} {} lent in place but reached by the producer before {} let go\n", "",
                       format_count(c->torn), one ? "was" : "were", one ? "it was" : "they were");
        }
        for (const auto& n : c->notes) fmt::print("  {:<20}   {}\n", "", n);
        if (!c->done || c->lost == KX_LOST_UNKNOWN || c->count + c->lost + c->unread != producer.count)
            accounted = false;
    }
    if (accounted)
        fmt::print("  every block is accounted for: received + lost + unread = written, for each consumer\n");
    else
        fmt::print("  note: for some consumer received + lost + unread is not the number written "
                   "(a consumer ended early, or losses could not be counted)\n");
    int rc = kExitOk;
    for (const Child* c : k.all)
        if (c->exit_status != 0) {
            fmt::print(stderr, "tolvane demo: '{}' ended with status {}\n", c->label, c->exit_status);
            rc = kExitFailure;
        }
    return rc;
}

// Clean up: slots left by a consumer that died, the stream file, the
// library's shared-memory objects for this stream, the folder.
void clean_up_demo(const StreamName& s, const std::string& dir, bool have_id) {
    // Slots still claimed, for example by a consumer that died, are released and counted. A
    // Failure while inspecting is swallowed, so removal is still tried.
    int released = 0;
    if (have_id) {
        try {
            Inspector a(s);
            HeaderCopy h = a.header();
            for (int i = 0; i < KX_SLOTS; ++i)
                if (h.claimed(i) && kx_ReleaseSlot(a.handle(), i) == 1) ++released;
        } catch (const Failure&) {
        }
    }
    bool removed = kx_RemoveStream(s.name.c_str()) == 1;
    // The error is reported only when the stream file was made.
    if (!removed && have_id)
        fmt::print(stderr, "tolvane demo: {}\n", last_error_or(fmt::format("'{}': could not be removed", s.file)));
    // rmdir removes the folder only when it is empty.
    bool dir_gone = rmdir(dir.c_str()) == 0;
    fmt::print("cleanup: {} had to be released; stream file and its shared-memory objects {}; {} {}\n",
               format_count(uint64_t(released), "slot"), removed ? "removed" : "NOT removed", dir, dir_gone ? "removed" : "could not be removed");
}

// Order: the stream is created, the watch is opened, the consumers start, then the producer runs,
// and then the children are stopped and summed up. Clean-up runs on both the normal path and the
// error path.
int run_demo(const DemoOptions& opt) {
    install_stop_signals();
    const std::string exe = self_exe();
    const std::string dir = make_demo_folder();
    const StreamName s{dir + "/acq", stream_file_of(dir + "/acq")};

    DemoChildren k(opt.slow_delay_us);
    int rc = kExitOk;
    bool have_id = false;  // the stream file was made
    try {
        // The stream exists before anyone reads it, with the rate as its frequency.
        (void)open_writer(s, 0, int32_t(std::max(1.0, std::round(opt.rate))), 0);  // made, and closed at once
        have_id = true;
        Inspector watch(s);

        start_consumers(k, exe, s, opt);
        const double produced_for = produce_with_table(k, exe, s, opt, watch);
        stop_children(k);
        rc = print_summary(k, produced_for);
    } catch (...) {
        k.signal_all(SIGTERM);
        for (Child* c : k.all) reap(*c);
        rc = kExitFailure;
        try {
            throw;
        } catch (const std::exception& e) {
            fmt::print(stderr, "tolvane demo: {}\n", e.what());
        }
    }
    clean_up_demo(s, dir, have_id);
    return rc;
}

}  // namespace

void add_demo_commands(CLI::App& app) {
    // The options live in shared_ptrs captured by the callbacks, so they outlive this function;
    // the parser fills them before a callback runs.
    auto opt = std::make_shared<DemoOptions>();
    CLI::App* cmd = add_command(app, "demo",
                                "Run a producer and three consumers (statistics on copies, in-place borrowing, "
                                "a slow one that gets lapped) for a while with a live table, then summarise "
                                "and clean up",
                                [opt] { return run_demo(*opt); });
    add_real_option(cmd, "-s,--seconds", opt->seconds, 0.1, 3600, "How long the producer writes");
    add_real_option(cmd, "-r,--rate", opt->rate, 1, 1e7, "Blocks per second written by the producer");
    add_int_option(cmd, "--slow-delay-us", opt->slow_delay_us, 0, 1000000,
                   "Pause of the slow consumer after each record, in microseconds");

    auto copt = std::make_shared<ConsumerOptions>();
    CLI::App* sub = add_command(app, "demo-consumer", "One consumer process of the demo",
                                [copt] { return run_consumer(*copt); });
    // An empty group hides the demo-consumer command from help.
    sub->group("");
    add_stream_argument(sub, copt->stream);
    std::map<std::string, Mode> modes{{"stats", Mode::stats}, {"borrow", Mode::borrow}, {"slow", Mode::slow}};
    // CheckedTransformer maps each mode word to its enum and rejects any other word.
    sub->add_option("--mode", copt->mode)->transform(CLI::CheckedTransformer(modes));
    add_int_option(sub, "--delay-us", copt->delay_us, 0, 1000000, "Pause after each record");
}

}  // namespace tolvane
