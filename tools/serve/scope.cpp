#include "scope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>

#include "lib/records.h"
#include "streams.h"

namespace tolvane::serve {

namespace {

constexpr uint32_t kBatch = 256;
constexpr double kRetrySeconds = 1;
constexpr double kFileCheckSeconds = 0.5;


int32_t le32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

std::string hex_of(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

Scope::Scope(std::string kx_name, std::string name) : kx_name_(std::move(kx_name)), name_(std::move(name)) {
    ring_.resize(kRingColumns);
    thread_ = std::thread([this] { run(); });
}

Scope::~Scope() {
    interrupt();
    thread_.join();
}

void Scope::interrupt() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        interrupted_ = true;
    }
    cv_.notify_all();
}

void Scope::fail(const std::string& why) {
    {
        std::lock_guard lk(mu_);
        error_ = why;
    }
    slot_.store(-1, std::memory_order_relaxed);
    cv_.notify_all();
}

// Attaches, reads, and attaches again: when every slot was claimed (one
// may be freed), when the file is removed or replaced by a new one.
void Scope::run() {
    pthread_setname_np(pthread_self(), "serve-reader");  // benchmarks tell its CPU from the rest
    while (!stop_.load(std::memory_order_relaxed)) {
        void* h = kx_OpenReadExisting(kx_name_.c_str());
        if (h && kx_TailIs(h) >= 0) {
            read_attached(h);
            continue;
        }
        if (!h && !file_id(kx_name_ + ".#"))
            fail("waiting: the stream file is not there (removed, or not made yet)");
        else
            fail(!h ? std::string("cannot open the stream: ") + kx_LastError() + "; trying again every second"
                    : "all eight reader slots of the stream are claimed; trying again every second");
        kx_CloseRead(h);
        wait(UINT64_MAX, mono_seconds() + kRetrySeconds);
    }
}

void Scope::read_attached(void* h) {
    const auto id = file_id(kx_name_ + ".#");
    TADParams p;
    std::memcpy(&p, kx_GetParamPtr(kx_HandleIs(h)), sizeof p);
    seconds_per_block_ = p.BinWidthUs > 0 ? p.BinWidthUs * 1e-6 : 0.001;
    blocks_per_column_ = uint32_t(std::max(1.0, std::round(1.0 / (seconds_per_block_ * kColumnsPerSecond))));
    start_time_ = mono_seconds();
    cur_.records = 0;
    unpublished_.clear();
    data_seen_ = false;
    {
        std::lock_guard lk(mu_);
        error_.clear();
        data_ = false;
        first_ = next_;
        ++generation_;
    }
    slot_.store(kx_TailIs(h), std::memory_order_relaxed);
    lost_.store(0, std::memory_order_relaxed);
    own_lost_ = 0;
    lost_known_.store(true, std::memory_order_relaxed);
    cv_.notify_all();

    const uint32_t cell = kx_ItemSize(h);
    std::vector<uint8_t> buf(size_t(cell) * kBatch);
    std::vector<uint32_t> lens(kBatch);
    uint64_t own_seq = 0;
    // The number of the next record expected, once known: after a lap the
    // tail is put back to the oldest record still intact, so a reader late
    // by a little loses a little rather than a whole ring. Records never
    // delivered are counted here; the library's kx_LostRecords also counts
    // those read back and so cannot be shown as this reader's loss.
    uint64_t expected = kx_ReadSeq(h);
    bool numbered = true;
    double column_due = start_time_ + 1.0 / kColumnsPerSecond;
    double check_due = start_time_ + kFileCheckSeconds;
    while (!stop_.load(std::memory_order_relaxed)) {
        kx_RewindTail(h, 0);  // settles the account only: a lap shows in kx_ReadSeq (kx_WaitForData does not when records are pending)
        uint64_t at = kx_ReadSeq(h);
        if (numbered && expected != KX_LOST_UNKNOWN && at != KX_LOST_UNKNOWN && at > expected)
            kx_RewindTail(h, uint32_t(std::min<uint64_t>(at - expected, UINT32_MAX - 1)));
        uint32_t n = kx_ReadBatch(h, buf.data(), kBatch, lens.data());
        if (n == 0)
            kx_WaitForData(h, 10);
        else if (n < kBatch)  // caught up: let a batch gather, the view needs no lower latency
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        uint64_t end = kx_ReadSeq(h);
        if (end == KX_LOST_UNKNOWN) {
            numbered = false;
            end = own_seq + n;
        } else if (n && expected != KX_LOST_UNKNOWN && end - n > expected) {
            own_lost_ += end - n - expected;
        }
        if (n) expected = end;
        own_seq = end;
        for (uint32_t i = 0; i < n; ++i) fold(buf.data() + size_t(i) * cell, std::min(lens[i], cell), end - n + i);
        double now = mono_seconds();
        // Columns of other records close by time; a quiet stream still moves on.
        if (now >= column_due) {
            if (cur_.records && !data_seen_) close_column();
            column_due = now + 1.0 / kColumnsPerSecond;
        }
        flush(false);
        // Known while the records are numbered and the library can count;
        // then exact: the gaps in what was delivered.
        bool known = numbered && kx_LostRecords(h) != KX_LOST_UNKNOWN;
        lost_known_.store(known, std::memory_order_relaxed);
        lost_.store(known ? own_lost_ : 0, std::memory_order_relaxed);
        if (now >= check_due) {
            check_due = now + kFileCheckSeconds;
            if (file_id(kx_name_ + ".#") != id) {
                fail("the stream file was removed or replaced; attaching to the new one when it is there");
                break;
            }
        }
    }
    flush(true);
    slot_.store(-1, std::memory_order_relaxed);
    kx_CloseRead(h);
}

void Scope::fold(const uint8_t* rec, uint32_t len, uint64_t seq) {
    bool block = is_data_block(rec, len);
    if (block && !data_seen_ && cur_.records == 0 && unpublished_.empty()) {
        std::lock_guard lk(mu_);  // once per attachment
        if (next_ == first_) data_ = data_seen_ = true;
    }
    // A gap in the numbering (records lost) starts a new column, so that no
    // column spans records that were never seen.
    if (cur_.records && (seq != cur_.seq + cur_.records)) close_column();
    if (cur_.records == 0) {
        cur_.seq = seq;
        cur_.seconds = data_seen_ ? double(seq) * seconds_per_block_ : mono_seconds() - start_time_;
        cur_.channels = 0;
        cur_.data_blocks = 0;
        cur_.bytes = 0;
    }
    ++cur_.records;
    cur_.bytes += len;
    cur_.last_size = len;
    std::memcpy(cur_.head, rec, std::min<uint32_t>(len, kHexBytes));
    if (block) {
        int32_t nch = le32(rec + 4);
        const uint8_t* samples = rec + offsetof(TDataArray, Buf);
        if (cur_.data_blocks == 0 || nch < cur_.channels) cur_.channels = nch;
        for (int32_t c = 0; c < nch; ++c) {
            int32_t v = le32(samples + 4 * c);
            if (cur_.data_blocks == 0 || v < cur_.min[c]) cur_.min[c] = v;
            if (cur_.data_blocks == 0 || v > cur_.max[c]) cur_.max[c] = v;
        }
        ++cur_.data_blocks;
    }
    if (data_seen_ && cur_.records >= blocks_per_column_) close_column();
}

void Scope::close_column() {
    if (unpublished_.size() >= kRingColumns) unpublished_.pop_front();  // the ring would drop it anyway
    unpublished_.push_back(cur_);
    cur_.records = 0;
}

// Moves closed columns to the ring; without `wait`, only when no viewer
// holds the lock.
void Scope::flush(bool wait) {
    if (unpublished_.empty()) return;
    std::unique_lock lk(mu_, std::defer_lock);
    if (wait)
        lk.lock();
    else if (!lk.try_lock())
        return;
    for (const Column& c : unpublished_) ring_[next_++ % kRingColumns] = c;
    lk.unlock();
    unpublished_.clear();
    cv_.notify_all();
}

bool Scope::wait(uint64_t cursor, double until) const {
    using namespace std::chrono;
    auto tp = steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(until)));
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, tp, [&] { return interrupted_ || (cursor != UINT64_MAX && next_ > cursor); });
    return !interrupted_;
}

