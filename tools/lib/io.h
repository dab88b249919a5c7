// Standard input and output for commands that stream records, and the
// clock they pace themselves by.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane {

// The reader of an output pipe went away (the command may end quietly).
struct PipeClosed : std::runtime_error {
    PipeClosed() : std::runtime_error("output pipe closed") {}
};

// Buffered writes to a file descriptor. A stop signal that interrupts a
// blocked write drops what is left, so that the command can end at once.
class FdOutput {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    void put(std::string_view s);
    void flush();  // throws PipeClosed on EPIPE, Failure on other errors
    size_t buffered() const { return buf_.size(); }

private:
    int fd_;
    std::string buf_;
};

// Reads exactly n bytes unless the input ends or a stop signal comes first;
// returns the number read. Throws Failure on a read error.
size_t read_full(int fd, void* buf, size_t n);

// Seconds of a monotonic clock.
double now_seconds();
// Sleeps; a stop signal cuts it short.
void sleep_seconds(double s);
// Seconds since the epoch (for ages of files).
double wall_seconds();

}  // namespace tolvane
