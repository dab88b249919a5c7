// `tolvane bridge out` / `tolvane bridge in`: relay a stream through NATS
// JetStream to consumers on other hosts. See docs/bridge.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/priority.h"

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
    bool status_json = false;  // status lines as JSON objects, one a line
    // Credentials and TLS; a password never comes from argv.
    std::string creds, nkey, tls_ca, tls_cert, tls_key, user, password_env, password_file;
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
    // Messages read from the ring but not yet stored by JetStream, held in
    // memory: the outage survived. Full at this many bytes, or (when set)
    // once the oldest is this many seconds old.
    uint64_t spool_bytes = 512ull << 20;
    double spool_seconds = 0;
    std::string spool_dir;     // the spool also in files here, relayed first by the next run
    uint64_t spool_memory = 64ull << 20;  // with spool_dir: bytes of the spool also held in memory
    double lease_s = 10;       // a crashed relay's hold on the subject lapses after this
    ThreadPriority ring;       // the scheduling of the thread that reads the ring
};

struct InOptions : Common {
    std::string stream;        // local destination stream
    std::string durable;       // consumer name; derived from the stream name when empty
    bool from_new = false;     // on first start, skip what JetStream already holds
    int fetch = 256;           // messages per pull
    int fetch_max = 4096;      // messages per pull while draining a backlog
    bool may_lap_readers = false;  // write on even when a reader of the stream falls a lap behind
    // Read by direct gets while the stream is written faster than this
    // (MB/s, 0: always), where the stream allows them and has one replica.
    double direct_above_mbps = 32;
    bool no_direct = false;
};

// True once a stop signal came (or g_stop was set): both loops end cleanly.
extern std::atomic<bool> g_stop;
bool stopping();

// Both return a process exit code and print errors to stderr.
int run_out(const OutOptions& o);
int run_in(const InOptions& o);

std::string default_js_stream(const std::string& subject);

}  // namespace tolvane::bridge
