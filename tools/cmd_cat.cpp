/*
 * Implements the cat command: it claims a reader on a stream, optionally rewinds to the last N or
 * the oldest records, then reads batches of up to 64 records and prints each as a hex dump, raw
 * length-prefixed bytes, a decoded TDataArray or a CSV row. Losses counts what the writer's
 * lapping cost, batch by batch, for reports on standard error as they happen and for a total that
 * sets the exit status. The loop ends on a stop signal, the count limit, the claim point for
 * --last alone, the idle timeout, or the writer's end with --until-end. add_cat_command binds the
 * options to one shared CatOptions that run_cat reads when the command runs.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/records.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"
#include "lib/lap.h"

namespace tolvane {

namespace {

enum class Format { hex, raw, tdata, csv };

struct CatOptions {
    std::string stream;
    bool follow = false;
    uint64_t count = 0;  // 0: no limit
    Format format = Format::hex;
    uint64_t idle_ms = 1000;
    // Capped per record by shown_channels in tdata output; csv always prints this many columns.
    int32_t channels = MAXITEMS;
    // 0 means no rewind.
    uint64_t last = 0;       // records still in the ring to start with
    bool from_oldest = false;
    bool until_end = false;
};

void hex_dump(std::string& o, const uint8_t* p, uint32_t len) {
    static const char digits[] = "0123456789abcdef";
    // Each line is the offset in six hex digits, 16 bytes in hex (padded on the last line) and
    // their printable characters; 78 characters at most fit the 96-byte buffer.
    for (uint32_t off = 0; off < len; off += 16) {
        uint32_t n = std::min<uint32_t>(16, len - off);
        char line[96];
        char* q = line;
        *q++ = ' ';
        *q++ = ' ';
        for (int shift = 20; shift >= 0; shift -= 4) *q++ = digits[(off >> shift) & 15];
        *q++ = ' ';
        for (uint32_t i = 0; i < 16; ++i) {
            *q++ = ' ';
            *q++ = i < n ? digits[p[off + i] >> 4] : ' ';
            *q++ = i < n ? digits[p[off + i] & 15] : ' ';
        }
        *q++ = ' ';
        *q++ = ' ';
        *q++ = '|';
        // Bytes outside printable ASCII show as '.'.
        for (uint32_t i = 0; i < n; ++i) *q++ = (p[off + i] >= 0x20 && p[off + i] < 0x7f) ? char(p[off + i]) : '.';
        *q++ = '|';
        *q++ = '\n';
        o.append(line, size_t(q - line));
    }
}

int shown_channels(const TDataArray& d, int limit) {
    // An NItems outside 0 to MAXITEMS falls back to MAXITEMS, so a bad count never indexes past
    // Buf; NItems -3 with limit 8 shows 8.
    int n = (d.NItems >= 0 && d.NItems <= MAXITEMS) ? d.NItems : MAXITEMS;
    return std::min(n, limit);
}

void emit_tdata(std::string& o, uint64_t seq, const uint8_t* p, uint32_t len, int channels) {
    // A record too short for a block is dumped in hex instead of decoded.
    if (len < sizeof(TDataArray)) {
        o += fmt::format("record {}: {}, too short for a TDataArray ({} bytes)\n", seq, format_count(len, "byte"),
                         sizeof(TDataArray));
        hex_dump(o, p, len);
        return;
    }
    TDataArray d = decode_block(p);
    o += fmt::format(
        "record {}: NMaxItems {} NItems {} ItemSize {} TimestampOrig {} TimestampDest {} TimeCorrection {} "
        "IsBlockDevice {}\n",
        seq, d.NMaxItems, d.NItems, d.ItemSize, d.TimestampOrig, d.TimestampDest, d.TimeCorrection, d.IsBlockDevice);
    o += fmt::format("  UserData {}\n  MaskIs24 {}\n", fmt::join(d.UserData, " "), fmt::join(d.MaskIs24, " "));
    int n = shown_channels(d, channels);
    for (int c = 0; c < n; c += 10) {
        int e = std::min(n, c + 10);
        o += fmt::format("  ch {:>3}-{:<3} {}\n", c, e - 1, fmt::join(d.Buf + c, d.Buf + e, " "));
    }
}

std::string csv_header(int channels) {
    // The columns follow the order emit_csv writes.
    std::string o = "record,length,NMaxItems,NItems,ItemSize,TimestampOrig,TimestampDest,TimeCorrection";
    for (int i = 0; i < 9; ++i) o += fmt::format(",UserData{}", i);
    o += ",IsBlockDevice";
    for (int c = 0; c < channels; ++c) o += fmt::format(",ch{}", c);
    return o + "\n";
}

void emit_csv(std::string& o, uint64_t seq, const uint8_t* p, uint32_t len, int channels) {
    // Only seq and length are written for such a record, fewer columns than the header.
    if (len < sizeof(TDataArray)) {  // keeps the row count equal to the record count
        o += fmt::format("{},{}\n", seq, len);
        return;
    }
    TDataArray d = decode_block(p);
    o += fmt::format("{},{},{},{},{},{},{},{},{},{}", seq, len, d.NMaxItems, d.NItems, d.ItemSize, d.TimestampOrig,
                     d.TimestampDest, d.TimeCorrection, fmt::join(d.UserData, ","), d.IsBlockDevice);
    // Every row has the header's channel count, whatever NItems says.
    for (int c = 0; c < channels; ++c) o += fmt::format(",{}", d.Buf[c]);
    o += "\n";
}

void emit_raw(std::string& o, const uint8_t* p, uint32_t len) {
    // The length word is little-endian, then the record's bytes.
    uint8_t w[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    o.append(reinterpret_cast<const char*>(w), 4);
    o.append(reinterpret_cast<const char*>(p), len);
}

// Losses as they happen, on standard error, so that they line up with the output.
void report_lost(uint64_t n, const StreamName& s, uint64_t seq) {
    // seq is cat's own count of printed records, not the writer's number.
    if (n)
        fmt::print(stderr, "tolvane cat: {} of {} lost before record {}: the writer lapped this reader\n",
                   format_count(n, "record"), s.file, seq);
}

// The loss account. On a stream that numbers its records, cat counts what
// it never printed between the writer's numbers itself, after going back
// over a lap's records still intact. Otherwise the library's count.
class Losses {
public:
    Losses(StreamReader& reader, bool numbered) : reader_(reader), numbered_(numbered) {
        // The writer's number at the claim is where counting starts.
        if (numbered_) expected_ = kx_ReadSeq(reader_.handle());
    }
    // Before each read: back over the records of a lap still in the ring,
    // so that only the overwritten ones are lost.
    void resume() {
        if (numbered_) back_over_lap(reader_.handle(), expected_);
    }
    // After a read of n records: those lost since the last call.
    uint64_t after_read(uint32_t n) {
        if (!numbered_) return reader_.newly_lost();
        const uint64_t at = kx_ReadSeq(reader_.handle());
        // An unknown number, or one short of the records read, counts no loss and leaves expected_
        // as it was.
        if (at == KX_LOST_UNKNOWN || at < expected_ + n) return 0;
        // For example expected 100, 5 records read and the writer's number now 108: 3 lost, and
        // expected becomes 108.
        const uint64_t lost = at - expected_ - n;  // lapped, or torn and left out by the library
        expected_ = at;
        total_ += lost;
        return lost;
    }
    // Without numbering this is the library's count, which may be KX_LOST_UNKNOWN.
    uint64_t total() const { return numbered_ ? total_ : reader_.lost(); }

private:
    StreamReader& reader_;
    const bool numbered_;
    uint64_t expected_ = 0;  // the writer's number of the next record to print
    uint64_t total_ = 0;
};

void emit(std::string& chunk, const CatOptions& opt, uint64_t seq, const uint8_t* p, uint32_t len) {
    switch (opt.format) {
        case Format::raw: emit_raw(chunk, p, len); break;
        case Format::hex:
            chunk += fmt::format("record {}: {}\n", seq, format_count(len, "byte"));
            hex_dump(chunk, p, len);
            break;
        case Format::tdata: emit_tdata(chunk, seq, p, len, opt.channels); break;
        case Format::csv: emit_csv(chunk, seq, p, len, opt.channels); break;
    }
}

int run_cat(const CatOptions& opt) {
    install_stop_signals();
    StreamName s = resolve_stream(opt.stream);
    StreamReader reader(s);
    void* h = reader.handle();
    // --last without --follow prints what was in the ring and ends, as tail -n
    // does: up to the writer's count at the claim, or as many as rewound.
    const bool last_only = opt.last && !opt.follow;
    // Read before any rewind, so with --last alone the records written after the claim are not
    // printed.
    const uint64_t claimed_at = kx_ReadSeq(h);
    uint32_t rewound = 0;
    if (opt.from_oldest || opt.last)
        rewound = kx_RewindTail(h, opt.from_oldest ? UINT32_MAX : uint32_t(std::min<uint64_t>(opt.last, UINT32_MAX)));
    const bool numbered = claimed_at != KX_LOST_UNKNOWN;
    uint64_t limit = opt.count;
    // Without numbering, the rewound count is the limit: --last 50 on a ring holding 30 prints 30,
    // fewer if --count is smaller.
    if (last_only && !numbered) limit = limit ? std::min<uint64_t>(limit, rewound) : rewound;
    const uint32_t item = reader.item_size();
    constexpr uint32_t kBatch = 64;
    // Held in 32-bit words so the byte buffer is word-aligned, with room for 64 records of item
    // bytes rounded up to whole words.
    std::vector<uint32_t> cells((size_t(item) + 3) / 4 * kBatch + 1);
    auto* base = reinterpret_cast<uint8_t*>(cells.data());
    uint32_t lengths[kBatch];

    FdOutput out(STDOUT_FILENO);
    std::string chunk;
    if (opt.format == Format::csv) out.put(csv_header(opt.channels));

    Losses losses(reader, numbered);
    uint64_t seq = 0;
    double last_record = now_seconds();
    StreamEnd end = StreamEnd::no;
    int64_t writer_pid = 0;
    try {
        // An unnumbered --last run with nothing rewound prints nothing and skips the loop.
        const bool nothing = last_only && !numbered && rewound == 0;
        while (!nothing && !stop_requested() && (limit == 0 || seq < limit)) {
            uint32_t want = limit ? uint32_t(std::min<uint64_t>(kBatch, limit - seq)) : kBatch;
            if (last_only && numbered) {
                const uint64_t at = kx_ReadSeq(h);
                // With numbering, --last alone ends on reaching the claim point; want is cut so as
                // not to pass it: claimed 1000 and at 990 allow 10.
                if (at >= claimed_at) break;
                want = uint32_t(std::min<uint64_t>(want, claimed_at - at));
            }
            losses.resume();
            uint32_t n = kx_ReadBatch(h, base, want, lengths);
            if (n == 0) {
                // Flushed while waiting, so what is printed shows before the next record arrives.
                out.flush();
                if (opt.until_end && (end = stream_end(h, writer_pid)) != StreamEnd::no) break;
                // Idling ends the run only without --follow and --until-end, after a wait that saw
                // no data and idle_ms without a record.
                if (kx_WaitForData(h, 100) == 0 && !opt.follow && !opt.until_end &&
                    now_seconds() - last_record >= double(opt.idle_ms) / 1000.0)
                    break;
                continue;
            }
            last_record = now_seconds();
            // Flushed before the loss line, so standard error lines up with standard output.
            out.flush();
            report_lost(losses.after_read(n), s, seq);
            for (uint32_t i = 0; i < n; ++i, ++seq) {
                uint8_t* p = base + size_t(i) * item;
                // The length is capped at the item size, so a record never reads past its cell.
                uint32_t len = std::min(lengths[i], item);
                std::memset(p + len / 4 * 4, 0, len % 4);  // bytes the library does not carry
                chunk.clear();
                emit(chunk, opt, seq, p, len);
                out.put(chunk);
            }
        }
        out.flush();
    } catch (const PipeClosed&) {
        // The consumer of our output is gone: an ordinary way to end.
    }
    // A last call counts losses after the final batch.
    report_lost(losses.after_read(0), s, seq);
    if (end == StreamEnd::gone) {
        fmt::print(stderr, "tolvane cat: the writer of {} (pid {}) ended without closing the stream; every record it "
                           "wrote was read or counted lost\n", s.file, writer_pid);
        return kExitWriterGone;
    }
    uint64_t lost = losses.total();
    // The library could not count losses, so success is returned with a warning.
    if (lost == KX_LOST_UNKNOWN) {
        fmt::print(stderr, "tolvane cat: records lost to lapping, if any, cannot be counted on {}\n", s.file);
        return kExitOk;
    }
    if (lost == 0) return kExitOk;
    fmt::print(stderr, "tolvane cat: {} of {} {} lost in all\n", format_count(lost, "record"), s.file,
               lost == 1 ? "was" : "were");
    return kExitLost;
}

}  // namespace

void add_cat_command(CLI::App& app) {
    // Shared, so the option callbacks and the run lambda use the same options after this function
    // returns.
    auto opt = std::make_shared<CatOptions>();
    CLI::App* cmd = add_command(app, "cat",
                                "Claim a reader slot and print the records written from now on (or, with --last "
                                "or --from-oldest, those still in the ring first); the slot is released on every way "
                                "out. Exit status 3: the writer lapped the reader and records were lost (each loss is "
                                "reported on standard error as it happens); 4: see --until-end",
                                [opt] { return run_cat(*opt); });
    add_stream_argument(cmd, opt->stream);
    cmd->add_flag("-f,--follow", opt->follow, "Keep waiting for records until Ctrl-C (or --count)");
    cmd->add_flag("--until-end", opt->until_end,
                  "Keep waiting until the writer closes the stream and every record it wrote was read (or counted "
                  "lost); exit status 4 when the writer ended without closing it");
    add_uint_option(cmd, "-n,--count", opt->count, 1, 1000000000000000ull, "Stop after N records");
    add_uint_option(cmd, "--idle", opt->idle_ms, 0, 86400000, "Without --follow, stop once no record came for this many ms");
    auto* last = add_uint_option(cmd, "--last", opt->last, 1, UINT32_MAX,
                                 "Print the last N records still in the ring (fewer if it holds fewer) and end; with --follow, go on with "
                                 "new ones");
    // --from-oldest and --last both set the start, so only one is allowed.
    cmd->add_flag("--from-oldest", opt->from_oldest, "Start with the oldest record still in the ring")->excludes(last);
    static const std::map<std::string, Format> formats{
        {"hex", Format::hex}, {"raw", Format::raw}, {"tdata", Format::tdata}, {"csv", Format::csv}};
    auto* f = cmd->add_option_function<std::string>(
                     "--format", [opt](const std::string& v) { opt->format = formats.at(v); },
                     "hex: dump; raw: 4-byte little-endian length then the bytes, for pipes and 'tolvane write'; "
                     "tdata: decoded TDataArray blocks; csv: TDataArray rows")
                  ->check(CLI::IsMember({"hex", "raw", "tdata", "csv"}))
                  ->default_str("hex");
    // Each shortcut excludes --format, so the format is set only once.
    cmd->add_flag_callback("--raw", [opt] { opt->format = Format::raw; }, "Same as --format raw")->excludes(f);
    cmd->add_flag_callback("--csv", [opt] { opt->format = Format::csv; }, "Same as --format csv")->excludes(f);
    cmd->add_flag_callback("--tdata", [opt] { opt->format = Format::tdata; }, "Same as --format tdata")->excludes(f);
    add_int_option(cmd, "--channels", opt->channels, 1, MAXITEMS, "Channels shown by tdata and csv");
}

}  // namespace tolvane
