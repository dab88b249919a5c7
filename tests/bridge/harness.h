// Real processes for the relay tests: nats-server instances on loopback
// ports, the tolvane tool's bridge commands and the record generator, all
// started here and stopped by process id; plus a reader of the destination.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tolvane.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "anchor.h"
#include "records.h"

namespace bridge_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// One child process, its output in a log file.
class Proc {
public:
    Proc() = default;
    Proc(const std::vector<std::string>& argv, const std::string& log) { start(argv, log); }
    ~Proc() { stop(SIGKILL); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    static constexpr int kNotHere = 77;  // status of a child whose in_child refused

    // env: NAME=value entries the child gets besides (or instead of) this
    // process's. in_child runs in the child before the program: a fork of a
    // process that may have threads, so it must only make system calls; when
    // it returns false the child ends with kNotHere.
    void start(const std::vector<std::string>& argv, const std::string& log,
               const std::vector<std::string>& env = {}, bool (*in_child)(const char*) = nullptr,
               const std::string& in_child_arg = "") {
        log_ = log;
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (char** e = environ; *e; ++e) {
            const std::string_view kv(*e);
            bool replaced = false;
            for (auto& n : env) replaced = replaced || kv.substr(0, kv.find('=') + 1) == n.substr(0, n.find('=') + 1);
            if (!replaced) envp.push_back(*e);
        }
        for (auto& n : env) envp.push_back(const_cast<char*>(n.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (in_child && !in_child(in_child_arg.c_str())) _exit(kNotHere);
            ::execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    bool running() const { return pid_ > 0; }
    // Reaps the process if it has ended; true once it has.
    bool exited() {
        int st = 0;
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
    }
    int status() const { return status_; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // kill() only posts SIGSTOP: returns once the process has really stopped.
    bool pause() const {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid_), &info, WSTOPPED) == 0;
    }
    // Sends sig and reaps the process; exit status, or -signal.
    int stop(int sig = SIGTERM, double timeout_s = 10) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        return wait(timeout_s);
    }
    int wait(double timeout_s) {
        if (pid_ <= 0) return status_;
        auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
    }
    std::string log() const {
        std::ifstream f(log_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string log_;
};

inline std::string nats_server() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// A nats-server with JetStream on a loopback port, storing under dir.
class Server {
public:
    // Port 0: the server picks a free one itself at its first start, so that
    // no other process can take it between a probe and the bind; restarts
    // keep it, as clients reconnect to the same address.
    Server(std::string dir, int port = 0, std::vector<std::string> extra = {})
        : dir_(std::move(dir)), port_(port), extra_(std::move(extra)) {}
    void start() {
        fs::create_directories(dir_);
        std::vector<std::string> argv{nats_server(), "-js",          "-a", "127.0.0.1", "-p", std::to_string(port_ ? port_ : -1),
                                      "-sd",         dir_,           "--ports_file_dir", dir_};
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        proc_.start(argv, dir_ + ".log");
    }
    // Ready once this very process has written its ports file (it does when
    // it listens); false if it ended first (its port was taken, say).
    bool wait_ready(double timeout_s = 60) {
        const std::string ports = dir_ + "/nats-server_" + std::to_string(proc_.pid()) + ".ports";
        auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
        while (Clock::now() < end && !proc_.exited()) {
            std::ifstream f(ports);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            const size_t at = text.find("//127.0.0.1:");  // nats:// or, with TLS, tls://
            const size_t stop = at == std::string::npos ? at : text.find('"', at);
            if (stop != std::string::npos) {
                port_ = std::atoi(text.substr(at + 12, stop - at - 12).c_str());
                if (port_ > 0 && port_open(port_)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop(int sig = SIGTERM) { proc_.stop(sig); }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return proc_.log(); }

private:
    std::string dir_;
    int port_;
    std::vector<std::string> extra_;
    Proc proc_;
};

struct Seen {
    uint64_t counter;
    uint32_t len;
    bool intact;
    uint64_t latency_ns;
    uint64_t arrival_ns;
};

// Reads the destination stream as any local consumer would.
class DestReader {
public:
    explicit DestReader(const std::string& name) {
        h_ = kx_OpenRead(name.c_str());
        if (h_) buf_.resize(size_t(kx_ItemSize(h_)) * 256);
        lens_.resize(256);
    }
    ~DestReader() {
        if (h_) kx_CloseRead(h_);
    }
    bool ok() const { return h_ && kx_TailIs(h_) >= 0; }

    void drain() {
        const uint32_t cell = kx_ItemSize(h_);
        for (;;) {
            uint32_t n = kx_ReadBatch(h_, buf_.data(), 256, lens_.data());
            if (!n) return;
            uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* p = buf_.data() + size_t(i) * cell;
                uint64_t c, stamp = 0;
                std::memcpy(&c, p, 8);
                if ((lens_[i] & ~3u) >= 16) std::memcpy(&stamp, p + 8, 8);
                seen.push_back(Seen{c, lens_[i], matches(p, c, lens_[i]), stamp ? now - stamp : 0, now});
            }
        }
    }
    // Reads while waiting for done() (or the timeout); true when done.
    bool pump_until(const std::function<bool()>& done, double timeout_s) {
        auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            drain();
            if (done()) return true;
            if (Clock::now() > end) return false;
            kx_WaitForData(h_, 5);
        }
    }
    void pump_for(double s) { pump_until([] { return false; }, s); }
    // Records this reader of B itself missed (B's ring lapped it): must stay 0.
    uint64_t lost() const { return kx_LostRecords(h_); }
    bool got_counter(uint64_t c) const { return !seen.empty() && seen.back().counter >= c; }

    const uint8_t* user_area() const { return static_cast<const uint8_t*>(kx_GetParamPtr(kx_HandleIs(h_))); }
    uint64_t relayed_losses() const {
        auto a = tolvane::bridge::load_anchor(user_area(), 0);
        return a ? a->losses : ~0ull;
    }

    std::vector<Seen> seen;

private:
    void* h_ = nullptr;
    std::vector<uint8_t> buf_;
    std::vector<uint32_t> lens_;
};

// Every record intact with its own length word, counters in order without
// repeats, and the gaps (records first..last never seen) summed.
inline uint64_t check_sequence(const std::vector<Seen>& seen, uint64_t first, uint64_t last, uint32_t fixed_len = 0) {
    EXPECT_FALSE(seen.empty());
    if (seen.empty()) return 0;
    uint64_t gaps = seen.front().counter - first, bad = 0, disorder = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        if (!s.intact || s.len != length_of(s.counter, fixed_len)) ++bad;
        if (i && s.counter <= seen[i - 1].counter) ++disorder;
        else if (i) gaps += s.counter - seen[i - 1].counter - 1;
    }
    EXPECT_EQ(bad, 0u) << "records whose length word or bytes differ";
    EXPECT_EQ(disorder, 0u) << "records repeated or out of order";
    EXPECT_EQ(seen.back().counter, last);
    return gaps;
}

// A fresh folder per test, streams in it removed at the end.
class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "tolvane-bridge-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() {
        for (auto& s : streams_) kx_RemoveStream(s.c_str());
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string stream(const std::string& name) {
        streams_.push_back(path_ + "/" + name);
        return streams_.back();
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::vector<std::string> streams_;
};

}  // namespace bridge_test
