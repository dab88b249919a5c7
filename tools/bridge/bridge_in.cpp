// bridge in: JetStream -> local stream.
//
// A relay object moving between three states: resume (connect, go on with
// the durable consumer where it stands consistent with the floor saved in B,
// else re-create it from that floor), pump (pull, apply, acknowledge; or,
// while the stream is written fast, read it by direct gets past the
// consumer) and resynchronise. Messages the consumer delivered that never
// arrived (a pull lost with a killed leader or a killed relay) are taken
// from the stream by their sequence, in order, and acknowledged with
// the consumer's own; a consumer that went away or was passed by direct gets
// is re-created from the floor. Whatever comes again at or below the floor
// is dropped.
#include <fmt/core.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "bridge.h"
#include "lib/units.h"
#include "natsutil.h"
#include "puller.h"
#include "sink.h"
#include "wire.h"

namespace tolvane::bridge {

namespace {

constexpr int64_t kPullBytes = 64 << 20;  // what one pull may bring at most
// Messages taken by their sequence, at most, where a consumer skipped some:
// more (a consumer far ahead of B) and it is re-created from the floor.
constexpr uint64_t kFillMax = 16384;
constexpr int64_t kGetWaitMs = 3000;

// One consumer per host and destination: bridges on other hosts keep theirs.
std::string default_durable(const std::string& stream) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string n = "tolvane_in_";
    for (char c : std::string(host) + "_" + stream) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

class InRelay {
public:
    explicit InRelay(const InOptions& o)
        : o_(o),
          js_stream_(o.js_stream.empty() ? default_js_stream(o.subject) : o.js_stream),
          durable_(o.durable.empty() ? default_durable(o.stream) : o.durable),
          sink_(o, name_hash(js_stream_)) {}
    // The read loop stops before the puller's subscription is destroyed.
    ~InRelay() {
        if (nc_) natsConnection_Close(nc_.get());
    }
    InRelay(const InRelay&) = delete;
    InRelay& operator=(const InRelay&) = delete;

    int run() {
        check_subject(o_.subject);
        sink_.open_existing();
        nc_ = connect(o_, "tolvane bridge in " + o_.stream);
        if (!nc_) return 0;
        js_ = jetstream(nc_.get(), 3000);
        State s = State::Resume;
        while (s != State::Done && !stopping()) {
            s = s == State::Resume ? resume() : pump();
            if (interval_ && mono_ns() - last_print_ >= interval_) print_status(false);
        }
        ack();
        print_status(true);
        return 0;
    }

private:
    enum class State { Resume, Pump, Done };

    State resume();
    State pump();
    State handle(natsMsg* m, const AckInfo& info);
    bool create_consumer(std::string& err);
    struct Stands {
        uint64_t delivered_stream = 0, delivered_consumer = 0, ack_floor = 0;
    };
    // Unasked: the consumer could not be asked about (no leader yet, say).
    enum class Standing { Consistent, Inconsistent, Unasked };
    Standing consumer_consistent(Stands& at, std::string& err);
    enum class Fill { Done, Failed, Stopped };
    Fill fill(uint64_t from, uint64_t to, std::string& err);
    State apply(natsMsg* m, uint64_t stream_seq, bool pulled);
    void learn_direct();
    void check_floor();
    void ack();
    int batch() const;
    void print_status(bool final);

