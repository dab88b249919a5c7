// Shared by the adapters that give each consumer its own descriptor pair
// (socketpair, pipe): the producer writes every record to each in turn.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "../harness/harness.hpp"

namespace tvb {

struct FdPairs {
    std::vector<int> rd, wr;  // rd[i] is consumer i's end
    void keep_consumer(int idx) {
        for (size_t i = 0; i < rd.size(); ++i) {
            close(wr[i]);
            if (int(i) != idx) close(rd[i]);
        }
    }
    void keep_producer() {
        for (int fd : rd) close(fd);
    }
    void close_all() {
        for (int fd : rd) close(fd);
        for (int fd : wr) close(fd);
        rd.clear();
        wr.clear();
    }
};

// Writes each record to every consumer's descriptor in turn, blocking.
template <ssize_t (*Put)(int, const void *, size_t)>
class FdSink : public Sink {
public:
    explicit FdSink(std::vector<int> fds) : fds_(std::move(fds)) {}
    void send(const void *rec, uint32_t len) override {
        for (int fd : fds_)
            while (Put(fd, rec, len) < 0 && errno == EINTR) {
            }
    }

private:
    std::vector<int> fds_;
};

// A transport of one descriptor pair per consumer, opened before the fork;
// each process then keeps only its own ends.
template <class SinkT, class SourceT, bool Spin>
class FdTransport : public Transport {
public:
    bool setup(int consumers, const std::string &) override {
        for (int i = 0; i < consumers; ++i) {
            int rd = -1, wr = -1;
            if (!open_pair(rd, wr)) return false;
            fds_.rd.push_back(rd);
            fds_.wr.push_back(wr);
        }
        return true;
    }
    std::unique_ptr<Sink> make_sink(int) override {
        fds_.keep_producer();
        return std::make_unique<SinkT>(fds_.wr);
    }
    std::unique_ptr<Source> make_source(int idx, int) override {
        fds_.keep_consumer(idx);
        return std::make_unique<SourceT>(fds_.rd[size_t(idx)], Spin);
    }
    void teardown() override { fds_.close_all(); }

protected:
    virtual bool open_pair(int &rd, int &wr) = 0;

private:
    FdPairs fds_;
};

inline bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace tvb
