#include "server.h"

#include <httplib.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets.h"
#include "metrics.h"

namespace tolvane::serve {

namespace {

using nlohmann::json;

constexpr size_t kMaxChannelsPerViewer = 16;
constexpr size_t kMaxBody = 16 * 1024;
constexpr size_t kMaxHeaders = 64;
constexpr int kListenBacklog = 1024;

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void fail(httplib::Response& res, int status, const std::string& why) { reply(res, status, json{{"error", why}}.dump()); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A label "name unit" (one space) gives a channel its unit.
json channel_json(int i, const std::string& label) {
    size_t sp = label.find(' ');
    std::string name = sp == std::string::npos ? label : label.substr(0, sp);
    std::string unit = sp == std::string::npos ? "" : label.substr(sp + 1);
    if (name.empty()) name = fmt::format("ch{}", i);
    return {{"index", i}, {"label", label}, {"name", name}, {"unit", unit}};
}

json stream_json(const StreamState& s, size_t viewers) {
    return {{"name", s.name},
            {"nodes", s.items},
            {"item_size", s.item_size},
            {"head_position", s.head_position},
            {"records_seen", s.records_seen},
            {"records_written", s.written_known ? json(s.records_written) : json(nullptr)},
            {"write_rate", s.write_rate},
            {"since_last_write", s.since_last_write},
            {"claimed_slots", s.claimed_slots},
            {"viewers", viewers}};
}

json detail_json(const StreamState& s, size_t viewers, int own_slot) {
    json j = stream_json(s, viewers);
    json slots = json::array();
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
                         {"lost", sl.lost},
                         {"about_to_be_lapped", sl.about_to_be_lapped},
                         {"not_moving", sl.not_moving},
                         {"still_seconds", sl.still_seconds}});
    }
    j["slots"] = slots;
    const TADParams& p = s.params;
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

std::vector<int> parse_channels(const std::string& s) {
    std::vector<int> chs;
    size_t i = 0;
    while (i < s.size() && chs.size() < kMaxChannelsPerViewer) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos) {
            int c = std::stoi(part);
            if (c < MAXITEMS) chs.push_back(c);
        }
        i = j + 1;
    }
    return chs;
}

void frame_json(std::string& out, const ScopeFrame& f) {
    auto it = std::back_inserter(out);
    fmt::format_to(it, "data: {{\"slot\":{},\"lost\":{},\"lost_known\":{},\"skipped\":{},\"data\":{},\"cols\":[", f.slot,
                   f.lost, f.lost_known, f.skipped, f.data);
    bool first = true;
    std::string hex;
    uint32_t size = 0;
    for (const auto& c : f.cols) {
        fmt::format_to(it, "{}{{\"s\":{},\"t\":{:.6f},\"r\":{},\"b\":{},\"mn\":[{}],\"mx\":[{}]}}", first ? "" : ",",
                       c.seq, c.seconds, c.records, c.bytes, fmt::join(c.min, ","), fmt::join(c.max, ","));
        first = false;
        if (!c.hex.empty() || c.last_size) {
            hex = c.hex;
            size = c.last_size;
        }
    }
    fmt::format_to(it, "],\"size\":{},\"hex\":\"{}\"", size, hex);
    if (!f.error.empty()) fmt::format_to(it, ",\"error\":{}", json(f.error).dump());
    out += "}\n\n";
}

bool plain_file_name(const std::string& s) {
    if (s.empty() || s.size() > 120 || s[0] == '.') return false;
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
}

std::string host_part(const std::string& host_header) {
    if (!host_header.empty() && host_header[0] == '[') return host_header.substr(0, host_header.find(']') + 1);
    return host_header.substr(0, host_header.rfind(':'));
}

}  // namespace

bool is_loopback(const std::string& host) {
    in_addr a4;
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return host == "localhost";
}

Server::Server(ServeOptions opt, std::unique_ptr<RecordControl> rec)
    : opt_(std::move(opt)), rec_(std::move(rec)), table_(opt_.source, opt_.warnings),
      http_(std::make_unique<httplib::Server>()) {
    // Each viewer holds a worker for as long as it watches; the rest serve requests.
    size_t workers = opt_.max_viewers + 16;
    http_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http_->set_payload_max_length(kMaxBody);
    http_->set_read_timeout(5, 0);
    http_->set_write_timeout(2, 0);
    http_->set_keep_alive_timeout(2);
    http_->set_keep_alive_max_count(100);
    http_->set_socket_options([this](int fd) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listen_fd_ = fd;
    });
    routes();
}

Server::~Server() { stop(); }

