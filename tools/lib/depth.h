// How deep a new stream's ring is: --nodes N, or --slack DURATION at the
// stream's rate, for the commands that create streams.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace tolvane {

struct DepthOptions {
    uint64_t nodes = 0;   // 0: not given
    std::string slack;    // "" when not given; "2s", "500ms", "1.5min"
};

// Adds --nodes and --slack (excluding each other) to cmd.
void add_depth_options(CLI::App* cmd, DepthOptions& d);

// Seconds of a duration such as "2s", "500ms", "1.5min", "1h" or "3" (seconds);
// throws UsageError naming `what` for anything else.
double parse_duration(const std::string& what, const std::string& text);

// The node count to ask kx_OpenWriteNodes for: 0 (the default ring) when
// neither option was given, else --nodes, else the slack's records at
// `rate` records per second rounded up to a multiple of 4096. Throws
// UsageError when --slack has no rate to go by.
uint32_t nodes_for(const DepthOptions& d, double rate);

// After kx_OpenWriteNodes succeeded: the library's line on how an existing
// stream differs from what was asked, as a note on standard error.
void note_geometry(const char* command);

}  // namespace tolvane
