// bridge in: JetStream -> local stream.
//
// Where to resume lives in the destination stream itself, in the last 96
// bytes of its user area: the next record sequence, the JetStream sequence
// of the last message applied and the head position at that moment. The
// head moves exactly once per record written, so after a crash between a
// write and the next save the head tells how many records of the
// redelivered message are already in the ring. The durable consumer is
// re-created from that floor at every start, since one killed mid-batch
// would redeliver out of order.
#include <fmt/core.h>
#include <nats/nats.h>
#include <tolvane.h>
#include <tolvane_layout.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "anchor.h"
#include "bridge.h"
#include "natsutil.h"
#include "wire.h"

namespace tolvane::bridge {

namespace {

class Sink {
public:
    Sink(const InOptions& o, uint32_t source) : o_(o), source_(source) {}

    // Opens the destination when it exists already; otherwise on the first message.
    bool open_existing(std::string& err) {
        void* probe = kx_Attach(o_.stream.c_str());
        if (!probe) return true;
        kx_CloseWrite(probe);
        return open(0, err);
    }

    bool is_open() const { return h_ != nullptr; }
    uint32_t item_size() const { return item_; }
    std::optional<uint64_t> floor_js_seq() const { return a_.js_seq ? std::optional(a_.js_seq) : std::nullopt; }
    bool resuming() const { return resumed_; }

    bool open(uint32_t item_size, std::string& err) {
        // kx_OpenWrite publishes a fresh parameter block: keep the relayed one.
        std::vector<uint8_t> keep;
        if (void* probe = kx_Attach(o_.stream.c_str())) {
            const auto* p = static_cast<const uint8_t*>(kx_GetParamPtr(probe));
            keep.assign(p, p + kParamsSize);
            kx_CloseWrite(probe);
        }
        h_ = kx_OpenWrite(o_.stream.c_str(), static_cast<int32_t>(item_size), 1000);
        if (!h_) {
            err = fmt::format("cannot open {} for writing: {}", o_.stream, kx_LastError());
            return false;
        }
        user_ = static_cast<uint8_t*>(kx_GetParamPtr(h_));
        if (!keep.empty()) std::memcpy(user_, keep.data(), kParamsSize);
        item_ = kx_ItemSize(h_);
        if (item_size && item_ < item_size) {
            err = fmt::format("{} holds records of up to {} bytes, the source up to {}", o_.stream, item_, item_size);
            return false;
        }
        items_ = load_items();
        scratch_.assign(item_ + 4, 0);
        if (auto a = load_anchor(user_, source_)) {
            a_ = *a;
            resumed_ = true;
            // Records of the message after the floor that reached the ring before a crash.
            uint32_t done = (kx_WritePos(h_) + items_ - a_.head_pos) % items_;
            if (a_.next_seq != kUnset) a_.next_seq += done;
            a_.head_pos = kx_WritePos(h_);
            if (done && !o_.quiet)
                fmt::print(stderr, "bridge in: {} records of the interrupted message were written already\n", done);
        } else {
            a_ = Anchor{kAnchorMagic, source_, 0, kUnset, 0, 0, kx_WritePos(h_), 0};
        }
        save_anchor(user_, a_);
        return true;
    }

    // Applies one message in chain order; duplicates are dropped by sequence.
    void apply(const Decoded& d, uint64_t js_seq) {
        const Header& h = d.h;
        if (a_.next_seq == kUnset) a_.next_seq = h.first_seq;
        // Chain 0 opens a relay whose JetStream stream held nothing (new, or
        // emptied by its age limit): its numbering starts over.
        // A relay that cannot relate its numbers to the previous ones says so.
        if ((h.chain == 0 && h.first_seq < a_.next_seq) ||
            (h.kind == Kind::Params && (h.flags & kFlagRenumber) && h.first_seq != a_.next_seq)) {
            fmt::print(stderr, "bridge in: the relay started over at sequence {} (was {})\n", h.first_seq, a_.next_seq);
            a_.next_seq = h.first_seq;
        }
        if (h.kind == Kind::Records || h.kind == Kind::Loss) {
            if (h.first_seq > a_.next_seq) {
                uint64_t gap = h.first_seq - a_.next_seq;
                fmt::print(stderr, "bridge in: sequences {} to {} never arrived (retention limits?); counted as lost\n",
                           a_.next_seq, h.first_seq - 1);
                a_.losses += gap;
                lost += gap;
                a_.next_seq = h.first_seq;
            }
        }
        switch (h.kind) {
        case Kind::Records:
            for (size_t i = 0; i < d.lengths.size(); ++i) {
                if (h.first_seq + i < a_.next_seq) {
                    ++duplicates;
                    continue;
                }
                uint32_t len = d.lengths[i];
                std::memcpy(scratch_.data(), d.data[i], carried(len));
                kx_Write(h_, scratch_.data(), static_cast<int32_t>(len));
                ++a_.next_seq;
                ++records;
                bytes += len;
            }
            last_stamp_ns = h.stamp_ns;
            break;
        case Kind::Loss:
            if (h.first_seq + h.count > a_.next_seq) {
                uint64_t n = h.first_seq + h.count - a_.next_seq;
                a_.losses += n;
                lost += n;
                a_.next_seq += n;
                if (!o_.quiet)
                    fmt::print(stderr, "bridge in: {} records before sequence {} {}\n", n, a_.next_seq,
                               h.flags & kFlagSkipped ? "were written while no relay ran, not relayed"
                               : h.flags & kFlagTorn  ? "were dropped, possibly torn while copied at the source"
                                                      : "were lost at the source");
            }
            break;
        case Kind::Params:
            std::memcpy(user_, d.body.data(), kParamsSize);
            ++params;
            break;
        case Kind::Stop:
            break;
        }
        a_.js_seq = js_seq;
        a_.head_pos = kx_WritePos(h_);
        save_anchor(user_, a_);
    }