    const InOptions& o_;
    const std::string js_stream_, durable_;
    Sink sink_;
    Own<natsConnection> nc_;
    Own<jsCtx> js_;
    std::unique_ptr<Puller> puller_;
    Decoded d_;
    // Chain numbers have no gaps; a consumer whose leader died with messages
    // in flight goes on after them, and ack-all would confirm them unseen.
    std::optional<uint64_t> last_chain_;
    uint64_t refetched_after_ = ~0ull;
    std::string unacked_reply_;
    int unacked_ = 0;
    uint64_t pending_ = 0, old_ = 0, direct_msgs_ = 0;
    bool direct_ok_ = false, direct_noted_ = false;  // single replica, direct gets allowed
    int empty_pulls_ = 0;  // pulls in a row that brought nothing
    Nagger nag_{5'000'000'000ull, 1'000'000'000ull};
    bool announced_ = false;
    uint64_t reused_ = 0;  // resumes on the consumer as it stood
    uint64_t filled_ = 0;  // messages taken by their sequence where the consumer skipped them
    bool remake_ = false;  // the consumer stands where B does but delivers nothing: made anew
    uint64_t stuck_floor_ = 0;  // the floor at which it last delivered nothing while holding messages
    const uint64_t interval_ = static_cast<uint64_t>(o_.interval_s * 1e9);
    uint64_t last_print_ = mono_ns(), rec_at_print_ = 0, bytes_at_print_ = 0;
};

// A stream that holds fewer messages than B applied was re-created: its numbering starts over.
void InRelay::check_floor() {
    auto floor = sink_.floor_js_seq();
    if (!floor) return;
    jsStreamInfo* raw = nullptr;
    if (js_GetStreamInfo(&raw, js_.get(), js_stream_.c_str(), nullptr, nullptr) != NATS_OK) return;
    Own<jsStreamInfo> si(raw);
    if (si->State.LastSeq >= *floor) return;
    fmt::print(stderr, "bridge in: {} ends at message {}, before the {} already applied (re-created?); "
                       "taking it from its start\n", js_stream_, si->State.LastSeq, *floor);
    sink_.forget_floor();
}

// A server or account without JetStream stays so: no retry mends that.
void refuse_without_jetstream(jsErrCode e) {
    if (e == JSNotEnabledForAccountErr || e == JSNotEnabledErr)
        throw Fatal(1, fmt::format("JetStream is not enabled {} on the server",
                                   e == JSNotEnabledErr ? "at all" : "for this account"));
}

// The durable consumer as it stands may go on from the floor: everything it
// acknowledged was applied, and it delivered at least up to the floor (what
// it delivered past it never arrived, and is taken by sequence). A
// replicated consumer is then kept; deleting and re-creating one costs
// seconds while a cluster elects leaders.
// One that cannot be asked about while its cluster elects a leader is not
// deleted for that: the question is asked again.
InRelay::Standing InRelay::consumer_consistent(Stands& at, std::string& err) {
    auto floor = sink_.floor_js_seq();
    if (!floor) return Standing::Inconsistent;
    jsConsumerInfo* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (natsStatus s = js_GetConsumerInfo(&raw, js_.get(), js_stream_.c_str(), durable_.c_str(), nullptr, &jerr);
        s != NATS_OK) {
        refuse_without_jetstream(jerr);
        if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr)
            return Standing::Inconsistent;
        err = status_text(s, jerr);
        return Standing::Unasked;
    }
    const jsConsumerConfig* c = raw->Config;
    Standing st = Standing::Inconsistent;
    if (c && c->AckPolicy == js_AckAll && c->FilterSubject && o_.subject == c->FilterSubject &&
        raw->Delivered.Stream >= *floor && raw->Delivered.Stream - *floor <= kFillMax &&
        raw->AckFloor.Stream <= *floor) {
        at = Stands{raw->Delivered.Stream, raw->Delivered.Consumer, raw->AckFloor.Stream};
        st = Standing::Consistent;
    }
    jsConsumerInfo_Destroy(raw);
    return st;
}

// Takes the messages from..to of the subject from the stream by their
// sequence (from its leader: a replica may not hold them yet) and applies
// them; one removed meanwhile (limits) leaves a gap B counts.
InRelay::Fill InRelay::fill(uint64_t from, uint64_t to, std::string& err) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kGetWaitMs;
    for (uint64_t seq = from; seq <= to; ++seq) {
        if (stopping()) return Fill::Stopped;
        natsMsg* raw = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus st = js_GetMsg(&raw, js_.get(), js_stream_.c_str(), seq, &jo, &jerr);
        if (st == NATS_NOT_FOUND) continue;
        if (st != NATS_OK) {
            err = fmt::format("message {}: {}", seq, status_text(st, jerr));
            return Fill::Failed;
        }
        Own<natsMsg> m(raw);
        if (const char* subj = natsMsg_GetSubject(raw); !subj || o_.subject != subj) continue;
        ++filled_;
        if (apply(raw, seq, false) == State::Done) return Fill::Stopped;
    }
    return Fill::Done;
}

