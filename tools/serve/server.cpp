/*
 * Runs the HTTP side of the serve command: a front accepts connections, checks each request head
 * through check() before any body is read, and queues complete requests; a pool of worker threads
 * takes them from work_ and hands each to the HTTP library through HeldStream, which reads the
 * buffered request and writes to the socket under a deadline. Routes answer JSON built from the
 * stream table, send live scope frames as server-sent events from one shared Scope per stream
 * through ScopeHub, return full-resolution samples and metrics, and pass recording control to
 * RecordControl. stop() sets stopping_, empties the queue and wakes workers and waiting viewers so
 * listen() can join them.
 */
#include "server.h"

#include <httplib.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets.h"
#include "metrics.h"

namespace tolvane::serve {

namespace {

using nlohmann::json;

// parse_channels stops after this many accepted channels, for live views and samples alike.
constexpr size_t kMaxChannelsPerViewer = 16;
constexpr double kWriteSeconds = 2;  // one write of an answer or a frame must be taken within this
constexpr size_t kQuickWorkers = 16; // beside one per viewer
// Bounds for rotation asked through /api/record/start; 31 * 86400 is 31 days in seconds. A value
// of 0 means no rotation and is let through separately.
constexpr double kMinRotateSeconds = 1, kMaxRotateSeconds = 31 * 86400;
constexpr double kMinRotateBytes = 1e6, kMaxRotateBytes = 1e13;
constexpr double kHeartbeatSeconds = 0.5;  // a frame at least this often: losses, errors, a closed page noticed

// Every answer is JSON: status, body and content type are set together.
void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Error bodies take the form {"error": why}; the json dump escapes any quotes or control
// characters in why.
void fail(httplib::Response& res, int status, const std::string& why) { reply(res, status, json{{"error", why}}.dump()); }

// Compact output; invalid UTF-8 in a string, such as text taken from a stream's parameters, is
// replaced rather than thrown on, so one bad label does not turn a whole listing into a 500.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A label "name unit" (one space) gives a channel its unit.
json channel_json(int i, const std::string& label) {
    // Only the first space splits: "U1 mV" gives name U1 and unit mV, "U1 mV dc" gives unit "mV
    // dc", a label with no space gives an empty unit; an empty name (label "" or " mV") becomes
    // "ch<i>".
    size_t sp = label.find(' ');
    std::string name = sp == std::string::npos ? label : label.substr(0, sp);
    std::string unit = sp == std::string::npos ? "" : label.substr(sp + 1);
    if (name.empty()) name = fmt::format("ch{}", i);
    return {{"index", i}, {"label", label}, {"name", name}, {"unit", unit}};
}

const char* writer_state_name(int32_t st) {
    static const char* const names[] = {"unknown", "writing", "closed", "gone"};
    // The index is kx_WriterState's value; anything outside 0 to 3 reads as "unknown".
    return st >= 0 && st <= 3 ? names[st] : "unknown";
}

json stream_json(const StreamState& s, size_t viewers) {
    return {{"name", s.name},
            {"state", s.waiting ? "waiting" : "present"},
            {"nodes", s.items},
            {"item_size", s.item_size},
            {"head_position", s.head_position},
            {"records_seen", s.records_seen},
            {"records_written", s.written_known ? json(s.records_written) : json(nullptr)},
            {"write_rate", s.write_rate},
            {"since_last_write", s.since_last_write},
            {"claimed_slots", s.claimed_slots},
            {"writer", {{"state", writer_state_name(s.writer_state)}, {"pid", s.writer_pid}}},
            {"viewers", viewers}};
}

json detail_json(const StreamState& s, size_t viewers, int own_slot) {
    json j = stream_json(s, viewers);
    json slots = json::array();
    // Unclaimed slots are left out, but each entry keeps its table index, so gaps show; own_slot
    // marks the one held by this server's reader.
    for (int i = 0; i < KX_SLOTS; ++i) {
        const SlotState& sl = s.slots[i];
        if (!sl.claimed) continue;
        slots.push_back({{"slot", i},
                         {"owner", i == own_slot ? "this server" : sl.owner},
                         {"dead", sl.dead},
                         {"tail_position", sl.tail_position},
                         {"pending", sl.pending},
                         {"lag_ms", sl.lag_seconds * 1000},
                         {"read_rate", sl.read_rate},
                         {"laps", sl.laps},
                         {"lost", sl.lost_known ? json(sl.lost) : json(nullptr)},
                         {"lost_estimated", sl.lost_estimated},
                         {"received", sl.account ? json(sl.received) : json(nullptr)},
                         {"about_to_be_lapped", sl.about_to_be_lapped},
                         {"not_moving", sl.not_moving},
                         {"still_seconds", sl.still_seconds}});
    }
    j["slots"] = slots;
    const TADParams& p = s.params;
    // UsedChanNumber comes from the stream file; clamping it to 0..MAXITEMS keeps the loop within
    // Labels.
    int used = std::clamp<int>(p.UsedChanNumber, 0, MAXITEMS);
    json chans = json::array();
    for (int i = 0; i < used; ++i) chans.push_back(channel_json(i, field_text(p.Labels[i], sizeof(TParLabel))));
    j["params"] = {{"bin_width_us", p.BinWidthUs},
                   {"used_channels", p.UsedChanNumber},
                   {"max_channels", p.MaxChanNumber},
                   {"ad_range_index", p.AdRangeIndex},
                   {"description", field_text(p.ChBuffer, sizeof p.ChBuffer)},
                   {"channels", chans}};
    return j;
}

// Reads a comma list such as "0,3,17". A part is kept only if it is 1 to 3 digits and below
// MAXITEMS; others ("-1", "x", "1000", the empty part of ",,") are skipped without error.
// Duplicates stay. Example: "2,,x,5" gives [2, 5].
std::vector<int> parse_channels(const std::string& s) {
    std::vector<int> chs;
    size_t i = 0;
    while (i < s.size() && chs.size() < kMaxChannelsPerViewer) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        // At most 3 digits keeps stoi from ever throwing on overflow.
        if (!part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos) {
            int c = std::stoi(part);
            if (c < MAXITEMS) chs.push_back(c);
        }
        // Steps past the comma; after the last part j equals the size, so i passes it and the loop
        // ends.
        i = j + 1;
    }
    return chs;
}

// Writes one server-sent event, "data: {...}" and a blank line, straight into out with fmt; only
// the error text goes through json for escaping. Keys: s first record number, t stream seconds, w
// wall seconds, r records, b bytes, mn and mx one value per requested channel present.
void frame_json(std::string& out, const ScopeFrame& f) {
    auto it = std::back_inserter(out);
    fmt::format_to(it, "data: {{\"slot\":{},\"lost\":{},\"lost_known\":{},\"skipped\":{},\"data\":{},\"gen\":{},\"cols\":[",
                   f.slot, f.lost, f.lost_known, f.skipped, f.data, f.generation);
    bool first = true;
    std::string hex;
    uint32_t size = 0;
    for (const auto& c : f.cols) {
        fmt::format_to(it, "{}{{\"s\":{},\"t\":{:.6f},\"w\":{:.3f},\"r\":{},\"b\":{},\"mn\":[{}],\"mx\":[{}]}}",
                       first ? "" : ",", c.seq, c.seconds, c.wall, c.records, c.bytes, fmt::join(c.min, ","),
                       fmt::join(c.max, ","));
        first = false;
        // Keeps the size and hex of the last column that has any; Scope::frame fills hex only for
        // the newest column, so with no columns both stay 0 and empty.
        if (!c.hex.empty() || c.last_size) {
            hex = c.hex;
            size = c.last_size;
        }
    }
    fmt::format_to(it, "],\"size\":{},\"hex\":\"{}\",\"writer\":{{\"state\":\"{}\",\"pid\":{}}},\"idle\":{:.3f},\"rate\":{:.1f}",
                   size, hex, writer_state_name(f.writer), f.writer_pid, f.idle, f.rate);
    if (!f.error.empty()) fmt::format_to(it, ",\"error\":{}", json(f.error).dump());
    out += "}\n\n";
}

// Names appended to record_dir: no slash, so no other directory; no leading dot, so neither ".."
// nor a hidden file; at most 120 characters.
bool plain_file_name(const std::string& s) {
    if (s.empty() || s.size() > 120 || s[0] == '.') return false;
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
}

// Strips the port: "[::1]:8080" gives "[::1]", "localhost:8080" gives "localhost", "localhost"
// stays whole because rfind gives npos. A '[' with no ']' makes find give npos, plus one is 0, so
// the result is empty and allowed_host refuses it.
std::string host_part(const std::string& host_header) {
    if (!host_header.empty() && host_header[0] == '[') return host_header.substr(0, host_header.find(']') + 1);
    return host_header.substr(0, host_header.rfind(':'));
}

}  // namespace

