/*
 * Helpers shared by the commands. Subcommand callbacks store their action in a global that
 * chosen_command returns after parsing, and stream names are mapped to their files. Header,
 * parameter and data bytes are decoded as little-endian whatever the host order, and Attached and
 * Reader wrap the kx_ handles. The signal handler only sets a flag, which read_full,
 * FdOutput::flush and the commands' loops poll so that they can leave early; the rest formats
 * numbers and text.
 */
#include "common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace tolvane {

namespace {
// Set by the last subcommand callback that ran; empty when no subcommand was given.
std::function<int()> g_chosen;
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::function<int()> run) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->callback([run = std::move(run)] { g_chosen = run; });
    return sub;
}

const std::function<int()>& chosen_command() { return g_chosen; }

std::string stream_file_of(std::string_view name) {
    std::string f(name);
    for (char& c : f)
        if (c == '\\') c = '/';
    f += ".#";
    return f;
}

StreamName resolve_stream(const std::string& arg) {
    constexpr std::string_view suffix = ".#";
    // With 'acq.#': if 'acq.#' exists and 'acq.#.#' does not, the stream is 'acq'; any other case
    // takes the argument as the stream name. The length test keeps the base from being empty.
    if (arg.size() > suffix.size() && arg.ends_with(suffix)) {
        std::string base = arg.substr(0, arg.size() - suffix.size());
        if (exists(stream_file_of(base)) && !exists(stream_file_of(arg))) return {base, stream_file_of(base)};
    }
    return {arg, stream_file_of(arg)};
}

uint16_t load_le16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Bytes are assembled by hand so the result is the same on any host byte order.
    return uint16_t(b[0] | (b[1] << 8));
}

uint32_t load_le32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

Header decode_header(const void* hdr) {
    // One copy first, so that every field comes from the same moment.
    uint8_t raw[KX_HDR_SIZE];
    std::memcpy(raw, hdr, sizeof raw);
    Header h;
    h.head = load_le32(raw + KX_HDR_HEAD);
    h.data_offset = load_le32(raw + KX_HDR_DATA_OFFSET);
    h.items = load_le32(raw + KX_HDR_ITEMS);
    for (int i = 0; i < KX_SLOTS; ++i) {
        h.tail[i] = load_le32(raw + KX_HDR_TAIL + 4 * i);
        h.ev_is_on[i] = raw[KX_HDR_EV_IS_ON + i];
        h.period[i] = load_le16(raw + KX_HDR_PERIOD + 2 * i);
        h.init_clock[i] = load_le32(raw + KX_HDR_INIT_CLOCK + 4 * i);
    }
    // Bit i of tail_map is set while slot i is claimed.
    h.tail_map = raw[KX_HDR_TAIL_MAP];
    h.item_size = load_le32(raw + KX_HDR_ITEM_SIZE);
    h.clock = load_le32(raw + KX_HDR_CLOCK);
    h.elapsed = load_le32(raw + KX_HDR_ELAPSED);
    return h;
}

int Header::claimed_count() const {
    int n = 0;
    for (int i = 0; i < KX_SLOTS; ++i) n += claimed(i);
    return n;
}

// Offsets become node indices, and the double modulo keeps the result non-negative: with 8 nodes,
// the head at node 2 and the tail at node 6, (2 - 6) % 8 is -4, and adding 8 gives 4 pending.
uint32_t Header::pending(int slot) const {
    if (node_size() == 0 || items == 0) return 0;
    int64_t h = (int64_t(head) - int64_t(data_offset)) / node_size();
    int64_t t = (int64_t(tail[slot]) - int64_t(data_offset)) / node_size();
    int64_t n = int64_t(items);
    return uint32_t((((h - t) % n) + n) % n);
}

TADParams decode_params(const void* user_area) {
    const auto* b = static_cast<const uint8_t*>(user_area);
    TADParams p;
    // The whole block is copied first, then the eight int32 fields are replaced by their
    // little-endian decoding; other fields keep their raw bytes.
    std::memcpy(&p, b, sizeof p);
    p.BinWidthUs = int32_t(load_le32(b + offsetof(TADParams, BinWidthUs)));
    p.UsedChanNumber = int32_t(load_le32(b + offsetof(TADParams, UsedChanNumber)));
    p.MaxChanNumber = int32_t(load_le32(b + offsetof(TADParams, MaxChanNumber)));
    p.AdRangeIndex = int32_t(load_le32(b + offsetof(TADParams, AdRangeIndex)));
    p.CalChannel = int32_t(load_le32(b + offsetof(TADParams, CalChannel)));
    p.CalThreshold = int32_t(load_le32(b + offsetof(TADParams, CalThreshold)));
    p.CalCode = int32_t(load_le32(b + offsetof(TADParams, CalCode)));
    p.IntCode = int32_t(load_le32(b + offsetof(TADParams, IntCode)));
    return p;
}

TDataArray decode_block(const void* bytes) {
    // The block must be whole 32-bit words, each decoded as a little-endian int32.
    static_assert(sizeof(TDataArray) % 4 == 0);
    const auto* b = static_cast<const uint8_t*>(bytes);
    int32_t words[sizeof(TDataArray) / 4];
    for (size_t i = 0; i < std::size(words); ++i) words[i] = int32_t(load_le32(b + 4 * i));
    TDataArray d;
    std::memcpy(&d, words, sizeof d);
    return d;
}

void encode_block(const TDataArray& block, void* bytes) {
    int32_t words[sizeof(TDataArray) / 4];
    std::memcpy(words, &block, sizeof words);
    auto* b = static_cast<uint8_t*>(bytes);
    for (size_t i = 0; i < std::size(words); ++i) {
        uint32_t w = uint32_t(words[i]);
        b[4 * i] = uint8_t(w);
        b[4 * i + 1] = uint8_t(w >> 8);
        b[4 * i + 2] = uint8_t(w >> 16);
        b[4 * i + 3] = uint8_t(w >> 24);
    }
}

