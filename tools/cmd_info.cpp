/*
 * Prints a stream's state for people or, with --json, for scripts. run_info first reads the
 * records-written counter twice, kRateWindow apart, to measure the writer's rate. It then
 * snapshots the header, the writer, the slot owners and the reader accounts through one Inspector,
 * decodes the parameter block from the user area, and falls back to its bin width for the rate.
 * Everything lands in an InfoData, which json_info or text_info renders through small per-section
 * helpers. A relay summary from the user area, when present, comes last; in JSON it is spliced
 * inside the object.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "bridge/anchor.h"
#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/records.h"
#include "lib/units.h"
#include "lib/io.h"

namespace tolvane {

namespace {

// Each slot's InitClock, separated by single spaces with no leading space.
std::string init_clocks(const HeaderCopy& h) {
    std::string o;
    for (int i = 0; i < KX_SLOTS; ++i) o += fmt::format("{}{}", i ? " " : "", h.init_clock(i));
    return o;
}

struct InfoOptions {
    std::string stream;
    bool json = false;
    bool all = false;
};

struct InfoData {
    StreamName s;
    HeaderCopy h;
    uint64_t file_size = 0;
    // Empty when the library cannot say how many records were written.
    std::optional<uint64_t> written;
    std::array<SlotOwner, KX_SLOTS> owners;
    std::array<std::optional<TKxReaderAccount>, KX_SLOTS> accounts;
    TADParams p;
    // The writer's rate, to tell the ring's depth in time: observed over
    // kRateWindow when records came meanwhile, else the parameter block's.
    WriterText writer;
    std::string note;  // the library's word on the open: no companion, and why
    // Records per second; meaningful only when rate_from is set.
    double rate = 0;
    const char* rate_from = nullptr;  // "observed", "parameter block" or null
};

constexpr double kRateWindow = 0.2;

// Records a reader may fall behind before it is lapped: every node but the
// one the writer fills next.
uint32_t depth_records(const HeaderCopy& h) { return h.items() ? h.items() - 1 : 0; }

// Seconds of depth are records divided by the rate: 999 records at 1000 per second give 0.999.
// With no rate known the estimate is null.
std::string json_depth(const InfoData& d) {
    const uint32_t n = depth_records(d.h);
    if (d.rate_from == nullptr) return fmt::format("  \"depth\": {{\"records\": {}, \"seconds_estimate\": null}},\n", n);
    return fmt::format("  \"depth\": {{\"records\": {}, \"seconds_estimate\": {:.3f}, \"rate_per_s\": {:.1f}, "
                       "\"rate_from\": \"{}\"}},\n",
                       n, n / d.rate, d.rate, d.rate_from);
}

// The text names the rate's source; its "0.2 s" matches kRateWindow and must change along with it.
std::string text_depth(const InfoData& d) {
    const uint32_t n = depth_records(d.h);
    std::string o = fmt::format("depth       {} before a reader is lapped", format_count(n, "record"));
    if (d.rate_from == nullptr) return o + "\n";
    return o + fmt::format(", about {} at {} ({})\n", format_age(n / d.rate), format_rate(d.rate),
                           std::string(d.rate_from) == "observed" ? "observed over 0.2 s" : "the parameter block's bin width");
}

// Any state not listed, free included, reads as free.
const char* owner_state(int32_t st) {
    switch (st) {
        case KX_OWNER_ALIVE: return "alive";
        case KX_OWNER_DEAD: return "dead";
        case KX_OWNER_FOREIGN: return "other-namespace";
        case KX_OWNER_UNRECORDED: return "unknown";
        default: return "free";
    }
}

// Every label is emitted, empty ones too, so the array always has MAXITEMS entries in channel
// order.
std::string json_params(const TADParams& p) {
    std::string o = fmt::format(
        "  \"params\": {{\"BinWidthUs\": {}, \"UsedChanNumber\": {}, \"MaxChanNumber\": {}, \"AdRangeIndex\": {}, "
        "\"CalChannel\": {}, \"CalThreshold\": {}, \"CalCode\": {}, \"IntCode\": {}, \"ChBuffer\": {}, \"Labels\": [",
        p.BinWidthUs, p.UsedChanNumber, p.MaxChanNumber, p.AdRangeIndex, p.CalChannel, p.CalThreshold, p.CalCode,
        p.IntCode, json_quote(fixed_text(p.ChBuffer, sizeof p.ChBuffer)));
    for (int j = 0; j < MAXITEMS; ++j)
        o += (j ? ", " : "") + json_quote(fixed_text(p.Labels[j], sizeof(TParLabel)));
    return o + "]}\n";
}

// Emits one JSON object whose last field is params. The text ends with the object's closing brace,
// which run_info relies on to splice in a relay field.
std::string json_info(const InfoData& d) {
    const HeaderCopy& h = d.h;
    std::string o = "{\n";
    o += fmt::format("  \"stream\": {},\n  \"file\": {},\n", json_quote(d.s.name), json_quote(d.s.file));
    o += fmt::format("  \"file_size\": {},\n  \"expected_file_size\": {},\n  \"file_size_matches\": {},\n",
                     d.file_size, h.expected_file_size(), d.file_size == h.expected_file_size());
    o += fmt::format("  \"items\": {},\n  \"item_size\": {},\n  \"node_size\": {},\n  \"data_offset\": {},\n",
                     h.items(), h.item_size(), h.node_size(), h.data_offset());
    o += json_depth(d);
    o += fmt::format("  \"note\": {},\n", d.note.empty() ? "null" : json_quote(d.note));
    o += fmt::format("  \"writer\": {{\"state\": \"{}\", \"pid\": {}, \"opens\": {}}},\n", d.writer.state,
                     d.writer.pid ? std::to_string(d.writer.pid) : "null", d.writer.opens);
    o += fmt::format("  \"records_written\": {},\n", d.written ? std::to_string(*d.written) : "null");
    o += fmt::format("  \"head\": {{\"offset\": {}, \"position\": {}, \"node\": {}}},\n", h.head(), h.head_pos(),
                     h.node_of(h.head()));
    o += fmt::format("  \"tail_map\": {},\n  \"claimed_slots\": {},\n  \"slots\": [\n", h.tail_map(), h.claimed_count());
    for (int i = 0; i < KX_SLOTS; ++i) {
        bool c = h.claimed(i);
        // pending and writes_before_lapped are null for unclaimed slots; the other fields are raw
        // header values whatever the slot's state.
        o += fmt::format(
            "    {{\"slot\": {}, \"claimed\": {}, \"owner\": \"{}\", \"owner_pid\": {}, \"owner_command\": {}, "
            "\"tail_offset\": {}, \"tail_position\": {}, \"pending\": {}, \"writes_before_lapped\": {}, \"ev_is_on\": {}, \"period\": {}, "
            "\"init_clock\": {}, {}}}{}\n",
            i, c, owner_state(d.owners[i].state), d.owners[i].pid ? std::to_string(d.owners[i].pid) : "null",
            d.owners[i].command.empty() ? "null" : json_quote(d.owners[i].command), h.tail(i), h.tail_pos(i),
            c ? std::to_string(h.pending(i)) : "null",
            c ? std::to_string(h.headroom(i)) : "null", h.ev_is_on(i), h.period(i), h.init_clock(i),
            json_account(d.accounts[i]), i + 1 < KX_SLOTS ? "," : "");
    }
    o += fmt::format("  ],\n  \"clock\": {},\n  \"elapsed\": {},\n", h.clock(), h.elapsed());
    return o + json_params(d.p) + "}\n";
}

// Lists only claimed slots, or every slot with --all, which also adds the tail, event and period
// columns.
std::string text_slots(const InfoData& d, bool all) {
    const HeaderCopy& h = d.h;
    std::string o = fmt::format("slots       {} of {} claimed\n", h.claimed_count(), int(KX_SLOTS));
    o += fmt::format("  {:<4} {:<8} {:<28} {:>8} {:>6} {:>14} {:>12} {:>14}", "slot", "state", "reader", "pending",
                     "fill", "lapped after", "received", "lost");
    o += all ? fmt::format(" {:>6} {:>6} {:>6}\n", "tail", "event", "period") : "\n";
    for (int i = 0; i < KX_SLOTS; ++i) {
        bool c = h.claimed(i);
        if (!c && !all) continue;
        // The reader's own figures; a reader that publishes none has no loss figure here.
        const auto& a = d.accounts[i];
        // Fill is pending records as a share of the ring: 250 pending of 1000 nodes shows 25.0%,
        // and a ring of zero items shows 0.0%.
        o += fmt::format("  {:<4} {:<8} {:<28} {:>8} {:>6} {:>14} {:>12} {:>14}", i, c ? "claimed" : "free",
                         owner_text(d.owners[i]), c ? format_count(h.pending(i)) : "-",
                         c ? fmt::format("{:.1f}%", h.items() ? 100.0 * h.pending(i) / h.items() : 0.0) : "-",
                         c ? format_count(h.headroom(i), "write") : "-",
                         a ? format_count(a->Received) : "-",
                         a ? format_lost(a->Lost) : c ? "not published" : "-");
        o += all ? fmt::format(" {:>6} {:>6} {:>6}\n", h.tail_pos(i), h.ev_is_on(i) ? "on" : "off", h.period(i)) : "\n";
    }
    return o;
}

// Only non-empty labels are listed, each as channel:"text", along with how many are set.
std::string text_params(const TADParams& p) {
    std::string o = "parameters\n";
    o += fmt::format("  BinWidthUs {}  UsedChanNumber {}  MaxChanNumber {}  AdRangeIndex {}\n", p.BinWidthUs,
                     p.UsedChanNumber, p.MaxChanNumber, p.AdRangeIndex);
    o += fmt::format("  CalChannel {}  CalThreshold {}  CalCode {}  IntCode {}\n", p.CalChannel, p.CalThreshold,
                     p.CalCode, p.IntCode);
    o += fmt::format("  ChBuffer \"{}\"\n", fixed_text(p.ChBuffer, sizeof p.ChBuffer));
    std::string labels;
    int set = 0;
    for (int j = 0; j < MAXITEMS; ++j) {
        std::string l = fixed_text(p.Labels[j], sizeof(TParLabel));
        if (l.empty()) continue;
        labels += fmt::format(" {}:\"{}\"", j, l);
        ++set;
    }
    return o + (set ? fmt::format("  Labels ({} set){}\n", set, labels) : "  Labels none set\n");
}

// The file-size line appears when the file and the header disagree, or with --all when they agree.
std::string text_info(const InfoData& d, bool all) {
    const HeaderCopy& h = d.h;
    std::string o;
    o += fmt::format("stream      {} (file {})\n", d.s.name, d.s.file);
    o += fmt::format("geometry    {} of {}\n", format_count(h.items(), "node"), format_count(h.item_size(), "byte"));
    if (d.file_size != h.expected_file_size())
        o += fmt::format("file size   {}, but the header describes {}\n", format_count(d.file_size, "byte"),
                         format_count(h.expected_file_size(), "byte"));
    else if (all)
        o += fmt::format("file size   {}, as the header describes\n", format_count(d.file_size, "byte"));
    o += text_depth(d);
    o += fmt::format("writer      {}{}, {} writer {} since the stream's companion was made\n", d.writer.state,
                     d.writer.pid ? fmt::format(" (pid {})", d.writer.pid) : "", d.writer.opens,
                     d.writer.opens == 1 ? "open" : "opens");
    if (!d.note.empty()) o += fmt::format("note        {}\n", d.note);
    o += fmt::format("written     {}\n", d.written ? format_count(*d.written, "record") : "an unknown number of records");
    o += fmt::format("head        node {} of {} (kx_HeadPos {})\n", h.node_of(h.head()), format_count(h.items()),
                     h.head_pos());
    if (all) o += fmt::format("clocks      InitClock {}, Clock {}, Elapsed {}\n", init_clocks(h), h.clock(), h.elapsed());
    return o + text_slots(d, all) + text_params(d.p);
}

int run_info(const InfoOptions& opt) {
    InfoData d;
    d.s = resolve_stream(opt.stream);
    Inspector a(d.s, true);
    d.note = a.note();
    // The rate is measured before the header is copied, so the snapshot below is taken after the
    // 0.2 s pause. The rate counts only if the counter advanced: 200 more records give 200 / 0.2 =
    // 1000 per second.
    if (std::optional<uint64_t> before = a.written()) {
        sleep_seconds(kRateWindow);
        if (std::optional<uint64_t> after = a.written(); after && *after > *before) {
            d.rate = double(*after - *before) / kRateWindow;
            d.rate_from = "observed";
        }
    }
    d.h = a.header();
    d.written = a.written();
    d.writer = writer_of(a.handle());
    for (int i = 0; i < KX_SLOTS; ++i) {
        d.owners[i] = a.owner(i);
        d.accounts[i] = a.account(i);
    }
    const auto area = a.user_area();
    d.p = decode_params(area.data());
    // Without an observed rate the bin width sets it: BinWidthUs 1000 gives 1e6 / 1000 = 1000
    // records per second. A bin width of 0 or less leaves the rate unknown.
    if (d.rate_from == nullptr && d.p.BinWidthUs > 0) {
        d.rate = 1e6 / d.p.BinWidthUs;
        d.rate_from = "parameter block";
    }
    struct stat st;
    // A failed stat records size 0, which the renderers then compare with the header's expected
    // size.
    d.file_size = ::stat(d.s.file.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    std::string out = opt.json ? json_info(d) : text_info(d, opt.all);
    // A stream written by `bridge in` carries the relay's loss total.
    if (std::string r = bridge::anchor_summary(area.data(), opt.json); !r.empty())
        out = opt.json ? out.substr(0, out.rfind('}')) + ",\n  \"relay\": " + r + "\n}\n" : out + r;
    fmt::print("{}", out);
    return kExitOk;
}

}  // namespace

void add_info_command(CLI::App& app) {
    auto opt = std::make_shared<InfoOptions>();
    CLI::App* cmd = add_command(app, "info",
                                "Show a stream: geometry, records written, the head, each claimed reader slot "
                                "with its reader's pid, and the parameter block",
                                [opt] { return run_info(*opt); });
    add_stream_argument(cmd, opt->stream);
    cmd->add_flag("--json", opt->json, "Print JSON for scripts (every field)");
    cmd->add_flag("--all", opt->all, "Also show free slots and the fields the library never uses (clocks, periods, "
                                     "events)");
}

}  // namespace tolvane
