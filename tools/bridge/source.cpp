#include "source.h"

#include <fmt/core.h>
#include <tolvane.h>

#include <array>
#include <cstring>

#include "lib/lap.h"
#include "natsutil.h"

namespace tolvane::bridge {

static_assert(kUnknown == KX_LOST_UNKNOWN);

namespace {

// Rewinds after a lap found while reading, before the loss is taken as it stands.
constexpr int kRelaps = 3;

}  // namespace

Source::Source(std::string stream) : stream_(std::move(stream)) {
    // Attach without claiming first: the stream must exist, and a slot left
    // by a relay that died must be released through some handle.
    attach_ = kx_Attach(stream_.c_str());
    if (!attach_) throw Fatal(1, fmt::format("cannot attach to stream {}: {}", stream_, kx_LastError()));
}

Source::~Source() {
    if (rd_) kx_CloseRead(rd_);
    if (attach_) kx_CloseWrite(attach_);
}

void Source::claim() {
    rd_ = kx_OpenReadExisting(stream_.c_str());  // never re-creates a stream removed meanwhile
    if (!rd_ || kx_TailIs(rd_) < 0) throw Fatal(1, fmt::format("no free reader slot on {}", stream_));
    slot_ = kx_TailIs(rd_);
    item_ = kx_ItemSize(rd_);
    claim_seq_ = kx_ReadSeq(rd_);
    // Without the source's numbering the relay counts records itself, and losses go unseen.
    own_count_ = claim_seq_ == kUnknown || kx_LostRecords(rd_) == kUnknown;
}

// Only a slot whose recorded owner is provably gone: another reader may
// have claimed it since (a dead owner's slot is taken over when all are
// claimed, or freed and claimed anew), and a displaced relay that still
// runs keeps reading with it.
bool Source::release_slot(int slot) { return slot != slot_ && kx_ReleaseDeadSlot(attach_, slot) == 1; }

void Source::close() {
    if (rd_) kx_CloseRead(rd_);
    rd_ = nullptr;
}

uint64_t Source::rewind_to_oldest() {
    kx_RewindTail(rd_, UINT32_MAX);
    return kx_ReadSeq(rd_);
}

uint32_t Source::tail_pos() const { return kx_TailPos(rd_); }
uint64_t Source::pending() const { return rd_ ? kx_NodesToRead(rd_) : 0; }

void Source::read_params(std::vector<uint8_t>& out) const {
    const auto* p = static_cast<const uint8_t*>(kx_GetParamPtr(kx_HandleIs(rd_)));
    out.resize(kParamsSize);
    std::array<uint8_t, kParamsSize> again;  // read before every batch: nothing allocated
    for (int i = 0; i < 100; ++i) {
        std::memcpy(out.data(), p, kParamsSize);
        std::memcpy(again.data(), p, kParamsSize);
        if (std::memcmp(out.data(), again.data(), kParamsSize) == 0) return;
    }
}

Source::Batch Source::read(uint64_t next_seq, uint32_t max, int wait_ms, uint8_t* cells, std::vector<uint32_t>& lens) {
    Batch b;
    kx_WaitForData(rd_, wait_ms);
    if (own_count_) {
        b.got = kx_ReadBatch(rd_, cells, max, lens.data());
        return b;
    }
    for (int attempt = 0;; ++attempt) {
        // Settled before the copy, also with records pending: a lap found
        // only by the copy would be read forward from where the writer came
        // round to, and the records backed over after it stay lost in this
        // slot's account.
        const uint64_t seq = back_over_lap(rd_, next_seq);
        const uint64_t lost0 = kx_LostRecords(rd_);
        b.got = kx_ReadBatch(rd_, cells, max, lens.data());
        ReadAccount a = account_read(seq, kx_ReadSeq(rd_), lost0, kx_LostRecords(rd_), b.got);
        if (!a.known || seq == kUnknown || seq < next_seq) {
            own_count_ = true;
            b.numbering_lost = true;
            return b;
        }
        // The oldest record is the next one overwritten: a write between the
        // rewind and the copy laps the tail again. Back once more.
        if (a.missing && attempt < kRelaps) continue;
        b.missing = (seq - next_seq) + a.missing;
        return b;
    }
}

}  // namespace tolvane::bridge
