#include "publisher.h"

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tolvane::bridge {

namespace {
// Wait for the newest stored message while resynchronising: while a new
// leader is being elected, a long one only delays noticing it.
constexpr int64_t kProbeWaitMs = 500;
}  // namespace

Publisher::Publisher(const OutOptions& o, std::string js_stream, uint32_t run)
    : o_(o), js_stream_(std::move(js_stream)), run_(run) {}

void Publisher::start_at(uint64_t last_js_seq, uint64_t first_chain) {
    base_ = start_js_seq_ = last_js_seq;
    first_chain_ = first_chain;
}

void Publisher::enqueue(uint64_t chain, std::vector<uint8_t> bytes, uint64_t records) {
    spooled_records_ += records;
    spooled_bytes_ += bytes.size();
    q_.push_back(Item{chain, std::move(bytes), records, mono_ns(), false, false});
}

bool Publisher::full() const {
    if (spooled_bytes_ >= o_.spool_bytes) return true;
    return o_.spool_seconds > 0 && !q_.empty() && mono_ns() - q_.front().read_ns > o_.spool_seconds * 1e9;
}

void Publisher::on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<Publisher*>(closure);
    AckEvent ev{};
    const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    if (natsMsg_GetDataLength(msg) >= static_cast<int>(kHeaderSize)) {
        std::memcpy(&ev.chain, p + 8, 8);  // our own message: the chain number is at 8
        ev.ok = pa != nullptr && !pae;
        if (pae) {
            ev.err = status_text(pae->Err, pae->ErrCode);
            if (pae->ErrText && ev.err.find(pae->ErrText) == std::string::npos) ev.err += fmt::format(": {}", pae->ErrText);
        }
        std::lock_guard lk(self->m_);
        self->events_.push_back(std::move(ev));
    }
    natsMsg_Destroy(msg);
    self->cv_.notify_all();
}

void Publisher::wait_event(int ms) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !events_.empty(); });
}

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
    std::vector<AckEvent> evs;
    {
        std::lock_guard lk(m_);
        evs.swap(events_);
    }
    for (auto& e : evs) {
        --inflight_;
        Item* it = find(e.chain);
        if (!it) continue;
        if (e.ok) {
            it->acked = true;
        } else {
            it->sent = false;
            failed(fmt::format("publish of message {} failed ({})", e.chain, e.err));
        }
    }
}

void Publisher::pop_acked() {
    while (!q_.empty() && q_.front().acked) {
        ++published_msgs;
        published_records += q_.front().records;
        spooled_records_ -= q_.front().records;
        spooled_bytes_ -= q_.front().bytes.size();
        q_.pop_front();
    }
}

void Publisher::pump() {
    take_events();
    pop_acked();
    if (resync_ && (inflight_ > 0 || !resync())) {
        nag_.note([&] {
            fmt::print(stderr, "bridge out: still resynchronising ({} publishes unanswered, {} records spooled{})\n",
                       inflight_, spooled_records_,
                       last_err_.empty() ? "" : ", asking for the newest stored message: " + last_err_);
        });
        return;
    }
    for (auto& it : q_) {
        if (window_full()) break;
        if (it.sent) continue;
        if (!send(it)) break;
    }
}

Publisher::Item* Publisher::find(uint64_t chain) {
    if (q_.empty() || chain < q_.front().chain) return nullptr;
    uint64_t i = chain - q_.front().chain;
    return i < q_.size() ? &q_[i] : nullptr;
}

bool Publisher::send(Item& it) {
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

bool Publisher::resync() {
    if (!probe_.valid())
        probe_ = std::async(std::launch::async, [this] {
            Probe p;
            p.f = last_message(js_, js_stream_, o_.subject, p.last, p.err, kProbeWaitMs);
            // Paced: while the broker is away each question fails at once.
            if (p.f == Fetch::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return p;
        });
    if (probe_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    Probe p = probe_.get();
    last_err_ = p.f == Fetch::Failed ? p.err : "";
    if (p.err.find("not a relay message") != std::string::npos) throw Fatal(1, p.err);
    return p.f != Fetch::Failed && apply_resync(p.f, p.last);
}

bool Publisher::apply_resync(Fetch f, const LastMsg& last) {
    uint64_t js_seq = f == Fetch::Found ? last.js_seq : 0;
    bool ours = f == Fetch::Found && last.d.h.run == run_ && last.d.h.chain >= first_chain_;
    if (!ours && f == Fetch::Found && js_seq != start_js_seq_)
        throw Fatal(1, fmt::format("another source publishes on {}: JetStream message {} is not this relay's; "
                                   "stopping", o_.subject, js_seq));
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
