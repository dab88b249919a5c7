/*
 * Keeps the outgoing spool of relay messages and publishes it to JetStream in chain order, at most
 * window at a time. The reader thread fills incoming_ and the client's callback fills events_,
 * both under m_; pump, on the relay's thread, moves them into q_, pops the acknowledged front into
 * kept_ and sends what the window allows. After a failure nothing is sent until every publish in
 * flight is answered; a probe thread then reads the newest stored message, and apply_resync marks
 * what is stored, requeues kept messages the stream lost and resumes from that sequence.
 */
#include "publisher.h"

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "lib/units.h"
#include "spoolfiles.h"

namespace tolvane::bridge {

namespace {
// Wait for the newest stored message while resynchronising: while a new
// leader is being elected, a long one only delays noticing it.
constexpr int64_t kProbeWaitMs = 500;
// Acknowledged messages stay in kept_ this long, and only while within a quarter of spool_bytes,
// so they can be sent again if the stream loses them.
constexpr uint64_t kKeepNs = 5'000'000'000ull;
constexpr size_t kSpares = 64;
constexpr int64_t kWakeEvery = 16;
}  // namespace

Publisher::Publisher(const OutOptions& o, std::string js_stream, uint32_t run)
    : o_(o), js_stream_(std::move(js_stream)), run_(run) {}

void Publisher::start_at(uint64_t last_js_seq, uint64_t first_chain) {
    base_ = start_js_seq_ = last_js_seq;
    first_chain_ = first_chain;
}

void Publisher::enqueue(uint64_t chain, Bytes bytes, uint64_t records) {
    const uint64_t size = bytes.size();
    SpoolFiles::Where where{};
    if (files_) {
        where = files_->append(chain, bytes);
        // spooled_bytes() is read before this message counts. Swapping with an empty vector frees
        // the capacity; send then sees bytes shorter than size and reads them back from the files.
        if (where.filed && spooled_bytes() >= o_.spool_memory) Bytes().swap(bytes);  // read back when sent
        if (!where.filed) ++unfiled_msgs_;
    }
    spooled_records_ += records;
    spooled_bytes_ += size;
    uint64_t now = mono_ns(), none = 0;
    // Stamps the age only when none is set, so the first message into an empty spool starts the
    // clock that full() checks.
    oldest_ns_.compare_exchange_strong(none, now);
    {
        std::lock_guard lk(m_);
        incoming_.push_back(Item{chain, std::move(bytes), records, now, false, false, size, where});
    }
    ++spooled_msgs_;
    // A new message wakes the relay only when pump may send it; otherwise wait_event's timeout
    // ends the wait.
    if (wants_new_.load(std::memory_order_relaxed)) cv_.notify_all();
}

void Publisher::enqueue_filed(const Header& h, const SpoolFiles::Where& where, uint64_t size) {
    // The bytes stay empty so send reads them from the files and writes h over the header there,
    // giving the message this run's chain number.
    const uint64_t records = h.kind == Kind::Records ? h.count : 0;
    spooled_records_ += records;
    spooled_bytes_ += size;
    uint64_t now = mono_ns(), none = 0;
    oldest_ns_.compare_exchange_strong(none, now);
    {
        std::lock_guard lk(m_);
        incoming_.push_back(Item{h.chain, {}, records, now, false, false, size, where, h});
    }
    ++spooled_msgs_;
    if (wants_new_.load(std::memory_order_relaxed)) cv_.notify_all();
}

bool Publisher::full() const {
    if (spooled_bytes() >= o_.spool_bytes) return true;
    uint64_t oldest = oldest_ns_.load(std::memory_order_relaxed);
    return o_.spool_seconds > 0 && oldest && mono_ns() - oldest > o_.spool_seconds * 1e9;
}

// Runs on the client's thread and owns msg, so it destroys it on every path; messages shorter than
// a header produce no event.
void Publisher::on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<Publisher*>(closure);
    AckEvent ev{};
    const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    if (natsMsg_GetDataLength(msg) >= static_cast<int>(kHeaderSize)) {
        std::memcpy(&ev.chain, p + 8, 8);  // our own message: the chain number is at 8
        ev.ok = pa != nullptr && !pae;
        if (pa) ev.js_seq = pa->Sequence;
        if (pae) {
            ev.err = status_text(pae->Err, pae->ErrCode);
            if (pae->ErrText && ev.err.find(pae->ErrText) == std::string::npos) ev.err += fmt::format(": {}", pae->ErrText);
        }
        const bool bad = !ev.ok;
        bool wake = false;
        {
            std::lock_guard lk(self->m_);
            self->events_.push_back(std::move(ev));
            wake = bad || self->answers_due();
        }
        if (wake) self->cv_.notify_all();
    }
    natsMsg_Destroy(msg);
}

