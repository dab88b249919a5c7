// Where to resume lives in the destination stream itself, in the last 96
// bytes of its user area: the next record sequence, the JetStream sequence
// of the last message applied and the head position at that moment. The
// head moves exactly once per record written, so after a crash between a
// write and the next save the head tells how many records of the
// redelivered message are already in the ring.
#include "sink.h"

#include <fmt/core.h>
#include <tolvane.h>
#include <tolvane_layout.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "lib/units.h"
#include "natsutil.h"

namespace tolvane::bridge {

Sink::~Sink() {
    if (h_) kx_CloseWrite(h_);
}

void Sink::open_existing() {
    void* probe = kx_Attach(o_.stream.c_str());
    if (!probe) return;
    kx_CloseWrite(probe);
    open(0);
}

void Sink::open(uint32_t item_size) {
    // kx_OpenWrite publishes a fresh parameter block: keep the relayed one.
    std::vector<uint8_t> keep;
    if (void* probe = kx_Attach(o_.stream.c_str())) {
        const auto* p = static_cast<const uint8_t*>(kx_GetParamPtr(probe));
        keep.assign(p, p + kParamsSize);
        kx_CloseWrite(probe);
    }
    h_ = kx_OpenWrite(o_.stream.c_str(), static_cast<int32_t>(item_size), 1000);
    if (!h_) throw Fatal(1, fmt::format("cannot open {} for writing: {}", o_.stream, kx_LastError()));
    user_ = static_cast<uint8_t*>(kx_GetParamPtr(h_));
    if (!keep.empty()) std::memcpy(user_, keep.data(), kParamsSize);
    item_ = kx_ItemSize(h_);
    if (item_size && item_ < item_size)
        throw Fatal(1, fmt::format("{} holds records of up to {} bytes, the source up to {}", o_.stream, item_,
                                   item_size));
    items_ = kxl_u32(kx_HeaderPtr(h_), KX_HDR_ITEMS);
    scratch_.assign(item_ + 4, 0);
    if (auto a = load_anchor(user_, source_)) {
        a_ = *a;
        resumed_ = true;
        // Records of the message after the floor that reached the ring before a crash.
        uint32_t done = (kx_WritePos(h_) + items_ - a_.head_pos) % items_;
        if (a_.next_seq != kUnset) a_.next_seq += done;
        a_.head_pos = kx_WritePos(h_);
        if (done && !o_.quiet)
            fmt::print(stderr, "bridge in: {} of the interrupted message {} written already\n",
                       format_count(done, "record"), done == 1 ? "was" : "were");
    } else {
        a_ = Anchor{kAnchorMagic, source_, 0, kUnset, 0, 0, kx_WritePos(h_), 0};
    }
    save_anchor(user_, a_);
}

void Sink::forget_floor() {
    a_.js_seq = 0;
    if (h_) save_anchor(user_, a_);
}

void Sink::add_losses(uint64_t n) {
    if (a_.losses != kUnknown) a_.losses += n;  // once unknown, a sum stays unknown
}

void Sink::count_gap(const Header& h) {
    if (h.first_seq <= a_.next_seq) return;
    uint64_t gap = h.first_seq - a_.next_seq;
    fmt::print(stderr, "bridge in: {} never arrived (retention limits?); counted as lost\n",
               format_span("sequence", a_.next_seq, h.first_seq - 1));
    add_losses(gap);
    lost += gap;
    a_.next_seq = h.first_seq;
}

void Sink::apply_loss(const Header& h) {
    if (h.first_seq + h.count <= a_.next_seq) return;
    uint64_t n = h.first_seq + h.count - a_.next_seq;
    add_losses(n);
    lost += n;
    a_.next_seq += n;
    if (!o_.quiet)
        fmt::print(stderr, "bridge in: {} before sequence {} {} lost at the source\n", format_count(n, "record"),
                   a_.next_seq, n == 1 ? "was" : "were");
}

// Free nodes before the writer would reach the slowest claimed reader.
uint32_t Sink::room() const {
    uint8_t hdr[KX_HDR_SIZE];
    kx_CopyHeader(h_, hdr, sizeof hdr);
    // One node short of the slowest reader's headroom: Head never catches
    // up with a tail, so B's readers see what is pending even without counts.
    uint32_t room = kxl_headroom(hdr);
    return room > 0 ? room - 1 : 0;
}

// JetStream holds the backlog: better wait here than lap a reader of B.
bool Sink::wait_room() {
    if (o_.may_lap_readers || room() > 0) return true;
    uint64_t t0 = mono_ns();
    Nagger nag;
    while (room() == 0) {
        if (stopping()) return false;
        if (mono_ns() - t0 > 5'000'000'000ull)
            nag.note([&] {
                fmt::print(stderr, "bridge in: waiting for the slowest reader of {} (a full ring behind; "
                                   "--may-lap-readers writes on)\n", o_.stream);
            });
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    waited_ns += mono_ns() - t0;
    return true;
}

bool Sink::write_records(const Decoded& d) {
    const Header& h = d.h;
    uint32_t free = 0;
    for (size_t i = 0; i < d.lengths.size(); ++i) {
        if (h.first_seq + i < a_.next_seq) {
            ++duplicates;
            continue;
        }
        if (free == 0) {
            if (!wait_room()) return false;  // the head tells the next run how far this message got
            free = o_.may_lap_readers ? ~0u : room();
        }
        --free;
        uint32_t len = d.lengths[i];
        // Straight from the message into the node: only the carried words exist in either.
        if (void* node = kx_WriteClaim(h_, static_cast<int32_t>(len))) {
            std::memcpy(node, d.data[i], carried(len));
            kx_WriteCommit(h_, static_cast<int32_t>(len));
        } else {
            std::memcpy(scratch_.data(), d.data[i], carried(len));
            kx_Write(h_, scratch_.data(), static_cast<int32_t>(len));
        }
        ++a_.next_seq;
        ++records;
        bytes += len;
    }
    last_stamp_ns = h.stamp_ns;
    return true;
}

Sink::Applied Sink::apply(const Decoded& d, uint64_t js_seq) {
    // A redelivery (a consumer re-created, a server restarted) of what B has.
    if (a_.js_seq && js_seq <= a_.js_seq) return Applied::Old;
    const Header& h = d.h;
    if (a_.next_seq == kUnset) a_.next_seq = h.first_seq;
    // Chain 0 opens a relay whose JetStream stream held nothing (new, or
    // emptied by its age limit): its numbering starts over. A relay that
    // cannot relate its numbers to the previous ones says so, and whether
    // it relays another source now. What went unrelayed between the two
    // numberings cannot be counted: the total of losses becomes unknown.
    const bool new_source = h.kind == Kind::Params && (h.flags & kFlagNewSource);
    if ((h.chain == 0 && h.first_seq < a_.next_seq) ||
        (h.kind == Kind::Params && (h.flags & kFlagRenumber) && (h.first_seq != a_.next_seq || new_source))) {
        if (new_source)
            fmt::print(stderr, "bridge in: the relay's source changed at sequence {} (the new one goes on from {}); "
                               "what either wrote meanwhile and was not relayed is not known: losses upstream "
                               "unknown from here\n", a_.next_seq, h.first_seq);
        else
            fmt::print(stderr, "bridge in: the relay started over at sequence {} (was {}); records between are not "
                               "known: losses upstream unknown from here\n", h.first_seq, a_.next_seq);
        a_.losses = kUnknown;
        a_.next_seq = h.first_seq;
    }
    if (h.kind == Kind::Records || h.kind == Kind::Loss) count_gap(h);
    switch (h.kind) {
    case Kind::Records:
        if (!write_records(d)) return Applied::Stopped;
        break;
    case Kind::Loss:
        apply_loss(h);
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
    return Applied::Done;
}

}  // namespace tolvane::bridge
