// `tolvane bridge out` / `tolvane bridge in`: relay a stream through NATS
// JetStream to consumers on other hosts. See docs/bridge.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}

// Adds the `bridge` command with its `out` and `in` subcommands.
void tolvane_add_bridge_commands(CLI::App& app);

namespace tolvane::bridge {

struct Common {
    std::string server = "nats://127.0.0.1:4222";
    std::string subject;
    std::string js_stream;     // JetStream stream name; derived from the subject when empty
    double interval_s = 1.0;   // status line period; 0 prints only the final totals
    bool quiet = false;
};

struct OutOptions : Common {
    std::string stream;        // local source stream
    int64_t max_msgs = -1;     // JetStream retention limits, -1 unlimited
    int64_t max_bytes = -1;
    double max_age_s = 0;
    int replicas = 1;
    bool memory = false;       // memory instead of file storage when creating the stream
    uint32_t max_batch = 64;   // records per message at most
    uint32_t window = 256;     // messages published but not yet acknowledged
};

struct InOptions : Common {
    std::string stream;        // local destination stream
    std::string durable;       // consumer name; derived from the stream name when empty
    bool from_new = false;     // on first start, skip what JetStream already holds
    int fetch = 256;           // messages per pull
};

// True once a stop signal came (or g_stop was set): both loops end cleanly.
extern std::atomic<bool> g_stop;
bool stopping();

// Both return a process exit code and print errors to stderr.
int run_out(const OutOptions& o);
int run_in(const InOptions& o);

std::string default_js_stream(const std::string& subject);

}  // namespace tolvane::bridge