// One wake-up per few acknowledgements: the window is deep, and a wake-up
// per message cost the relay's thread more than the sending itself.
bool Publisher::answers_due() const {
    const auto n = static_cast<int64_t>(events_.size());
    // Example: with 3 in flight the relay wakes at the third answer, with 100 in flight at every
    // sixteenth; with none in flight, at the first.
    return n >= std::min(kWakeEvery, std::max<int64_t>(1, inflight_seen_.load(std::memory_order_relaxed)));
}

void Publisher::wait_event(int ms) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        return answers_due() || (!incoming_.empty() && wants_new_.load(std::memory_order_relaxed));
    });
}

// Only the first failure of a resynchronisation is counted and printed. Noting an empty print on
// the cleared nagger starts its period now, so pump's progress note waits a full period.
void Publisher::failed(const std::string& why) {
    if (!resync_) {
        ++failures;
        fmt::print(stderr, "bridge out: {}; resynchronising\n", why);
        nag_.clear();
        nag_.note([] {});
    }
    resync_ = true;
}

void Publisher::take_events() {
    // Swapped with emptied vectors that keep their capacity: the reader
    // thread and the client's callback then push into room already there
    // instead of growing a fresh vector every round (one-record messages
    // made that growth a visible share of the relay's time).
    std::vector<AckEvent>& evs = taken_events_;
    std::vector<Item>& in = taken_in_;
    evs.clear();
    in.clear();
    {
        std::lock_guard lk(m_);
        evs.swap(events_);
        in.swap(incoming_);
    }
    for (auto& it : in) q_.push_back(std::move(it));
    in.clear();
    for (auto& e : evs) {
        --inflight_;
        Item* it = find(e.chain);
        if (!it) continue;
        if (e.ok) {
            // A success at the wrong sequence means another source published between ours;
            // check_place then throws.
            check_place(e.chain, e.js_seq);
            it->acked = true;
        } else {
            it->sent = false;
            failed(fmt::format("publish of message {} failed ({})", e.chain, e.err));
        }
    }
}

void Publisher::pop_acked() {
    // The files learn the highest chain of the unbroken acknowledged run at q_'s front; an
    // acknowledged item behind an unacknowledged one waits.
    if (files_ && !q_.empty() && q_.front().acked) {
        uint64_t last = q_.front().chain;
        for (const Item& it : q_) {
            if (!it.acked) break;
            last = it.chain;
        }
        files_->stored_upto(last);
    }
    while (!q_.empty() && q_.front().acked) {
        ++published_msgs;
        published_records += q_.front().records;
        spooled_records_ -= q_.front().records;
        spooled_bytes_ -= q_.front().size;
        --spooled_msgs_;
        if (files_ && !q_.front().where.filed) --unfiled_msgs_;
        keep(std::move(q_.front()));
        q_.pop_front();
    }
    oldest_ns_ = q_.empty() ? 0 : q_.front().read_ns;
}

void Publisher::keep(Item&& it) {
    const uint64_t now = mono_ns();
    it.read_ns = now;  // from now on: when it was stored
    kept_bytes_ += it.size;
    kept_.push_back(std::move(it));
    // Evicts from the oldest end anything stored over kKeepNs ago, and more while kept bytes
    // exceed a quarter of spool_bytes: with 400 MB that keeps kept_ at 100 MB or less.
    while (!kept_.empty() && (now - kept_.front().read_ns > kKeepNs || kept_bytes_ > o_.spool_bytes / 4)) {
        kept_bytes_ -= kept_.front().size;
        if (!kept_.front().bytes.empty()) {
            // Under m_ because the reader thread takes spares through spare(); buffers beyond
            // kSpares are freed.
            std::lock_guard lk(m_);
            if (spares_.size() < kSpares) spares_.push_back(std::move(kept_.front().bytes));
        }
        kept_.pop_front();
    }
}

