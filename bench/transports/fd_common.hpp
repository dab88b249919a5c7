// Shared by the adapters that give each consumer its own descriptor pair
// (socketpair, pipe): the producer writes every record to each in turn.
#pragma once

#include <poll.h>
#include <unistd.h>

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

inline bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace tvb