// The HTTP library parses and routes a request the front has read whole.
class HttpLibrary : public httplib::Server {
public:
    using httplib::Server::process_request;
    // The library ends chunked answers (live views) once its socket is
    // gone; the front owns the socket, so it is told here.
    void set_listening(int fd) { svr_sock_ = fd; }
};

namespace {

// A request held whole in memory, and its connection for the answer.
class HeldStream final : public httplib::Stream {
public:
    // The front has read the whole request into c_.buf; reads copy from it, writes go straight to
    // the socket. c_ is a reference, so the Connection must outlive the stream, as it does in
    // serve().
    HeldStream(const Connection& c, const std::atomic<bool>& stopping) : c_(c), stopping_(stopping) {}
    // False once every buffered byte is read, which tells the library the request ends there.
    bool is_readable() const override { return pos_ < c_.request_bytes; }
    // The library asks this between chunks: it turns false once the server stops or the client has
    // not drained its socket within kWriteSeconds, which ends a live view.
    bool is_writable() const override { return !stopping_ && wait_writable(kWriteSeconds); }
    ssize_t read(char* p, size_t n) override {
        n = std::min(n, c_.request_bytes - pos_);
        std::memcpy(p, c_.buf.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    // The whole buffer or nothing within the deadline: a client that reads
    // slowly holds its worker for kWriteSeconds per write at most.
    ssize_t write(const char* p, size_t n) override {
        double due = now_seconds() + kWriteSeconds;
        for (size_t done = 0; done < n;) {
            // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE that would end
            // the process; MSG_DONTWAIT leaves the waiting to poll, so the deadline holds.
            ssize_t w = ::send(c_.fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                done += size_t(w);
            } else if (w < 0 && errno == EINTR) {
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The deadline counts from the start of the whole write, not each wait: a client
                // taking a few bytes at a time still gets kWriteSeconds in all.
                double left = due - now_seconds();
                if (left <= 0 || stopping_ || !wait_writable(left)) return -1;
            } else {
                // Any other error, or a send of 0 bytes, gives up on the connection.
                return -1;
            }
        }
        return ssize_t(n);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer_ip;
        port = c_.peer_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local_ip;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

private:
    // Retries poll on EINTR with the full time again. The timeout is truncated to milliseconds:
    // 0.25 s gives 250, under 1 ms gives 0 and returns at once. True only when writable with no
    // error or hangup flag.
    bool wait_writable(double seconds) const {
        pollfd p{c_.fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&p, 1, int(seconds * 1000))) < 0 && errno == EINTR) {
        }
        return r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
    const Connection& c_;
    const std::atomic<bool>& stopping_;
    size_t pos_ = 0;
};

// "Bearer TOKEN", the scheme in any case, blanks between.
std::string bearer_token(const std::string& authorization) {
    // "Bearer abc" and "bearer \t abc" both give "abc"; "Bearer" alone or "Basic x" gives empty.
    // Blanks after the token stay part of it.
    size_t sp = authorization.find_first_of(" \t");
    if (sp == std::string::npos) return {};
    std::string scheme = authorization.substr(0, sp);
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer") return {};
    size_t from = authorization.find_first_not_of(" \t", sp);
    return from == std::string::npos ? std::string() : authorization.substr(from);
}

// Paths whose head must pass control_allowed in check(); the "/api/annotate" prefix also takes any
// path that begins with it.
bool control_path(const std::string& path) {
    return path.starts_with("/api/record/") || path == "/api/record" || path.starts_with("/api/annotate");
}

}  // namespace

// The front calls check() on each complete head and the second callback with each complete
// request, which is queued in work_ for one worker to take.
Server::Server(ServeOptions opt, std::unique_ptr<RecordControl> rec)
    : opt_(std::move(opt)), rec_(std::move(rec)), table_(opt_.source, opt_.warnings),
      http_(std::make_unique<HttpLibrary>()),
      front_(FrontLimits{}, [this](const RequestHead& h) { return check(h); },
             [this](std::unique_ptr<Connection> c) {
                 {
                     std::lock_guard lk(work_mu_);
                     work_.push_back(std::move(c));
                 }
                 work_cv_.notify_one();
             }) {
    // The library gets the same body, keep-alive and idle limits as the front's defaults.
    FrontLimits lim;
    http_->set_payload_max_length(lim.body);
    http_->set_keep_alive_max_count(lim.requests_per_connection);
    http_->set_keep_alive_timeout(time_t(lim.idle_seconds));
    routes();
}

// listen() normally joins and clears the workers; this joins any still left.
Server::~Server() {
    stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

int Server::bind() {
    int port = front_.bind(opt_.host, opt_.port);
    return port;
}

bool Server::listen() {
    // Each viewer holds a worker for as long as it watches; the rest answer requests.
    for (size_t i = 0; i < opt_.max_viewers + kQuickWorkers; ++i) workers_.emplace_back([this] { work(); });
    // The library keeps a chunked answer going only while it sees a listening socket; stop() sets
    // it back to -1.
    http_->set_listening(front_.listening_fd());
    // Blocks until the front stops; stop() then wakes the workers so the joins below return.
    bool ok = front_.run();
    stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    return ok;
}

// The exchange under work_mu_ makes stop run once. Clearing work_ destroys queued connections
// unserved. Then workers wake, hub_.interrupt() returns viewers waiting in Scope::wait, and the
// front stops.
void Server::stop() {
    {
        std::lock_guard lk(work_mu_);
        if (stopping_.exchange(true)) return;
        work_.clear();
    }
    http_->set_listening(-1);
    work_cv_.notify_all();
    hub_.interrupt();
    front_.stop();
}

void Server::work() {
    pthread_setname_np(pthread_self(), "serve-worker");
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lk(work_mu_);
            // Woken by a queued connection or by stop; once stopping, a worker returns even if
            // connections remain queued.
            work_cv_.wait(lk, [&] { return stopping_.load() || !work_.empty(); });
            if (stopping_) return;
            c = std::move(work_.front());
            work_.pop_front();
        }
        serve(std::move(c));
    }
}

void Server::serve(std::unique_ptr<Connection> c) {
    HeldStream s(*c, stopping_);
    // served counts requests on this connection; at the limit the library is told this is the
    // last, so it closes instead of keeping alive.
    bool last = ++c->served >= FrontLimits{}.requests_per_connection;
    bool closed = false;
    bool ok = http_->process_request(s, last, closed, [](httplib::Request& req) {
        // Debian's library compresses whatever a browser accepts, with brotli
        // at its slowest setting: for a local server that costs more CPU than
        // everything else. Answers go out as they are.
        req.headers.erase("Accept-Encoding");
        req.headers.erase("Expect");  // the front answered it
    });
    // The connection goes back to the front for its next request only if the library succeeded,
    // the client did not close, it is not the last and the server is not stopping; otherwise c is
    // destroyed here.
    if (ok && !closed && !last && !stopping_) front_.give_back(std::move(c));
}

// Loopback servers answer only to loopback host names, so that a page of
// another site cannot reach them through a name that resolves to 127.0.0.1.
bool Server::allowed_host(const std::string& host_header) const {
    // A front beyond loopback takes any Host.
    if (!front_.loopback()) return true;
    std::string h = host_part(host_header);
    // opt_.host is also taken, bare or in brackets, so an IPv6 host given as "::1" matches
    // "[::1]".
    return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == opt_.host || h == "[" + opt_.host + "]";
}

bool Server::control_allowed(const std::string& authorization, std::string& why) const {
    // With no token, control is open on loopback only.
    if (opt_.token.empty()) {
        if (front_.loopback()) return true;
        why = "recording control is off: the server listens beyond loopback and has no --token";
        return false;
    }
    std::string got = bearer_token(authorization);
    // Compares without stopping at the first difference: the size difference goes into diff, then
    // each token byte is XORed with got's byte at that place (0 past its end). Example: token
    // "ab", got "a": sizes 2 and 1 give 3, so diff is nonzero.
    unsigned diff = unsigned(opt_.token.size() ^ got.size());
    for (size_t i = 0; i < opt_.token.size(); ++i) diff |= unsigned(opt_.token[i] ^ (i < got.size() ? got[i] : 0));
    if (diff == 0) return true;
    why = "recording control needs the header 'Authorization: Bearer <token>'";
    return false;
}

// Runs in the front on a complete head, before any body is read.
std::optional<Refusal> Server::check(const RequestHead& h) const {
    const std::string* host = h.field("host");
    // A missing Host header is checked as the empty name, which loopback refuses.
    if (!allowed_host(host ? *host : "")) return Refusal{403, "unexpected Host header for a server on loopback"};
    if (control_path(h.path)) {
        std::string why;
        const std::string* auth = h.field("authorization");
        if (!control_allowed(auth ? *auth : "", why)) return Refusal{403, why};
    }
    // Browsers name the page's origin on every POST: another site's page
    // gets nothing done here, whatever its body.
    const std::string* origin = h.field("origin");
    if (h.method == "POST" && origin) {
        std::string o = *origin;
        size_t scheme = o.find("://");
        if (scheme == std::string::npos || !host || o.substr(scheme + 3) != *host)
            return Refusal{403, "a request from a page of another origin"};
    }
    return std::nullopt;
}

void Server::routes() {
    guard_routes();
    page_routes();
    stream_routes();
    metrics_routes();
    control_routes();
}

// Checks every request passes before any route, and the shape of refusals.
void Server::guard_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    // Library errors that carry no body become JSON errors with the same status; a body already
    // written by fail() is kept.
    h.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty())
            fail(res, res.status, res.status == 404 ? "not found" : fmt::format("request refused (HTTP {})", res.status));
    });
    // Any exception a handler leaves uncaught becomes a 500 with a fixed text; nothing of the
    // exception is sent.
    h.set_exception_handler([](const Request&, Response& res, std::exception_ptr) { fail(res, 500, "internal error"); });
}

