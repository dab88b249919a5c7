/*
 * Registers the "serve" command and runs it. The option parser fills a ServeArgs that the
 * command's callback shares through a shared_ptr. run_serve blocks the stop signals first, checks
 * the listen address and the stream sources, reads the token and binds the server before printing
 * its URL. It then serves on the calling thread while a second thread waits in sigwait and stops
 * the server on the first stop signal. After listen returns, it wakes that thread if no signal
 * came, joins it and turns the outcome into an exit code.
 */
#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include "lib/cli.h"
#include "lib/stream.h"
#include "serve.h"
#include "server.h"

namespace tolvane {

namespace {

// Defaults hold until the parser overwrites them; opt gets its host and port from listen, its
// sources from dir or streams, and its token in run_serve.
struct ServeArgs {
    std::string listen = "127.0.0.1:8470";
    std::string dir;
    std::vector<std::string> streams;
    std::string token, token_file;
    serve::ServeOptions opt;
};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (loopback).
void parse_listen(const std::string& s, serve::ServeOptions& o) {
    // rfind takes the last colon, so the colons of an IPv6 host stay in the host: "[::1]:8470"
    // splits into "[::1]" and "8470", and the brackets are then stripped.
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) throw UsageError(fmt::format("--listen '{}': expected HOST:PORT", s));
    std::string host = s.substr(0, colon), port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    // The length and digit checks come before stoi, so stoi never overflows or sees a sign:
    // "99999" passes them and is then refused as above 65535.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        throw UsageError(fmt::format("--listen '{}': the port must be 0 to 65535", s));
    o.host = host;
    o.port = std::stoi(port);
}

std::string read_token(const std::string& path) {
    std::ifstream in(path);
    std::string t;
    // Only the first line counts; trailing CRs and blanks are trimmed, so a file saved with CRLF
    // endings gives the same token.
    if (!in || !std::getline(in, t)) throw Failure(fmt::format("cannot read the token file '{}'", path));
    while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.pop_back();
    if (t.size() < 8) throw Failure(fmt::format("the token in '{}' is shorter than 8 characters", path));
    return t;
}

int run_serve(ServeArgs& a) {
    // Stop signals are taken by one thread with sigwait, so no flag is
    // shared between a handler and the threads that serve.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // before any thread starts: they inherit it
    // Ignored so that a write to a socket the peer has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    serve::ServeOptions& o = a.opt;
    parse_listen(a.listen, o);
    if (!a.dir.empty() && !a.streams.empty()) throw UsageError("give either --dir or stream names, not both");
    // Neither source given: every stream of the current folder is served.
    if (a.dir.empty() && a.streams.empty()) a.dir = ".";
    o.source.dir = a.dir;
    for (const auto& s : a.streams) {
        StreamName n = resolve_stream(s);
        // A missing stream file only warns; its name is still served.
        if (::access(n.file.c_str(), F_OK) != 0)
            fmt::print(stderr, "tolvane serve: warning: no stream '{}' ({} does not exist); it is listed as waiting until it appears\n",
                       s, n.file);
        o.source.names.push_back(n.name);
    }
    // A token file, when given, wins over --token.
    o.token = !a.token_file.empty() ? read_token(a.token_file) : a.token;
    serve::Server server(o, serve::make_record_control());
    int port = server.bind();
    // bind returns the port actually bound, so "--listen :0" prints the port the system chose.
    if (port < 0) throw Failure(fmt::format("cannot listen on {}: address in use or not available", a.listen));
    // An IPv6 host is bracketed so that the printed URL stays valid.
    bool host6 = o.host.find(':') != std::string::npos;
    fmt::print("tolvane serve: http://{}{}{}:{}/\n", host6 ? "[" : "", o.host, host6 ? "]" : "", port);
    if (!server.loopback() && o.token.empty())
        fmt::print(stderr, "tolvane serve: listening beyond loopback without --token: recording control is off\n");
    std::fflush(stdout);
    std::atomic<bool> signalled{false};
    std::thread watch([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        signalled.store(true, std::memory_order_release);  // paired with the acquire below
        server.stop();
    });
    bool ok = server.listen();
    // The stop signals are blocked in every thread, so SIGTERM sent to the watcher is taken by its
    // sigwait instead of ending the process, and join can return.
    if (!signalled.load(std::memory_order_acquire)) pthread_kill(watch.native_handle(), SIGTERM);  // listen ended by itself
    watch.join();
    return ok || signalled.load(std::memory_order_acquire) ? kExitOk : kExitFailure;
}

}  // namespace

void add_serve_command(CLI::App& app) {
    // Shared with the callback, which runs after this function has returned.
    auto a = std::make_shared<ServeArgs>();
    CLI::App* cmd = add_command(app, "serve",
                                "HTTP server: a live scope of streams in the browser, their slots, Prometheus "
                                "/metrics and recording control; loopback only unless --listen says otherwise",
                                [a] { return run_serve(*a); });
    cmd->add_option("STREAM", a->streams, "Streams to serve (default: every stream of --dir)");
    cmd->add_option("--listen", a->listen, "HOST:PORT to listen on (port 0: any free port, printed)")
        ->capture_default_str();
    cmd->add_option("--dir", a->dir, "Serve every stream file (NAME.#) of this folder")->check(CLI::ExistingDirectory);
    cmd->add_option("--token", a->token,
                    "Token that recording control requires (Authorization: Bearer TOKEN); other users can read it "
                    "in the process list, so prefer --token-file");
    cmd->add_option("--token-file", a->token_file, "Read the token from the first line of this file")
        ->check(CLI::ExistingFile);
    cmd->add_option("--record-dir", a->opt.record_dir, "Folder that recordings started over HTTP are written to")
        ->capture_default_str()
        ->check(CLI::ExistingDirectory);
    cmd->add_option("--relay-status", a->opt.relay_status,
                    "File of JSON status lines written by a relay; its figures join /metrics (repeatable)");
    // Bounded to 1 to 256 by the parser, so run_serve never sees another value.
    cmd->add_option("--max-viewers", a->opt.max_viewers, "Live views served at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
}

}  // namespace tolvane
