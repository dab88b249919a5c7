// bridge out: local stream -> JetStream.
//
// Messages form a chain: each is published with the JetStream sequence its
// predecessor must have, so the stream can never hold them out of order.
// Any failure (timeout, lost connection, leader change) stops sending until
// nothing is in flight, then the newest stored message tells where to
// resume. Records carry the source writer's own numbering (kx_ReadSeq), so
// a gap in it is exactly what was lost; after a crash, the records from the
// newest stored message's next number up to the new claim are taken back
// from the ring as far as the writer has not reached them.
#include <fmt/core.h>
#include <nats/nats.h>
#include <tolvane.h>
#include <tolvane_layout.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge.h"
#include "natsutil.h"
#include "wire.h"

namespace tolvane::bridge {

static_assert(kUnknown == KX_LOST_UNKNOWN);

namespace {

// Wait for answers to the questions asked while starting and resynchronising.
constexpr int64_t kProbeWaitMs = 500;

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct AckEvent {
    uint64_t chain;
    bool ok;
    uint64_t js_seq;
    std::string err;
};

class Publisher {
public:
    Publisher(const OutOptions& o, std::string js_stream) : o_(o), js_stream_(std::move(js_stream)) {}
    void set_js(jsCtx* js) { js_ = js; }

    // Sequence of the newest stored message (0 when the stream is empty).
    void start_at(uint64_t last_js_seq) { base_ = last_js_seq; }

    void enqueue(uint64_t chain, std::vector<uint8_t> bytes, uint64_t records) {
        q_.push_back(Item{chain, std::move(bytes), records, false, false});
    }

    size_t queued() const { return q_.size(); }
    uint64_t unacked_records() const {
        uint64_t n = 0;
        for (auto& i : q_) n += i.records;
        return n;
    }
    bool resyncing() const { return resync_; }
    uint64_t published_msgs = 0, published_records = 0, failures = 0;

    static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* self = static_cast<Publisher*>(closure);
        AckEvent ev{};
        const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
        if (natsMsg_GetDataLength(msg) >= static_cast<int>(kHeaderSize)) {
            std::memcpy(&ev.chain, p + 8, 8);  // our own message: the chain number is at 8
            ev.ok = pa != nullptr;
            if (pa) ev.js_seq = pa->Sequence;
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

    // Waits up to ms for an acknowledgement to arrive.
    void wait_event(int ms) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !events_.empty(); });
    }

    // Handles acknowledgements, resynchronises after failures, sends what may be sent.
    void pump() {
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
                if (!resync_) {
                    ++failures;
                    fmt::print(stderr, "bridge out: publish of message {} failed ({}); resynchronising\n", e.chain,
                               e.err);
                    told_ns_ = mono_ns();
                }
                resync_ = true;
            }
        }
        while (!q_.empty() && q_.front().acked) {
            ++published_msgs;
            published_records += q_.front().records;
            q_.pop_front();
        }
        if (resync_) {
            if (inflight_ > 0 || !do_resync()) {
                if (mono_ns() - told_ns_ > 5'000'000'000ull) {
                    fmt::print(stderr, "bridge out: still resynchronising ({} publishes unanswered{})\n", inflight_,
                               last_err_.empty() ? "" : ", asking for the newest stored message: " + last_err_);
                    told_ns_ = mono_ns();
                }
                return;
            }
        }
        for (auto& it : q_) {
            if (inflight_ >= static_cast<int64_t>(o_.window)) break;
            if (it.sent) continue;
            if (!send(it)) break;
        }
    }