    uint64_t records = 0, bytes = 0, lost = 0, duplicates = 0, params = 0, last_stamp_ns = 0;
    uint64_t next_seq() const { return a_.next_seq; }
    uint64_t losses_total() const { return a_.losses; }

private:
    static constexpr uint64_t kUnset = ~0ull;

    uint32_t load_items() const {
        uint32_t n;
        std::memcpy(&n, static_cast<const uint8_t*>(kx_HeaderPtr(h_)) + KX_HDR_ITEMS, 4);
        return n ? n : uint32_t(KX_DEFAULT_ITEMS);
    }

    const InOptions& o_;
    uint32_t source_;
    void* h_ = nullptr;
    uint8_t* user_ = nullptr;
    uint32_t item_ = 0, items_ = KX_DEFAULT_ITEMS;
    std::vector<uint8_t> scratch_;
    Anchor a_{};
    bool resumed_ = false;
};

// Deletes and re-creates the durable consumer from the floor, then binds to it.
natsSubscription* subscribe(jsCtx* js, const InOptions& o, const std::string& js_stream, const std::string& durable,
                            std::optional<uint64_t> floor, bool fresh_from_new, std::string& err) {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(js, js_stream.c_str(), durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
        err = status_text(s, jerr);
        return nullptr;
    }
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.AckPolicy = js_AckAll;
    cc.AckWait = 30'000'000'000LL;
    cc.FilterSubject = o.subject.c_str();
    cc.MaxAckPending = std::max(1000, o.fetch * 4);
    if (floor) {
        cc.DeliverPolicy = js_DeliverByStartSequence;
        cc.OptStartSeq = *floor + 1;
    } else {
        cc.DeliverPolicy = fresh_from_new ? js_DeliverNew : js_DeliverAll;
    }
    jsConsumerInfo* ci = nullptr;
    s = js_AddConsumer(&ci, js, js_stream.c_str(), &cc, nullptr, &jerr);
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return nullptr;
    }
    jsConsumerInfo_Destroy(ci);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = js_stream.c_str();
    so.Consumer = durable.c_str();
    natsSubscription* sub = nullptr;
    s = js_PullSubscribe(&sub, js, o.subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return nullptr;
    }
    return sub;
}

// One consumer per host and destination: bridges on other hosts keep theirs.
std::string default_durable(const std::string& stream) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string n = "tolvane_in_";
    for (char c : std::string(host) + "_" + stream) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

}  // namespace

