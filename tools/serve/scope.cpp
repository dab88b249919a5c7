#include "scope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>

#include "lib/lap.h"
#include "lib/records.h"
#include "lib/stream.h"
#include "streams.h"

namespace tolvane::serve {

namespace {

constexpr uint32_t kBatch = 256;
constexpr double kRetrySeconds = 1;
constexpr double kFileCheckSeconds = 0.5;
// Full resolution kept for zoomed and paused views and the spectrum:
// 24,672 blocks of 340 channels (25 s at 1,000 blocks/s).
constexpr size_t kRawBytes = size_t(32) << 20;

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}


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
        if (!h && !file_id(stream_file_of(kx_name_)))
            fail("waiting: the stream file is not there (removed, or not made yet)");
        else
            fail(!h ? std::string("cannot open the stream: ") + kx_LastError() + "; trying again every second"
                    : "all eight reader slots of the stream are claimed; trying again every second");
        kx_CloseRead(h);
        wait(UINT64_MAX, mono_seconds() + kRetrySeconds);
    }
}

void Scope::read_attached(void* h) {
    const auto id = file_id(stream_file_of(kx_name_));
    const TADParams p = published_params(h);
    seconds_per_block_ = p.BinWidthUs > 0 ? p.BinWidthUs * 1e-6 : 0.001;
    blocks_per_column_ = uint32_t(std::max(1.0, std::round(1.0 / (seconds_per_block_ * kColumnsPerSecond))));
    start_time_ = mono_seconds();
    last_record_.store(start_time_, std::memory_order_relaxed);
    rate_.store(0, std::memory_order_relaxed);
    cur_.records = 0;
    unpublished_.clear();
    data_seen_ = false;
    {
        std::lock_guard lk(mu_);
        error_.clear();
        data_ = false;
        first_ = next_;
        ++generation_;
        bin_seconds_ = seconds_per_block_;
    }
    if (raw_)  // numbers start afresh with a new file: nothing held is valid
        for (uint32_t i = 0; i < raw_->nodes; ++i)
            std::atomic_ref(raw_->tag[i]).store(RawRing::kFree, std::memory_order_relaxed);
    check_writer(h);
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
    double rate_since = start_time_;
    uint64_t rate_records = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        back_over_lap(h, numbered ? expected : KX_LOST_UNKNOWN);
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
        wall_now_ = wall_seconds();
        for (uint32_t i = 0; i < n; ++i) fold(buf.data() + size_t(i) * cell, std::min(lens[i], cell), end - n + i);
        double now = mono_seconds();
        if (n) last_record_.store(now, std::memory_order_relaxed);
        rate_records += n;
        if (now - rate_since >= 1) {
            rate_.store(double(rate_records) / (now - rate_since), std::memory_order_relaxed);
            rate_since = now;
            rate_records = 0;
        }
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
            check_writer(h);
            if (file_id(stream_file_of(kx_name_)) != id) {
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
        cur_.wall = wall_now_;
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
        keep_raw(rec, seq);
    }
    if (data_seen_ && cur_.records >= blocks_per_column_) close_column();
}

void Scope::check_writer(void* h) {
    TKxWriterInfo w{};
    writer_.store(kx_WriterState(h, &w), std::memory_order_relaxed);
    writer_pid_.store(w.Pid, std::memory_order_relaxed);
}

void Scope::keep_raw(const uint8_t* rec, uint64_t seq) {
    if (!raw_) {
        auto r = std::make_unique<RawRing>(uint32_t(kRawBytes / (sizeof(int32_t) * MAXITEMS)));
        std::lock_guard lk(mu_);  // viewers look at raw_ under the lock; the reader alone sets it, once
        raw_ = std::move(r);
    }
    RawRing& r = *raw_;
    const size_t k = seq % r.nodes;
    const int32_t nch = std::clamp(le32(rec + 4), 0, MAXITEMS);
    const uint8_t* samples = rec + offsetof(TDataArray, Buf);
    std::atomic_ref tag(r.tag[k]);
    tag.store(RawRing::kFree, std::memory_order_relaxed);
    // Release: a viewer whose copy saw any value stored below sees kFree or
    // the new number after its acquire fence in samples().
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref(r.count[k]).store(nch, std::memory_order_relaxed);
    int32_t* v = &r.v[k * MAXITEMS];
    for (int32_t c = 0; c < nch; ++c) std::atomic_ref(v[c]).store(le32(samples + 4 * c), std::memory_order_relaxed);
    tag.store(seq, std::memory_order_release);  // pairs with the acquire load of the tag in samples()
}

SampleWindow Scope::samples(uint64_t from, uint32_t n, const std::vector<int>& chs) const {
    SampleWindow w;
    RawRing* r = nullptr;
    {
        std::lock_guard lk(mu_);
        r = raw_.get();  // never replaced or freed while the scope lives
        w.bin_seconds = bin_seconds_;
    }
    w.from = from;
    w.values.assign(chs.size(), {});
    if (!r) return w;
    n = std::min(n, kMaxSamples);
    std::vector<int64_t> got(chs.size());
    uint64_t first = UINT64_MAX, last = 0;
    std::vector<std::vector<int64_t>> vals(chs.size(), std::vector<int64_t>(n, kNoSample));
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t seq = from + i;
        const size_t k = seq % r->nodes;
        std::atomic_ref tag(r->tag[k]);
        if (tag.load(std::memory_order_acquire) != seq) continue;  // pairs with the release store in keep_raw()
        const int32_t nch = std::atomic_ref(r->count[k]).load(std::memory_order_relaxed);
        for (size_t j = 0; j < chs.size(); ++j)
            got[j] = chs[j] < nch ? std::atomic_ref(r->v[k * MAXITEMS + size_t(chs[j])]).load(std::memory_order_relaxed)
                                  : kNoSample;
        // Acquire: pairs with the release fence in keep_raw(); a node
        // rewritten meanwhile no longer carries this number.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (tag.load(std::memory_order_relaxed) != seq) continue;
        for (size_t j = 0; j < chs.size(); ++j) vals[j][i] = got[j];
        first = std::min<uint64_t>(first, i);
        last = i;
    }
    if (first == UINT64_MAX) return w;
    w.from = from + first;
    for (size_t j = 0; j < chs.size(); ++j) w.values[j].assign(vals[j].begin() + long(first), vals[j].begin() + long(last) + 1);
    return w;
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
    f.writer = writer_.load(std::memory_order_relaxed);
    f.writer_pid = writer_pid_.load(std::memory_order_relaxed);
    f.rate = f.slot >= 0 ? rate_.load(std::memory_order_relaxed) : 0;
    f.idle = f.slot >= 0 ? std::max(0.0, mono_seconds() - last_record_.load(std::memory_order_relaxed)) : 0;
    uint64_t first = std::max({cursor, first_, next_ > kRingColumns ? next_ - kRingColumns : 0});
    if (next_ - first > max_cols) first = next_ - max_cols;
    f.skipped = first > cursor ? first - cursor : 0;
    f.cursor = std::max(cursor, next_);
    for (uint64_t k = first; k < next_; ++k) {
        const Column& c = ring_[k % kRingColumns];
        ScopeFrame::Col o{c.seq, c.records, c.data_blocks, c.bytes, c.seconds, c.wall, {}, {}, c.last_size, {}};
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

std::shared_ptr<Scope> ScopeHub::find(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = scopes_.find(name);
    return it == scopes_.end() ? nullptr : it->second.scope;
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
