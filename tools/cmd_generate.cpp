/*
 * Writes synthetic TDataArray blocks into a stream until a block count, a time limit or a stop
 * signal, either paced at a block rate or as fast as possible. add_generate_command registers the
 * options into a shared GenerateOptions, which the parsed command line fills before run_generate
 * runs. run_generate opens a writer sized from the stream's existing item size and the depth
 * options. It then loops: it works out how many blocks are due, has Synth fill each block's
 * channels from the block index, stamps and encodes the block, and hands it to kx_Write. Progress
 * goes to standard error, and with --status, counts also go to standard output.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "lib/cli.h"
#include "lib/depth.h"
#include "lib/stream.h"
#include "lib/records.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"

namespace tolvane {

namespace {

enum class Wave { mixed, sine, ramp, noise, square };

struct GenerateOptions {
    std::string stream;
    double rate = 1000.0;  // blocks per second; 0: flat out
    // 0 means no block limit; the option itself accepts only 1 and up, so 0 is reached only by
    // leaving the option out.
    uint64_t count = 0;
    // 0 or less means no time limit.
    double seconds = 0;
    Wave wave = Wave::mixed;
    int32_t freq = 0;  // 0: the block rate, rounded
    bool quiet = false;
    bool status = false;
    DepthOptions depth;
};

// Per-channel signal generators: channel c of a mixed run takes sine,
// ramp and noise in turn, so that every kind is easy to spot.
class Synth {
public:
    // Each channel's noise state starts from a distinct nonzero seed, an odd constant times c + 1;
    // a xorshift state of zero would stay zero forever.
    explicit Synth(Wave w) : wave_(w) {
        for (int c = 0; c < MAXITEMS; ++c) noise_[c] = 0x9e3779b9u * uint32_t(c + 1);
    }

    void fill(TDataArray& d, uint64_t n) {
        for (int c = 0; c < MAXITEMS; ++c) {
            // In a mixed run the enum order turns c % 3 into sine, ramp, noise: channel 4 gives 1
            // + 1 = 2, a ramp.
            Wave k = wave_ == Wave::mixed ? Wave(1 + c % 3) : wave_;
            switch (k) {
                case Wave::sine: {
                    // Channel c repeats every 50 + 10c blocks with amplitude 1e6: channel 0 peaks
                    // near block 12.5 and crosses zero at block 25.
                    double period = 50.0 + 10.0 * c;
                    d.Buf[c] = int32_t(std::lround(1e6 * std::sin(2 * std::numbers::pi * double(n) / period)));
                    break;
                }
                // Counts up by c + 1 per block and wraps at 65536: channel 1 at block 40000 gives
                // 80000 % 65536 = 14464.
                case Wave::ramp: d.Buf[c] = int32_t((n * uint64_t(c + 1)) % 65536); break;
                case Wave::square: {  // same periods as the sine: a trigger has an edge to hold
                    uint64_t period = 50 + 10 * uint64_t(c);
                    // High for the first half of each period: channel 0 is +1e6 for blocks 0 to 24
                    // and -1e6 for blocks 25 to 49.
                    d.Buf[c] = n % period < period / 2 ? 1000000 : -1000000;
                    break;
                }
                // Noise, and any kind not named above: one 13/17/5 xorshift step, then x % 2000001
                // maps the state onto -1000000 to 1000000.
                default: {
                    uint32_t x = noise_[c];
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    noise_[c] = x;
                    d.Buf[c] = int32_t(x % 2000001u) - 1000000;
                }
            }
        }
    }

private:
    Wave wave_;
    uint32_t noise_[MAXITEMS];
};

// A stream without a file gets the default item size; an existing one keeps the size its header
// records, so the blocks must fit that size.
uint32_t existing_item_size(const StreamName& s) {
    if (stream_file_missing(s)) return KX_DEFAULT_ITEM_SIZE;
    return Inspector(s).header().item_size();
}

int run_generate(const GenerateOptions& opt) {
    install_stop_signals();
    StreamName s = resolve_stream(opt.stream);
    uint32_t item = existing_item_size(s);
    if (item < sizeof(TDataArray))
        throw Failure(fmt::format("'{}': item size {} is too small for a TDataArray block ({} bytes)", s.file, item,
                                  sizeof(TDataArray)));
    // The rate may exceed what a 32-bit frequency holds: publish the largest.
    double rate_hz = std::clamp(std::round(opt.rate ? opt.rate : 1000.0), 1.0, double(INT32_MAX));
    // An explicit --freq wins; otherwise the rounded rate is published: 0.3 blocks/s rounds to 0
    // and is clamped to 1 Hz, and rate 0 publishes 1000.
    int32_t freq = opt.freq ? opt.freq : int32_t(rate_hz);
    const uint32_t nodes = nodes_for(opt.depth, opt.rate);
    tolvane::Writer w = open_writer(s, 0, freq, nodes);
    note_geometry("generate");

    // The writer's node count bounds each burst, so a pass never writes more than one ring before
    // it checks for stop and reports.
    const uint64_t ring = w.Nodes();
    Synth synth(opt.wave);
    // Channel count and item size are the same for every block; only the samples, the timestamp
    // and the index change per block.
    TDataArray block{};
    block.NMaxItems = MAXITEMS;
    block.NItems = MAXITEMS;
    block.ItemSize = 4;
    alignas(4) uint8_t bytes[sizeof(TDataArray)];

    FdOutput status(STDOUT_FILENO);
    const bool tty = isatty(STDERR_FILENO);
    const double t0 = now_seconds();
    double next_report = t0 + 0.1, next_progress = t0 + 0.5;
    uint64_t n = 0;
    auto report = [&](double now, bool last) {
        if (opt.status) {
            status.put(fmt::format("{} {}\n", last ? "done" : "written", n));
            status.flush();
        }
        // On a terminal the line is rewritten in place with \r and padded with spaces; elsewhere
        // only the final line is printed.
        if (!opt.quiet && (tty || last)) {
            // The elapsed time is floored at 1e-9 s so the rates never divide by zero.
            double el = std::max(now - t0, 1e-9);
            fmt::print(stderr, "{}generate: {} in {:.1f} s, {}, {}, head {}{}", tty ? "\r" : "",
                       format_count(n, "block"), el, format_rate(double(n) / el),
                       format_byte_rate(double(n) * sizeof(TDataArray) / el), w.WritePos(),
                       last ? "\n" : "   ");
        }
    };

    while (!stop_requested()) {
        double now = now_seconds();
        if (opt.seconds > 0 && now - t0 >= opt.seconds) break;
        if (opt.count && n >= opt.count) break;
        // Blocks due by now at the chosen rate, at most one ring's worth at once.
        uint64_t due = opt.rate > 0 ? uint64_t((now - t0) * opt.rate) + 1 : n + 256;
        if (opt.count) due = std::min(due, opt.count);
        // A burst stops at due or after ring blocks, whichever comes first. At 1000 blocks/s and
        // 10.5 ms in, due is 10 + 1 = 11, so block 0 goes out on the very first pass.
        for (uint64_t k = 0; n < due && k < ring; ++k, ++n) {
            synth.fill(block, n);
            block.TimestampOrig = int32_t(kx_TimestampMs());
            // The 64-bit block index is split into its low and high 32-bit halves across the two
            // user words.
            block.UserData[0] = int32_t(uint32_t(n));
            block.UserData[1] = int32_t(uint32_t(n >> 32));
            encode_block(block, bytes);
            // Only KX_WRITE_REJECTED ends the run; any other return from kx_Write is let pass.
            if (kx_Write(w.handle(), bytes, int32_t(sizeof bytes)) == KX_WRITE_REJECTED)
                throw Failure(fmt::format("'{}': the library refused block {}", s.file, n));
        }
        now = now_seconds();
        // With --status, counts go out every 0.1 s and the progress line comes with them; without
        // it, only the progress line comes, every 0.5 s.
        if (now >= next_report) {
            next_report = now + 0.1;
            if (opt.status) report(now, false);
        }
        if (now >= next_progress) {
            next_progress = now + 0.5;
            if (!opt.status) report(now, false);
        }
        // Sleeps until block n is due at the chosen rate, but at most 0.05 s, so stop signals and
        // the time limit are seen promptly.
        if (opt.rate > 0) sleep_seconds(std::min(double(n) / opt.rate + t0 - now_seconds(), 0.05));
    }
    report(now_seconds(), true);
    return kExitOk;
}

}  // namespace

void add_generate_command(CLI::App& app) {
    // Shared with the callback so the parsed values outlive this function and are still there when
    // the command runs.
    auto opt = std::make_shared<GenerateOptions>();
    CLI::App* cmd = add_command(app, "generate",
                                "Write synthetic TDataArray blocks of 340 channels (sine, ramp, noise or square), "
                                "timestamped, at a block rate or flat out",
                                [opt] { return run_generate(*opt); });
    add_stream_argument(cmd, opt->stream);
    add_real_option(cmd, "-r,--rate", opt->rate, 0, 1e9, "Blocks per second; 0 writes flat out");
    add_uint_option(cmd, "-n,--count", opt->count, 1, 1000000000000000ull, "Stop after N blocks");
    add_real_option(cmd, "-s,--seconds", opt->seconds, 0.001, 1e7, "Stop after this many seconds");
    // Static so the --wave callback, which runs after this function returns, still refers to a
    // live map.
    static const std::map<std::string, Wave> waves{
        {"mixed", Wave::mixed}, {"sine", Wave::sine}, {"ramp", Wave::ramp}, {"noise", Wave::noise},
        {"square", Wave::square}};
    cmd->add_option_function<std::string>(
           "--wave", [opt](const std::string& v) { opt->wave = waves.at(v); },
           "Signal of every channel; mixed gives channel c sine, ramp, noise by c mod 3")
        ->check(CLI::IsMember({"mixed", "sine", "ramp", "noise", "square"}))
        ->default_str("mixed");
    add_int_option(cmd, "--freq", opt->freq, 1, INT32_MAX,
                   "Sampling frequency in Hz published in the parameter block (default: the rate)");
    add_depth_options(cmd, opt->depth);
    cmd->add_flag("-q,--quiet", opt->quiet, "No progress line");
    // An empty group hides the flag from the help text.
    cmd->add_flag("--status", opt->status, "Print 'written N' lines on standard output (used by demo)")->group("");
}

}  // namespace tolvane
