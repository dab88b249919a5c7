// The JetStream side of `bridge out`: a spool of messages read from the
// ring but not yet stored, published with at most `window` in flight.
//
// Messages form a chain: each is published with the JetStream sequence its
// predecessor must have, so the stream can never hold them out of order.
// Any failure (timeout, lost connection, leader change) stops sending until
// nothing is in flight, then the newest stored message tells where to
// resume: ours, or another source's (the relay then stops).
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "natsutil.h"
#include "spoolfiles.h"
#include "wire.h"

namespace tolvane::bridge {

class Publisher {
public:
    Publisher(const OutOptions& o, std::string js_stream, uint32_t run);
    // js: the context whose acknowledgements come to on_ack.
    void set_js(jsCtx* js) { js_ = js; }
    // Every message enqueued from now on is written to these files too;
    // beyond --spool-memory, only there until it is sent.
    void set_files(SpoolFiles* f) { files_ = f; }
    // The newest stored message at the start (0 when the stream is empty).
    void start_at(uint64_t last_js_seq, uint64_t first_chain);

    // From the thread that reads the ring; the rest from the relay's own.
    void enqueue(uint64_t chain, Bytes bytes, uint64_t records);
    // A message an earlier run left in the spool files, sent from there
    // under this header (this run's numbering), not copied.
    void enqueue_filed(const Header& h, const SpoolFiles::Where& where, uint64_t size);
    // From the thread that reads the ring: the buffer of a message stored and
    // no longer kept (stale contents), or an empty one. Reusing these spares
    // the allocator fresh pages, which the kernel zeroes.
    Bytes spare();
    // Handles acknowledgements, resynchronises after failures, sends what may
    // be sent. Throws Fatal when another source publishes on the subject.
    void pump();
    // Waits up to ms for an acknowledgement or a new message to arrive.
    void wait_event(int ms);
    // Waits for a question still under way (before the JetStream context goes).
    void settle() {
        if (probe_.valid()) probe_.wait();
    }

    bool empty() const { return spooled_msgs() == 0; }
    uint64_t spooled_msgs() const { return spooled_msgs_.load(std::memory_order_relaxed); }
    bool full() const;
    uint64_t spooled_records() const { return spooled_records_.load(std::memory_order_relaxed); }
    uint64_t spooled_bytes() const { return spooled_bytes_.load(std::memory_order_relaxed); }
    // Spooled messages held in memory only (the spool files' disk was full).
    uint64_t unfiled_msgs() const { return unfiled_msgs_.load(std::memory_order_relaxed); }
    bool resyncing() const { return resync_.load(std::memory_order_relaxed); }
    std::atomic<uint64_t> published_msgs{0}, published_records{0};
    uint64_t failures = 0;

    static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);

private:
    struct Item {
        uint64_t chain;
        Bytes bytes;  // empty while only in the spool files
        uint64_t records, read_ns;
        bool sent, acked;
        uint64_t size = 0;
        SpoolFiles::Where where{};
        std::optional<Header> head{};  // put over the header read back from the files
    };
    struct AckEvent {
        uint64_t chain;
        bool ok;
        uint64_t js_seq;
        std::string err;
    };

    void take_events();
    void failed(const std::string& why);
    void pop_acked();
    bool send(Item& it);
    bool resync();
    bool apply_resync(Fetch f, const LastMsg& last);
    Item* find(uint64_t chain);
    // Our messages follow each other in the stream: one of another source between them breaks the chain.
    void check_place(uint64_t chain, uint64_t js_seq) const;

    const OutOptions& o_;
    std::string js_stream_;
    uint32_t run_;
    jsCtx* js_ = nullptr;
    SpoolFiles* files_ = nullptr;
    bool window_full() const { return inflight_ >= static_cast<int64_t>(o_.window); }
    std::deque<Item> q_;
    // Stored messages kept a while: a server killed before writing out what
    // it acknowledged comes back without them, and they are sent again.
    std::deque<Item> kept_;
    uint64_t kept_bytes_ = 0;
    void keep(Item&& it);
    void restore_after(std::optional<uint64_t> stored_chain);  // none: nothing of ours is stored
    std::vector<Item> incoming_;  // enqueued, not yet in q_ (under m_)
    std::vector<Item> taken_in_;  // take_events' side of the swap (relay thread only)
    std::vector<AckEvent> taken_events_;  // likewise for events_
    std::atomic<uint64_t> spooled_msgs_{0}, spooled_records_{0}, spooled_bytes_{0}, oldest_ns_{0}, unfiled_msgs_{0};
    int64_t inflight_ = 0;
    // The relay's thread tells the client's callback and the reader when it
    // needs waking: once answers are due, and for new messages only while it may send.
    std::atomic<int64_t> inflight_seen_{0};
    std::atomic<bool> wants_new_{true};
    bool answers_due() const;  // under m_
    uint64_t base_ = 0, start_js_seq_ = 0, first_chain_ = 0;
    std::atomic<bool> resync_{false};
    Nagger nag_;
    std::string last_err_;
    // The question asked while resynchronising runs on its own thread, so
    // that reading the ring into the spool never waits for the broker.
    struct Probe {
        Fetch f = Fetch::Failed;
        LastMsg last;
        std::string err;
        // The oldest message not known stored, where ours must stand if stored at all.
        uint64_t oldest = 0;
        bool oldest_in_place = true;
    };
    Probe ask(uint64_t oldest) const;
    std::future<Probe> probe_;
    uint64_t p_oldest_ = 0;
    bool p_in_place_ = true;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<AckEvent> events_;
    std::vector<Bytes> spares_;  // under m_
};

}  // namespace tolvane::bridge