int Server::bind() {
    bound_port_ = opt_.port == 0 ? http_->bind_to_any_port(opt_.host)
                                 : (http_->bind_to_port(opt_.host, opt_.port) ? opt_.port : -1);
    // The library listens with a backlog of 5: bursts of connections would
    // wait for SYN retries. listen() again only lengthens the queue.
    if (bound_port_ >= 0 && listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
    return bound_port_;
}

bool Server::listen() { return http_->listen_after_bind(); }

void Server::stop() {
    stopping_ = true;
    http_->stop();
}

// Loopback servers answer only to loopback host names, so that a page of
// another site cannot reach them through a name that resolves to 127.0.0.1.
bool Server::allowed_host(const std::string& host_header) const {
    if (!is_loopback(opt_.host)) return true;
    std::string h = host_part(host_header);
    return h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == opt_.host;
}

bool Server::control_allowed(const std::string& authorization, std::string& why) const {
    if (opt_.token.empty()) {
        if (is_loopback(opt_.host)) return true;
        why = "recording control is off: the server listens beyond loopback and has no --token";
        return false;
    }
    std::string want = "Bearer " + opt_.token;
    unsigned diff = want.size() ^ authorization.size();
    for (size_t i = 0; i < want.size(); ++i) diff |= unsigned(want[i] ^ (i < authorization.size() ? authorization[i] : 0));
    if (diff == 0) return true;
    why = "recording control needs the header 'Authorization: Bearer <token>'";
    return false;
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
    h.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (req.headers.size() > kMaxHeaders) {
            fail(res, 431, "too many header fields");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Debian's library compresses whatever a browser accepts, with brotli
        // at its slowest setting: for a local server that costs more CPU than
        // everything else. Answers go out as they are.
        const_cast<Request&>(req).headers.erase("Accept-Encoding");
        if (allowed_host(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        fail(res, 403, "unexpected Host header for a server on loopback");
        return httplib::Server::HandlerResponse::Handled;
    });
    h.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty())
            fail(res, res.status, res.status == 404 ? "not found" : fmt::format("request refused (HTTP {})", res.status));
    });
    h.set_exception_handler([](const Request&, Response& res, std::exception_ptr) { fail(res, 500, "internal error"); });
}

void Server::page_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    h.Get(R"(/|/app\.js|/style\.css|/uPlot\.min\.js|/uPlot\.min\.css)", [](const Request& req, Response& res) {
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
        for (const auto& s : table_.snapshot()) list.push_back(stream_json(s, hub_.viewers(s.name)));
        reply(res, 200, dump(list));
    });

    h.Get(R"(/api/streams/([^/]+))", [this](const Request& req, Response& res) {
        auto s = table_.find(req.matches[1]);
        if (!s) return fail(res, 404, "no such stream");
        auto figures = hub_.figures();
        auto own = figures.find(s->name);
        ReaderFigures r = own == figures.end() ? ReaderFigures{} : own->second;
        json j = detail_json(*s, r.viewers, r.slot);
        for (auto& sl : j["slots"])
            if (sl["slot"] == r.slot && r.lost_known) sl["lost"] = r.lost;
        j["own_reader"] = {{"slot", r.slot}, {"lost", r.lost}, {"lost_known", r.lost_known}};
        reply(res, 200, dump(j));
    });

    h.Get(R"(/api/streams/([^/]+)/scope)", [this](const Request& req, Response& res) {
        std::string name = req.matches[1];
        auto kx = table_.kx_name_of(name);
        if (!kx) return fail(res, 404, "no such stream");
        if (viewers_.fetch_add(1) >= opt_.max_viewers) {
            viewers_.fetch_sub(1);
            return fail(res, 503, "too many viewers");
        }
        struct View {
            std::unique_ptr<ScopeHub::Lease> lease;
            std::vector<int> chs;
            uint64_t cursor = 0;
            std::string buf;
            std::atomic<size_t>* count;
            ~View() { count->fetch_sub(1); }
        };
        auto v = std::make_shared<View>();
        v->count = &viewers_;
        v->lease = hub_.acquire(name, *kx);
        v->chs = parse_channels(req.get_param_value("ch"));
        double window = 10;
        try {
            window = std::clamp(std::stod(req.get_param_value("window").empty() ? "10" : req.get_param_value("window")), 1.0, 20.0);
        } catch (...) {
        }
        v->cursor = v->lease->scope->start_cursor(window);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, v](size_t, httplib::DataSink& sink) {
                auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt_.frame_seconds);
                while (std::chrono::steady_clock::now() < due) {
                    if (stopping_) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ScopeFrame f = v->lease->scope->frame(v->cursor, v->chs, kRingColumns);
                v->cursor = f.cursor;
                v->buf.clear();
                frame_json(v->buf, f);
                return sink.write(v->buf.data(), v->buf.size());
            },
            [v](bool) mutable { v->lease.reset(); });
    });
}

void Server::metrics_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    h.Get("/metrics", [this](const Request&, Response& res) {
        auto streams = table_.snapshot();
        res.set_content(render_metrics(streams, hub_.figures(), opt_.relay_status), "text/plain; version=0.0.4; charset=utf-8");
    });
}

void Server::control_routes() {
    using httplib::Request, httplib::Response;
    auto& h = *http_;
    auto control = [this](auto&& body) {
        return [this, body](const Request& req, Response& res) {
            std::string why;
            if (!control_allowed(req.get_header_value("Authorization"), why)) return fail(res, 403, why);
            json j = json::object();
            if (req.method == "POST") {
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
               rs.path = opt_.record_dir + "/" + file;
               rs.rotate_seconds = j.value("rotate_seconds", 0.0);
               rs.rotate_bytes = j.value("rotate_bytes", uint64_t(0));
               return rec_->start(rs);
           }));
    h.Post("/api/record/stop", control([this](const json&) { return rec_->stop(); }));
    h.Post("/api/annotate", control([this](const json& j) -> ControlReply {
               if (!j.contains("text") || !j["text"].is_string()) return {400, R"({"error": "text is missing"})"};
               std::string text = j["text"];
               if (text.empty() || text.size() > 1000) return {400, R"({"error": "text must be 1 to 1000 bytes"})"};
               return rec_->annotate(text);
           }));
    h.Get("/api/record/status", control([this](const json&) { return rec_->status(); }));
}

}  // namespace tolvane::serve
