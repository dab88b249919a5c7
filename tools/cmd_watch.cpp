/*
 * Shows a live table of one stream. A Watcher copies the stream header about every millisecond
 * through sample, adding up how far the head and each claimed slot's tail moved and estimating the
 * records lost. frame turns those sums into writer and per-slot rates, lag, fill and a note, then
 * clears the per-interval counters. run_watch calls sample between refreshes and frame once per
 * interval, redrawing in place on a terminal. The Watcher holds references to the Inspector and
 * the options, so both must outlive it.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unistd.h>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"

namespace tolvane {

namespace {

// Filled by the command line before run_watch runs; count 0, its value when --count is absent,
// means refresh until a stop signal, and lap_warn is a percentage of the ring.
struct WatchOptions {
    std::string stream;
    double interval = 0.5;
    uint64_t count = 0;
    double stall = 2.0;
    double lap_warn = 90.0;
};

struct SlotTrack {
    bool claimed = false;
    uint32_t tail = 0;
    uint64_t moved = 0;       // nodes the tail advanced in this interval
    uint64_t lost = 0;        // estimate: records the head ran over before this reader read them
    std::optional<TKxReaderAccount> account;  // the reader's own figures, when it publishes them
    double last_move = 0;     // when the tail last moved
    // Starts far in the past so that note reports no lap on the first frames.
    double lapped_at = -1e9;  // when the head last ran over the tail
};

class Watcher {
public:
    // prev_ is taken before the slots are reset, because reset copies each slot's claim and tail
    // from prev_.
    Watcher(const Inspector& a, const WatchOptions& opt) : a_(a), opt_(opt) {
        prev_ = a_.header();
        double now = now_seconds();
        for (int i = 0; i < KX_SLOTS; ++i) reset(i, now);
    }

    // Samples often enough (every millisecond) that the head cannot go
    // round the ring unseen below a few million records per second.
    void sample(double now) {
        HeaderCopy h = a_.header();
        uint32_t adv = h.distance(prev_.head(), h.head());
        records_ += adv;
        int64_t first = h.node_of(prev_.head());
        // Sums the length of each newly written node, wrapping at the ring's end: with 8 nodes,
        // the old head at node 6 and adv 3, nodes 6, 7 and 0 are read; a negative first skips the
        // byte count.
        for (uint32_t k = 0; first >= 0 && k < adv; ++k) bytes_ += a_.node_length(h, uint32_t((first + k) % h.items()));
        for (int i = 0; i < KX_SLOTS; ++i) {
            SlotTrack& t = slots_[i];
            if (h.claimed(i) != t.claimed) {  // claimed or released since the last sample
                // A slot that changed hands starts over, so a former reader's counts are not
                // carried to a new one.
                reset(i, now);
                continue;
            }
            if (!t.claimed) continue;
            if (auto a = a_.account(i)) {
                // The reader's own count: a rise is a lap it has noticed.
                if (t.account && a->Lost != KX_LOST_UNKNOWN && t.account->Lost != KX_LOST_UNKNOWN &&
                    a->Lost > t.account->Lost)
                    t.lapped_at = now;
                t.account = a;
            } else {
                t.account.reset();
            }
            uint32_t moved = h.distance(t.tail, h.tail(i));
            // What would be pending had nothing been overwritten.
            uint64_t due = uint64_t(prev_.pending(i)) + adv - std::min<uint64_t>(moved, prev_.pending(i) + adv);
            // Pending never exceeds items - 1, so any excess is records overwritten: with items
            // 10, 5 pending before, 10 written and 3 read, due is 12 and 3 are counted lost.
            if (due >= h.items()) {
                t.lost += due - (h.items() - 1);
                // For a reader with its own figures only its Lost count marks a lap; otherwise
                // this estimate marks one.
                if (!t.account) t.lapped_at = now;
            }
            if (moved) {
                t.moved += moved;
                t.last_move = now;
            }
            t.tail = h.tail(i);
        }
        prev_ = h;
    }

    std::string frame(double now, double span, const StreamName& s) {
        const HeaderCopy& h = prev_;
        // span is the seconds since the previous frame, so every rate here is per second over that
        // interval.
        double writer_rate = double(records_) / span;
        double top = writer_rate;
        for (const SlotTrack& t : slots_) top = std::max(top, double(t.moved) / span);
        UnitScale scale = UnitScale::for_value(top);  // one scale for every rate of the table
        std::string o = fmt::format("tolvane watch {} ({} of {})\n", s.file, format_count(h.items(), "node"),
                                    format_count(h.item_size(), "byte"));
        const WriterText wr = writer_of(a_.handle());
        o += fmt::format("writer  {:>12}  {:>12}  head node {}  {}{}{}\n", scale.format(writer_rate, "/s"),
                         format_byte_rate(double(bytes_) / span), h.node_of(h.head()), wr.state,
                         wr.pid ? fmt::format(" (pid {})", wr.pid) : "",
                         wr.state == "gone" ? ": it ended without closing the stream" : "");
        o += fmt::format("{:<4} {:<28} {:>8} {:>10} {:>7} {:>12} {:>16}  {}\n", "slot", "reader", "pending", "lag",
                         "fill", "read rate", "lost", "note");
        int shown = 0;
        for (int i = 0; i < KX_SLOTS; ++i) {
            if (!h.claimed(i)) continue;
            ++shown;
            SlotTrack& t = slots_[i];
            SlotOwner owner = a_.owner(i);
            // Time the writer needs to produce the pending records: 500 pending at 1000 records/s
            // shows 500 ms; an idle writer shows '-'.
            std::string lag = writer_rate > 0 ? fmt::format("{:.0f} ms", 1000.0 * h.pending(i) / writer_rate) : "-";
            // The reader's own figure; sampled only for a reader that publishes none, and said so.
            std::string lost = t.account ? format_lost(t.account->Lost) : format_count(t.lost) + " (estimate)";
            o += fmt::format("{:<4} {:<28} {:>8} {:>10} {:>6.1f}% {:>12} {:>16}  {}\n", i, owner_text(owner),
                             format_count(h.pending(i)), lag, h.items() ? 100.0 * h.pending(i) / h.items() : 0.0,
                             scale.format(double(t.moved) / span, "/s"), lost, note(i, owner, now));
            // Per-interval counts are cleared here, so frame must run once per interval, after the
            // samples it reports.
            t.moved = 0;
        }
        if (!shown) o += "(no reader slot is claimed)\n";
        records_ = bytes_ = 0;
        return o;
    }

private:
    // Starts a slot's tracking from prev_, with last_move set to now so that the stall timer
    // begins afresh.
    void reset(int i, double now) {
        slots_[i] = SlotTrack{};
        slots_[i].claimed = prev_.claimed(i);
        slots_[i].tail = prev_.tail(i);
        slots_[i].last_move = now;
    }

    // One note per slot, the most important first, so that it does not flicker.
    std::string note(int i, const SlotOwner& owner, double now) const {
        const HeaderCopy& h = prev_;
        const SlotTrack& t = slots_[i];
        // Notes come in fixed priority: a dead owner, a lap within the last 2 seconds, fill at or
        // above lap_warn, then a stall.
        if (owner.state == KX_OWNER_DEAD)
            return fmt::format("reader pid {} is gone: free with 'tolvane release-slot {} --dead'", owner.pid,
                               opt_.stream);
        if (now - t.lapped_at < 2.0) return "LAPPED: records lost";
        // With 1000 nodes, 900 pending and the default lap_warn of 90, fill is 90% and the note
        // shows 100 writes left.
        if (h.items() && 100.0 * h.pending(i) / h.items() >= opt_.lap_warn)
            return fmt::format("about to be lapped ({} left)", format_count(h.headroom(i), "write"));
        // A reader with nothing pending is never called stalled, however long its tail stays put.
        if (h.pending(i) > 0 && now - t.last_move >= opt_.stall)
            return fmt::format("has not moved for {:.0f} s", now - t.last_move);
        return "";
    }

    const Inspector& a_;
    const WatchOptions& opt_;
    HeaderCopy prev_;
    SlotTrack slots_[KX_SLOTS];
    uint64_t records_ = 0, bytes_ = 0;
};

int run_watch(const WatchOptions& opt) {
    install_stop_signals();
    StreamName s = resolve_stream(opt.stream);
    Inspector a(s, true);
    Watcher w(a, opt);
    // Only a terminal gets the in-place redraw; other output gets a blank line between tables.
    const bool tty = isatty(STDOUT_FILENO);
    int prev_lines = 0;
    uint64_t frames = 0;
    double start = now_seconds();
    while (!stop_requested() && (opt.count == 0 || frames < opt.count)) {
        double due = start + opt.interval;
        double now;
        // Sleeps at most 1 ms at a time and samples after each sleep, until the interval is due or
        // a stop is asked.
        while ((now = now_seconds()) < due && !stop_requested()) {
            sleep_seconds(std::min(0.001, due - now));
            w.sample(now_seconds());
        }
        if (stop_requested()) break;
        std::string f = w.frame(now, now - start, s);
        // The next interval is measured from this frame, so the span frame divides by matches the
        // samples it saw.
        start = now;
        // Moves the cursor up over the previous table, back to column one, and clears to the end
        // of the screen.
        if (tty && prev_lines) fmt::print("\x1b[{}A\r\x1b[J", prev_lines);
        fmt::print("{}{}", f, tty ? "" : "\n");
        std::fflush(stdout);
        prev_lines = int(std::count(f.begin(), f.end(), '\n'));
        ++frames;
    }
    return kExitOk;
}

}  // namespace

void add_watch_command(CLI::App& app) {
    // The options live in a shared object held by the run lambda, so they outlive this function
    // and parsing fills them before the run.
    auto opt = std::make_shared<WatchOptions>();
    CLI::App* cmd = add_command(app, "watch",
                                "Live view of a stream: the writer's rate and, per claimed slot, its reader, "
                                "pending records, lag, fill, read rate, records lost and warnings; ends on Ctrl-C or "
                                "after --count refreshes",
                                [opt] { return run_watch(*opt); });
    add_stream_argument(cmd, opt->stream);
    add_real_option(cmd, "-i,--interval", opt->interval, 0.05, 3600, "Seconds between refreshes");
    // The minimum of 1 leaves 0 only for an absent --count, which run_watch treats as no limit.
    add_uint_option(cmd, "-n,--count", opt->count, 1, 1000000000, "Stop after N refreshes");
    add_real_option(cmd, "--stall", opt->stall, 0.001, 1e6,
                    "Warn when a slot with records pending has not moved for this many seconds");
    add_real_option(cmd, "--lap-warn", opt->lap_warn, 1, 100,
                    "Warn when a slot's pending records fill this percentage of the ring");
}

}  // namespace tolvane