void Scope::losses(uint64_t& lost, bool& known) const {
    lost = lost_.load(std::memory_order_relaxed);
    known = lost_known_.load(std::memory_order_relaxed);
}

uint64_t Scope::start_cursor(double seconds) const {
    std::lock_guard lk(mu_);
    uint64_t back = uint64_t(std::max(0.0, seconds) * kColumnsPerSecond);
    back = std::min<uint64_t>({back, next_ - first_, kRingColumns});
    return next_ - back;
}

ScopeFrame Scope::frame(uint64_t cursor, const std::vector<int>& chs, uint32_t max_cols) const {
    ScopeFrame f;
    std::lock_guard lk(mu_);
    f.error = error_;
    f.data = data_;
    f.generation = generation_;
    losses(f.lost, f.lost_known);
    f.slot = slot_.load(std::memory_order_relaxed);
    uint64_t first = std::max({cursor, first_, next_ > kRingColumns ? next_ - kRingColumns : 0});
    if (next_ - first > max_cols) first = next_ - max_cols;
    f.skipped = first > cursor ? first - cursor : 0;
    f.cursor = std::max(cursor, next_);
    for (uint64_t k = first; k < next_; ++k) {
        const Column& c = ring_[k % kRingColumns];
        ScopeFrame::Col o{c.seq, c.records, c.data_blocks, c.bytes, c.seconds, {}, {}, c.last_size, {}};
        if (c.data_blocks) {
            for (int ch : chs) {
                if (ch < 0 || ch >= c.channels) continue;
                o.min.push_back(c.min[ch]);
                o.max.push_back(c.max[ch]);
            }
        }
        if (k + 1 == next_) o.hex = hex_of(c.head, std::min<uint32_t>(c.last_size, kHexBytes));
        f.cols.push_back(std::move(o));
    }
    return f;
}

