#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"

namespace tolvane {

namespace {

struct WatchOptions {
    std::string stream;
    double interval = 0.5;
    uint64_t count = 0;
    double stall = 2.0;
    double lap_warn = 90.0;
};

// Node index (0 to items - 1) of a stored offset.
int64_t node_index(const HeaderCopy& h, uint32_t offset) {
    return h.node_size() ? (int64_t(offset) - int64_t(h.data_offset())) / h.node_size() : 0;
}

// Forward distance in nodes from a to b around the ring.
uint32_t ring_distance(const HeaderCopy& h, int64_t a, int64_t b) {
    int64_t n = h.items() ? int64_t(h.items()) : 1;
    return uint32_t((((b - a) % n) + n) % n);
}

struct SlotTrack {
    bool claimed = false;
    uint32_t tail = 0;
    uint64_t moved = 0;       // nodes the tail advanced in this interval
    double last_move = 0;     // when the tail last moved
    double lapped_at = -1e9;  // when the head last ran over the tail
};

class Watcher {
public:
    Watcher(const Inspector& a, const WatchOptions& opt) : a_(a), opt_(opt) {
        prev_ = a_.header();
        double now = now_seconds();
        for (int i = 0; i < KX_SLOTS; ++i) {
            slots_[i].claimed = prev_.claimed(i);
            slots_[i].tail = prev_.tail(i);
            slots_[i].last_move = now;
        }
    }

    // Samples often enough (every millisecond) that the head cannot go
    // round the ring unseen below a few million records per second.
    void sample(double now) {
        HeaderCopy h = a_.header();
        int64_t h0 = node_index(prev_, prev_.head()), h1 = node_index(h, h.head());
        uint32_t adv = ring_distance(h, h0, h1);
        records_ += adv;
        const auto* base = static_cast<const uint8_t*>(kx_HeaderPtr(a_.handle()));
        for (uint32_t k = 0; k < adv; ++k) {
            int64_t idx = (h0 + k) % int64_t(h.items());
            bytes_ += std::min(kxl_u32(base, unsigned(h.data_offset() + uint64_t(idx) * h.node_size())), h.item_size());
        }
        for (int i = 0; i < KX_SLOTS; ++i) {
            SlotTrack& t = slots_[i];
            bool c = h.claimed(i);
            if (c != t.claimed) {  // claimed or released since the last sample
                t = SlotTrack{};
                t.claimed = c;
                t.tail = h.tail(i);
                t.last_move = now;
                continue;
            }
            if (!c) continue;
            uint32_t moved = ring_distance(h, node_index(h, t.tail), node_index(h, h.tail(i)));
            if (moved) {
                t.moved += moved;
                t.last_move = now;
            } else if (uint64_t(prev_.pending(i)) + adv >= h.items()) {
                t.lapped_at = now;
            }
            t.tail = h.tail(i);
        }
        prev_ = h;
    }

    std::string frame(double now, double span, const StreamName& s) {
        const HeaderCopy& h = prev_;
        std::string o;
        o += fmt::format("tolvane watch {} ({} nodes of {} bytes)\n", s.file, h.items(), h.item_size());
        o += fmt::format("writer  {:>12}  {:>12}  head {}\n", format_rate(double(records_) / span),
                         format_byte_rate(double(bytes_) / span), h.head_pos());
        o += fmt::format("{:<5} {:>6} {:>8} {:>7} {:>12}  {}\n", "slot", "tail", "pending", "fill", "read rate",
                         "note");
        int shown = 0;
        for (int i = 0; i < KX_SLOTS; ++i) {
            if (!h.claimed(i)) continue;
            ++shown;
            SlotTrack& t = slots_[i];
            double fill = h.items() ? 100.0 * h.pending(i) / h.items() : 0;
            std::string note;
            if (now - t.lapped_at < 2.0)
                note = "LAPPED: records lost";
            else if (fill >= opt_.lap_warn)
                note = fmt::format("about to be lapped ({} writes left)", h.headroom(i));
            else if (h.pending(i) > 0 && now - t.last_move >= opt_.stall)
                note = fmt::format("has not moved for {:.0f} s", now - t.last_move);
            o += fmt::format("{:<5} {:>6} {:>8} {:>6.1f}% {:>12}  {}\n", i, h.tail_pos(i), h.pending(i), fill,
                             format_rate(double(t.moved) / span), note);
            t.moved = 0;
        }
        if (!shown) o += "(no reader slot is claimed)\n";
        records_ = bytes_ = 0;
        return o;
    }

private:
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
    const bool tty = isatty(STDOUT_FILENO);
    int prev_lines = 0;
    uint64_t frames = 0;
    double start = now_seconds();
    while (!stop_requested() && (opt.count == 0 || frames < opt.count)) {
        double due = start + opt.interval;
        double now;
        while ((now = now_seconds()) < due && !stop_requested()) {
            sleep_seconds(std::min(0.001, due - now));
            w.sample(now_seconds());
        }
        if (stop_requested()) break;
        std::string f = w.frame(now, now - start, s);
        start = now;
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
    auto opt = std::make_shared<WatchOptions>();
    CLI::App* cmd = add_command(app, "watch",
                                "Live view of a stream: the writer's rate and, per claimed slot, pending "
                                "records, ring fill and warnings; ends on Ctrl-C or after --count refreshes",
                                [opt] { return run_watch(*opt); });
    cmd->add_option("STREAM", opt->stream, "Stream name (or its .# file)")->required();
    cmd->add_option("-i,--interval", opt->interval, "Seconds between refreshes")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 3600.0));
    cmd->add_option("-n,--count", opt->count, "Stop after N refreshes")->check(CLI::PositiveNumber);
    cmd->add_option("--stall", opt->stall, "Warn when a slot with records pending has not moved for this many seconds")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    cmd->add_option("--lap-warn", opt->lap_warn, "Warn when a slot's pending records fill this percentage of the ring")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 100.0));
}

}  // namespace tolvane
