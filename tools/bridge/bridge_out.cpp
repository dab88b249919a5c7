// bridge out: local stream -> JetStream.
//
// A relay object moving through its states: claim (a slot, the tail moved
// back to the oldest record in the ring, read on into a holding list at
// once by the ring's own thread, so that the ring is drained while the slow
// steps go on), start (connect, make sure of the JetStream stream, take the
// subject's lease, learn the newest stored message), resume (relate the
// source's numbering to the stored one, relay what an earlier run left in
// the spool files from where it lies, then from the holding list what was
// not stored yet, and hand the ring's thread over to the spool), pump (read
// into the spool, publish; a failure resynchronises inside the Publisher)
// and drain (a clean stop stores everything first, or leaves it to the
// spool files). The ring's thread never stops reading until the end. Records
// carry the source writer's own numbering (kx_ReadSeq), so a gap in it is
// exactly what was lost.
#include <fmt/core.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <random>
#include <thread>
#include <vector>

#include "bridge.h"
#include "lib/units.h"
#include "lease.h"
#include "natsutil.h"
#include "publisher.h"
#include "source.h"
#include "spoolfiles.h"
#include "wire.h"

namespace tolvane::bridge {

namespace {

constexpr int64_t kProbeWaitMs = 500;
// Longest wait for a whole batch to gather while the publisher is behind.
constexpr uint64_t kGatherNs = 2'000'000;

// NATS subject matching with * (one token) and > (the rest).
bool subject_matches(const std::string& pattern, const std::string& subject) {
    size_t p = 0, s = 0;
    while (p < pattern.size() && s <= subject.size()) {
        size_t pe = pattern.find('.', p), se = subject.find('.', s);
        std::string pt = pattern.substr(p, pe == std::string::npos ? std::string::npos : pe - p);
        if (pt == ">") return s < subject.size();
        if (s >= subject.size() && !subject.empty()) return false;
        std::string st = subject.substr(s, se == std::string::npos ? std::string::npos : se - s);
        if (pt != "*" && pt != st) return false;
        if ((pe == std::string::npos) != (se == std::string::npos)) return false;
        if (pe == std::string::npos) return true;
        p = pe + 1;
        s = se + 1;
    }
    return false;
}

// JetStream refusals a retry would only repeat.
bool permanent(jsErrCode e) {
    switch (static_cast<int>(e)) {
    case 10003: case 10010: case 10025: case 10027: case 10039: case 10052:
    case 10058: case 10065: case 10074: case 10076:
        return true;
    default:
        return false;
    }
}

// The source as one stream, however it is named: the hash of its file's
// full path with links resolved, less the file's suffix. Runs before
// this hashed the name as given, the same for a full path.
uint32_t source_identity(const std::string& stream) {
    std::string name = stream;
    std::replace(name.begin(), name.end(), '\\', '/');
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(name + ".#", ec);
    if (ec) return name_hash(stream);  // attaching to it fails next, with its own line
    std::string full = file.string();
    return name_hash(full.substr(0, full.size() - 2));
}

uint32_t new_run_id() {
    std::random_device rd;
    uint32_t r = 0;
    while (r == 0) r = rd();
    return r;
}

class OutRelay {
public:
    explicit OutRelay(const OutOptions& o)
        : o_(o), js_stream_(o.js_stream.empty() ? default_js_stream(o.subject) : o.js_stream),
          source_id_(source_identity(o.stream)), run_(new_run_id()), src_(o.stream), pub_(o, js_stream_, run_) {}
    ~OutRelay() {
        stop_reading();
        pub_.settle();
    }
    OutRelay(const OutRelay&) = delete;
    OutRelay& operator=(const OutRelay&) = delete;

    int run() {
        check_subject(o_.subject);
        check_servers(o_.server);
        if (!o_.spool_dir.empty()) {
            files_ = std::make_unique<SpoolFiles>(o_.spool_dir, o_.subject,
                                                  std::clamp<uint64_t>(o_.spool_bytes / 8, 1 << 20, 64 << 20));
            pub_.set_files(files_.get());
        }
        claim();
        if (!start()) return 0;
        resume();
        pump_loop();
        return drain();
    }

private:
    void claim();
    void raise_ring_thread();
    void ring_thread();
    void hold_once();
    bool start();
    bool ensure_stream(std::string& err);
    void resume();
    uint64_t relate_numbering(uint64_t claim_seq);
    void relay_held();
    void relay_filed();
    void drop_filed();
    void send_decoded(const Decoded& d, uint64_t from);
    void pump_loop();
    void read_loop();
    void stop_reading();
    void read_ring();
    int drain();
    Header header(Kind k, uint64_t first, uint64_t count, uint16_t flags = 0, uint32_t pos = 0);
    void send_params(uint16_t flags);
    void send_loss(uint64_t n);
    void send_records(const uint32_t* lens, const uint8_t* cells, uint32_t n, const uint32_t* pos_after);
    void print_status(bool final);