private:
    struct Item {
        uint64_t chain;
        std::vector<uint8_t> bytes;
        uint64_t records;
        bool sent, acked;
    };

    Item* find(uint64_t chain) {
        if (q_.empty() || chain < q_.front().chain) return nullptr;
        uint64_t i = chain - q_.front().chain;
        return i < q_.size() ? &q_[i] : nullptr;
    }

    bool send(Item& it) {
        natsMsg* m = nullptr;
        if (natsMsg_Create(&m, o_.subject.c_str(), nullptr, reinterpret_cast<const char*>(it.bytes.data()),
                           static_cast<int>(it.bytes.size())) != NATS_OK)
            return false;
        std::string id = fmt::format("{}-{}", js_stream_, it.chain);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        po.MaxWait = 2000;
        po.ExpectLastSeq = base_;  // 0 (unset) only for the first message of an empty stream
        natsStatus s = js_PublishMsgAsync(js_, &m, &po);
        if (m) natsMsg_Destroy(m);
        if (s != NATS_OK) {
            // Not sent; try again on a later pump, after the connection is back.
            if (!resync_) {
                ++failures;
                fmt::print(stderr, "bridge out: cannot publish ({}); resynchronising\n", status_text(s));
                told_ns_ = mono_ns();
            }
            resync_ = true;
            return false;
        }
        it.sent = true;
        ++inflight_;
        ++base_;
        return true;
    }

    bool do_resync() {
        LastMsg last;
        std::string err;
        // Short waits: while a new leader is being elected, a long one only delays noticing it.
        Fetch f = last_message(js_, js_stream_, o_.subject, last, err, kProbeWaitMs);
        last_err_ = f == Fetch::Failed ? err : "";
        if (f == Fetch::Failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        }
        uint64_t stored_chain = f == Fetch::Found ? last.d.h.chain : 0;
        bool any = f == Fetch::Found;
        for (auto& it : q_) {
            if (any && it.chain <= stored_chain) it.acked = true;
            else it.sent = false;
        }
        base_ = f == Fetch::Found ? last.js_seq : 0;
        resync_ = false;
        while (!q_.empty() && q_.front().acked) {
            ++published_msgs;
            published_records += q_.front().records;
            q_.pop_front();
        }
        return true;
    }

    jsCtx* js_ = nullptr;
    const OutOptions& o_;
    std::string js_stream_;
    std::deque<Item> q_;
    int64_t inflight_ = 0;
    uint64_t base_ = 0;
    bool resync_ = false;
    uint64_t told_ns_ = 0;
    std::string last_err_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<AckEvent> events_;
};

bool ensure_stream(jsCtx* js, const OutOptions& o, const std::string& name, std::string& err) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsOptions probe;
    jsOptions_Init(&probe);
    probe.Wait = kProbeWaitMs;
    natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), &probe, &jerr);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return true;
    }
    if (s != NATS_NOT_FOUND) {
        err = status_text(s, jerr);
        return false;
    }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {o.subject.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = o.memory ? js_MemoryStorage : js_FileStorage;
    cfg.Retention = js_LimitsPolicy;
    cfg.MaxMsgs = o.max_msgs;
    cfg.MaxBytes = o.max_bytes;
    cfg.MaxAge = static_cast<int64_t>(o.max_age_s * 1e9);
    cfg.Replicas = o.replicas;
    cfg.AllowDirect = true;
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return false;
    }
    jsStreamInfo_Destroy(si);
    return true;
}

struct Ring {
    const uint8_t* base = nullptr;
    uint32_t data_offset = 0, items = 0, item_size = 0, node_size = 0, first_pos = 0;

    explicit Ring(void* ring_handle) {
        base = static_cast<const uint8_t*>(kx_HeaderPtr(ring_handle));
        if (!base) return;
        data_offset = load32(base + KX_HDR_DATA_OFFSET);
        items = load32(base + KX_HDR_ITEMS);
        item_size = load32(base + KX_HDR_ITEM_SIZE);
        node_size = item_size + KX_LENGTH_WORD;
        first_pos = data_offset / node_size;
    }
    bool valid_pos(uint32_t p) const { return base && items && p >= first_pos && p - first_pos < items; }
    const uint8_t* node(uint32_t k) const { return base + data_offset + size_t(k) * node_size; }
};

// Records [from, to) of the source's numbering, taken back from the ring
// after a crash: the oldest may be gone already (lost), the next ones may
// have been reached by the writer while being copied (torn), the rest are
// intact. reader holds a claim made when the writer had written `to`.
struct TakeBack {
    uint64_t lost = 0, torn = 0;
    std::vector<uint8_t> cells;
    std::vector<uint32_t> lens;
    std::string why;  // set when none could be checked
};

