/*
 * Serves many HTTP connections from one epoll thread until each holds a whole request. Bytes are
 * read into the connection's buffer, and examine scans the head incrementally and enforces the
 * limits on request line, header fields, head size and body, plus the check callback. A bad
 * request gets a JSON error, a half-close and a short drain. A complete one leaves epoll and the
 * table and goes, with ownership, to dispatch. Other threads hand connections back through
 * give_back, a mutex-guarded queue and an eventfd wake, and watch re-arms them, keeping any
 * pipelined bytes. Deadlines drive the epoll timeout.
 */
#include "front.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace tolvane::serve {

namespace {

constexpr int kBacklog = 1024;
constexpr double kDrainSeconds = 2;       // a refused client's unread input is read this long...
constexpr size_t kDrainBytes = 1 << 20;   // ...or this much, so that it can read the answer

// Statuses not listed here are sent with the reason "Error".
const char* reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string json_string(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += char(c);
        else if (c < 0x20) o += fmt::format("\\u{:04x}", c);
        else o += char(c);
    }
    return o + "\"";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a '%' without two hex digits after it, as in "%4" or "%zz", is kept
// literally, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() + 0 && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
            o += char(hi * 16 + lo);
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// For a family other than IPv4 or IPv6, ip becomes empty and port is left as it was.
void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

bool loopback_address(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family != AF_INET6) return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The head as the HTTP library will read it: only lines ending in CRLF are
// header lines (it skips others), values trimmed of blanks.
std::optional<RequestHead> parse_head(std::string_view head) {
    RequestHead h;
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The request line splits at its first and last space; "GET /a b HTTP/1.1" gives the target
    // "/a b", which the check below refuses.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string_view::npos || a == b) return std::nullopt;
    h.method = line.substr(0, a);
    h.target = line.substr(a + 1, b - a - 1);
    h.version = line.substr(b + 1);
    if (h.target.empty() || h.target.find(' ') != std::string::npos) return std::nullopt;
    // Only the part before '?' is decoded into path; the query stays raw in target.
    h.path = percent_decode(std::string_view(h.target).substr(0, h.target.find('?')));
    size_t pos = eol + 2;
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) break;
        std::string_view l = head.substr(pos, end - pos);
        pos = end + 1;
        if (l.empty() || l.back() != '\r') continue;
        l.remove_suffix(1);
        if (l.empty()) break;
        size_t colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string_view v = l.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.empty()) return std::nullopt;  // the library refuses such a line too
        // Names are lowercased, so lookups through field and count must use lowercase names;
        // values are percent-decoded as well.
        h.fields.emplace_back(lower(std::string(l.substr(0, colon))), percent_decode(v));
    }
    return h;
}

}  // namespace

// Steady clock, so deadlines do not jump when the wall clock is set.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Returns the first match only; count lets callers refuse duplicates.
const std::string* RequestHead::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return &v;
    return nullptr;
}

