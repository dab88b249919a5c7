/*
 * Turns the shared command-line options into a NATS connection and supplies the small helpers the
 * relays use around it. connect first checks the server list, then builds options through
 * make_options. That sets the servers, reconnect and ping timing, the callbacks and, through
 * set_credentials, the chosen credentials. connect then retries every 200 ms until it succeeds,
 * stopping() turns true, or a refusal is judged final. The client's callbacks only bump
 * process-wide atomic counters, read back by reconnections() and direct_gets_denied(). The nkey
 * seed sits in a global that the signing callback reads, so a process signs with one seed at a
 * time.
 */
#include "natsutil.h"

#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge.h"
#include "lib/signals.h"
#include "nkey.h"

namespace tolvane::bridge {

std::atomic<bool> g_stop{false};

// True once g_stop is set inside the process or tolvane's stop_requested reports a stop; relaxed,
// as it is only polled.
bool stopping() { return g_stop.load(std::memory_order_relaxed) || tolvane::stop_requested(); }

std::string status_text(natsStatus s, jsErrCode e) {
    std::string t = natsStatus_GetText(s);
    if (e) t += fmt::format(" (JetStream error {})", static_cast<int>(e));
    const char* last = nats_GetLastError(nullptr);
    // The client's last error text is appended only when it adds something; if the status text
    // already contains it, it is not repeated.
    if (last && *last && t.find(last) == std::string::npos) t += fmt::format(": {}", last);
    return t;
}

void check_subject(const std::string& subject) {
    // Empty tokens are refused: "a..b", ".a" and "a." all fail, as do the wildcards * and >,
    // spaces, control characters and DEL.
    bool ok = !subject.empty() && subject.front() != '.' && subject.back() != '.' &&
              subject.find("..") == std::string::npos;
    for (char c : subject)
        if (c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) ok = false;
    if (!ok)
        throw Fatal(2, fmt::format("'{}' is not a subject a relay can use (dot-separated tokens, no wildcards, "
                                   "no spaces)", subject));
}

namespace {

std::atomic<uint64_t> g_reconnects{0};

void on_reconnected(natsConnection*, void*) { g_reconnects.fetch_add(1, std::memory_order_relaxed); }

// A count on its own, read by the relay's loop: relaxed is enough.
std::atomic<uint64_t> g_direct_denials{0};

// The server answers a publish it does not permit with an error of the
// connection, not of the request: a refused direct get would otherwise
// just go unanswered.
void on_async_error(natsConnection* nc, natsSubscription*, natsStatus s, void*) {
    const char* text = nullptr;
    // natsConnection_GetLastError returns the connection's last error status, so a non-OK result
    // means text describes it. Only a refusal naming a direct-get subject is counted.
    if (s == NATS_NOT_PERMITTED && natsConnection_GetLastError(nc, &text) != NATS_OK && text &&
        std::strstr(text, "$JS.API.DIRECT.GET."))
        g_direct_denials.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::string> split_urls(const std::string& servers) {
    std::vector<std::string> urls;
    // Runs while a <= size so that the piece after the last comma is taken, and skips empty
    // pieces. "a,,b," gives a and b: a=0 takes a; at a=2 the piece is empty; a=3 takes b; a=5
    // gives an empty piece and ends.
    for (size_t a = 0; a <= servers.size();) {
        size_t b = servers.find(',', a);
        if (b == std::string::npos) b = servers.size();
        if (b > a) urls.push_back(servers.substr(a, b - a));
        a = b + 1;
    }
    return urls;
}

// scheme://[user[:pass]@]host[:port], scheme nats or tls.
bool url_ok(const std::string& u) {
    size_t s = u.find("://");
    if (s == std::string::npos || (u.compare(0, s, "nats") != 0 && u.compare(0, s, "tls") != 0)) return false;
    std::string rest = u.substr(s + 3);
    if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (host.empty() || host.find_first_of("/?# ") != std::string::npos) return false;
    if (colon == std::string::npos) return true;
    std::string port = rest.substr(colon + 1);
    // At most five digits, so stoi cannot overflow; 0 and 65536 to 99999 are refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(port) > 0 && std::stoi(port) < 65536;
}

std::string read_secret(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw Fatal(1, fmt::format("cannot read the password file {}", path));
    std::string line;
    // Only the first line is used, with trailing CR and spaces cut; leading spaces stay part of
    // the password.
    std::getline(f, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// Seed named by an --nkey file; the server's nonce is signed with it.
NkeyRaw g_nkey_seed;

// Called by the client when the server sends a nonce; on failure, err_text receives a strdup'ed
// message.
natsStatus sign_nonce(char** err_text, unsigned char** sig, int* len, const char* nonce, void*) {
    std::vector<uint8_t> s = nkey_sign(g_nkey_seed, nonce);
    if (s.empty()) {
        *err_text = strdup("cannot sign with the nkey seed");
        return NATS_ERR;
    }
    *sig = static_cast<unsigned char*>(std::malloc(s.size()));  // the client frees it
    std::memcpy(*sig, s.data(), s.size());
    *len = static_cast<int>(s.size());
    return NATS_OK;
}

void load_nkey(natsOptions* opts, const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::optional<NkeyRaw> seed;
    // Takes the first line that decodes as a user seed, trimmed of spaces and tabs; blank lines
    // and other lines are skipped.
    while (!seed && std::getline(f, line)) {
        size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos) seed = nkey_decode_user_seed(line.substr(a, b - a + 1));
    }
    if (!seed) throw Fatal(1, fmt::format("{} holds no nkey user seed (a line SU...)", path));
    // Stored before the public key is derived and the callback registered, since sign_nonce reads
    // only this global.
    g_nkey_seed = *seed;
    std::string pub = nkey_public_key(*seed);
    if (pub.empty()) throw Fatal(1, "the crypto library cannot use the nkey seed of " + path);
    if (natsStatus s = natsOptions_SetNKey(opts, pub.c_str(), sign_nonce, nullptr); s != NATS_OK)
        throw Fatal(1, "cannot use the nkey: " + status_text(s));
}

// The client reads a credentials file only when it connects, and takes a
// file without a JWT or seed for a passing failure: checked here once.
void check_creds(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw Fatal(1, fmt::format("cannot read the credentials file {}", path));
    bool jwt = false, seed = false;
    for (std::string line; std::getline(f, line);) {
        size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t\r");
        if (a == std::string::npos) continue;
        const std::string t = line.substr(a, b - a + 1);
        // A JWT is recognised as a trimmed line of only letters, digits, - _ and ., with exactly
        // two dots, neither first nor last, like aaa.bbb.ccc.
        if (t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") ==
                std::string::npos &&
            std::count(t.begin(), t.end(), '.') == 2 && t.front() != '.' && t.back() != '.')
            jwt = true;
        // A line starting SU counts only if it really decodes as a user seed.
        if (t.rfind("SU", 0) == 0) seed = seed || nkey_decode_user_seed(t).has_value();
    }
    if (!jwt || !seed)
        throw Fatal(1, fmt::format("{} is not a NATS credentials file: no {}", path,
                                   !jwt ? "user JWT" : "valid nkey user seed (a line SU...)"));
}

void must(natsStatus s, const std::string& what) {
    if (s != NATS_OK) throw Fatal(1, fmt::format("{}: {}", what, status_text(s)));
}

void set_credentials(natsOptions* opts, const Common& o) {
    // Checked before the client gets the file, so a bad file stops the run at once instead of
    // failing at each connect.
    if (!o.creds.empty()) check_creds(o.creds);
    if (!o.creds.empty()) must(natsOptions_SetUserCredentialsFromFiles(opts, o.creds.c_str(), nullptr),
                               "cannot use the credentials file " + o.creds);
    if (!o.nkey.empty()) load_nkey(opts, o.nkey);
    // With --user alone the password is empty. The environment variable is read before the file,
    // and CLI11 already refuses the two together.
    if (!o.user.empty() || !o.password_env.empty() || !o.password_file.empty()) {
        std::string pass;
        if (!o.password_env.empty()) {
            const char* v = std::getenv(o.password_env.c_str());
            if (!v) throw Fatal(1, fmt::format("environment variable {} is not set", o.password_env));
            pass = v;
        } else if (!o.password_file.empty()) {
            pass = read_secret(o.password_file);
        }
        must(natsOptions_SetUserInfo(opts, o.user.c_str(), pass.c_str()), "cannot set the user name");
    }
    // A CA or a client certificate turns TLS on. A key without a certificate, or a certificate
    // without a key, is a usage error (Fatal 2).
    if (!o.tls_ca.empty() || !o.tls_cert.empty()) must(natsOptions_SetSecure(opts, true), "cannot enable TLS");
    if (!o.tls_ca.empty())
        must(natsOptions_LoadCATrustedCertificates(opts, o.tls_ca.c_str()), "cannot load the CA file " + o.tls_ca);
    if (o.tls_cert.empty() != o.tls_key.empty()) throw Fatal(2, "--tls-cert and --tls-key go together");
    if (!o.tls_cert.empty())
        must(natsOptions_LoadCertificatesChain(opts, o.tls_cert.c_str(), o.tls_key.c_str()),
             "cannot load the client certificate " + o.tls_cert);
}

Own<natsOptions> make_options(const Common& o, const std::string& name) {
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) throw Fatal(1, "cannot create NATS options");
    Own<natsOptions> opts(raw);
    std::vector<std::string> urls = split_urls(o.server);
    std::vector<const char*> ptrs;
    for (auto& u : urls) ptrs.push_back(u.c_str());
    natsOptions_SetServers(raw, ptrs.data(), static_cast<int>(ptrs.size()));
    natsOptions_SetName(raw, name.c_str());
    natsOptions_SetSendAsap(raw, true);  // otherwise small writes wait about a millisecond
    natsOptions_SetTimeout(raw, 2000);
    // -1 reconnects without end. Each wait is 100 ms plus jitter of up to 50 ms, or up to 100 ms
    // on TLS connections.
    natsOptions_SetMaxReconnect(raw, -1);
    natsOptions_SetReconnectWait(raw, 100);
    natsOptions_SetReconnectJitter(raw, 50, 100);
    // Up to 32 MiB of outgoing data is buffered while reconnecting.
    natsOptions_SetReconnectBufSize(raw, 32 * 1024 * 1024);
    // Pings every 2 s; two unanswered pings mark the connection stale, so a dead server is noticed
    // within a few seconds.
    natsOptions_SetPingInterval(raw, 2000);
    natsOptions_SetMaxPingsOut(raw, 2);
    natsOptions_SetReconnectedCB(raw, on_reconnected, nullptr);
    natsOptions_SetErrorHandler(raw, on_async_error, nullptr);
    set_credentials(raw, o);
    return opts;
}

// Refusals that a retry would only repeat.
bool permanent(natsStatus s) {
    return s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR ||
           s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SECURE_CONNECTION_REQUIRED || s == NATS_INVALID_ARG ||
           s == NATS_ADDRESS_MISSING;
}

}  // namespace

void check_servers(const std::string& servers) {
    std::vector<std::string> urls = split_urls(servers);
    if (urls.empty()) throw Fatal(2, "no server URL given");
    for (auto& u : urls)
        if (!url_ok(u)) throw Fatal(2, fmt::format("'{}' is not a server URL (nats://HOST[:PORT])", u));
}

Own<natsConnection> connect(const Common& o, const std::string& name) {
    check_servers(o.server);
    Own<natsOptions> opts = make_options(o, name);
    Nagger nag;
    // Good credentials signing the server's nonce are refused now and then
    // (about one connect in 200 with this client and server) and accepted at
    // the next attempt: only a refusal said three times running is final.
    // A server that verifies clients' certificates closes the connection
    // right after the TLS handshake when it does not accept ours (with TLS
    // 1.3 the client's side of the handshake ends first): nothing comes
    // where its first answer should. Three times running, that is its answer.
    const bool tls = !o.tls_ca.empty() || !o.tls_cert.empty();
    // Ends only by returning a connection, by throwing Fatal, or with nullptr once stopping()
    // turns true.
    for (int refused = 0, closed = 0; !stopping();) {
        natsConnection* nc = nullptr;
        natsStatus s = natsConnection_Connect(&nc, opts.get());
        if (s == NATS_OK) return Own<natsConnection>(nc);
        // Retried at once, without the 200 ms sleep. The third auth failure in this call falls
        // through to permanent() and throws.
        if (s == NATS_CONNECTION_AUTH_FAILED && ++refused < 3) continue;
        // Counts consecutive protocol errors when TLS is set up. Any other outcome sets it back to
        // 0, so error, timeout, error counts 1, 0, 1.
        closed = tls && s == NATS_PROTOCOL_ERROR ? closed + 1 : 0;
        if (closed >= 3)
            throw Fatal(1, fmt::format("{} refused the connection: it closed it after the TLS handshake ({})",
                                       o.server,
                                       o.tls_cert.empty() ? "does it require a client certificate? --tls-cert, --tls-key"
                                                          : "does it trust the client certificate " + o.tls_cert + "?"));
        if (permanent(s)) throw Fatal(1, fmt::format("{} refused the connection: {}", o.server, status_text(s)));
        if (!closed)  // not yet known to be a refusal: said only when it is
            nag.note([&] { fmt::print(stderr, "bridge: cannot reach {} yet ({}); retrying\n", o.server, status_text(s)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

Own<jsCtx> jetstream(natsConnection* nc, int64_t wait_ms, jsOptions* base) {
    jsOptions jo;
    if (base) jo = *base;
    else jsOptions_Init(&jo);
    jo.Wait = wait_ms;
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) throw Fatal(1, "no JetStream context");
    return Own<jsCtx>(js);
}

Fetch last_message(jsCtx* js, const std::string& js_stream, const std::string& subject, LastMsg& out,
                   std::string& err, int64_t wait_ms) {
    natsMsg* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = wait_ms;
    // wait_ms 0 passes no options, so the context's own wait applies.
    natsStatus s = js_GetLastMsg(&raw, js, js_stream.c_str(), subject.c_str(), wait_ms ? &jo : nullptr, &jerr);
    // Not found is reported as Empty, apart from real failures.
    if (s == NATS_NOT_FOUND) return Fetch::Empty;
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return Fetch::Failed;
    }
    Own<natsMsg> m(raw);
    out.js_seq = natsMsg_GetSequence(m.get());
    // The payload is copied into out.bytes before m frees the message on return, and decode reads
    // from that copy.
    const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m.get()));
    out.bytes.assign(p, p + natsMsg_GetDataLength(m.get()));
    if (!decode(out.bytes, out.d, &err)) {
        err = fmt::format("last message of {} is not a relay message: {}", subject, err);
        return Fetch::Failed;
    }
    return Fetch::Found;
}

uint64_t reconnections() { return g_reconnects.load(std::memory_order_relaxed); }

uint64_t direct_gets_denied() { return g_direct_denials.load(std::memory_order_relaxed); }

// wall_ns is calendar time and may jump; mono_ns only moves forward, which suits measuring
// intervals.
uint64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void status_line(const std::string& s) {
    // Flushed at once, so each status line reaches a pipe or file as it is written, not when the
    // buffer fills.
    fmt::print("{}\n", s);
    std::fflush(stdout);
}

void keep_freed_heap() {
    // 32 << 20 is 32 MiB and 256 << 20 is 256 MiB. Blocks below 32 MiB come from the heap, and
    // freed memory is handed back to the system only once 256 MiB sits free at its top, so it is
    // reused instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // also ends the allocator's own adjustment of both limits
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// Letters, digits and - are kept and everything else becomes _, so "a.b-c" gives TOLVANE_a_b-c.
std::string default_js_stream(const std::string& subject) {
    std::string n = "TOLVANE_";
    for (char c : subject) n += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return n;
}

}  // namespace tolvane::bridge