int run_in(const InOptions& o) {
    const std::string js_stream = o.js_stream.empty() ? default_js_stream(o.subject) : o.js_stream;
    const std::string durable = o.durable.empty() ? default_durable(o.stream) : o.durable;
    Sink sink(o, name_hash(js_stream));
    std::string err;
    if (!sink.open_existing(err)) {
        fmt::print(stderr, "bridge in: {}\n", err);
        return 1;
    }

    natsConnection* nc = connect(o.server, "tolvane bridge in " + o.stream);
    if (!nc) return 0;
    jsCtx* js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 3000;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
        fmt::print(stderr, "bridge in: no JetStream context\n");
        return 1;
    }

    natsSubscription* sub = nullptr;
    bool told = false;
    auto resubscribe = [&] {
        if (sub) {
            natsSubscription_Destroy(sub);
            sub = nullptr;
        }
        while (!stopping()) {
            sub = subscribe(js, o, js_stream, durable, sink.floor_js_seq(), o.from_new && !sink.resuming(), err);
            if (sub) {
                told = false;
                return;
            }
            if (!told) fmt::print(stderr, "bridge in: cannot consume {} yet ({}); retrying\n", js_stream, err);
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    resubscribe();
    if (!o.quiet && sub)
        fmt::print(stderr, "bridge in: {} ({}) -> {}, consumer {}{}\n", o.subject, js_stream, o.stream, durable,
                   sink.floor_js_seq() ? fmt::format(", resuming after JetStream message {}", *sink.floor_js_seq())
                                       : "");

    uint64_t pending = 0, last_print = mono_ns(), rec_at_print = 0, bytes_at_print = 0;
    const uint64_t interval = static_cast<uint64_t>(o.interval_s * 1e9);
    auto print_status = [&](bool final) {
        uint64_t t = mono_ns();
        double dt = (t - last_print) / 1e9;
        if (!o.quiet)
            status_line(fmt::format("bridge in {}: {:.0f} rec/s {:.1f} MB/s, lag {} msgs, lost {}, written {} rec, "
                                    "next sequence {}{}",
                                    o.stream, (sink.records - rec_at_print) / dt, (sink.bytes - bytes_at_print) / dt / 1e6,
                                    pending, sink.losses_total(), sink.records, sink.next_seq(),
                                    final ? " (final)" : ""));
        last_print = t;
        rec_at_print = sink.records;
        bytes_at_print = sink.bytes;
    };

    int failures = 0;
    Decoded d;
    int rc = 0;
    // Chain numbers have no gaps; a consumer whose leader died with messages
    // in flight goes on after them, and ack-all would confirm them unseen.
    std::optional<uint64_t> last_chain;
    uint64_t refetched_after = ~0ull;
    while (!stopping() && sub) {
        natsMsgList list{};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // Returns as soon as messages came, not only when the batch is full.
        natsStatus s = natsSubscription_Fetch(&list, sub, o.fetch, 200, &jerr);
        if (s == NATS_OK && list.Count == 0) s = NATS_TIMEOUT;
        if (s == NATS_OK) {
            failures = 0;
            natsMsg* last = nullptr;
            bool refetch = false;
            for (int i = 0; i < list.Count; ++i) {
                natsMsg* m = list.Msgs[i];
                jsMsgMetaData* meta = nullptr;
                if (natsMsg_GetMetaData(&meta, m) != NATS_OK) continue;
                uint64_t js_seq = meta->Sequence.Stream;
                pending = meta->NumPending;
                jsMsgMetaData_Destroy(meta);
                std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                               static_cast<size_t>(natsMsg_GetDataLength(m)));
                std::string why;
                if (!decode(bytes, d, &why)) {
                    fmt::print(stderr, "bridge in: JetStream message {} is not a relay message ({}); skipped\n",
                               js_seq, why);
                } else {
                    if (!sink.is_open() && !sink.open(static_cast<uint32_t>(d.h.item_size), err)) {
                        fmt::print(stderr, "bridge in: {}\n", err);
                        rc = 1;
                        g_stop = true;
                        break;
                    }
                    if (d.h.item_size > sink.item_size()) {
                        fmt::print(stderr, "bridge in: {} holds records of up to {} bytes, the source up to {}\n",
                                   o.stream, sink.item_size(), d.h.item_size);
                        rc = 1;
                        g_stop = true;
                        break;
                    }
                    auto floor = sink.floor_js_seq();
                    if (last_chain && d.h.chain > *last_chain + 1 && floor && *floor != refetched_after) {
                        // Once per floor: if they are really gone (retention limits), the gap stands.
                        fmt::print(stderr, "bridge in: the consumer skipped relay messages {} to {}; fetching again "
                                           "after JetStream message {}\n", *last_chain + 1, d.h.chain - 1, *floor);
                        refetched_after = *floor;
                        refetch = true;
                        break;
                    }
                    sink.apply(d, js_seq);
                    last_chain = d.h.chain;
                }
                last = m;
            }
            if (last) natsMsg_Ack(last, nullptr);  // acknowledges the whole batch
            natsMsgList_Destroy(&list);
            if (refetch) resubscribe();
        } else if (s != NATS_TIMEOUT) {
            // Lost connection, leader change, consumer gone: retry, then rebuild from the floor.
            if (++failures % 25 == 0) {
                fmt::print(stderr, "bridge in: fetch keeps failing ({}); re-creating the consumer\n",
                           status_text(s, jerr));
                resubscribe();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        }
        if (interval && mono_ns() - last_print >= interval) print_status(false);
    }
    print_status(true);
    if (sub) natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    return rc;
}

}  // namespace tolvane::bridge