size_t RequestHead::count(std::string_view name) const {
    return size_t(std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
}

// The connection owns its descriptor, so erasing it from conns_ or letting it go out of scope
// closes the socket.
Connection::~Connection() {
    if (fd >= 0) ::close(fd);
}

Front::Front(FrontLimits limits, Check check, Dispatch dispatch)
    : lim_(limits), check_(std::move(check)), dispatch_(std::move(dispatch)) {
    // A failure leaves -1 here, and run then returns false at once.
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Front::~Front() {
    for (int fd : {listen_fd_, epoll_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
}

// Takes the first address from getaddrinfo that both binds and listens; SO_REUSEADDR lets a
// restart rebind a port still in TIME_WAIT. Returns the bound port, which differs from port when
// port is 0, or -1 on failure.
int Front::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = -1;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    loopback_ = loopback_address(a);
    std::string ip;
    int bound = 0;
    address_of(a, ip, bound);
    listen_fd_ = fd;
    return bound;
}

// One non-blocking send with no retry: a partial write cuts the answer short. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
void Front::answer(int fd, int status, const std::string& why, bool close) {
    std::string body = "{\"error\": " + json_string(why) + "}";
    std::string msg = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
                                  status, reason(status), body.size(), close ? "Connection: close\r\n" : "", body);
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Front::run() {
    if (listen_fd_ < 0 || epoll_fd_ < 0 || wake_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    // Kept to be given up when descriptors run out, so that one more
    // connection can be accepted and closed instead of spinning on it.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<epoll_event> evs(128);
    // Each pass expires late connections first, then waits no longer than the next deadline.
    while (!stopping_.load(std::memory_order_acquire)) {  // paired with the release in stop()
        double now = now_seconds();
        expire(now);
        double due = next_deadline();
        // The extra millisecond keeps the wait from ending just before the deadline and spinning;
        // with 0.4 ms left, 0.4 + 1 truncates to 1 ms. Waits are capped at 60 s.
        int timeout = due == std::numeric_limits<double>::infinity()
                          ? -1
                          : int(std::clamp((due - now) * 1000 + 1, 0.0, 60000.0));
        int n = ::epoll_wait(epoll_fd_, evs.data(), int(evs.size()), timeout);
        // EINTR just starts another pass; any other error ends the loop, and run still returns
        // true.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == listen_fd_) {
                accept_all();
                // errno is left by the accept4 that ended accept_all; out of descriptors, the
                // spare is closed so that the waiting connection can be accepted and closed at
                // once, then reopened.
                if (errno == EMFILE || errno == ENFILE) {
                    ::close(spare);
                    int c = ::accept(listen_fd_, nullptr, nullptr);
                    if (c >= 0) ::close(c);
                    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
            } else if (fd == wake_fd_) {
                uint64_t v;
                // The eventfd is non-blocking, so this empties its counter and stops.
                while (::read(wake_fd_, &v, sizeof v) > 0) {
                }
                // Swapped out under the lock so that watch runs without holding back_mu_.
                std::deque<std::unique_ptr<Connection>> back;
                {
                    std::lock_guard lk(back_mu_);
                    back.swap(back_);
                }
                for (auto& c : back) watch(std::move(c));
            } else if (auto it = conns_.find(fd); it != conns_.end()) {
                on_readable(*it->second);
            }
        }
    }
    if (spare >= 0) ::close(spare);
    // Erasing the table closes every descriptor still held.
    conns_.clear();
    std::lock_guard lk(back_mu_);
    back_.clear();
    return true;
}

// Can be called from any thread; the eventfd write wakes epoll_wait.
void Front::stop() {
    stopping_.store(true, std::memory_order_release);  // paired with the acquire in run()
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

// stopping_ is read under the same lock that run takes to clear back_, so no connection is queued
// after that clear; one handed back after stop is closed on return.
void Front::give_back(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lk(back_mu_);
        if (stopping_.load(std::memory_order_acquire)) return;  // closed by its destructor
        back_.push_back(std::move(c));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

// Accepts until accept4 fails, normally with EAGAIN once the backlog is empty.
void Front::accept_all() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // errno tells the caller why
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        address_of(peer, c->peer_ip, c->peer_port);
        sockaddr_storage local{};
        len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        address_of(local, c->local_ip, c->local_port);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The table is full: the connection that has waited longest (the
        // slowest sender) makes room, so slow clients cannot lock others out.
        if (conns_.size() >= lim_.connections) {
            // since is set when watch re-arms a connection and not on reads, so the oldest is the
            // one watched longest ago.
            auto oldest = std::min_element(conns_.begin(), conns_.end(), [](const auto& a, const auto& b) {
                return a.second->since < b.second->since;
            });
            int old = oldest->first;
            // Only a connection partway into a request gets an answer; an idle or already draining
            // one is just closed.
            if (oldest->second->started && !oldest->second->draining) {
                answer(old, 503, "too many connections waiting; this one had waited longest", true);
                // Input left unread would turn the close into a reset that can
                // overtake the answer.
                char sink[4096];
                for (int k = 0; k < 16 && ::recv(old, sink, sizeof sink, MSG_DONTWAIT) > 0; ++k) {
                }
            }
            drop(old);
        }
        watch(std::move(c));
    }
}

// Re-arms a new or handed-back connection. Served bytes are erased, so with 300 bytes held and
// request_bytes 200, the next 100 stay as the start of the next request, which sets started and
// the shorter request deadline.
void Front::watch(std::unique_ptr<Connection> c) {
    double now = now_seconds();
    if (c->request_bytes) {  // served: what follows it is the next request
        c->buf.erase(0, c->request_bytes);
        c->request_bytes = c->head_bytes = c->lines = c->scanned = 0;
    }
    c->started = !c->buf.empty();
    c->since = now;
    c->deadline = now + (c->started ? lim_.request_seconds : lim_.idle_seconds);
    int fd = c->fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // On failure c is destroyed on return, closing the socket.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed by the destructor
    Connection& ref = *c;
    conns_[fd] = std::move(c);
    // process can dispatch at once, so ref must not be used after this.
    if (ref.started) process(ref);  // a pipelined request already held
}

void Front::drop(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(fd);  // closes it
}

// The answer is followed by a half-close, then input is read and thrown away for up to
// kDrainSeconds, so that unread input does not turn the close into a reset; the buffer is freed.
void Front::refuse(Connection& c, int status, const std::string& why) {
    answer(c.fd, status, why, true);
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.buf.clear();
    c.buf.shrink_to_fit();
    c.request_bytes = 0;  // counts bytes thrown away from here on
    c.deadline = now_seconds() + kDrainSeconds;
}

// Reads until the socket would block; end of input or an error drops the connection, after which c
// must not be touched, hence the returns.
void Front::on_readable(Connection& c) {
    char tmp[16384];
    for (;;) {
        ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c.fd);
        // A refused connection is drained; past kDrainBytes (1 MiB) it is closed.
        if (c.draining) {
            c.request_bytes += size_t(n);
            if (c.request_bytes > kDrainBytes) return drop(c.fd);
            continue;
        }
        // The first byte swaps the idle deadline for the request deadline.
        if (!c.started) {
            c.started = true;
            c.deadline = now_seconds() + lim_.request_seconds;
        }
        c.buf.append(tmp, size_t(n));
        // True means c was dispatched and no longer belongs to this loop.
        if (process(c)) return;
    }
}

// Removes the descriptor from epoll before extracting it, so no further event reaches this loop;
// dispatch then owns the connection and returns it through give_back.
bool Front::process(Connection& c) {
    if (examine(c) != Step::Ready) return false;
    int fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    auto node = conns_.extract(fd);
    dispatch_(std::move(node.mapped()));
    return true;
}

// Each call resumes scanning at scanned, so each buffered byte is searched once. Once head_bytes
// is set, the head checks are skipped and only the held byte count decides between Ready and More.
Front::Step Front::examine(Connection& c) {
    if (c.head_bytes == 0) {
        size_t pos = c.scanned;
        for (size_t nl; (nl = c.buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            // nl + 1 counts the newline: with a limit of 8192, a '\n' at index 8192 makes a
            // 8193-byte line, refused.
            if (c.lines == 0 && nl + 1 > lim_.request_line) {
                refuse(c, 414, fmt::format("the request line is longer than {} bytes", lim_.request_line));
                return Step::Refused;
            }
            ++c.lines;
            // A bare CRLF after the request line ends the head.
            if (nl == pos + 1 && c.buf[pos] == '\r' && c.lines > 1) {
                c.head_bytes = nl + 1;
                break;
            }
            // Reading stops at the limit: the fields are never all held.
            if (c.lines > 1 + lim_.header_fields) {
                refuse(c, 431, fmt::format("more than {} header fields", lim_.header_fields));
                return Step::Refused;
            }
        }
        c.scanned = c.head_bytes ? c.head_bytes : pos;
        if (c.head_bytes == 0) {
            // A request line still without its newline is refused as soon as the buffer exceeds
            // the limit, without waiting for the rest.
            if (c.lines == 0 && c.buf.size() > lim_.request_line) {
                refuse(c, 414, fmt::format("the request line is longer than {} bytes", lim_.request_line));
                return Step::Refused;
            }
            if (c.buf.size() > lim_.head) {
                refuse(c, 431, fmt::format("the request head is larger than {} bytes", lim_.head));
                return Step::Refused;
            }
            return Step::More;
        }
        if (c.head_bytes > lim_.head) {
            refuse(c, 431, fmt::format("the request head is larger than {} bytes", lim_.head));
            return Step::Refused;
        }
        auto h = parse_head(std::string_view(c.buf).substr(0, c.head_bytes));
        if (!h || (h->version != "HTTP/1.1" && h->version != "HTTP/1.0")) {
            refuse(c, 400, "not an HTTP/1.1 request");
            return Step::Refused;
        }
        if (h->method != "GET" && h->method != "HEAD" && h->method != "POST") {
            refuse(c, 405, "only GET, HEAD and POST are answered");
            return Step::Refused;
        }
        // check_ returns a refusal or nothing; it runs before any body arrives, so a refused
        // request never sends its body first.
        if (auto r = check_(*h)) {
            refuse(c, r->status, r->why);
            return Step::Refused;
        }
        if (h->count("transfer-encoding")) {
            refuse(c, 411, "request bodies are taken with a Content-Length only, never chunked");
            return Step::Refused;
        }
        size_t body = 0;
        if (size_t n = h->count("content-length")) {
            const std::string& v = *h->field("content-length");
            // At most 12 digits keeps stoull in range; repeated Content-Length fields and values
            // like "1e3" or "+5" are refused.
            if (n > 1 || v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) {
                refuse(c, 400, "Content-Length is not one plain number");
                return Step::Refused;
            }
            body = size_t(std::stoull(v));
        }
        if (body > lim_.body) {
            refuse(c, 413, fmt::format("request bodies are at most {} bytes", lim_.body));
            return Step::Refused;
        }
        if (body && h->method != "POST") {
            refuse(c, 400, fmt::format("a {} request carries no body", h->method));
            return Step::Refused;
        }
        // Set once, when the head completes; later calls go straight to the size test below.
        c.request_bytes = c.head_bytes + body;
        const std::string* expect = h->field("expect");
        // 100 Continue is sent only when the client asked and the body is not held yet.
        if (body && c.buf.size() < c.request_bytes && expect && lower(*expect) == "100-continue") {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(c.fd, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    // Bytes beyond request_bytes stay in buf for the next pipelined request.
    return c.buf.size() >= c.request_bytes ? Step::Ready : Step::More;
}

// Late descriptors are collected first, because drop erases from conns_ and would invalidate the
// loop.
void Front::expire(double now) {
    std::vector<int> late;
    for (auto& [fd, c] : conns_)
        if (c->deadline <= now) late.push_back(fd);
    for (int fd : late) {
        Connection& c = *conns_[fd];
        // Partway into a request: a 408 and a drain period, after which refuse's deadline brings
        // it back here to be dropped; idle or draining connections are closed.
        if (c.started && !c.draining) {
            refuse(c, 408, fmt::format("the request did not arrive whole within {} s", lim_.request_seconds));
        } else {
            drop(fd);
        }
    }
}

// Infinity when no connection is held, which makes epoll_wait block until an event.
double Front::next_deadline() const {
    double d = std::numeric_limits<double>::infinity();
    for (const auto& [fd, c] : conns_) d = std::min(d, c->deadline);
    return d;
}

}  // namespace tolvane::serve
