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
constexpr int64_t kUnansweredMs = 2500;   // no word of a pull after this: it was lost

}  // namespace

Puller::Puller(natsConnection* nc, const std::string& js_stream, const std::string& durable)
    : nc_(nc), next_subject_(fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", js_stream, durable)) {
    subscribe();
}

// The NATS C client 3.4.1 may crash when a subscription is freed while its
// read loop hands it a message: a retired one is only unsubscribed here,
// and freed after the connection is closed.
void Puller::restart() {
    natsSubscription_Unsubscribe(sub_.get());
    retired_.push_back(std::move(sub_));
    outstanding_ = 0;
    unanswered_ = 0;
    answered_ = false;
    subscribe();
}

// A fresh inbox, so that late answers to earlier pulls never reach this one.
void Puller::subscribe() {
    natsInbox* in = nullptr;
    if (natsInbox_Create(&in) != NATS_OK) throw Fatal(1, "cannot create an inbox");
    std::snprintf(inbox_, sizeof inbox_, "%s", in);
    natsInbox_Destroy(in);
    natsSubscription* s = nullptr;
    if (natsStatus st = natsConnection_SubscribeSync(&s, nc_, inbox_); st != NATS_OK)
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
    natsConnection_PublishRequest(nc_, next_subject_.c_str(), inbox_, req.data(), static_cast<int>(req.size()));
}

Puller::Got Puller::status_of(natsMsg* m) {
    const char* code = nullptr;
    if (natsMsgHeader_Get(m, "Status", &code) != NATS_OK || !code) return Got::Nothing;
    if (std::strcmp(code, "100") == 0) return Got::Nothing;  // heartbeat
    outstanding_ = 0;
    unanswered_ = 0;
    pull_ended(false);
    if (std::strcmp(code, "503") == 0) return Got::Gone;  // no responders: no such consumer or stream
    if (std::strcmp(code, "409") == 0) {
        const char* why = nullptr;
        natsMsgHeader_Get(m, "Description", &why);
        if (why && std::strstr(why, "Deleted")) return Got::Gone;
    }
    return Got::End;  // 404 no messages, 408 expired, 409 leader change or limits
}

// Decides, at the end of each pull, how the next one takes the stream.
void Puller::pull_ended(bool full) {
    if (full && burst_) return;  // more is stored: take it at once
    const uint64_t now = mono_ns(), span = std::max<uint64_t>(1, now - cycle_ns_);
    const bool fast = cycle_bytes_ * 1'000'000'000ull / span >= kBurstBytesPerS;
    // A burst that ran a whole pause still measures the stream's rate; a
    // wait at the server that ended empty says nothing about it.
    if (burst_ || cycle_bytes_) burst_ = fast;
    hold_until_ns_ = burst_ ? now + kBurstPauseMs * 1'000'000 : 0;
    cycle_ns_ = now;
    cycle_bytes_ = 0;
}

Puller::Got Puller::next(Own<natsMsg>& m, int batch, int wait_ms) {
    if (reconnections() != reconnections_) {
        reconnections_ = reconnections();
        outstanding_ = 0;  // the server that held the pull may be a new one
    }
    if (outstanding_ <= 0 && hold_until_ns_) {
        const uint64_t now = mono_ns();
        if (now < hold_until_ns_) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(
                std::min<uint64_t>(hold_until_ns_ - now, static_cast<uint64_t>(wait_ms) * 1'000'000)));
            return Got::Nothing;
        }
        hold_until_ns_ = 0;
    }
    if (outstanding_ <= 0) request(batch);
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
    answered_ = true;
    if (natsMsg_GetDataLength(raw) == 0 && !natsMsg_GetReply(raw)) return status_of(raw);
    --outstanding_;
    unanswered_ = 0;
    cycle_bytes_ += static_cast<uint64_t>(natsMsg_GetDataLength(raw));
    if (outstanding_ == 0) pull_ended(true);
    deadline_ns_ = mono_ns() + kUnansweredMs * 1'000'000ull;
    return Got::Msg;
}

void Puller::ack(const std::string& reply) {
    natsConnection_PublishString(nc_, reply.c_str(), "+ACK");
}

}  // namespace tolvane::bridge
