// The server's front door: one thread with epoll takes every connection and
// reads each request in full (head and body, within fixed limits and one
// deadline for the whole request) before a worker sees it. A client that
// trickles bytes, sends endless header lines or a body nobody asked for
// costs a few kilobytes and a slot in a bounded table, never a worker.
// Workers hand a connection back for its next request (keep-alive).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::serve {

struct FrontLimits {
    size_t request_line = 8192;     // longer: 414
    size_t head = 16384;            // request line and header lines together: 431
    size_t header_fields = 64;      // more: 431, reading stops there
    size_t body = 16384;            // larger Content-Length: 413
    double request_seconds = 10;    // from the first byte to the last of a request: 408
    double idle_seconds = 5;        // a kept-alive connection with no new request is closed
    size_t connections = 256;       // waiting for a request; the oldest is dropped for a new one
    unsigned requests_per_connection = 100;
};

// A request head as the front parsed it; field names in lower case.
struct RequestHead {
    std::string method, target, path, version;  // path: target before '?', percent-decoded
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* field(std::string_view lower_name) const;
    size_t count(std::string_view lower_name) const;
};

struct Refusal {
    int status;
    std::string why;
};

// A complete request and the connection it came on, owned by one worker.
struct Connection {
    int fd = -1;
    std::string peer_ip, local_ip;
    int peer_port = 0, local_port = 0;
    std::string buf;             // bytes read: the request first, then any pipelined after it
    size_t request_bytes = 0;    // of buf: head and body of the request being served
    size_t head_bytes = 0;
    size_t lines = 0;            // complete lines of the head seen so far
    size_t scanned = 0;          // bytes of buf searched for line ends
    unsigned served = 0;
    double deadline = 0;
    double since = 0;            // entered the front's table
    bool draining = false;       // refused: the answer is sent, input is read and thrown away
    bool started = false;        // a byte of the current request arrived
    ~Connection();
};

class Front {
public:
    // check: runs on a complete head before any body is read; a refusal is
    // answered by the front. dispatch: takes a complete request.
    using Check = std::function<std::optional<Refusal>(const RequestHead&)>;
    using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

    Front(FrontLimits limits, Check check, Dispatch dispatch);
    ~Front();

    // Binds host:port (port 0: any); returns the port or -1 with errno set.
    int bind(const std::string& host, int port);
    // True when the bound address is a loopback address.
    bool loopback() const { return loopback_; }
    int listening_fd() const { return listen_fd_; }
    // Runs until stop(); false when it could not run.
    bool run();
    void stop();
    // A worker gives a connection back for its next request.
    void give_back(std::unique_ptr<Connection> c);

    // One clear answer written straight to a socket (small: fits its buffer).
    static void answer(int fd, int status, const std::string& why, bool close);

private:
    void accept_all();
    void on_readable(Connection& c);
    // Dispatches the current request when it is whole; true when it left.
    bool process(Connection& c);
    // What the buffered bytes make of the current request.
    enum class Step { More, Refused, Ready };
    Step examine(Connection& c);
    void refuse(Connection& c, int status, const std::string& why);
    void drop(int fd);
    void watch(std::unique_ptr<Connection> c);
    void expire(double now);
    double next_deadline() const;

    FrontLimits lim_;
    Check check_;
    Dispatch dispatch_;
    int listen_fd_ = -1, epoll_fd_ = -1, wake_fd_ = -1;
    bool loopback_ = false;
    std::atomic<bool> stopping_{false};
    std::map<int, std::unique_ptr<Connection>> conns_;
    std::mutex back_mu_;
    std::deque<std::unique_ptr<Connection>> back_;
};

double now_seconds();

}  // namespace tolvane::serve