void InRelay::learn_direct() {
    jsStreamInfo* raw = nullptr;
    direct_ok_ = false;
    if (js_GetStreamInfo(&raw, js_.get(), js_stream_.c_str(), nullptr, nullptr) == NATS_OK) {
        Own<jsStreamInfo> si(raw);
        // Replicas may answer a direct get before they hold the message.
        direct_ok_ = si->Config && si->Config->AllowDirect && si->Config->Replicas <= 1;
    }
}

// Deletes and re-creates the durable consumer from the floor, unless it
// stands consistent with B: then what it delivered past the floor is taken
// by sequence and acknowledged, so that it neither waits for those to time
// out nor holds back new ones (its limit of unacknowledged messages).
bool InRelay::create_consumer(std::string& err) {
    check_floor();
    Stands st;
    const Standing standing = remake_ ? Standing::Inconsistent : consumer_consistent(st, err);
    if (standing == Standing::Unasked) return false;
    if (standing == Standing::Consistent) {
        const Stands* at = &st;
        const uint64_t floor = *sink_.floor_js_seq();
        if (at->delivered_stream > floor) {
            switch (fill(floor + 1, at->delivered_stream, err)) {
            case Fill::Stopped: return true;
            case Fill::Failed: return false;
            case Fill::Done: break;
            }
        }
        // Ack-all by the consumer's own reply subject of its last delivery.
        if (at->delivered_stream > at->ack_floor)
            natsConnection_PublishString(
                nc_.get(),
                fmt::format("$JS.ACK.{}.{}.1.{}.{}.0.0", js_stream_, durable_, at->delivered_stream,
                            at->delivered_consumer).c_str(),
                "+ACK");
        ++reused_;
        learn_direct();
        return true;
    }
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(js_.get(), js_stream_.c_str(), durable_.c_str(), nullptr, &jerr);
    refuse_without_jetstream(jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
        err = status_text(s, jerr);
        return false;
    }
    last_chain_.reset();  // a new consumer starts right after the floor: it cannot have skipped any
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable_.c_str();
    cc.AckPolicy = js_AckAll;
    cc.AckWait = 30'000'000'000LL;
    cc.FilterSubject = o_.subject.c_str();
    cc.MaxAckPending = std::max(1000, o_.fetch_max * 2);
    if (auto floor = sink_.floor_js_seq()) {
        cc.DeliverPolicy = js_DeliverByStartSequence;
        cc.OptStartSeq = *floor + 1;
    } else {
        cc.DeliverPolicy = o_.from_new && !sink_.resuming() ? js_DeliverNew : js_DeliverAll;
    }
    jsConsumerInfo* ci = nullptr;
    s = js_AddConsumer(&ci, js_.get(), js_stream_.c_str(), &cc, nullptr, &jerr);
    refuse_without_jetstream(jerr);
    if (s != NATS_OK && jerr == JSConsumerFilterNotSubsetErr)
        throw Fatal(1, fmt::format("JetStream stream {} does not take subject {}", js_stream_, o_.subject));
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return false;
    }
    jsConsumerInfo_Destroy(ci);
    remake_ = false;
    learn_direct();
    return true;
}