Bytes Publisher::spare() {
    std::lock_guard lk(m_);
    if (spares_.empty()) return {};
    Bytes b = std::move(spares_.back());
    spares_.pop_back();
    return b;
}

// Messages acknowledged but gone from the stream go back to the spool's front.
void Publisher::restore_after(std::optional<uint64_t> stored_chain) {
    // Takes from kept_'s newest end and pushes onto q_'s front, so chains stay ascending: kept 10
    // to 14 with 12 stored puts 13 and 14 back before q_'s old front. Counters roll back as if
    // never published.
    while (!kept_.empty() && (!stored_chain || kept_.back().chain > *stored_chain)) {
        Item it = std::move(kept_.back());
        kept_.pop_back();
        kept_bytes_ -= it.size;
        it.acked = it.sent = false;
        --published_msgs;
        published_records -= it.records;
        spooled_records_ += it.records;
        spooled_bytes_ += it.size;
        ++spooled_msgs_;
        if (files_ && !it.where.filed) ++unfiled_msgs_;
        q_.push_front(std::move(it));
    }
}

void Publisher::pump() {
    take_events();
    pop_acked();
    inflight_seen_.store(inflight_, std::memory_order_relaxed);
    // New messages wake no one while pump runs; the final store allows it again only if sending is
    // possible.
    wants_new_.store(false, std::memory_order_relaxed);
    // Resynchronising waits until every publish in flight is answered, so no late answer arrives
    // after the stream's state has been read.
    if (resync_ && (inflight_ > 0 || !resync())) {
        nag_.note([&] {
            fmt::print(stderr, "bridge out: still resynchronising ({} published unanswered, {} spooled{})\n",
                       format_count(static_cast<uint64_t>(inflight_), "message"), format_count(spooled_records(), "record"),
                       last_err_.empty() ? "" : ", asking for the newest stored message: " + last_err_);
        });
        return;
    }
    for (auto& it : q_) {
        if (window_full()) break;
        if (it.sent) continue;
        if (!send(it)) break;
    }
    inflight_seen_.store(inflight_, std::memory_order_relaxed);
    wants_new_.store(!resync_ && !window_full(), std::memory_order_relaxed);
}

void Publisher::check_place(uint64_t chain, uint64_t js_seq) const {
    // Our messages occupy consecutive sequences after start_js_seq_: with start_js_seq_ 100 and
    // first_chain_ 7, chain 7 belongs at 101 and chain 9 at 103.
    if (js_seq - start_js_seq_ == chain - first_chain_ + 1) return;
    throw Fatal(1, fmt::format("another source publishes on {}: JetStream message {} is not where this relay's "
                               "message {} belongs; stopping", o_.subject, js_seq, chain));
}

Publisher::Item* Publisher::find(uint64_t chain) {
    // q_ holds consecutive chains, so the index is the distance from the front: front 40 and chain
    // 43 give q_[3].
    if (q_.empty() || chain < q_.front().chain) return nullptr;
    uint64_t i = chain - q_.front().chain;
    return i < q_.size() ? &q_[i] : nullptr;
}

bool Publisher::send(Item& it) {
    // A length other than size means the bytes live only in the spool files, so files_ is set
    // here.
    if (it.bytes.size() != it.size) {
        if (!files_->read(it.where, it.size, it.bytes))
            throw Fatal(1, fmt::format("cannot read message {} back from the spool files", it.chain));
        if (it.head) write_header(it.bytes.data(), *it.head);
    }
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, o_.subject.c_str(), nullptr, reinterpret_cast<const char*>(it.bytes.data()),
                       static_cast<int>(it.bytes.size())) != NATS_OK)
        return false;
    Own<natsMsg> m(raw);
    // Another run never reuses an id, so JetStream's de-duplication cannot swallow a message of ours.
    std::string id = fmt::format("{:08x}-{}", run_, it.chain);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = 2000;
    // The server refuses the publish when the stream's last sequence differs, so a foreign message
    // in between makes it fail instead of being stored inside our chain.
    po.ExpectLastSeq = base_;  // 0 (unset) only for the first message of an empty stream
    natsMsg* out = m.release();
    natsStatus s = js_PublishMsgAsync(js_, &out, &po);
    m.reset(out);  // still ours when not sent
    if (s != NATS_OK) {
        // Not sent; try again on a later pump, after the connection is back.
        failed(fmt::format("cannot publish ({})", status_text(s)));
        return false;
    }
    it.sent = true;
    ++inflight_;
    ++base_;
    return true;
}

