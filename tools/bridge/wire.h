// Relay message format shared by `bridge out` and `bridge in`.
//
// Every JetStream message the bridge publishes starts with a 56-byte
// little-endian header, followed by a body that depends on the kind:
//   records: count x u32 length word, then each record's carried bytes
//            (4 x (length / 4), the whole 32-bit words the ring holds)
//   params:  the 3177-byte parameter block of the source stream
//   loss:    no body; count records (first_seq ...) were lost at the source
//   stop:    no body; the relay stopped cleanly (slot: the one it keeps)
// Sequence numbers are the source's own (kx_ReadSeq) unless kFlagOwnCount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::bridge {

// An allocator whose elements, when a vector grows, are left as they come
// (default-initialised) instead of zeroed.
template <class T>
struct LeftAsIs : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = LeftAsIs<U>;
    };
    LeftAsIs() noexcept = default;
    template <class U>
    LeftAsIs(const LeftAsIs<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
// A message's bytes. Every byte of a message buffer is written before it is
// sent; growing one to a batch's ~96 KB must not zero them all first (that
// zeroing was once over a third of the relay's instructions).
using Bytes = std::vector<uint8_t, LeftAsIs<uint8_t>>;

enum class Kind : uint8_t { Records = 1, Params = 2, Loss = 3, Stop = 4 };

inline constexpr uint32_t kMagic = 0x31425654;  // "TVB1"
inline constexpr size_t kHeaderSize = 56;
inline constexpr size_t kParamsSize = 3177;
inline constexpr uint8_t kNoSlot = 0xFF;

// Header flags.
inline constexpr uint16_t kFlagRenumber = 1;  // params: the numbering starts over at first_seq
inline constexpr uint16_t kFlagOwnCount = 2;  // numbers are the relay's count: the source's is unknown
// 4 and 8 are not set any more; earlier relays marked losses with them
// (4: written while no relay ran, before a stop kept the relay's place;
// 8: possibly torn while copied, before the library dropped such copies).
// Either is read as any other loss.
inline constexpr uint16_t kFlagNewSource = 16;  // params (with kFlagRenumber): another source than the stored messages'

struct Header {
    Kind kind = Kind::Records;
    uint8_t slot = kNoSlot;      // source reader slot held while publishing
    uint16_t flags = 0;
    uint64_t chain = 0;          // message number since the relay began
    uint64_t first_seq = 0;      // records/loss: first sequence; params/stop: next sequence
    uint64_t count = 0;          // records or lost records in this message
    uint32_t item_size = 0;      // source stream's item size
    uint32_t pos_after = 0;      // source reader's tail position after this message
    uint32_t source_id = 0;      // hash of the source stream name
    uint32_t run = 0;            // random per bridge out run: tells a foreign publisher's messages apart
    uint64_t stamp_ns = 0;       // wall clock at publication
    uint64_t next_seq() const { return kind == Kind::Records || kind == Kind::Loss ? first_seq + count : first_seq; }
};

// Carried bytes of a record with length word len.
inline uint32_t carried(uint32_t len) { return len & ~3u; }

// The kHeaderSize bytes of h, at p.
void write_header(uint8_t* p, const Header& h);
template <class Buf>
void put_header(Buf& out, const Header& h) {
    const size_t at = out.size();
    out.resize(at + kHeaderSize);
    write_header(out.data() + at, h);
}
// Appends a records message: lengths and the cells (cell_size apart) they describe.
template <class Buf>
void encode_records(Buf& out, Header h, const uint32_t* lengths, const uint8_t* cells, size_t cell_size) {
    h.kind = Kind::Records;
    size_t bytes = 0;
    for (uint64_t i = 0; i < h.count; ++i) bytes += carried(lengths[i]);
    size_t at = out.size();
    out.resize(at + kHeaderSize + 4 * h.count + bytes);
    uint8_t* p = out.data();
    write_header(p + at, h);
    at += kHeaderSize;
    for (uint64_t i = 0; i < h.count; ++i, at += 4)
        for (size_t b = 0; b < 4; ++b) p[at + b] = static_cast<uint8_t>(lengths[i] >> (8 * b));
    for (uint64_t i = 0; i < h.count; ++i) {
        std::memcpy(p + at, cells + i * cell_size, carried(lengths[i]));
        at += carried(lengths[i]);
    }
}
// The same message built inside buf itself, whose cells (cell_size apart) start
// at cells_off, at least kHeaderSize + 4 x count: the records move down into
// place, so the ring can be read straight into the message. Returns its size.
size_t pack_records(uint8_t* buf, Header h, const uint32_t* lengths, size_t cells_off, size_t cell_size);

struct Decoded {
    Header h;
    std::span<const uint8_t> body;
    // records only: length words and the start of each record's bytes
    std::vector<uint32_t> lengths;
    std::vector<const uint8_t*> data;
};

// The header alone (the body is not looked at); false when there is none.
bool decode_header(std::span<const uint8_t> msg, Header& h, std::string* why = nullptr);
// False (with a reason) for anything that is not a well-formed message.
bool decode(std::span<const uint8_t> msg, Decoded& d, std::string* why = nullptr);

// KX_LOST_UNKNOWN: the source's numbering or loss count cannot be known.
inline constexpr uint64_t kUnknown = ~0ull;

// What one read of got records means in the source's numbering. next: the
// number the relay expects; seq_after: kx_ReadSeq after the read;
// lost_before/after: kx_LostRecords around it. The library hands out no
// record it counts lost (one the writer reached while it was copied is
// dropped, like one overwritten before), so every loss is a gap in the
// numbering before the batch's first record.
struct ReadAccount {
    bool known = false;     // false: the numbering cannot be followed from here
    uint64_t first = 0;     // number of the batch's first record
    uint64_t missing = 0;   // records skipped before it
};

inline ReadAccount account_read(uint64_t next, uint64_t seq_after, uint64_t lost_before, uint64_t lost_after,
                                uint32_t got) {
    ReadAccount a;
    if (seq_after == kUnknown || lost_before == kUnknown || lost_after == kUnknown || lost_after < lost_before ||
        seq_after < got || seq_after - got < next)
        return a;
    a.known = true;
    a.first = seq_after - got;
    a.missing = a.first - next;
    return a;
}

// What the reply subject of a JetStream message tells.
struct AckInfo {
    uint64_t stream_seq = 0;
    uint64_t pending = 0;  // messages the consumer holds after this one
};
// False for anything but a JetStream acknowledgement subject.
bool parse_ack_subject(const char* reply, AckInfo& out);

inline uint32_t name_hash(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace tolvane::bridge