ScopeHub::Lease::~Lease() {
    if (hub) hub->release(name);
}

std::unique_ptr<ScopeHub::Lease> ScopeHub::acquire(const std::string& name, const std::string& kx_name) {
    std::lock_guard lk(mu_);
    Entry& e = scopes_[name];
    if (!e.scope) e.scope = std::make_shared<Scope>(kx_name, name);
    ++e.viewers;
    auto l = std::make_unique<Lease>();
    l->hub = this;
    l->name = name;
    l->scope = e.scope;
    return l;
}

void ScopeHub::release(const std::string& name) {
    std::shared_ptr<Scope> last;  // ends the reader outside the lock
    std::lock_guard lk(mu_);
    auto it = scopes_.find(name);
    if (it == scopes_.end()) return;
    if (--it->second.viewers == 0) {
        last = std::move(it->second.scope);
        scopes_.erase(it);
    }
}

void ScopeHub::interrupt() {
    std::lock_guard lk(mu_);
    for (auto& [k, e] : scopes_) e.scope->interrupt();
}

size_t ScopeHub::viewers(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = scopes_.find(name);
    return it == scopes_.end() ? 0 : it->second.viewers;
}

size_t ScopeHub::total_viewers() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, e] : scopes_) n += e.viewers;
    return n;
}

std::map<std::string, ReaderFigures> ScopeHub::figures() const {
    std::lock_guard lk(mu_);
    std::map<std::string, ReaderFigures> m;
    for (const auto& [k, e] : scopes_) {
        ReaderFigures& r = m[k];
        r.viewers = e.viewers;
        r.slot = e.scope->slot();
        e.scope->losses(r.lost, r.lost_known);
    }
    return m;
}

}  // namespace tolvane::serve
