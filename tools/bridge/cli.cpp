// The `bridge` command line.
#include <CLI/CLI.hpp>

#include <memory>

#include "bridge.h"
#include "lib/cli.h"
#include "lib/signals.h"

namespace {

// Registers on c the options both subcommands share, each bound by reference to a field of o, so o
// must stay alive until the command has run. capture_default_str makes the help show the field's
// value at this call as the default. OutOptions and InOptions both come in here as Common&.
void add_common(CLI::App* c, tolvane::bridge::Common& o) {
    c->add_option("--server,-s", o.server, "NATS server URL(s), comma-separated")->capture_default_str();
    c->add_option("--subject", o.subject, "NATS subject carrying the stream")->required();
    c->add_option("--js-stream", o.js_stream, "JetStream stream name (default: TOLVANE_ + subject)");
    c->add_option("--interval", o.interval_s, "seconds between status lines, 0 for none")->capture_default_str();
    c->add_flag("--quiet,-q", o.quiet, "print nothing but errors");
    c->add_flag("--status-json", o.status_json, "status lines as JSON objects, one a line");
    c->add_option("--creds", o.creds, "NATS credentials file (JWT and nkey seed)")->check(CLI::ExistingFile);
    c->add_option("--nkey", o.nkey, "file holding an nkey user seed")->check(CLI::ExistingFile);
    c->add_option("--user", o.user, "user name");
    // The handle is kept so that --password-file can exclude it. CLI11 then rejects a command line
    // that gives both, so set_credentials never sees the two together.
    auto* env = c->add_option("--password-env", o.password_env, "environment variable holding the password");
    c->add_option("--password-file", o.password_file, "file whose first line is the password")
        ->check(CLI::ExistingFile)
        ->excludes(env);
    c->add_option("--tls-ca", o.tls_ca, "CA certificates to verify the server with (PEM)")->check(CLI::ExistingFile);
    c->add_option("--tls-cert", o.tls_cert, "client certificate (PEM)")->check(CLI::ExistingFile);
    c->add_option("--tls-key", o.tls_key, "client certificate's key (PEM)")->check(CLI::ExistingFile);
}

}  // namespace

void tolvane_add_bridge_commands(CLI::App& app) {
    using namespace tolvane::bridge;
    // Each run's options live in a shared_ptr that its callback captures, so they outlive this
    // function. Parsing fills them through the references handed to add_option before the callback
    // reads them.
    auto out = std::make_shared<OutOptions>();
    auto in = std::make_shared<InOptions>();
    CLI::App* b = app.add_subcommand("bridge", "Relay a stream through NATS JetStream to other hosts");
    // `bridge` alone, without out or in, is a parse error.
    b->require_subcommand(1);

    CLI::App* co = tolvane::add_command(*b, "out", "Publish a local stream's records to JetStream", [out] {
        // Signals are taken over only when this subcommand actually runs, not while the command
        // line is parsed or help is printed.
        tolvane::install_stop_signals();
        return run_out(*out);
    });
    tolvane::add_stream_argument(co, out->stream);
    add_common(co, *out);
    co->add_option("--max-msgs", out->max_msgs, "JetStream retention: messages kept (-1 unlimited)");
    co->add_option("--max-bytes", out->max_bytes, "JetStream retention: bytes kept (-1 unlimited)");
    co->add_option("--max-age", out->max_age_s, "JetStream retention: seconds kept (0 unlimited)");
    co->add_option("--replicas", out->replicas, "JetStream stream replicas when creating it")
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    co->add_flag("--memory", out->memory, "create the JetStream stream in memory rather than on disk");
    co->add_option("--max-batch", out->max_batch, "records per message at most")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    co->add_option("--window", out->window, "messages in flight at most")
        ->check(CLI::Range(1u, 65536u))
        ->capture_default_str();
    // AsSizeValue(false) takes a number with a unit suffix and counts k as 1024, so 64k is read as
    // 65536.
    co->add_option("--spool-bytes", out->spool_bytes, "bytes read but not yet stored that are held at most")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    // NonNegativeNumber allows fractions, such as 0.5 s; 0 means no limit.
    co->add_option("--spool-seconds", out->spool_seconds, "hold read records this many seconds at most (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    co->add_option("--spool-dir", out->spool_dir,
                   "also keep the spool in files in this folder: what a stopped or killed relay left there is "
                   "relayed first by the next run");
    co->add_option("--spool-memory", out->spool_memory,
                   "with --spool-dir: bytes of the spool held in memory too; the rest is read back when sent")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    // Writes into the nested ring settings. CLI11 rejects values outside -20..19 before the run,
    // while the privilege for negative values is only checked by the system when the thread is set
    // up.
    co->add_option("--priority", out->ring.nice,
                   "nice value of the thread that reads the ring, -20 (most) to 19; below 0 needs CAP_SYS_NICE "
                   "or RLIMIT_NICE")
        ->check(CLI::Range(-20, 19));
    co->add_flag("--realtime", out->ring.realtime,
                 "read the ring on a real-time (SCHED_FIFO) thread, where the system permits it");
    // A lease outside 2 to 3600 seconds is a parse error; the default shown in help is the field's
    // initial value.
    co->add_option("--lease", out->lease_s, "seconds after which a crashed relay's hold on the subject lapses")
        ->check(CLI::Range(2.0, 3600.0))
        ->capture_default_str();

    // Same shape as out: the callback captures in, and the stream argument and common options are
    // added in the same way.
    CLI::App* ci = tolvane::add_command(*b, "in", "Write records relayed through JetStream into a local stream", [in] {
        tolvane::install_stop_signals();
        return run_in(*in);
    });
    tolvane::add_stream_argument(ci, in->stream);
    add_common(ci, *in);
    ci->add_option("--durable", in->durable, "durable consumer name (default: tolvane_in_ + host + stream)");
    ci->add_flag("--new", in->from_new, "on first start, skip what JetStream holds already");
    // --fetch is the usual pull size, up to 4096. --fetch-max, up to 65536, is the larger size
    // used while a backlog drains.
    ci->add_option("--fetch", in->fetch, "messages per pull")->check(CLI::Range(1, 4096))->capture_default_str();
    ci->add_option("--fetch-max", in->fetch_max, "messages per pull while a backlog drains")
        ->check(CLI::Range(1, 65536))
        ->capture_default_str();
    ci->add_flag("--may-lap-readers", in->may_lap_readers,
                 "write on even when a reader of the stream would fall a whole ring behind");
    // The handle is kept so that --no-direct-gets can exclude it; 0 means direct gets whatever the
    // write rate.
    auto* above = ci->add_option("--direct-above", in->direct_above_mbps,
                                 "read by direct gets past the consumer while the JetStream stream is written faster "
                                 "than this many MB/s (0: always); single-replica streams that allow them only")
                      ->check(CLI::NonNegativeNumber)
                      ->capture_default_str();
    // excludes works both ways in CLI11, so giving --direct-above together with this flag is
    // rejected.
    ci->add_flag("--no-direct-gets", in->no_direct, "always read through the consumer")->excludes(above);
}
