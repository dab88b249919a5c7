// Helpers shared by the commands of the tolvane tool (and by optional
// command sets such as the bridge): command registration, exit statuses,
// stream names, header decoding, stop signals and number formatting.
#pragma once

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tolvane.h"

namespace tolvane {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A runtime failure: main prints "tolvane: <what>" and exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A usage error found after parsing: main prints it and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Adds a subcommand; run is called after the whole command line parsed and
// returns the exit status. It may throw Failure or UsageError.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::function<int()> run);

// The action chosen by the parsed command line (empty when none).
const std::function<int()>& chosen_command();

// A stream named on the command line: the name the kx_ functions take and
// the file that holds it.
struct StreamName {
    std::string name;
    std::string file;
};

// The stream file of a stream name: backslashes become slashes, ".#" follows.
std::string stream_file_of(std::string_view name);

// Takes a stream name, or the stream file's own name ("acq.#" for "acq")
// when that file exists and "acq.#.#" does not.
StreamName resolve_stream(const std::string& arg);

// Decoded copy of a stream header, taken at one moment.
struct Header {
    uint32_t head = 0;
    uint32_t data_offset = 0;
    uint32_t items = 0;
    std::array<uint32_t, KX_SLOTS> tail{};
    uint8_t tail_map = 0;
    uint32_t item_size = 0;
    std::array<uint8_t, KX_SLOTS> ev_is_on{};
    std::array<uint16_t, KX_SLOTS> period{};
    std::array<uint32_t, KX_SLOTS> init_clock{};
    uint32_t clock = 0;
    uint32_t elapsed = 0;

    uint32_t node_size() const { return item_size + KX_LENGTH_WORD; }
    uint64_t expected_file_size() const {
        return uint64_t(data_offset) + uint64_t(items) * node_size();
    }
    // Offsets stored in the file, as the positions the kx_ functions report.
    uint32_t position(uint32_t offset) const { return node_size() ? offset / node_size() : 0; }
    uint32_t head_pos() const { return position(head); }
    uint32_t tail_pos(int slot) const { return position(tail[slot]); }
    bool claimed(int slot) const { return (tail_map >> slot) & 1u; }
    int claimed_count() const;
    // Records between a slot's tail and the head, 0 to items - 1.
    uint32_t pending(int slot) const;
    // Writes still possible before the head laps that slot.
    uint32_t headroom(int slot) const { return items - pending(slot); }
};

uint16_t load_le16(const void* p);
uint32_t load_le32(const void* p);

// Decodes the 128 header bytes at hdr (from kx_HeaderPtr).
Header decode_header(const void* hdr);

// Decodes a parameter block (the start of a user area) field by field.
TADParams decode_params(const void* user_area);

// A TDataArray from / to its little-endian bytes (sizeof(TDataArray) of them).
TDataArray decode_block(const void* bytes);
void encode_block(const TDataArray& block, void* bytes);

// A label or ChBuffer as text: up to the first NUL, unprintable bytes as '?'.
std::string fixed_text(const char* p, size_t n);

// A handle from kx_Attach: inspects a stream without claiming a slot and
// without creating it; with readOnly, from kx_AttachReadOnly (read
// permission is enough). Throws Failure with kx_LastError's line on failure.
class Attached {
public:
    explicit Attached(const StreamName& s, bool readOnly = false);
    ~Attached();
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    void* handle() const { return h_; }
    Header header() const { return decode_header(kx_HeaderPtr(h_)); }
    const void* user_area() const;

private:
    void* h_ = nullptr;
};

// A reader handle with a claimed slot, released by the destructor (so on
// every way out that unwinds). Checks that the stream exists first, since
// kx_OpenRead would create it.
class Reader {
public:
    explicit Reader(const StreamName& s);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void* handle() const { return h_; }
    int slot() const { return kx_TailIs(h_); }
    uint32_t item_size() const { return kx_ItemSize(h_); }
    void close();

private:
    void* h_ = nullptr;
};

// Message of the last failed open, with a fallback naming the file.
std::string last_error_or(const std::string& fallback);

// SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process, so
// that commands leave through their destructors; SIGPIPE is ignored.
void install_stop_signals();
bool stop_requested();
int stop_signal();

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
void sleep_seconds(double s);

// "1234567" -> "1,234,567".
std::string format_count(uint64_t n);
// A kx_LostRecords count, or "unknown" for KX_LOST_UNKNOWN.
std::string format_lost(uint64_t lost);
// 4000.0 -> "4.00 k/s", for records per second.
std::string format_rate(double per_second);
// Bytes per second -> "5.97 MB/s" (decimal units).
std::string format_byte_rate(double bytes_per_second);
// Bytes -> "6.15 MB".
std::string format_bytes(double bytes);
// A string as a JSON string literal.
std::string json_quote(std::string_view s);

}  // namespace tolvane
