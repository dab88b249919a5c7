/*
 * Turns --nodes or --slack into the node count that a new stream's ring is asked for.
 * add_depth_options binds both options to a DepthOptions and keeps them from appearing together.
 * --slack stays as text until nodes_for runs with the rate; there it is parsed and rounded up to
 * whole steps of KX_DEFAULT_ITEMS nodes. note_geometry then reports the library's last message, if
 * there is one.
 */
#include "lib/depth.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/cli.h"
#include "tolvane.h"

namespace tolvane {

void add_depth_options(CLI::App* cmd, DepthOptions& d) {
    // KX_DEFAULT_ITEMS is the lowest count accepted; this option checks only the range, not the
    // multiple.
    auto* nodes = add_uint_option(cmd, "--nodes", d.nodes, KX_DEFAULT_ITEMS, UINT32_MAX,
                                  "Nodes of a new stream's ring: a multiple of 4096 (default 4096); a deeper ring "
                                  "gives slow readers more time. An existing stream keeps its own");
    // Stored as raw text for nodes_for to parse. excludes makes CLI11 reject a command line that
    // gives both options.
    cmd->add_option("--slack", d.slack,
                    "Size a new stream's ring to hold this long at the stream's rate (2s, 500ms, 1.5min), rounded "
                    "up to a multiple of 4096 nodes")
        ->excludes(nodes);
}

double parse_duration(const std::string& what, const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // The unit is everything after the number: "500ms" gives "ms", while "2 s" gives " s", which
    // matches no unit.
    std::string unit = end ? std::string(end) : std::string();
    double scale = unit.empty() || unit == "s" ? 1.0 : unit == "ms" ? 1e-3 : unit == "min" ? 60.0 : unit == "h" ? 3600.0 : 0.0;
    // This rejects text with no number, an unknown unit, overflow, zero or negative values, and
    // anything over 1e7 seconds. For example, "1.5min" gives 1.5 * 60 = 90.
    if (end == s || scale == 0.0 || errno != 0 || !std::isfinite(v) || v <= 0 || v * scale > 1e7)
        throw UsageError(fmt::format("{} {}: not a duration such as 2s, 500ms or 1.5min", what,
                                     text.empty() ? "''" : text));
    return v * scale;
}

uint32_t nodes_for(const DepthOptions& d, double rate) {
    // --nodes wins as given; its option already bounds it to 32 bits.
    if (d.nodes) return uint32_t(d.nodes);
    if (d.slack.empty()) return 0;
    const double seconds = parse_duration("--slack", d.slack);
    if (!(rate > 0)) throw UsageError(fmt::format("--slack {}: needs a rate to size the ring by", d.slack));
    // One more node than the slack's records: the node the writer fills next holds none.
    const double records = std::ceil(seconds * rate) + 1;
    const double step = KX_DEFAULT_ITEMS;
    const double nodes = std::max(step, std::ceil(records / step) * step);
    // Beyond 32 bits the library's refusal names the largest allowed.
    return nodes >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(nodes);
}

void note_geometry(const char* command) {
    const char* note = kx_LastError();
    // Prints only a non-empty message, prefixed with the command's name.
    if (note != nullptr && *note != 0) fmt::print(stderr, "tolvane {}: {}\n", command, note);
}

}  // namespace tolvane
