// One reader per viewed stream, shared by every browser that views it:
// it folds the records into columns (per channel the min and max of a
// few blocks, one column per pixel-sized slice of time) kept in a fixed
// ring that the viewers copy from at their own pace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane.h"

namespace tolvane::serve {

inline constexpr int kColumnsPerSecond = 100;
inline constexpr uint32_t kRingColumns = 2048;  // ~20 s of history at 100 columns/s
inline constexpr int kHexBytes = 64;

struct Column {
    uint64_t seq = 0;        // writer's number of the first record folded in
    uint32_t records = 0;    // records folded in
    uint32_t data_blocks = 0;// of them TDataArray blocks
    uint64_t bytes = 0;
    double seconds = 0;      // start, on the stream's own time axis
    double wall = 0;         // when the server read its first record (Unix seconds, the server's clock)
    int32_t channels = 0;    // NItems of the blocks
    int32_t min[MAXITEMS];
    int32_t max[MAXITEMS];
    uint32_t last_size = 0;  // the last record's length word
    uint8_t head[kHexBytes]; // and its first bytes
};

// What a viewer copies out: new columns, for its channels only.
struct ScopeFrame {
    struct Col {
        uint64_t seq;
        uint32_t records, data_blocks;
        uint64_t bytes;
        double seconds, wall;
        std::vector<int32_t> min, max;  // one per requested channel present
        uint32_t last_size;
        std::string hex;                // of the last column of the frame only
    };
    std::vector<Col> cols;
    uint64_t cursor = 0;        // next column number to ask for
    uint64_t skipped = 0;       // columns this viewer fell behind and missed
    uint64_t lost = 0;          // records the reader lost (exact)
    bool lost_known = true;
    int slot = -1;
    bool data = false;          // the stream carries TDataArray blocks
    uint32_t generation = 0;    // counts attachments: a new one means a new file, numbers start afresh
    std::string error;          // the reader is not reading, and why
    int32_t writer = KX_WRITER_UNKNOWN;  // kx_WriterState, as last checked
    int64_t writer_pid = 0;
    double idle = 0;            // seconds since the reader last got a record
    double rate = 0;            // records per second over the last second, by the server's clock
};

// Recent records at full resolution, for the channels a viewer asks.
struct SampleWindow {
    uint64_t from = 0;                          // number of the first record
    double bin_seconds = 0;                     // the stream's BinWidthUs, in seconds
    std::vector<std::vector<int64_t>> values;   // per channel; kNoSample where a record is not held
};
inline constexpr int64_t kNoSample = INT64_MIN;
inline constexpr uint32_t kMaxSamples = 65536;

// The last blocks read, all their channels: written by the reader alone,
// each node guarded by its record number (kFree while the node is being
// rewritten), so that viewers copy without a lock and drop what changed
// under them.
struct RawRing {
    static constexpr uint64_t kFree = ~0ull;
    explicit RawRing(uint32_t nodes)
        : nodes(nodes), tag(new uint64_t[nodes]), count(new int32_t[nodes]), v(new int32_t[size_t(nodes) * MAXITEMS]) {
        for (uint32_t i = 0; i < nodes; ++i) tag[i] = kFree;  // the samples' pages are touched only when used
    }
    const uint32_t nodes;
    std::unique_ptr<uint64_t[]> tag;
    std::unique_ptr<int32_t[]> count;  // channels of the block held
    std::unique_ptr<int32_t[]> v;      // MAXITEMS per node
};

// The server's own reader of a stream, for the slot table and /metrics.
struct ReaderFigures {
    size_t viewers = 0;
    int slot = -1;
    uint64_t lost = 0;
    bool lost_known = true;
};

class Scope {
public:
    Scope(std::string kx_name, std::string name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Columns from `cursor` on (at most max_cols, the newest kept), for channels chs.
    ScopeFrame frame(uint64_t cursor, const std::vector<int>& chs, uint32_t max_cols) const;
    // Column number a new viewer starts from: `seconds` of history back.
    uint64_t start_cursor(double seconds) const;
    // Waits until a column past `cursor` is published (never, for
    // UINT64_MAX), the monotonic time `until` or interrupt(); false once
    // interrupted.
    bool wait(uint64_t cursor, double until) const;
    void interrupt();
    int slot() const { return slot_.load(std::memory_order_relaxed); }
    void losses(uint64_t& lost, bool& known) const;
    // Records from..from+n-1 that the reader still holds, channels chs.
    SampleWindow samples(uint64_t from, uint32_t n, const std::vector<int>& chs) const;

private:
    void run();
    // Reads from one attachment of the file until it is replaced or removed.
    void read_attached(void* h);
    void fail(const std::string& why);
    void fold(const uint8_t* rec, uint32_t len, uint64_t seq);
    void keep_raw(const uint8_t* rec, uint64_t seq);
    void check_writer(void* h);
    void close_column();
    void flush(bool wait);

    std::string kx_name_, name_;
    std::atomic<bool> stop_{false};
    std::atomic<int> slot_{-1};
    std::atomic<uint64_t> lost_{0};
    std::atomic<bool> lost_known_{true};
    double seconds_per_block_ = 0.001;
    uint32_t blocks_per_column_ = 1;
    double start_time_ = 0;
    bool data_seen_ = false;     // the reader thread's own view of data_
    uint64_t own_lost_ = 0;      // records it was never given (gaps in the numbering)
    double wall_now_ = 0;        // the server's clock at the current batch
    std::atomic<int32_t> writer_{KX_WRITER_UNKNOWN};
    std::atomic<int64_t> writer_pid_{0};
    std::atomic<double> last_record_{0};  // monotonic time of the last record read
    std::atomic<double> rate_{0};
    Column cur_{};               // being filled by the reader thread alone
    // Columns closed while a viewer held the lock: the reader never waits
    // for a viewer (a viewer descheduled inside the lock would stall it).
    std::deque<Column> unpublished_;
    mutable std::mutex mu_;      // guards what follows
    mutable std::condition_variable cv_;
    std::vector<Column> ring_;
    uint64_t next_ = 0;          // columns published
    uint64_t first_ = 0;         // the first column of the current attachment
    uint32_t generation_ = 0;
    bool data_ = false, interrupted_ = false;
    std::string error_;
    std::unique_ptr<RawRing> raw_;  // made (under mu_) with the first block, then kept
    double bin_seconds_ = 0;        // under mu_: seconds_per_block_ for viewers
    std::thread thread_;
};

// Scopes by stream, created by the first viewer and ended with the last.
class ScopeHub {
public:
    struct Lease {
        ScopeHub* hub = nullptr;
        std::string name;
        std::shared_ptr<Scope> scope;
        Lease() = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
    };

    std::unique_ptr<Lease> acquire(const std::string& name, const std::string& kx_name);
    // The stream's reader while someone views it, else null.
    std::shared_ptr<Scope> find(const std::string& name) const;
    size_t viewers(const std::string& name) const;
    size_t total_viewers() const;
    std::map<std::string, ReaderFigures> figures() const;
    // Every viewer waiting on a scope returns at once (the server stops).
    void interrupt();

private:
    void release(const std::string& name);
    mutable std::mutex mu_;
    struct Entry {
        std::shared_ptr<Scope> scope;
        size_t viewers = 0;
    };
    std::map<std::string, Entry> scopes_;
};

}  // namespace tolvane::serve
