#include <fmt/format.h>

#include <memory>
#include <sys/stat.h>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"
#include "lib/records.h"
#include "lib/units.h"

namespace tolvane {

namespace {

std::string init_clocks(const HeaderCopy& h) {
    std::string o;
    for (int i = 0; i < KX_SLOTS; ++i) o += fmt::format("{}{}", i ? " " : "", h.init_clock(i));
    return o;
}

struct InfoOptions {
    std::string stream;
    bool json = false;
};

std::string json_info(const StreamName& s, const HeaderCopy& h, uint64_t file_size, const TADParams& p) {
    std::string o = "{\n";
    o += fmt::format("  \"stream\": {},\n  \"file\": {},\n", json_quote(s.name), json_quote(s.file));
    o += fmt::format("  \"file_size\": {},\n  \"expected_file_size\": {},\n  \"file_size_matches\": {},\n",
                     file_size, h.expected_file_size(), file_size == h.expected_file_size());
    o += fmt::format("  \"items\": {},\n  \"item_size\": {},\n  \"node_size\": {},\n  \"data_offset\": {},\n",
                     h.items(), h.item_size(), h.node_size(), h.data_offset());
    o += fmt::format("  \"head\": {{\"offset\": {}, \"position\": {}}},\n", h.head(), h.head_pos());
    o += fmt::format("  \"tail_map\": {},\n  \"claimed_slots\": {},\n  \"slots\": [\n", h.tail_map(), h.claimed_count());
    for (int i = 0; i < KX_SLOTS; ++i) {
        bool c = h.claimed(i);
        o += fmt::format(
            "    {{\"slot\": {}, \"claimed\": {}, \"tail_offset\": {}, \"tail_position\": {}, \"pending\": {}, "
            "\"writes_before_lapped\": {}, \"ev_is_on\": {}, \"period\": {}, \"init_clock\": {}}}{}\n",
            i, c, h.tail(i), h.tail_pos(i), c ? std::to_string(h.pending(i)) : "null",
            c ? std::to_string(h.headroom(i)) : "null", h.ev_is_on(i), h.period(i), h.init_clock(i),
            i + 1 < KX_SLOTS ? "," : "");
    }
    o += fmt::format("  ],\n  \"clock\": {},\n  \"elapsed\": {},\n", h.clock(), h.elapsed());
    o += fmt::format(
        "  \"params\": {{\"BinWidthUs\": {}, \"UsedChanNumber\": {}, \"MaxChanNumber\": {}, \"AdRangeIndex\": {}, "
        "\"CalChannel\": {}, \"CalThreshold\": {}, \"CalCode\": {}, \"IntCode\": {}, \"ChBuffer\": {}, \"Labels\": [",
        p.BinWidthUs, p.UsedChanNumber, p.MaxChanNumber, p.AdRangeIndex, p.CalChannel, p.CalThreshold, p.CalCode,
        p.IntCode, json_quote(fixed_text(p.ChBuffer, sizeof p.ChBuffer)));
    for (int j = 0; j < MAXITEMS; ++j)
        o += (j ? ", " : "") + json_quote(fixed_text(p.Labels[j], sizeof(TParLabel)));
    o += "]}\n}\n";
    return o;
}

std::string text_info(const StreamName& s, const HeaderCopy& h, uint64_t file_size, const TADParams& p) {
    std::string o;
    o += fmt::format("stream      {} (file {})\n", s.name, s.file);
    o += fmt::format("geometry    {} nodes of {} bytes (node {} bytes), nodes from offset {}\n", format_count(h.items()),
                     format_count(h.item_size()), format_count(h.node_size()), h.data_offset());
    if (file_size == h.expected_file_size())
        o += fmt::format("file size   {} bytes, as the header describes\n", format_count(file_size));
    else
        o += fmt::format("file size   {} bytes, but the header describes {} bytes\n", format_count(file_size),
                         format_count(h.expected_file_size()));
    o += fmt::format("head        position {} (offset {})\n", h.head_pos(), h.head());
    o += fmt::format("clocks      InitClock {}, Clock {}, Elapsed {}\n", init_clocks(h), h.clock(),
                     h.elapsed());
    o += fmt::format("slots       {} of {} claimed\n", h.claimed_count(), int(KX_SLOTS));
    o += fmt::format("  {:<5} {:<8} {:>6} {:>8} {:>6} {:>14} {:>6} {:>6}\n", "slot", "state", "tail", "pending", "fill",
                     "lapped after", "event", "period");
    for (int i = 0; i < KX_SLOTS; ++i) {
        if (h.claimed(i)) {
            o += fmt::format("  {:<5} {:<8} {:>6} {:>8} {:>5.1f}% {:>14} {:>6} {:>6}\n", i, "claimed", h.tail_pos(i),
                             h.pending(i), h.items() ? 100.0 * h.pending(i) / h.items() : 0.0,
                             fmt::format("{} writes", h.headroom(i)), h.ev_is_on(i) ? "on" : "off", h.period(i));
        } else {
            o += fmt::format("  {:<5} {:<8} {:>6} {:>8} {:>6} {:>14} {:>6} {:>6}\n", i, "free", h.tail_pos(i), "-",
                             "-", "-", h.ev_is_on(i) ? "on" : "off", h.period(i));
        }
    }
    o += "parameters\n";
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
    o += set ? fmt::format("  Labels ({} set){}\n", set, labels) : "  Labels none set\n";
    return o;
}

int run_info(const InfoOptions& opt) {
    StreamName s = resolve_stream(opt.stream);
    Inspector a(s, true);
    HeaderCopy h = a.header();
    TADParams p = decode_params(a.user_area());
    struct stat st;
    uint64_t file_size = ::stat(s.file.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    std::string out = opt.json ? json_info(s, h, file_size, p) : text_info(s, h, file_size, p);
    fmt::print("{}", out);
    return kExitOk;
}

}  // namespace

void add_info_command(CLI::App& app) {
    auto opt = std::make_shared<InfoOptions>();
    CLI::App* cmd = add_command(app, "info",
                                "Show a stream's header: geometry, file size, head, every reader slot "
                                "and the parameter block",
                                [opt] { return run_info(*opt); });
    cmd->add_option("STREAM", opt->stream, "Stream name (or its .# file)")->required();
    cmd->add_flag("--json", opt->json, "Print JSON for scripts");
}

}  // namespace tolvane