Publisher::Probe Publisher::ask(uint64_t oldest) const {
    Probe p;
    p.oldest = oldest;
    p.f = last_message(js_, js_stream_, o_.subject, p.last, p.err, kProbeWaitMs);
    if (p.f == Fetch::Failed) {
        // Paced: while the broker is away each question fails at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return p;
    }
    if (p.f == Fetch::Empty) {
        // Only a stream that never held a message may take one without an expected predecessor;
        // one recovering after a restart can answer "none" for a moment.
        jsStreamInfo* raw = nullptr;
        natsStatus s = js_GetStreamInfo(&raw, js_, js_stream_.c_str(), nullptr, nullptr);
        Own<jsStreamInfo> si(raw);
        // si is read only after a successful call. A stream whose last sequence is not 0 once held
        // messages, so its empty answer is taken as a passing failure.
        if (s != NATS_OK || si->State.LastSeq != 0) {
            p.f = Fetch::Failed;
            p.err = s != NATS_OK ? status_text(s) : "the stream holds no relay message";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return p;
    }
    // Nothing to check when the newest message is another run's or older than oldest. With q_
    // empty, oldest is the largest value, so this always returns.
    if (p.last.d.h.run != run_ || p.last.d.h.chain < oldest) return p;
    // Ours stand after it: it must be in its place, or another source's message took that place.
    natsMsg* raw = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kProbeWaitMs;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&raw, js_, js_stream_.c_str(), start_js_seq_ + 1 + (oldest - first_chain_), &jo, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
        p.f = Fetch::Failed;
        p.err = status_text(s, jerr);
        return p;
    }
    Own<natsMsg> m(raw);
    Decoded d;
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(m ? natsMsg_GetData(raw) : nullptr),
                               m ? static_cast<size_t>(natsMsg_GetDataLength(raw)) : 0);
    // Not found: removed since by retention limits, which keep the numbers.
    p.oldest_in_place = s == NATS_NOT_FOUND || (decode(b, d) && d.h.run == run_ && d.h.chain == oldest);
    return p;
}

bool Publisher::resync() {
    // get() below invalidates the future, so the call after a finished probe starts the next one;
    // only one probe runs at a time.
    if (!probe_.valid()) {
        uint64_t oldest = q_.empty() ? ~0ull : q_.front().chain;
        probe_ = std::async(std::launch::async, [this, oldest] { return ask(oldest); });
    }
    if (probe_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    Probe p = probe_.get();
    last_err_ = p.f == Fetch::Failed ? p.err : "";
    if (p.err.find("not a relay message") != std::string::npos) throw Fatal(1, p.err);
    p_oldest_ = p.oldest;
    p_in_place_ = p.oldest_in_place;
    return p.f != Fetch::Failed && apply_resync(p.f, p.last);
}

bool Publisher::apply_resync(Fetch f, const LastMsg& last) {
    uint64_t js_seq = f == Fetch::Found ? last.js_seq : 0;
    bool ours = f == Fetch::Found && last.d.h.run == run_ && last.d.h.chain >= first_chain_;
    // Another source's newest message is accepted only at start_js_seq_, the sequence that was
    // newest at start, meaning nothing has been stored since; anything else means the stream moved
    // under us.
    if (!ours && f == Fetch::Found && js_seq != start_js_seq_)
        throw Fatal(1, fmt::format("another source publishes on {}: JetStream message {} is not this relay's; "
                                   "stopping", o_.subject, js_seq));
    if (ours) check_place(last.d.h.chain, js_seq);
    if (ours && !p_in_place_)
        throw Fatal(1, fmt::format("another source publishes on {}: relay message {} is missing from JetStream "
                                   "where it belongs; stopping", o_.subject, p_oldest_));
    // Our stored messages up to last's chain stay published; all kept after it, or all of kept_
    // when none of ours is stored, go back to q_.
    restore_after(ours ? std::optional(last.d.h.chain) : std::nullopt);
    for (auto& it : q_) {
        if (ours && it.chain <= last.d.h.chain) it.acked = true;
        else it.sent = false;
    }
    base_ = js_seq;
    resync_ = false;
    nag_.clear();
    pop_acked();
    return true;
}

}  // namespace tolvane::bridge
