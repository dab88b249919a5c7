// Pull requests of the relay's own on a plain inbox subscription. The NATS
// C client 3.4.1's fetch call writes past its message array when messages
// of an earlier pull are still buffered; here each message is handled on
// its own, so a late message of an expired pull is just one more message.
//
// A consumer that keeps up with a stream written fast slows the server's
// writes several fold (nats-server 2.9, file storage, messages of about
// 100 kB): each read of the consumer holds the store's lock, also while it
// loads a whole block from disk, and reading the block being written makes
// the server keep and regrow that block's write buffer. So while the stream
// is written faster than a set rate, the puller leaves the consumer alone:
// on a single-replica stream that allows direct gets it asks the stream for
// each message by its sequence, up to the last one stored, kDirectInFlight
// at a time (fewer for large messages); the server answers those without
// holding the store's lock. When what comes falls below an eighth of that
// rate for kDirectLeaveAfterMs, it goes back to the consumer, which must
// first be re-created after the last message applied (Got::Moved). A stored
// backlog with no fast writer is drained faster by large pulls, so it also
// goes back when the writer slows down with more than kDirectBacklogPull
// messages left. Where direct gets are not allowed, while messages come
// faster than kBurstBytesPerS it takes what is stored every kBurstPauseMs
// (pulls that do not wait), and waits at the server below that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "natsutil.h"
#include "wire.h"

namespace tolvane::bridge {

class Puller {
public:
    Puller(natsConnection* nc, jsCtx* js, const std::string& js_stream, const std::string& durable,
           const std::string& subject);

    enum class Got { Msg, End, Nothing, Gone, Moved };
    // Asks for messages when none are outstanding, then waits up to wait_ms
    // for one, with its stream sequence and how many are stored after it.
    // End: the pull finished (expired, or the consumer has none for now);
    // Gone: the consumer was deleted or its stream lost; Moved: direct gets
    // went past the consumer, which must be re-created before pulling again.
    Got next(Own<natsMsg>& m, AckInfo& info, int batch, int wait_ms);
    // For a consumer created afresh: answers to earlier requests never come
    // back. direct: the stream may be read by direct gets, while it is written
    // at direct_above bytes/s or faster (0: always).
    void restart(bool direct, uint64_t direct_above);
    // Acknowledges everything up to and including the message with this reply subject.
    void ack(const std::string& reply);
    // Pulls that went unanswered in a row (server restarted, consumer lost).
    int unanswered() const { return unanswered_; }
    // The largest message so far, in bytes (1 before the first).
    uint64_t largest_msg() const { return msg_bytes_; }
    // Why direct gets will not work on this stream (not permitted, refused,
    // answered out of order); empty while they may.
    const std::string& direct_refused() const { return direct_refused_; }

    static constexpr uint64_t kBurstBytesPerS = 32ull << 20;
    static constexpr uint64_t kBurstPauseMs = 100;
    static constexpr uint64_t kDirectLeaveAfterMs = 1000;
    // Messages per pull at the stream's end while direct gets may take over:
    // a fast writer shows at once.
    static constexpr int kProbeBatch = 16;
    static constexpr uint64_t kDirectInFlight = 256;                 // requests, and
    static constexpr uint64_t kDirectInFlightBytes = 32ull << 20;    // their answers' bytes at most
    static constexpr uint64_t kLastSeqEveryMs = 10;             // how often it asks for the stream's end
    static constexpr uint64_t kKeepBackBytes = 16ull << 20;     // left unread while the stream grows fast
    static constexpr uint64_t kDirectBacklogPull = 1024;        // messages left once it does not: pulls take them

private:
    void subscribe();
    void request(int batch);
    Got status_of(natsMsg* m);
    void pull_ended(bool full);
    Got next_direct(Own<natsMsg>& m, AckInfo& info, int wait_ms);
    Got leave_direct(std::string refused = {});
    bool refresh_last();

    natsConnection* nc_;
    jsCtx* js_;
    std::string js_stream_, next_subject_, direct_subject_, subject_;
    std::string pull_reply_, direct_reply_;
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
    // Direct gets: allowed for this consumer, in use; the newest message
    // pulled and what was stored after it; the next sequence to ask for, the
    // next one expected back, the last one stored, and when that was asked.
    bool direct_ok_ = false, direct_on_ = false, direct_answered_ = false;
    std::string direct_refused_;
    uint64_t direct_above_ = 0;
    uint64_t seen_seq_ = 0, seen_pending_ = 0, msg_bytes_ = 1;  // the largest message so far
    // The stream's growth, measured between pulls: since when, its end then,
    // and what was pulled since.
    uint64_t win_ns_ = 0, win_end_seq_ = 0, win_bytes_ = 0, win_msgs_ = 0;
    uint64_t ask_seq_ = 0, want_seq_ = 0, last_seq_ = 0, last_asked_ns_ = 0;
    // How the stream grows: fast or not, since when, and its messages' average size.
    bool growing_fast_ = false;
    uint64_t last_grew_ns_ = 0, avg_bytes_ = 1;
};

}  // namespace tolvane::bridge
