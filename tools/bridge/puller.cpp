#include "puller.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvane::bridge {

namespace {

constexpr int64_t kExpiresMs = 1000;      // a pull waits this long for messages on the server
constexpr int64_t kUnansweredMs = 2500;   // no word of a request after this: it was lost

const char* header(natsMsg* m, const char* key) {
    const char* v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : nullptr;
}

}  // namespace

Puller::Puller(natsConnection* nc, jsCtx* js, const std::string& js_stream, const std::string& durable,
               const std::string& subject)
    : nc_(nc),
      js_(js),
      js_stream_(js_stream),
      next_subject_(fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", js_stream, durable)),
      direct_subject_(fmt::format("$JS.API.DIRECT.GET.{}", js_stream)),
      subject_(subject) {
    subscribe();
}

// The NATS C client 3.4.1 may crash when a subscription is freed while its
// read loop hands it a message: a retired one is only unsubscribed here,
// and freed after the connection is closed.
void Puller::restart(bool direct, uint64_t direct_above) {
    natsSubscription_Unsubscribe(sub_.get());
    retired_.push_back(std::move(sub_));
    outstanding_ = 0;
    unanswered_ = 0;
    answered_ = false;
    direct_ok_ = direct && direct_refused_.empty();
    direct_above_ = direct_above;
    direct_on_ = false;
    seen_seq_ = seen_pending_ = 0;
    win_end_seq_ = 0;
    subscribe();
}

// A fresh inbox, so that late answers to earlier requests never reach this
// one; pulls and direct gets are answered on two subjects under it.
void Puller::subscribe() {
    natsInbox* in = nullptr;
    if (natsInbox_Create(&in) != NATS_OK) throw Fatal(1, "cannot create an inbox");
    const std::string inbox = in;
    natsInbox_Destroy(in);
    pull_reply_ = inbox + ".p";
    direct_reply_ = inbox + ".d";
    natsSubscription* s = nullptr;
    if (natsStatus st = natsConnection_SubscribeSync(&s, nc_, (inbox + ".*").c_str()); st != NATS_OK)
        throw Fatal(1, "cannot subscribe to an inbox: " + status_text(st));
    sub_.reset(s);
    // Each pull bounds what it brings; the client must not drop any of it.
    natsSubscription_SetPendingLimits(s, -1, -1);
}

void Puller::request(int batch) {
    std::string req = burst_ ? fmt::format(R"({{"batch":{},"no_wait":true}})", batch)
                             : fmt::format(R"({{"batch":{},"expires":{}}})", batch, kExpiresMs * 1'000'000);
    outstanding_ = batch;
    answered_ = false;
    deadline_ns_ = mono_ns() + kUnansweredMs * 1'000'000ull;
    // A failed send (disconnected) is noticed by the deadline.
    natsConnection_PublishRequest(nc_, next_subject_.c_str(), pull_reply_.c_str(), req.data(),
                                  static_cast<int>(req.size()));
}

Puller::Got Puller::status_of(natsMsg* m) {
    const char* code = header(m, "Status");
    if (!code) return Got::Nothing;
    if (std::strcmp(code, "100") == 0) return Got::Nothing;  // heartbeat
    outstanding_ = 0;
    unanswered_ = 0;
    pull_ended(false);
    if (std::strcmp(code, "503") == 0) return Got::Gone;  // no responders: no such consumer or stream
    if (std::strcmp(code, "409") == 0) {
        const char* why = header(m, "Description");
        if (why && std::strstr(why, "Deleted")) return Got::Gone;
    }
    return Got::End;  // 404 no messages, 408 expired, 409 leader change or limits
}

// Decides, at the end of each pull, how the next one takes the stream.
void Puller::pull_ended(bool full) {
    const uint64_t now = mono_ns();
    // How fast the stream grows, over kBurstPauseMs at least: its end moved
    // by so many messages of about the size of those pulled.
    const uint64_t end_seq = seen_seq_ + seen_pending_;
    uint64_t written = 0;
    bool judged = false;
    if (seen_seq_ && !win_end_seq_) {
        win_ns_ = now, win_end_seq_ = end_seq, win_bytes_ = win_msgs_ = 0;
    } else if (seen_seq_ && now - win_ns_ >= kBurstPauseMs * 1'000'000) {
        const uint64_t grew = end_seq > win_end_seq_ ? end_seq - win_end_seq_ : 0;
        written = grew * (win_bytes_ / std::max<uint64_t>(1, win_msgs_)) * 1'000'000'000ull / (now - win_ns_);
        judged = true;
        win_ns_ = now, win_end_seq_ = end_seq, win_bytes_ = win_msgs_ = 0;
    }
    // No pull is outstanding here: direct gets go on after the last message pulled.
    if (direct_ok_ && seen_seq_ && (direct_above_ == 0 || (judged && written >= direct_above_))) {
        direct_on_ = true;
        direct_answered_ = false;
        burst_ = false;
        hold_until_ns_ = 0;
        cycle_ns_ = now;
        cycle_bytes_ = 0;
        ask_seq_ = want_seq_ = seen_seq_ + 1;
        last_seq_ = end_seq;
        last_asked_ns_ = 0;
        last_grew_ns_ = now;
        avg_bytes_ = std::max<uint64_t>(1, msg_bytes_);
        growing_fast_ = written >= kBurstBytesPerS;
        deadline_ns_ = now + kUnansweredMs * 1'000'000ull;
        return;
    }
    if (full && burst_ && !direct_ok_) return;  // more is stored: take it at once
    const uint64_t span = std::max<uint64_t>(1, now - cycle_ns_);
    const bool fast = cycle_bytes_ * 1'000'000'000ull / span >= kBurstBytesPerS;
    // A burst that ran a whole pause still measures the stream's rate; a
    // wait at the server that ended empty says nothing about it.
    if (burst_ || cycle_bytes_) burst_ = fast;
    hold_until_ns_ = burst_ && !direct_ok_ ? now + kBurstPauseMs * 1'000'000 : 0;
    cycle_ns_ = now;
    cycle_bytes_ = 0;
}

Puller::Got Puller::leave_direct(std::string refused) {
    direct_on_ = false;
    burst_ = false;
    if (!refused.empty()) direct_refused_ = std::move(refused);
    return Got::Moved;
}

// Asks for the stream's last sequence, at most every kLastSeqEveryMs; false
// when it went back (purged, re-created) or cannot be asked: the consumer
// knows what to do then.
bool Puller::refresh_last() {
    const uint64_t now = mono_ns();
    if (now - last_asked_ns_ < kLastSeqEveryMs * 1'000'000) return true;
    last_asked_ns_ = now;
    jsStreamInfo* raw = nullptr;
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = kUnansweredMs;
    if (js_GetStreamInfo(&raw, js_, js_stream_.c_str(), &o, nullptr) != NATS_OK) return false;
    Own<jsStreamInfo> si(raw);
    if (si->State.LastSeq < last_seq_) return false;
    // Growing fast: the newest blocks are being written; idle: all may be read.
    const uint64_t span = std::max<uint64_t>(1, now - last_grew_ns_);
    const uint64_t grown = (si->State.LastSeq - last_seq_) * avg_bytes_;
    if (si->State.LastSeq != last_seq_ || now - last_grew_ns_ >= kLastSeqEveryMs * 4'000'000) {
        growing_fast_ = grown * 1'000'000'000ull / span >= kBurstBytesPerS;
        last_grew_ns_ = now;
    }
    last_seq_ = si->State.LastSeq;
    return true;
}

Puller::Got Puller::next_direct(Own<natsMsg>& m, AckInfo& info, int wait_ms) {
    if (direct_gets_denied()) return leave_direct("not permitted");
    const uint64_t now = mono_ns();
    // The rate says something once answers come; silence is left to the deadline.
    if (direct_answered_ && now - cycle_ns_ >= kDirectLeaveAfterMs * 1'000'000) {
        const bool slow = cycle_bytes_ * 1'000'000'000ull / (now - cycle_ns_) < direct_above_ / 8;
        cycle_ns_ = now;
        cycle_bytes_ = 0;
        if (slow) return leave_direct();  // the consumer waits at the server for what comes next
    }
    // While the stream grows fast, the newest kKeepBackBytes (two of the
    // server's largest blocks) stay unread: a read of the block being
    // written makes the server regrow its write buffer.
    auto limit = [&] {
        const uint64_t keep = growing_fast_ ? kKeepBackBytes / avg_bytes_ + 1 : 0;
        return last_seq_ > keep ? last_seq_ - keep : 0;
    };
    if (ask_seq_ > limit() && !refresh_last()) return leave_direct();
    // The writer slowed down with a backlog left: large pulls drain it
    // about twice as fast, and the block being written is far ahead.
    if (direct_above_ && !growing_fast_ && last_seq_ - want_seq_ >= kDirectBacklogPull) return leave_direct();
    if (ask_seq_ > limit() && want_seq_ == ask_seq_) {
        // Everything that may be read is here: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int>(wait_ms, kLastSeqEveryMs)));
        return Got::Nothing;
    }
    const uint64_t window = std::clamp<uint64_t>(kDirectInFlightBytes / msg_bytes_, 1, kDirectInFlight);
    const uint64_t upto = limit();
    // The first request after a pause starts the wait for an answer afresh.
    if (want_seq_ == ask_seq_ && ask_seq_ <= upto) deadline_ns_ = now + kUnansweredMs * 1'000'000ull;
    for (; ask_seq_ <= upto && ask_seq_ - want_seq_ < window; ++ask_seq_) {
        char req[48];
        const int n = std::snprintf(req, sizeof req, R"({"seq":%llu})", static_cast<unsigned long long>(ask_seq_));
        natsConnection_PublishRequest(nc_, direct_subject_.c_str(), direct_reply_.c_str(), req, n);
    }
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(&raw, sub_.get(), wait_ms) != NATS_OK) {
        if (mono_ns() <= deadline_ns_) return Got::Nothing;
        return leave_direct();  // seconds without an answer: lost with a server, say
    }
    m.reset(raw);
    // Pulled messages keep their own subject and carry a reply; answers to
    // direct gets come on their inbox.
    if (natsMsg_GetReply(raw) || direct_reply_ != natsMsg_GetSubject(raw)) return Got::Nothing;
    deadline_ns_ = mono_ns() + kUnansweredMs * 1'000'000ull;
    direct_answered_ = true;
    if (const char* code = header(raw, "Status")) {
        // 404: removed meanwhile (limits, purge); the consumer counts what is gone.
        if (std::strcmp(code, "404") == 0) return leave_direct();
        const char* why = header(raw, "Description");
        return leave_direct(fmt::format("status {}{}{}", code, why ? " " : "", why ? why : ""));
    }
    const char* seq_text = header(raw, "Nats-Sequence");
    const uint64_t seq = seq_text ? std::strtoull(seq_text, nullptr, 10) : 0;
    if (seq != want_seq_) return leave_direct(fmt::format("answered message {} for {}", seq, want_seq_));
    ++want_seq_;
    const char* subject = header(raw, "Nats-Subject");
    if (!subject || subject_ != subject) return Got::Nothing;  // another subject's, in a shared stream
    info.stream_seq = seq;
    info.pending = last_seq_ - seq;
    const uint64_t len = static_cast<uint64_t>(natsMsg_GetDataLength(raw));
    cycle_bytes_ += len;
    msg_bytes_ = std::max(msg_bytes_, len);
    avg_bytes_ = std::max<uint64_t>(1, (avg_bytes_ * 15 + len) / 16);
    return Got::Msg;
}