void Server::page_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    // Only these paths reach find_asset; the policy header keeps scripts and styles to this
    // origin, inline styles aside.
    h.Get(R"(/|/app\.js|/style\.css|/uPlot\.min\.js|/uPlot\.min\.css|/favicon\.ico|/favicon\.svg)", [](const Request& req, Response& res) {
        const Asset* a = find_asset(req.path);
        if (!a) return fail(res, 404, "not found");
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
}

void Server::stream_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    h.Get("/api/streams", [this](const Request&, Response& res) {
        json list = json::array();
        // Each stream's viewer count is a separate hub lookup under the hub's lock.
        for (const auto& s : table_.snapshot()) list.push_back(stream_json(s, hub_.viewers(s.name)));
        reply(res, 200, dump(list));
    });

    h.Get(R"(/api/streams/([^/]+))", [this](const Request& req, Response& res) {
        auto s = table_.find(req.matches[1]);
        if (!s) return fail(res, 404, "no such stream");
        auto figures = hub_.figures();
        auto own = figures.find(s->name);
        // A stream nobody views gets default figures: no viewers, slot -1.
        ReaderFigures r = own == figures.end() ? ReaderFigures{} : own->second;
        json j = detail_json(*s, r.viewers, r.slot);
        // The server's own slot shows its reader's count, which counts only records never
        // delivered, when it is known.
        for (auto& sl : j["slots"])
            if (sl["slot"] == r.slot && r.lost_known) sl["lost"] = r.lost;
        j["own_reader"] = {{"slot", r.slot}, {"lost", r.lost}, {"lost_known", r.lost_known}};
        reply(res, 200, dump(j));
    });

    h.Get(R"(/api/streams/([^/]+)/scope)", [this](const Request& req, Response& res) {
        std::string name = req.matches[1];
        auto kx = table_.kx_name_of(name);
        if (!kx) return fail(res, 404, "no such stream");
        // fetch_add reserves a place before the check, so two viewers arriving together cannot
        // both take the last one; over the limit the place is given back. View's destructor frees
        // it.
        if (viewers_.fetch_add(1) >= opt_.max_viewers) {
            viewers_.fetch_sub(1);
            return fail(res, 503, "too many viewers");
        }
        // Shared by the content provider and its done callback; it lives until the library drops
        // both, then gives back the viewer place.
        struct View {
            std::unique_ptr<ScopeHub::Lease> lease;
            std::vector<int> chs;
            uint64_t cursor = 0;
            std::string buf;
            double last_frame = 0;
            std::atomic<size_t>* count;
            ~View() { count->fetch_sub(1); }
        };
        auto v = std::make_shared<View>();
        v->count = &viewers_;
        // The first viewer of a stream starts its reader; later ones share it.
        v->lease = hub_.acquire(name, *kx);
        v->chs = parse_channels(req.get_param_value("ch"));
        double window = 10;
        try {
            // Seconds of history to start with, 1 to 20, default 10; a value stod cannot parse
            // leaves 10.
            window = std::clamp(std::stod(req.get_param_value("window").empty() ? "10" : req.get_param_value("window")), 1.0, 20.0);
        } catch (...) {
        }
        v->cursor = v->lease->scope->start_cursor(window);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, v](size_t, httplib::DataSink& sink) {
                // Frames at most every frame_seconds; between them the worker
                // sleeps until a column is published (or a heartbeat is due).
                Scope& scope = *v->lease->scope;
                // The first wait only paces: cursor UINT64_MAX never matches, so it returns at
                // last_frame + frame_seconds or on interrupt. The second waits for a new column up
                // to kHeartbeatSeconds, so a frame still goes out on a quiet stream. False ends
                // the answer.
                if (!scope.wait(UINT64_MAX, v->last_frame + opt_.frame_seconds)) return false;
                if (!scope.wait(v->cursor, mono_seconds() + kHeartbeatSeconds) || stopping_) return false;
                // kRingColumns as the limit lets a frame carry every column still held; a viewer
                // behind by more learns it through skipped.
                ScopeFrame f = scope.frame(v->cursor, v->chs, kRingColumns);
                v->cursor = f.cursor;
                v->last_frame = mono_seconds();
                v->buf.clear();
                frame_json(v->buf, f);
                // False when the client is gone or misses the write deadline, which ends the view.
                return sink.write(v->buf.data(), v->buf.size());
            },
            [v](bool) mutable { v->lease.reset(); });
    });

    // Full resolution of recent records, for a zoomed or paused view and the
    // spectrum: only while the stream is viewed (its reader holds them).
    h.Get(R"(/api/streams/([^/]+)/samples)", [this](const Request& req, Response& res) {
        // find creates no reader: samples exist only for a stream someone views.
        auto scope = hub_.find(req.matches[1]);
        if (!scope) return fail(res, 404, "nobody views this stream: open its live view first");
        uint64_t from = 0, n = 0;
        auto number = [&](const char* key, uint64_t& out) {
            const std::string v = req.get_param_value(key);
            // At most 19 digits keeps stoull inside the uint64 range, so it never throws on
            // overflow.
            if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return false;
            out = std::stoull(v);
            return true;
        };
        if (!number("from", from) || !number("n", n) || n == 0 || n > kMaxSamples)
            return fail(res, 400, fmt::format("from (a record number) and n (1 to {}) are needed", kMaxSamples));
        auto chs = parse_channels(req.get_param_value("ch"));
        if (chs.empty()) return fail(res, 400, "ch names no channel");
        // n fits uint32_t after the check above.
        SampleWindow w = scope->samples(from, uint32_t(n), chs);
        // from is w.from, moved by samples() to the first record held; each channel's values run
        // from there to the last held, with null for records not held between and for channels a
        // block lacks.
        std::string out = fmt::format("{{\"from\":{},\"bin_seconds\":{},\"channels\":[{}],\"values\":[", w.from,
                                      w.bin_seconds, fmt::join(chs, ","));
        for (size_t j = 0; j < w.values.size(); ++j) {
            out += j ? ",[" : "[";
            for (size_t i = 0; i < w.values[j].size(); ++i) {
                if (i) out += ',';
                if (w.values[j][i] == kNoSample)
                    out += "null";
                else
                    fmt::format_to(std::back_inserter(out), "{}", w.values[j][i]);
            }
            out += ']';
        }
        out += "]}";
        reply(res, 200, out);
    });
}

