// Pull requests of the relay's own on a plain inbox subscription. The NATS
// C client 3.4.1's fetch call writes past its message array when messages
// of an earlier pull are still buffered; here each message is handled on
// its own, so a late message of an expired pull is just one more message.
//
// A consumer that keeps up with a stream written fast reads the block the
// server is writing, which slows the server's writes about threefold
// (nats-server 2.9, file storage, messages of about 100 kB). While messages
// come faster than kBurstBytesPerS, the puller therefore takes what is
// stored every kBurstPauseMs (pulls that do not wait) instead of each
// message as it is stored; below that it waits at the server as before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "natsutil.h"

namespace tolvane::bridge {

class Puller {
public:
    Puller(natsConnection* nc, const std::string& js_stream, const std::string& durable);

    enum class Got { Msg, End, Nothing, Gone };
    // Asks for a batch when none is outstanding, then waits up to wait_ms for
    // one message. End: the pull finished (expired, or the consumer has none
    // for now); Gone: the consumer was deleted or its stream lost.
    Got next(Own<natsMsg>& m, int batch, int wait_ms);
    // For a consumer created afresh: answers to earlier pulls never come back.
    void restart();
    // Acknowledges everything up to and including the message with this reply subject.
    void ack(const std::string& reply);
    // Pulls that went unanswered in a row (server restarted, consumer lost).
    int unanswered() const { return unanswered_; }
    // True while it takes the stream in bursts.
    bool bursting() const { return burst_; }

    static constexpr uint64_t kBurstBytesPerS = 32ull << 20;
    static constexpr uint64_t kBurstPauseMs = 100;

private:
    void subscribe();
    void request(int batch);
    Got status_of(natsMsg* m);
    void pull_ended(bool full);

    natsConnection* nc_;
    std::string next_subject_;
    char inbox_[64] = {};
    Own<natsSubscription> sub_;
    std::vector<Own<natsSubscription>> retired_;  // unsubscribed; freed once the connection is closed
    int outstanding_ = 0;
    uint64_t deadline_ns_ = 0;
    int unanswered_ = 0;
    bool answered_ = false;
    uint64_t reconnections_ = 0;
    bool burst_ = false;
    uint64_t hold_until_ns_ = 0;             // in bursts: no pull before this
    uint64_t cycle_ns_ = mono_ns(), cycle_bytes_ = 0;  // since the last pull ended
};

}  // namespace tolvane::bridge