InRelay::State InRelay::resume() {
    std::string err;
    while (!create_consumer(err)) {
        if (stopping()) return State::Done;
        nag_.note([&] { fmt::print(stderr, "bridge in: cannot consume {} yet ({}); retrying\n", js_stream_, err); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    nag_.clear();
    if (!puller_) puller_ = std::make_unique<Puller>(nc_.get(), js_.get(), js_stream_, durable_, o_.subject);
    puller_->restart(direct_ok_ && !o_.no_direct, static_cast<uint64_t>(o_.direct_above_mbps * 1e6));
    if (!o_.quiet && !announced_)
        fmt::print(stderr, "bridge in: {} ({}) -> {}, consumer {}{}{}\n", o_.subject, js_stream_, o_.stream, durable_,
                   sink_.floor_js_seq() ? fmt::format(", resuming after JetStream message {}", *sink_.floor_js_seq())
                                        : "",
                   reused_ ? " (the consumer as it stood)" : "");
    announced_ = true;
    return State::Pump;
}

// More in flight while a backlog drains; never more bytes than a pull may bring.
int InRelay::batch() const {
    int n = pending_ > static_cast<uint64_t>(o_.fetch) ? o_.fetch_max : o_.fetch;
    const int64_t largest = static_cast<int64_t>(puller_->largest_msg());
    n = static_cast<int>(std::min<int64_t>(n, std::max<int64_t>(1, kPullBytes / largest)));
    return n;
}

void InRelay::ack() {
    if (unacked_ && puller_) puller_->ack(unacked_reply_);
    unacked_ = 0;
}

InRelay::State InRelay::pump() {
    Own<natsMsg> m;
    AckInfo info;
    switch (puller_->next(m, info, batch(), 200)) {
    case Puller::Got::Msg:
        empty_pulls_ = 0;
        return handle(m.get(), info);
    case Puller::Got::Moved:
        ack();
        if (!puller_->direct_refused().empty() && !direct_noted_) {
            fmt::print(stderr, "bridge in: direct gets from {} do not work ({}); reading through the consumer only\n",
                       js_stream_, puller_->direct_refused());
            direct_noted_ = true;
        }
        return State::Resume;
    case Puller::Got::Gone:
        ack();
        fmt::print(stderr, "bridge in: the consumer is gone; re-creating it\n");
        return State::Resume;
    case Puller::Got::End:
        ++empty_pulls_;
        [[fallthrough]];
    case Puller::Got::Nothing:
        ack();
        // Several pulls unanswered: the consumer may have been lost with a server.
        if (puller_->unanswered() >= 5) return State::Resume;
        // A consumer that holds messages but hands out none (its acknowledgements
        // lost with a killed server) would wait for them to time out: start it afresh.
        // Taking what it delivered by sequence, and acknowledging it, comes
        // first; made anew when that did not move it.
        if (empty_pulls_ >= 3 && pending_ > 0) {
            const uint64_t floor = sink_.floor_js_seq().value_or(0);
            remake_ = floor == stuck_floor_;
            stuck_floor_ = floor;
            if (remake_)
                fmt::print(stderr, "bridge in: the consumer holds {} but delivers none; re-creating it\n",
                           format_count(pending_, "message"));
            pending_ = 0;
            empty_pulls_ = 0;
            return State::Resume;
        }
        return State::Pump;
    }
    return State::Pump;
}

InRelay::State InRelay::handle(natsMsg* m, const AckInfo& info) {
    pending_ = info.pending;
    const State s = apply(m, info.stream_seq, true);
    if (s != State::Pump) return s;
    if (const char* reply = natsMsg_GetReply(m)) {
        unacked_reply_ = reply;
        if (++unacked_ >= 64) ack();
    } else {
        ++direct_msgs_;  // a direct get's: the consumer is re-created after it
    }
    return State::Pump;
}

// pulled: came from the consumer or a direct get, in the order of the
// stream; a gap in the chain before it is taken by sequence first.
InRelay::State InRelay::apply(natsMsg* m, uint64_t stream_seq, bool pulled) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                   static_cast<size_t>(natsMsg_GetDataLength(m)));
    std::string why;
    if (!decode(bytes, d_, &why)) {
        fmt::print(stderr, "bridge in: JetStream message {} is not a relay message ({}); skipped\n", stream_seq, why);
        return State::Pump;
    }
    if (!sink_.is_open()) sink_.open(d_.h.item_size);
    if (d_.h.item_size > sink_.item_size())
        throw Fatal(1, fmt::format("{} holds records of up to {} bytes, the source up to {}", o_.stream,
                                   sink_.item_size(), d_.h.item_size));
    auto floor = sink_.floor_js_seq();
    // Unknown before it (the first message after a start): a gap in the
    // stream's numbering may be messages delivered elsewhere.
    if (pulled && (!last_chain_ || d_.h.chain > *last_chain_ + 1) && floor && *floor != refetched_after_ &&
        stream_seq > *floor + 1) {
        // Once per floor: if they are really gone (retention limits), the gap stands.
        refetched_after_ = *floor;
        const uint64_t from = *floor + 1, to = stream_seq - 1;
        if (to - from + 1 > kFillMax) {
            fmt::print(stderr, "bridge in: the consumer skipped JetStream {}; fetching again after JetStream "
                               "message {}\n", format_span("message", from, to), *floor);
            ack();
            return State::Resume;
        }
        std::string err;
        // d_ and last_chain_ move on with the messages taken.
        const uint64_t chain = d_.h.chain, before = filled_;
        const std::optional<uint64_t> prev = last_chain_;
        const Fill f = fill(from, to, err);
        if (f == Fill::Stopped) return State::Done;
        if (f == Fill::Done && !o_.quiet) {
            if (prev)
                fmt::print(stderr, "bridge in: the consumer skipped relay {}; took JetStream {} by sequence\n",
                           format_span("message", *prev + 1, chain - 1), format_span("message", from, to));
            else if (filled_ > before)
                fmt::print(stderr, "bridge in: {} the consumer delivered never arrived; took {} by sequence\n",
                           format_count(filled_ - before, "message"), filled_ - before == 1 ? "it" : "them");
        }
        if (f == Fill::Failed) {
            fmt::print(stderr, "bridge in: the consumer skipped JetStream {}, which cannot be taken by sequence "
                               "({}); fetching again after JetStream message {}\n",
                       format_span("message", from, to), err, *sink_.floor_js_seq());
            ack();
            return State::Resume;
        }
        std::string again;
        if (!decode(bytes, d_, &again)) return State::Pump;
    }
    Sink::Applied a = sink_.apply(d_, stream_seq);
    if (a == Sink::Applied::Stopped) return State::Done;
    if (a == Sink::Applied::Old) ++old_;
    else last_chain_ = d_.h.chain;
    return State::Pump;
}

void InRelay::print_status(bool final) {
    uint64_t t = mono_ns();
    double dt = std::max(1e-9, (t - last_print_) / 1e9);
    double rate = (sink_.records - rec_at_print_) / dt, mbs = (sink_.bytes - bytes_at_print_) / dt / 1e6;
    bool up = nc_ && natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED;
    if (o_.status_json)
        status_line(fmt::format(
            R"({{"relay":"in","stream":"{}","subject":"{}","connected":{},"records_per_s":{:.0f},"mb_per_s":{:.2f},)"
            R"("written":{},"lost":{},"lag_msgs":{},"next_seq":{},"redelivered":{},"direct_gets":{},)"
            R"("waited_for_readers_s":{:.3f},"consumers_kept":{},"taken_by_sequence":{},"final":{}}})",
            o_.stream, o_.subject, up, rate, mbs, sink_.records,
            sink_.losses_total() == kUnknown ? -1 : static_cast<int64_t>(sink_.losses_total()), pending_, sink_.next_seq(),
            old_, direct_msgs_, sink_.waited_ns / 1e9, reused_, filled_, final));
    else if (!o_.quiet)
        status_line(fmt::format("bridge in {}: {:.0f} rec/s {:.1f} MB/s, lag {} msg{}, lost {}, written {} rec, "
                                "next sequence {}{}{}",
                                o_.stream, rate, mbs, pending_, pending_ == 1 ? "" : "s",
                                sink_.losses_total() == kUnknown ? "unknown" : std::to_string(sink_.losses_total()),
                                sink_.records,
                                sink_.next_seq(), up ? "" : " (reconnecting)", final ? " (final)" : ""));
    last_print_ = t;
    rec_at_print_ = sink_.records;
    bytes_at_print_ = sink_.bytes;
}

}  // namespace

int run_in(const InOptions& o) {
    keep_freed_heap();
    try {
        InRelay r(o);
        return r.run();
    } catch (const Fatal& f) {
        fmt::print(stderr, "bridge in: {}\n", f.what());
        return f.status;
    }
}

}  // namespace tolvane::bridge