void Server::metrics_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    h.Get("/metrics", [this](const Request&, Response& res) {
        auto streams = table_.snapshot();
        // The Prometheus text exposition format, version 0.0.4.
        res.set_content(render_metrics(streams, hub_.figures(), opt_.relay_status), "text/plain; version=0.0.4; charset=utf-8");
    });
}

void Server::control_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    // Wraps a body handler: checks rights again, takes a POST body only as JSON, and parses
    // without exceptions, so bad JSON yields a discarded value that is not an object and gets a
    // 400. A json::exception from j.value on a field of the wrong type becomes a 400 too.
    auto control = [this](auto&& body) {
        return [this, body](const Request& req, Response& res) {
            std::string why;
            if (!control_allowed(req.get_header_value("Authorization"), why)) return fail(res, 403, why);
            json j = json::object();
            if (req.method == "POST" && !req.body.empty()) {
                // A JSON body only: a plain form post from another site cannot forge one.
                if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
                    return fail(res, 415, "send a JSON body with Content-Type: application/json");
                j = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
                if (!j.is_object()) return fail(res, 400, "the body is not a JSON object");
            }
            try {
                ControlReply r = body(j);
                reply(res, r.status, r.json);
            } catch (const json::exception&) {
                fail(res, 400, "a field of the body has the wrong type");
            }
        };
    };
    h.Post("/api/record/start", control([this](const json& j) -> ControlReply {
               RecordStart rs;
               rs.stream = j.value("stream", "");
               auto kx = table_.kx_name_of(rs.stream);
               if (!kx) return {404, R"({"error": "no such stream"})"};
               rs.kx_name = *kx;
               std::string file = j.value("file", "");
               if (!plain_file_name(file) || !file.ends_with(".h5"))
                   return {400, json{{"error", "file must be a plain name ending in .h5 (letters, digits, '.', '_', '-')"}}.dump()};
               // plain_file_name keeps the joined path inside record_dir.
               rs.path = opt_.record_dir + "/" + file;
               rs.rotate_seconds = j.value("rotate_seconds", 0.0);
               // A new file every few milliseconds, or a negative period, is
               // never what a user means: 0 (off) or a sane range only.
               if (rs.rotate_seconds != 0 && !(rs.rotate_seconds >= kMinRotateSeconds && rs.rotate_seconds <= kMaxRotateSeconds))
                   return {400, json{{"error", fmt::format("rotate_seconds must be 0 (no rotation) or {} to {}",
                                                           kMinRotateSeconds, kMaxRotateSeconds)}}.dump()};
               // Read as a double so JSON values like 1e9 are taken; the range check comes before
               // the conversion to uint64_t. Example: 500000 is refused, 1e9 accepted.
               double bytes = j.value("rotate_bytes", 0.0);
               if (bytes != 0 && !(bytes >= kMinRotateBytes && bytes <= kMaxRotateBytes))
                   return {400, json{{"error", fmt::format("rotate_bytes must be 0 (no rotation) or {} to {}",
                                                           kMinRotateBytes, kMaxRotateBytes)}}.dump()};
               rs.rotate_bytes = uint64_t(bytes);
               return rec_->start(rs);
           }));
    h.Post("/api/record/stop", control([this](const json&) { return rec_->stop(); }));
    h.Post("/api/annotate", control([this](const json& j) -> ControlReply {
               // text must be a JSON string; the 1000 limit counts bytes, not characters.
               if (!j.contains("text") || !j["text"].is_string()) return {400, R"({"error": "text is missing"})"};
               std::string text = j["text"];
               if (text.empty() || text.size() > 1000) return {400, R"({"error": "text must be 1 to 1000 bytes"})"};
               return rec_->annotate(text);
           }));
    // A GET, so no body is parsed, but it still needs control rights.
    h.Get("/api/record/status", control([this](const json&) { return rec_->status(); }));
}

}  // namespace tolvane::serve
