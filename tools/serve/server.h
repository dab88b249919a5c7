// The HTTP face of tolvane serve: the embedded page, the stream list, the
// live view pushed as Server-Sent Events, /metrics and recording control.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front.h"
#include "record_control.h"
#include "scope.h"
#include "streams.h"

namespace tolvane::serve {

class HttpLibrary;

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8470;
    StreamSource source;
    std::string token;                 // empty: none
    std::string record_dir = ".";      // recordings are written only here
    std::vector<std::string> relay_status;
    size_t max_viewers = 32;
    double frame_seconds = 0.04;       // 25 frames per second
    Warnings warnings;
};

class Server {
public:
    Server(ServeOptions opt, std::unique_ptr<RecordControl> rec);
    ~Server();
    // Binds; returns the port bound (the chosen one when port was 0).
    int bind();
    // True when the address bound is a loopback address.
    bool loopback() const { return front_.loopback(); }
    // Serves until stop() is called from another thread.
    bool listen();
    void stop();

private:
    void routes();
    void guard_routes();
    void page_routes();
    void stream_routes();
    void metrics_routes();
    void control_routes();
    bool allowed_host(const std::string& host_header) const;
    bool control_allowed(const std::string& authorization, std::string& why) const;
    std::optional<Refusal> check(const RequestHead& h) const;
    void work();
    void serve(std::unique_ptr<Connection> c);

    ServeOptions opt_;
    std::unique_ptr<RecordControl> rec_;
    StreamTable table_;
    ScopeHub hub_;
    std::unique_ptr<HttpLibrary> http_;
    Front front_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> viewers_{0};
    // Complete requests waiting for a worker; a viewer holds its worker.
    std::mutex work_mu_;
    std::condition_variable work_cv_;
    std::deque<std::unique_ptr<Connection>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace tolvane::serve