    const OutOptions& o_;
    const std::string js_stream_;
    const uint32_t source_id_, run_;
    Source src_;
    Publisher pub_;
    Own<natsConnection> nc_;
    Own<jsCtx> js_;
    std::unique_ptr<Lease> lease_;
    std::unique_ptr<SpoolFiles> files_;
    std::exception_ptr reader_failed_;
    LastMsg last_;
    Fetch found_ = Fetch::Empty;

    uint64_t chain_ = 0, next_seq_ = 0;
    bool renumber_ = false, new_source_ = false;
    std::vector<uint8_t> params_, now_params_, cells_;
    Bytes msg_;  // the next message read from the ring (the reader thread's)
    std::vector<uint32_t> lens_;
    uint64_t total_records_ = 0, recovered_ = 0;
    // Read before the stored numbering was known; the holding thread's until it is joined.
    struct Held {
        uint64_t first = 0;  // the batch's first record (those missing before it are lost)
        uint32_t got = 0;
        std::vector<uint32_t> lens;
        std::vector<uint8_t> cells;
    };
    // Under hm_ (held_next_ and holding_ written by the ring's thread only).
    std::vector<Held> held_;
    uint64_t held_next_ = 0, held_bytes_ = 0;
    bool holding_ = false, handed_over_ = false;
    std::mutex hm_;
    std::condition_variable hcv_;
    // Kept by the ring's reader thread, shown by the relay's.
    std::atomic<uint64_t> total_lost_{0}, bytes_total_{0}, ring_pending_{0};
    std::thread reader_;
    std::atomic<bool> stop_reading_{false};
    const uint64_t interval_ = static_cast<uint64_t>(o_.interval_s * 1e9);
    uint64_t last_print_ = mono_ns(), rec_at_print_ = 0, bytes_at_print_ = 0;
};

bool OutRelay::ensure_stream(std::string& err) {
    jsStreamInfo* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsOptions probe;
    jsOptions_Init(&probe);
    probe.Wait = kProbeWaitMs;
    natsStatus s = js_GetStreamInfo(&raw, js_.get(), js_stream_.c_str(), &probe, &jerr);
    if (s == NATS_OK) {
        Own<jsStreamInfo> si(raw);
        for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i)
            if (subject_matches(si->Config->Subjects[i], o_.subject)) return true;
        throw Fatal(1, fmt::format("JetStream stream {} does not take subject {}", js_stream_, o_.subject));
    }
    if (s != NATS_NOT_FOUND) {
        err = status_text(s, jerr);
        if (permanent(jerr)) throw Fatal(1, fmt::format("cannot look up JetStream stream {}: {}", js_stream_, err));
        return false;
    }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {o_.subject.c_str()};
    cfg.Name = js_stream_.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = o_.memory ? js_MemoryStorage : js_FileStorage;
    cfg.Retention = js_LimitsPolicy;
    cfg.MaxMsgs = o_.max_msgs;
    cfg.MaxBytes = o_.max_bytes;
    cfg.MaxAge = static_cast<int64_t>(o_.max_age_s * 1e9);
    cfg.Replicas = o_.replicas;
    cfg.AllowDirect = true;
    s = js_AddStream(&raw, js_.get(), &cfg, nullptr, &jerr);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(raw);
        return true;
    }
    err = status_text(s, jerr);
    if (permanent(jerr)) throw Fatal(1, fmt::format("cannot create JetStream stream {}: {}", js_stream_, err));
    return false;
}

// First of all, before anything that waits for the network: the records a
// previous run left unstored are in the ring only until the writer comes
// round to them.
void OutRelay::claim() {
    src_.claim();
    cells_.resize(size_t(o_.max_batch) * src_.item_size());
    lens_.resize(o_.max_batch);
    if (src_.own_count()) return;  // nothing can be related to what is stored: read from the claim on
    held_next_ = src_.rewind_to_oldest();
    holding_ = true;
    reader_ = std::thread([this] { ring_thread(); });
}