Puller::Got Puller::next(Own<natsMsg>& m, AckInfo& info, int batch, int wait_ms) {
    if (reconnections() != reconnections_) {
        reconnections_ = reconnections();
        outstanding_ = 0;  // the server that held the pull may be a new one
        if (direct_on_) return leave_direct();
    }
    if (direct_on_) return next_direct(m, info, wait_ms);
    if (outstanding_ <= 0 && hold_until_ns_) {
        const uint64_t now = mono_ns();
        if (now < hold_until_ns_) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(
                std::min<uint64_t>(hold_until_ns_ - now, static_cast<uint64_t>(wait_ms) * 1'000'000)));
            return Got::Nothing;
        }
        hold_until_ns_ = 0;
    }
    if (outstanding_ <= 0)
        request(direct_ok_ && seen_pending_ < static_cast<uint64_t>(kProbeBatch) ? std::min(batch, kProbeBatch) : batch);
    natsMsg* raw = nullptr;
    natsStatus s = natsSubscription_NextMsg(&raw, sub_.get(), wait_ms);
    if (s != NATS_OK) {
        if (mono_ns() > deadline_ns_) {
            if (!answered_) ++unanswered_;
            outstanding_ = 0;  // lost with a server, or expired unnoticed: ask again
            return Got::End;
        }
        return Got::Nothing;
    }
    m.reset(raw);
    if (direct_reply_ == natsMsg_GetSubject(raw)) return Got::Nothing;  // a direct get's, from before
    answered_ = true;
    if (natsMsg_GetDataLength(raw) == 0 && !natsMsg_GetReply(raw)) return status_of(raw);
    const bool ours = parse_ack_subject(natsMsg_GetReply(raw), info);
    if (ours) seen_seq_ = info.stream_seq, seen_pending_ = info.pending;
    --outstanding_;
    unanswered_ = 0;
    cycle_bytes_ += static_cast<uint64_t>(natsMsg_GetDataLength(raw));
    win_bytes_ += static_cast<uint64_t>(natsMsg_GetDataLength(raw));
    ++win_msgs_;
    msg_bytes_ = std::max<uint64_t>(msg_bytes_, static_cast<uint64_t>(natsMsg_GetDataLength(raw)));
    if (outstanding_ == 0) pull_ended(true);
    deadline_ns_ = mono_ns() + kUnansweredMs * 1'000'000ull;
    return ours ? Got::Msg : Got::Nothing;
}

void Puller::ack(const std::string& reply) {
    natsConnection_PublishString(nc_, reply.c_str(), "+ACK");
}

}  // namespace tolvane::bridge