std::string fixed_text(const char* p, size_t n) {
    std::string s;
    // Stops at the first NUL or after n bytes, whichever comes first.
    for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        s += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    }
    return s;
}

std::string last_error_or(const std::string& fallback) {
    const char* e = kx_LastError();
    return (e && *e) ? std::string(e) : fallback;
}

Attached::Attached(const StreamName& s, bool readOnly) {
    h_ = readOnly ? kx_AttachReadOnly(s.name.c_str()) : kx_Attach(s.name.c_str());
    if (h_) return;
    // On failure, a directory gets its own message; any other cause takes the library's last
    // error, or a line naming the file.
    struct stat st;
    if (::stat(s.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure(fmt::format("'{}' is a directory, not a stream file", s.file));
    throw Failure(last_error_or(fmt::format("'{}': cannot open the stream file", s.file)));
}

Attached::~Attached() { kx_CloseWrite(h_); }

const void* Attached::user_area() const {
    // Falls back to the user area KX_USER_AREA bytes past the header when kx_GetParamPtr gives
    // none.
    if (const void* p = kx_GetParamPtr(h_)) return p;
    return static_cast<const uint8_t*>(kx_HeaderPtr(h_)) + KX_USER_AREA;
}

Reader::Reader(const StreamName& s) {
    { Attached probe(s); }  // refuses a missing or damaged stream before kx_OpenRead could create one
    h_ = kx_OpenRead(s.name.c_str());
    if (!h_) throw Failure(last_error_or(fmt::format("'{}': cannot open the stream file for reading", s.file)));
    // A negative slot means no slot was free; the handle is closed here because a destructor does
    // not run when its constructor throws.
    if (kx_TailIs(h_) < 0) {
        kx_CloseRead(h_);
        h_ = nullptr;
        throw Failure(fmt::format(
            "'{}': all {} reader slots are claimed (free the ones of ended readers with 'tolvane release-slot')",
            s.file, int(KX_SLOTS)));
    }
}

Reader::~Reader() { close(); }

// Can be called more than once: h_ is cleared after the first close, and the destructor calls it
// again.
void Reader::close() {
    if (h_) kx_CloseRead(h_);
    h_ = nullptr;
}

void install_stop_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which flush turns into
    // PipeClosed.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop_signal != 0; }
int stop_signal() { return g_stop_signal; }

void FdOutput::put(std::string_view s) {
    buf_.append(s);
    // Output is held until 64 KiB are buffered.
    if (buf_.size() >= (1u << 16)) flush();
}

void FdOutput::flush() {
    size_t done = 0;
    while (done < buf_.size()) {
        size_t want = buf_.size() - done;
        // Once a stop is asked, each write is at most PIPE_BUF bytes and happens only when poll
        // says the descriptor is writable now; otherwise the loop breaks, and the clear below
        // drops what is left.
        if (stop_requested()) {
            // Ending: write only what the descriptor takes without blocking.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
            want = std::min<size_t>(want, PIPE_BUF);
        }
        ssize_t n = ::write(fd_, buf_.data() + done, want);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EPIPE) {
            buf_.clear();
            throw PipeClosed();
        } else {
            int err = errno;
            buf_.clear();
            throw Failure(fmt::format("writing the output failed: {}", std::strerror(err)));
        }
    }
    buf_.clear();
}

size_t read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r > 0) {
            done += size_t(r);
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            // An interrupted read is retried unless a stop was asked; in that case the short count
            // goes back to the caller, as it does at end of input.
            if (stop_requested()) break;
        } else {
            throw Failure(fmt::format("reading the input failed: {}", std::strerror(errno)));
        }
    }
    return done;
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec ts;
    // Splits into whole seconds and nanoseconds: 0.0015 gives 0 s and 1,500,000 ns.
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);  // a stop signal cuts it short, as wanted
}

std::string format_count(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    int k = int(digits.size());
    for (char c : digits) {
        out += c;
        // k counts the digits still to come, so a comma follows each digit that leaves a multiple
        // of three: 1234567 becomes 1,234,567.
        if (--k > 0 && k % 3 == 0) out += ',';
    }
    return out;
}

std::string format_lost(uint64_t lost) { return lost == KX_LOST_UNKNOWN ? "unknown" : format_count(lost); }

namespace {
std::string scaled(double v, const char* unit) {
    static const char* prefixes[] = {"", "k", "M", "G", "T"};
    int i = 0;
    // Divides by 1000 up to the T prefix, then shows 2, 1 or 0 decimals for values under 10, under
    // 100 and above: 5,970,000 B/s gives '5.97 MB/s', while 999 stays '999 B/s' with no decimals.
    while (std::fabs(v) >= 1000.0 && i < 4) {
        v /= 1000.0;
        ++i;
    }
    if (i == 0) return fmt::format("{:.0f} {}", v, unit);
    return fmt::format("{:.{}f} {}{}", v, std::fabs(v) < 10 ? 2 : std::fabs(v) < 100 ? 1 : 0, prefixes[i], unit);
}
}  // namespace

std::string format_rate(double per_second) { return scaled(per_second, "/s"); }
std::string format_byte_rate(double bytes_per_second) { return scaled(bytes_per_second, "B/s"); }
std::string format_bytes(double bytes) { return scaled(bytes, "B"); }

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c >= 0x7f) out += fmt::format("\\u{:04x}", c);
                else out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace tolvane