// A starved reader is lapped: --priority and --realtime give it more of the processor.
void OutRelay::raise_ring_thread() {
    if (std::string refused = apply_thread_priority(o_.ring); !refused.empty())
        fmt::print(stderr, "bridge out: the system refused the ring reader's {}; it reads at the priority it had\n",
                   refused);
}

// Holds what it reads until resume hands it the spool, then reads into that.
void OutRelay::ring_thread() {
    raise_ring_thread();
    for (;;) {
        bool wait = false;
        {
            std::lock_guard lk(hm_);
            if (handed_over_ || !holding_ || stop_reading_.load(std::memory_order_relaxed)) break;
            wait = held_bytes_ >= o_.spool_bytes;
        }
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else hold_once();
    }
    {
        std::unique_lock lk(hm_);
        hcv_.wait(lk, [&] { return handed_over_ || stop_reading_.load(std::memory_order_relaxed); });
        if (!handed_over_) return;
    }
    read_loop();
}

void OutRelay::hold_once() {
    Source::Batch b = src_.read(held_next_, o_.max_batch, 20, cells_.data(), lens_);
    if (b.numbering_lost) {
        std::lock_guard lk(hm_);
        holding_ = false;  // nothing read can be placed; resume reads from here as the source's numbering allows
        hcv_.notify_all();
        return;
    }
    if (b.got == 0 && b.missing == 0) return;
    Held h;
    h.first = held_next_ + b.missing;
    h.got = b.got;
    h.lens.assign(lens_.begin(), lens_.begin() + b.got);
    h.cells.assign(cells_.begin(), cells_.begin() + size_t(b.got) * src_.item_size());
    std::lock_guard lk(hm_);
    held_bytes_ += h.cells.size();
    held_next_ = h.first + b.got;
    held_.push_back(std::move(h));
    hcv_.notify_all();
}

