// The streams a server shows and their state, sampled from the stream
// headers alone (kx_Attach: no slot claimed) by one background thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvane.h"

namespace tolvane::serve {

// Which file a path names now (device, inode), to notice a stream file
// removed and made again under the same name; none when it is missing or
// not a regular file.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path);

// Where the streams come from: every NAME.# file of one folder, or a fixed
// list named on the command line.
struct StreamSource {
    std::string dir;                   // empty: use names
    std::vector<std::string> names;    // stream names as the kx_ functions take them
};

struct SlotState {
    bool claimed = false;
    uint32_t tail_position = 0;
    uint32_t pending = 0;
    double lag_seconds = 0;            // pending records at the writer's current rate
    double read_rate = 0;              // records per second
    uint64_t laps = 0;                 // times the head was seen running over this tail
    uint64_t lost_sampled = 0;         // records lost to those laps, as far as sampling saw
    // What is shown: the reader's own published account when it publishes
    // one (exact, or unknown), else the sampled figure, marked an estimate.
    bool account = false;              // the reader publishes its own account
    uint64_t received = 0;             // its records received (with account)
    uint64_t lost = 0;
    bool lost_known = true;            // false: the reader itself cannot know
    bool lost_estimated = false;       // true: lost is lost_sampled
    double still_seconds = 0;          // since the tail last moved
    bool about_to_be_lapped = false;
    bool not_moving = false;
    std::string owner;                 // "pid 123", "pid 123 dead", "unknown"...
    bool dead = false;                 // its owner is provably gone
};

struct StreamState {
    bool waiting = false;              // named on the command line, no file yet: nothing else is known
    std::string name;                  // as shown and as requested
    std::string kx_name;               // as passed to the kx_ functions
    uint32_t items = 0;
    uint32_t item_size = 0;
    uint32_t head_position = 0;
    uint64_t records_seen = 0;         // written while this server watched
    uint64_t records_written = 0;      // the writer's own count (kx_WrittenCount) ...
    bool written_known = false;        // ... when it can be known
    double write_rate = 0;             // records per second
    double since_last_write = 0;       // seconds; counted from when watching began
    int claimed_slots = 0;
    int writer_state = KX_WRITER_UNKNOWN;  // kx_WriterState: KX_WRITER_*
    int64_t writer_pid = 0;            // 0 when none is recorded
    uint64_t writer_opens = 0;         // writer opens since the companion was made
    std::array<SlotState, KX_SLOTS> slots{};
    TADParams params{};
};

// Tunables of the slot warnings (the same meaning as in `tolvane watch`).
struct Warnings {
    double stall_seconds = 2.0;
    double lap_percent = 90.0;
};

class StreamTable {
public:
    StreamTable(StreamSource src, Warnings w);
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    std::vector<StreamState> snapshot() const;
    std::optional<StreamState> find(const std::string& name) const;
    // The kx_ name of a listed stream, or nothing: request names are only
    // ever looked up here, never joined to a path.
    std::optional<std::string> kx_name_of(const std::string& name) const;

private:
    struct Tracked;
    void run();
    void rescan(double now);
    void sample(Tracked& t, double now);

    StreamSource src_;
    Warnings warn_;
    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<Tracked>> streams_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A stream named on the command line is shown (and requested) by its last
// path part: request names never carry a path.
std::string shown_name(const std::string& kx_name);

// A file name as text that JSON and metric labels take: valid UTF-8 as it
// is, every other byte as %XX ('%' itself never appears in a served name).
std::string label_text(const std::string& s);

// Monotonic seconds.
double mono_seconds();

// A name usable as a stream name inside a served folder: no path parts.
bool plain_stream_name(const std::string& s);

// Text of a fixed-width char field up to its first NUL, unprintable as '?'.
std::string field_text(const char* p, size_t n);

}  // namespace tolvane::serve