TakeBack take_back(void* reader, const std::string& stream, uint64_t from, uint64_t to) {
    TakeBack t;
    Ring r(kx_HandleIs(reader));
    if (!r.valid_pos(r.first_pos)) {
        t.lost = to - from;
        t.why = "the ring's header cannot be read";
        return t;
    }
    // Node k holds record k mod items; at the claim, the oldest intact one is to - (items - 1).
    uint64_t lo = to - from < r.items ? from : to - (r.items - 1);
    t.lost = lo - from;
    uint64_t n = to - lo;
    t.cells.assign(size_t(n) * r.item_size, 0);
    t.lens.assign(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* node = r.node(static_cast<uint32_t>((lo + i) % r.items));
        uint32_t len = load32(node);
        t.lens[i] = len == 0 || len > r.item_size ? 0 : len;  // an empty node: only a damaged stream
        std::memcpy(t.cells.data() + size_t(i) * r.item_size, node + KX_LENGTH_WORD, carried(t.lens[i]));
    }
    // How far the writer got meanwhile, exactly: a second claim's number.
    uint64_t written = kUnknown;
    bool slot_free = false;
    if (void* probe = kx_OpenRead(stream.c_str())) {
        slot_free = kx_TailIs(probe) >= 0;
        if (slot_free) written = kx_ReadSeq(probe);
        kx_CloseRead(probe);
    }
    if (written == kUnknown || written < to) {
        t.why = slot_free ? "the writer's count cannot be known" : "no reader slot free to check them";
        t.torn = n;
    } else if (written >= lo + r.items) {
        // Record k may be torn once the writer has begun record k + items.
        t.torn = std::min<uint64_t>(n, written - r.items - lo + 1);
    }
    if (std::find(t.lens.begin() + t.torn, t.lens.end(), 0u) != t.lens.end()) {
        t = TakeBack{};
        t.lost = to - from;
        t.why = "a node holds no record";
        return t;
    }
    t.cells.erase(t.cells.begin(), t.cells.begin() + size_t(t.torn) * r.item_size);
    t.lens.erase(t.lens.begin(), t.lens.begin() + t.torn);
    return t;
}

}  // namespace