bool OutRelay::start() {
    nc_ = connect(o_, "tolvane bridge out " + o_.stream);
    if (!nc_) return false;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = o_.window;
    jo.PublishAsync.AckHandler = &Publisher::on_ack;
    jo.PublishAsync.AckHandlerClosure = &pub_;
    js_ = jetstream(nc_.get(), 3000, &jo);
    pub_.set_js(js_.get());
    std::string err;
    Nagger nag(5'000'000'000ull, 1'000'000'000ull);
    while (!stopping()) {
        if (ensure_stream(err)) {
            if (!lease_) lease_ = std::make_unique<Lease>(nc_.get(), o_.subject, o_.stream, o_.lease_s, o_.replicas);
            found_ = last_message(js_.get(), js_stream_, o_.subject, last_, err, kProbeWaitMs);
            if (found_ != Fetch::Failed) return true;
            if (err.find("not a relay message") != std::string::npos) throw Fatal(1, err);
        }
        nag.note([&] { fmt::print(stderr, "bridge out: JetStream not ready ({}); retrying\n", err); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Where the stored numbering goes on from; sets renumber_ when it cannot.
uint64_t OutRelay::relate_numbering(uint64_t claim_seq) {
    const Header& h = last_.d.h;
    const uint64_t prev_next = h.next_seq();
    const bool same_source = h.source_id == source_id_;
    if (src_.own_count()) return prev_next;
    if (!same_source || (h.flags & kFlagOwnCount) || claim_seq < prev_next) {
        // Another source, or numbers that cannot be related to the source's: start over.
        renumber_ = true;
        new_source_ = !same_source;
        if (!o_.quiet)
            fmt::print(stderr, "bridge out: numbering starts over at {} (the relay was at {}{})\n", claim_seq,
                       prev_next,
                       !same_source ? ", another source" : claim_seq < prev_next ? ", the source's restarted" : "");
        return claim_seq;
    }
    return prev_next;
}

void OutRelay::resume() {
    chain_ = 0;
    next_seq_ = src_.own_count() ? 0 : src_.claim_seq();
    bool take_back = false;
    if (found_ == Fetch::Found) {
        const Header& h = last_.d.h;
        chain_ = h.chain + 1;
        pub_.start_at(last_.js_seq, chain_);
        next_seq_ = relate_numbering(src_.claim_seq());
        // A crashed relay's slot, unless someone else holds it now.
        if (h.source_id == source_id_ && h.slot != kNoSlot && src_.release_slot(h.slot) && !o_.quiet)
            fmt::print(stderr, "bridge out: released slot {} left claimed by the previous run\n", h.slot);
        // After a crash or a clean stop alike, what the ring still holds is relayed.
        take_back = h.source_id == source_id_ && !renumber_;
        if (take_back && src_.own_count())
            fmt::print(stderr, "bridge out: the source's numbering is unknown; records the previous run left are "
                               "not taken back, nor counted\n");
    }
    const uint64_t first = next_seq_;
    // The first start, or a numbering started over: only what comes after the claim.
    if (!take_back && !src_.own_count()) next_seq_ = std::max(next_seq_, src_.claim_seq());
    if (take_back && !src_.own_count()) relay_filed();
    else drop_filed();
    if (files_) files_->drop_left();  // what is of use is sent from its files
    relay_held();
    if (!o_.quiet)
        fmt::print(stderr, "bridge out: {} slot {} -> {} (JetStream stream {}), next sequence {}{}{}\n", o_.stream,
                   src_.slot(), o_.subject, js_stream_, first,
                   recovered_ ? fmt::format(", {} taken back from the ring", format_count(recovered_, "record")) : "",
                   src_.own_count() ? " (the source's numbering is unknown: counting records read)" : "");
}

// What a previous run left in the spool files, from next_seq_ on. They
// hold its messages as published; the records are numbered as the source
// numbers them, so those JetStream stored meanwhile are known. Each is sent
// from where it lies, under a header of this run: only the heads are read
// now, and nothing is written again (the disk may be full of them).
void OutRelay::relay_filed() {
    if (!files_) return;
    uint64_t n = 0;
    const uint64_t start = next_seq_;
    Bytes whole;
    files_->scan_left(kHeaderSize, [&](const SpoolFiles::Where& w, uint32_t size, std::span<const uint8_t> head) {
        Header h;
        if (!decode_header(head, h) || h.source_id != source_id_ || (h.flags & kFlagOwnCount)) return;
        const uint64_t end = h.first_seq + h.count;
        if (end <= next_seq_ || (h.kind != Kind::Records && h.kind != Kind::Loss)) return;
        if (h.kind == Kind::Loss || h.item_size != src_.item_size()) {
            send_loss(end - next_seq_);
            return;
        }
        if (h.first_seq > next_seq_) send_loss(h.first_seq - next_seq_);
        n += end - next_seq_;
        if (h.first_seq < next_seq_) {  // partly stored: the rest goes as a message of its own
            Decoded d;
            if (!files_->read(w, size, whole) || !decode(whole, d)) {
                send_loss(end - next_seq_);
                return;
            }
            send_decoded(d, next_seq_ - h.first_seq);
            return;
        }
        // Its bytes are the records'; the head is this run's.
        const Header mine = header(Kind::Records, h.first_seq, h.count, 0, h.pos_after);
        Header put = mine;
        put.stamp_ns = h.stamp_ns;  // when they were read
        pub_.enqueue_filed(put, w, size);
        files_->adopt_left(w.segment, put.chain);
        next_seq_ = end;
        total_records_ += h.count;
        bytes_total_ += size - kHeaderSize - 4 * h.count;  // the records' carried bytes
    });
    if (n && !o_.quiet)
        fmt::print(stderr, "bridge out: {} from sequence {} relayed from the spool files\n", format_count(n, "record"),
                   start);
}

// Spool files that cannot be related to what JetStream holds: said, not hidden.
void OutRelay::drop_filed() {
    if (!files_) return;
    uint64_t n = 0;
    files_->scan_left(kHeaderSize, [&](const SpoolFiles::Where&, uint32_t, std::span<const uint8_t> head) {
        Header h;
        if (decode_header(head, h) && h.kind == Kind::Records) n += h.count;
    });
    if (n)
        fmt::print(stderr, "bridge out: {} in the spool files of an earlier run {} not follow what JetStream holds "
                           "(another source, a numbering started over, or a new JetStream stream); dropped\n",
                   format_count(n, "record"), n == 1 ? "does" : "do");
}

void OutRelay::send_decoded(const Decoded& d, uint64_t from) {
    const size_t item = src_.item_size();
    const uint32_t k = static_cast<uint32_t>(d.h.count - from);
    Bytes cells(size_t(k) * item);
    for (uint32_t i = 0; i < k; ++i)
        std::memcpy(cells.data() + i * item, d.data[from + i], carried(d.lengths[from + i]));
    for (uint32_t i = 0; i < k; ++i) bytes_total_ += d.lengths[from + i];
    send_records(d.lengths.data() + from, cells.data(), k, nullptr);
}

// Relays what the ring's thread read and holds from next_seq_ on, while it
// reads on: the loss before the oldest record it found, what it found
// missing, the records. Then the parameter block, and the ring's thread
// reads into the spool from where holding ended.
void OutRelay::relay_held() {
    const uint64_t claim_seq = src_.claim_seq(), start = next_seq_;
    // Up to the claim at least, so that what the previous run left is accounted for here.
    const uint64_t upto = std::max(next_seq_, claim_seq);
    std::unique_lock lk(hm_);
    for (bool last = false; !last;) {
        hcv_.wait(lk, [&] { return !held_.empty() || !holding_ || held_next_ >= upto || !reader_.joinable(); });
        if (!holding_ || !reader_.joinable()) {  // numbering lost, or no numbering to hold by
            held_.clear();
            held_bytes_ = 0;
            break;
        }
        // The last round, a short one, under the lock, so that nothing is held after it; the others without.
        last = held_next_ >= upto && held_.size() <= 2;
        std::vector<Held> batch;
        batch.swap(held_);
        held_bytes_ = 0;
        const uint64_t held_next = held_next_;
        if (!last) lk.unlock();
        for (Held& h : batch) {
            if (h.first + h.got <= next_seq_) continue;
            if (h.first > next_seq_) send_loss(h.first - next_seq_);
            const uint32_t from = static_cast<uint32_t>(next_seq_ - h.first);
            for (uint32_t i = from; i < h.got; ++i) bytes_total_ += h.lens[i];
            if (h.first + from < claim_seq) recovered_ += std::min<uint64_t>(h.got, claim_seq - h.first) - from;
            send_records(h.lens.data() + from, h.cells.data() + size_t(from) * src_.item_size(), h.got - from,
                         nullptr);
        }
        if (last && held_next > next_seq_) send_loss(held_next - next_seq_);  // found missing after the last batch
        if (!last) lk.lock();
    }
    src_.read_params(params_);
    send_params(renumber_ ? kFlagRenumber | (new_source_ ? kFlagNewSource : 0) : 0);
    handed_over_ = true;
    hcv_.notify_all();
    lk.unlock();
    if (!reader_.joinable())
        reader_ = std::thread([this] {
            raise_ring_thread();
            read_loop();
        });
    if (start < claim_seq && start + recovered_ < claim_seq && !o_.quiet)
        fmt::print(stderr, "bridge out: {} the previous run left {} overwritten, {} taken back\n",
                   format_count(claim_seq - start - recovered_, "record"),
                   claim_seq - start - recovered_ == 1 ? "was" : "were", format_count(recovered_));
}

Header OutRelay::header(Kind k, uint64_t first, uint64_t count, uint16_t flags, uint32_t pos) {
    Header h;
    h.kind = k;
    h.slot = static_cast<uint8_t>(src_.slot());
    h.flags = static_cast<uint16_t>(flags | (src_.own_count() ? kFlagOwnCount : 0));
    h.chain = chain_++;
    h.first_seq = first;
    h.count = count;
    h.item_size = src_.item_size();
    h.pos_after = pos ? pos : src_.tail_pos();
    h.source_id = source_id_;
    h.run = run_;
    h.stamp_ns = wall_ns();
    return h;
}

void OutRelay::send_params(uint16_t flags) {
    Bytes b;
    b.reserve(kHeaderSize + params_.size());
    put_header(b, header(Kind::Params, next_seq_, 0, flags));
    b.resize(kHeaderSize + params_.size());
    std::memcpy(b.data() + kHeaderSize, params_.data(), params_.size());
    pub_.enqueue(chain_ - 1, std::move(b), 0);
}

void OutRelay::send_loss(uint64_t n) {
    if (n == 0) return;
    Bytes b;
    put_header(b, header(Kind::Loss, next_seq_, n));
    pub_.enqueue(chain_ - 1, std::move(b), 0);
    next_seq_ += n;
    total_lost_ += n;
}

// pos_after: the reader's position after each record; null means its current tail.
void OutRelay::send_records(const uint32_t* lens, const uint8_t* cells, uint32_t n, const uint32_t* pos_after) {
    const size_t item = src_.item_size();
    for (uint32_t i = 0; i < n; i += o_.max_batch) {
        uint32_t k = std::min(o_.max_batch, n - i);
        Bytes b;
        encode_records(b, header(Kind::Records, next_seq_, k, 0, pos_after ? pos_after[i + k - 1] : 0), lens + i,
                       cells + i * item, item);
        pub_.enqueue(chain_ - 1, std::move(b), k);
        next_seq_ += k;
        total_records_ += k;
    }
}

// The ring is read straight into the next message's buffer, behind room for
// its header and length words; the records then move down into place. The
// buffer is never zeroed: every byte sent is written first.
void OutRelay::read_ring() {
    const size_t item = src_.item_size(), cells_at = kHeaderSize + 4 * size_t(o_.max_batch);
    if (const size_t need = cells_at + size_t(o_.max_batch) * item; msg_.size() < need) {
        msg_ = pub_.spare();
        msg_.clear();  // a spare too small is replaced, its stale bytes not copied
        msg_.resize(need);
    }
    Source::Batch b = src_.read(next_seq_, o_.max_batch, 20, msg_.data() + cells_at, lens_);
    src_.read_params(now_params_);
    if (now_params_ != params_) {
        params_ = now_params_;
        send_params(0);
    }
    if (b.numbering_lost)
        fmt::print(stderr, "bridge out: {} cannot follow the source's numbering any more; counting records read "
                           "from {}, losses unseen\n", o_.stream, next_seq_);
    send_loss(b.missing);
    ring_pending_ = src_.pending();
    if (b.got == 0) return;
    const uint32_t k = b.got;
    for (uint32_t i = 0; i < k; ++i) bytes_total_ += lens_[i];
    const size_t size = pack_records(msg_.data(), header(Kind::Records, next_seq_, k), lens_.data(), cells_at, item);
    Bytes m;
    if (size < msg_.size() / 2) {
        // A small batch is copied out, the buffer kept for the next read: the
        // spool counts sizes, so what it holds stays near what it counts.
        m.resize(size);
        std::memcpy(m.data(), msg_.data(), size);  // not assign(): that copies byte by byte through the allocator
    } else {
        m = std::move(msg_);
        msg_ = {};
        m.resize(size);
    }
    pub_.enqueue(chain_ - 1, std::move(m), k);
    next_seq_ += k;
    total_records_ += k;
}

// The ring is read on a thread of its own, into the spool: nothing the
// broker or the client library does (a reconnection flushing its buffer, a
// publish stalled on a full window) can keep it from the ring.
void OutRelay::read_loop() {
    try {
        uint64_t backlog_since = 0;
        while (!stop_reading_.load(std::memory_order_relaxed)) {
            if (pub_.full()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // More queued than may be in flight: small messages would only add to the
            // broker's work per record. Let a whole batch gather in the ring first (briefly).
            if (pub_.spooled_msgs() > o_.window && src_.pending() < o_.max_batch) {
                const uint64_t now = mono_ns();
                if (!backlog_since) backlog_since = now;
                if (now - backlog_since < kGatherNs) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
            }
            backlog_since = 0;
            read_ring();
        }
    } catch (const Fatal&) {
        reader_failed_ = std::current_exception();  // the relay's thread ends the run with it
        stop_reading_ = true;
    }
}

void OutRelay::stop_reading() {
    {
        std::lock_guard lk(hm_);
        stop_reading_ = true;
        hcv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
}

void OutRelay::pump_loop() {
    while (!stopping()) {
        if (stop_reading_.load()) {
            reader_.join();
            std::rethrow_exception(reader_failed_);
        }
        if (std::string by = lease_->lost(); !by.empty())
            throw Fatal(1, fmt::format("another relay took {} over ({}); stopping", o_.subject, by));
        if (files_) files_->check();  // also when no record comes to append
        pub_.pump();
        pub_.wait_event(5);
        if (interval_ && mono_ns() - last_print_ >= interval_) print_status(false);
    }
}

// Clean stop: get everything stored, then say so. The slot is given back;
// the next run takes back from the ring what was written meanwhile, just
// as after a crash.
int OutRelay::drain() {
    const uint64_t deadline = mono_ns() + 5'000'000'000ull;
    auto flush = [&](uint64_t left, uint64_t until) {
        while (pub_.spooled_msgs() > left && mono_ns() < until) {
            pub_.pump();
            pub_.wait_event(20);
        }
        return pub_.empty();
    };
    // Reading on while the backlog goes out, up to the last moment: what is
    // read is not left to the ring, where a writer may come round to it.
    if (files_) {
        flush(4, std::min<uint64_t>(deadline, mono_ns() + 200'000'000ull));
        // What is not stored is in the spool files: the next run sends it from
        // there and may start at once, taking back from the ring what was
        // written meanwhile. All that may wait for the server comes first,
        // while the ring is still read (into the files too).
        if (!pub_.empty() && pub_.unfiled_msgs() == 0) {
            if (pub_.resyncing()) lease_->stop_renewing();  // the server may be away: not asked
            else lease_->release();
            pub_.settle();
            stop_reading();
            print_status(true);
            const uint64_t n = pub_.spooled_records();
            fmt::print(stderr, "bridge out: {} not stored in JetStream yet {} left in the spool files; the next run "
                               "sends {} from there\n", format_count(n, "record"), n == 1 ? "is" : "are",
                       n == 1 ? "it" : "them");
            return 0;
        }
        stop_reading();
    } else {
        flush(4, deadline - 1'000'000'000ull);
        stop_reading();
    }
    // The stop marker goes right behind the last records: the chain keeps it after them.
    Bytes b;
    Header h = header(Kind::Stop, next_seq_, 0);
    h.slot = kNoSlot;
    put_header(b, h);
    pub_.enqueue(h.chain, std::move(b), 0);
    const bool clean = flush(0, deadline);
    print_status(true);
    if (!clean && pub_.spooled_records() == 0) {
        // Every record is stored, only the marker is not: nothing was lost.
        fmt::print(stderr, "bridge out: every record is stored in JetStream, but not the stop marker (JetStream did "
                           "not answer); the next run takes the stop for a crash's\n");
    } else if (!clean) {
        const uint64_t n = pub_.spooled_records();
        fmt::print(stderr, "bridge out: {} not stored in JetStream; the next run takes {} back from the ring as far "
                           "as it still holds {}\n", format_count(n, "record"), n == 1 ? "it" : "them",
                   n == 1 ? "it" : "them");
        return 1;
    }
    if (files_) files_->remove_all();
    src_.close();
    lease_->release();
    return 0;
}

void OutRelay::print_status(bool final) {
    uint64_t t = mono_ns();
    double dt = std::max(1e-9, (t - last_print_) / 1e9);
    double rate = (pub_.published_records - rec_at_print_) / dt, mbs = (bytes_total_ - bytes_at_print_) / dt / 1e6;
    uint64_t lag = ring_pending_ + pub_.spooled_records();
    if (o_.status_json)
        status_line(fmt::format(
            R"({{"relay":"out","stream":"{}","subject":"{}","connected":{},"records_per_s":{:.0f},"mb_per_s":{:.2f},)"
            R"("relayed":{},"messages":{},"lost":{},"spooled_records":{},"spooled_bytes":{},)"
            R"("lag_records":{},"final":{}}})",
            o_.stream, o_.subject, !pub_.resyncing(), rate, mbs, pub_.published_records.load(),
            pub_.published_msgs.load(),
            src_.own_count() ? -1 : static_cast<int64_t>(total_lost_.load()),
            pub_.spooled_records(), pub_.spooled_bytes(), lag, final));
    else if (!o_.quiet)
        status_line(fmt::format("bridge out {}: {:.0f} rec/s {:.1f} MB/s, lag {} rec, lost {}, relayed {} rec in "
                                "{} msg{}, spooled {} rec{}{}",
                                o_.stream, rate, mbs, lag,
                                src_.own_count() ? "unknown" : std::to_string(total_lost_.load()),
                                pub_.published_records.load(), pub_.published_msgs.load(),
                                pub_.published_msgs.load() == 1 ? "" : "s", pub_.spooled_records(),
                                pub_.resyncing() ? " (reconnecting)" : "", final ? " (final)" : ""));
    last_print_ = t;
    rec_at_print_ = pub_.published_records;
    bytes_at_print_ = bytes_total_;
}

}  // namespace

int run_out(const OutOptions& o) {
    keep_freed_heap();
    try {
        OutRelay r(o);
        return r.run();
    } catch (const Fatal& f) {
        fmt::print(stderr, "bridge out: {}\n", f.what());
        return f.status;
    }
}

}  // namespace tolvane::bridge
