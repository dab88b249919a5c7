// Pull requests of the relay's own on a plain inbox subscription. The NATS
// C client 3.4.1's fetch call writes past its message array when messages
// of an earlier pull are still buffered; here each message is handled on
// its own, so a late message of an expired pull is just one more message.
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

private:
    void subscribe();
    void request(int batch);
    Got status_of(natsMsg* m);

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
};

}  // namespace tolvane::bridge