int run_out(const OutOptions& o) {
    const std::string js_stream = o.js_stream.empty() ? default_js_stream(o.subject) : o.js_stream;
    const uint32_t source_id = name_hash(o.stream);

    // Attach without claiming first: the stream must exist, and a slot left
    // by a relay that died must be released through some handle.
    void* probe = kx_Attach(o.stream.c_str());
    if (!probe) {
        fmt::print(stderr, "bridge out: cannot attach to stream {}: {}\n", o.stream, kx_LastError());
        return 1;
    }

    natsConnection* nc = connect(o.server, "tolvane bridge out " + o.stream);
    if (!nc) {
        kx_CloseWrite(probe);
        return 1;
    }
    jsCtx* js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 3000;
    jo.PublishAsync.MaxPending = o.window;

    Publisher pub(o, js_stream);
    jo.PublishAsync.AckHandler = &Publisher::on_ack;
    jo.PublishAsync.AckHandlerClosure = &pub;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
        fmt::print(stderr, "bridge out: no JetStream context\n");
        return 1;
    }
    pub.set_js(js);

    std::string err;
    LastMsg last;
    Fetch f = Fetch::Failed;
    bool told = false;
    while (!stopping()) {
        if (ensure_stream(js, o, js_stream, err) &&
            (f = last_message(js, js_stream, o.subject, last, err, kProbeWaitMs)) != Fetch::Failed)
            break;
        if (err.find("not a relay message") != std::string::npos) {
            fmt::print(stderr, "bridge out: {}\n", err);
            return 1;
        }
        if (!told) fmt::print(stderr, "bridge out: JetStream not ready ({}); retrying\n", err);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (stopping()) return 0;

    void* rd = kx_OpenRead(o.stream.c_str());
    if (!rd || kx_TailIs(rd) < 0) {
        fmt::print(stderr, "bridge out: no free reader slot on {}\n", o.stream);
        return 1;
    }
    const int slot = kx_TailIs(rd);
    const uint32_t item = kx_ItemSize(rd);
    const uint64_t claim_seq = kx_ReadSeq(rd);
    uint64_t lost_seen = kx_LostRecords(rd);
    // Without the source's numbering the relay counts records itself, and losses go unseen.
    bool own_count = claim_seq == kUnknown || lost_seen == kUnknown;

    uint64_t chain = 0, next_seq = own_count ? 0 : claim_seq;
    bool renumber = false, prev_crashed = false;
    int prev_slot = -1;
    uint64_t gap = 0;  // records of the source between the newest stored message and the claim
    if (f == Fetch::Found) {
        const Header& h = last.d.h;
        chain = h.chain + 1;
        pub.start_at(last.js_seq);
        const uint64_t prev_next = h.next_seq();
        const bool same_source = h.source_id == source_id;
        prev_crashed = same_source && h.kind != Kind::Stop && h.slot != kNoSlot;
        if (prev_crashed) prev_slot = h.slot;
        if (own_count) {
            next_seq = prev_next;
        } else if (!same_source || (h.flags & kFlagOwnCount) || claim_seq < prev_next) {
            // Another source, or numbers that cannot be related to the source's: start over.
            renumber = true;
            if (!o.quiet)
                fmt::print(stderr, "bridge out: numbering starts over at {} (the relay was at {}{})\n", claim_seq,
                           prev_next,
                           !same_source ? ", another source" : claim_seq < prev_next ? ", the source's restarted" : "");
        } else {
            gap = claim_seq - prev_next;
            next_seq = prev_next;
        }
    }

    auto header = [&](Kind k, uint64_t first, uint64_t count, uint16_t flags = 0, uint32_t pos = 0) {
        Header h;
        h.kind = k;
        h.slot = static_cast<uint8_t>(slot);
        h.flags = static_cast<uint16_t>(flags | (own_count ? kFlagOwnCount : 0));
        h.chain = chain++;
        h.first_seq = first;
        h.count = count;
        h.item_size = item;
        h.pos_after = pos ? pos : kx_TailPos(rd);
        h.source_id = source_id;
        h.stamp_ns = wall_ns();
        return h;
    };
    std::vector<uint8_t> params(kParamsSize);
    auto send_params = [&](uint16_t flags) {
        std::vector<uint8_t> b;
        put_header(b, header(Kind::Params, next_seq, 0, flags));
        b.insert(b.end(), params.begin(), params.end());
        pub.enqueue(chain - 1, std::move(b), 0);
    };
    // pos_of(i): the reader's position after record i; 0 means its current tail.
    auto send_records = [&](const uint32_t* lens, const uint8_t* cells, uint32_t n, uint64_t& total,
                            auto pos_of) {
        for (uint32_t i = 0; i < n; i += o.max_batch) {
            uint32_t k = std::min(o.max_batch, n - i);
            std::vector<uint8_t> b;
            encode_records(b, header(Kind::Records, next_seq, k, 0, pos_of(i + k - 1)), lens + i,
                           cells + size_t(i) * item, item);
            pub.enqueue(chain - 1, std::move(b), k);
            next_seq += k;
            total += k;
        }
    };
    uint64_t total_records = 0, total_lost = 0, total_torn = 0, recovered = 0;
    auto send_loss = [&](uint64_t n, uint16_t flags) {
        if (n == 0) return;
        std::vector<uint8_t> b;
        put_header(b, header(Kind::Loss, next_seq, n, flags));
        pub.enqueue(chain - 1, std::move(b), 0);
        next_seq += n;
        total_lost += n;
        if (flags & kFlagTorn) total_torn += n;
    };
    auto read_params = [&](std::vector<uint8_t>& out) {
        const auto* p = static_cast<const uint8_t*>(kx_GetParamPtr(kx_HandleIs(rd)));
        std::vector<uint8_t> again(kParamsSize);
        // a writer may be rewriting it: take a copy that reads the same twice
        for (int i = 0; i < 100; ++i) {
            std::memcpy(out.data(), p, kParamsSize);
            std::memcpy(again.data(), p, kParamsSize);
            if (out == again) return;
        }
    };

    // A dead relay's slot goes first: the take-back check needs a slot of its own for a moment.
    if (prev_crashed && prev_slot != slot && kx_ReleaseSlot(probe, prev_slot) == 1 && !o.quiet)
        fmt::print(stderr, "bridge out: released slot {} left claimed by the previous run\n", prev_slot);
    kx_CloseWrite(probe);
    if (prev_crashed && own_count)
        fmt::print(stderr, "bridge out: the source's numbering is unknown; records the previous run left are not "
                           "taken back, nor counted\n");
    if (gap && prev_crashed) {
        TakeBack t = take_back(rd, o.stream, next_seq, claim_seq);
        if (!t.why.empty())
            fmt::print(stderr, "bridge out: cannot check the records the previous run left ({}); reported lost\n",
                       t.why);
        send_loss(t.lost, 0);
        send_loss(t.torn, kFlagTorn);
        recovered = t.lens.size();
        Ring r(kx_HandleIs(rd));
        const uint64_t first = next_seq;
        send_records(t.lens.data(), t.cells.data(), static_cast<uint32_t>(recovered), total_records,
                     [&](uint32_t i) { return r.first_pos + static_cast<uint32_t>((first + i + 1) % r.items); });
        if (t.lost + t.torn && !o.quiet)
            fmt::print(stderr, "bridge out: {} records the previous run left were overwritten, {} taken back\n",
                       t.lost + t.torn, recovered);
    } else if (gap) {
        // After a clean stop: what was written while no relay ran is not relayed.
        send_loss(gap, kFlagSkipped);
    }
    read_params(params);
    send_params(renumber ? kFlagRenumber : 0);
    if (!o.quiet)
        fmt::print(stderr, "bridge out: {} slot {} -> {} (JetStream stream {}), next sequence {}{}{}\n", o.stream,
                   slot, o.subject, js_stream, next_seq - recovered,
                   recovered ? fmt::format(", {} records taken back from the ring", recovered) : "",
                   own_count ? " (the source's numbering is unknown: counting records read)" : "");

    std::vector<uint8_t> cells(size_t(o.max_batch) * item);
    std::vector<uint32_t> lens(o.max_batch);
    std::vector<uint8_t> now_params(kParamsSize);
    uint64_t last_print = mono_ns(), rec_at_print = 0, bytes_at_print = 0, bytes_total = 0;
    const uint64_t interval = static_cast<uint64_t>(o.interval_s * 1e9);

    auto print_status = [&](bool final) {
        uint64_t t = mono_ns();
        double dt = (t - last_print) / 1e9;
        uint64_t pending = kx_NodesToRead(rd) + pub.unacked_records();
        if (!o.quiet)
            status_line(fmt::format("bridge out {}: {:.0f} rec/s {:.1f} MB/s, lag {} rec, lost {}{}, relayed {} rec "
                                    "in {} msgs{}{}",
                                    o.stream, (pub.published_records - rec_at_print) / dt,
                                    (bytes_total - bytes_at_print) / dt / 1e6, pending,
                                    own_count ? "unknown" : std::to_string(total_lost),
                                    total_torn ? fmt::format(" ({} possibly torn)", total_torn) : "",
                                    pub.published_records, pub.published_msgs,
                                    pub.resyncing() ? " (reconnecting)" : "", final ? " (final)" : ""));
        last_print = t;
        rec_at_print = pub.published_records;
        bytes_at_print = bytes_total;
    };

    while (!stopping()) {
        pub.pump();
        if (pub.queued() >= o.window) {
            pub.wait_event(20);
        } else {
            uint32_t n = kx_WaitForData(rd, pub.queued() ? 1 : 50);
            read_params(now_params);
            if (now_params != params) {
                params = now_params;
                send_params(0);
            }
            uint32_t got = n ? kx_ReadBatch(rd, cells.data(), o.max_batch, lens.data()) : 0;
            uint32_t skip = 0;
            if (!own_count) {
                const uint64_t lost = kx_LostRecords(rd);
                ReadAccount a = account_read(next_seq, kx_ReadSeq(rd), lost_seen, lost, got);
                lost_seen = lost;
                if (!a.known) {
                    fmt::print(stderr, "bridge out: {} cannot follow the source's numbering any more; counting "
                                       "records read from {}, losses unseen\n", o.stream, next_seq);
                    own_count = true;
                } else {
                    send_loss(a.missing, 0);
                    // Delivered, but the writer may have been rewriting them: not passed on as intact.
                    send_loss(a.torn, kFlagTorn);
                    skip = a.torn;
                }
            }
            if (got > skip) {
                for (uint32_t i = skip; i < got; ++i) bytes_total += lens[i];
                send_records(lens.data() + skip, cells.data() + size_t(skip) * item, got - skip, total_records,
                             [](uint32_t) { return 0u; });
            }
        }
        if (interval && mono_ns() - last_print >= interval) print_status(false);
    }

    // Clean stop: get everything stored, then say so, so that the next run
    // neither takes records back nor touches this slot.
    uint64_t deadline = mono_ns() + 5'000'000'000ull;
    while (pub.queued() && mono_ns() < deadline) {
        pub.pump();
        pub.wait_event(20);
    }
    bool clean = pub.queued() == 0;
    if (clean) {
        std::vector<uint8_t> b;
        Header h = header(Kind::Stop, next_seq, 0);
        h.slot = kNoSlot;
        put_header(b, h);
        pub.enqueue(h.chain, std::move(b), 0);
        while (pub.queued() && mono_ns() < deadline) {
            pub.pump();
            pub.wait_event(20);
        }
        clean = pub.queued() == 0;
    }
    print_status(true);
    if (clean) {
        kx_CloseRead(rd);
    } else {
        // Keep the slot claimed so the next run can take the unstored records back.
        fmt::print(stderr, "bridge out: {} records not stored in JetStream; the next run resumes them\n",
                   pub.unacked_records());
    }
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    return clean ? 0 : 1;
}

}  // namespace tolvane::bridge
