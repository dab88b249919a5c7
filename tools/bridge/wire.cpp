/*
 * Writes and reads the relay message header at fixed little-endian offsets, checks that each
 * kind's body agrees with its header, packs a records message in place inside a read buffer, and
 * takes the stream sequence and pending count from a JetStream acknowledgement reply subject.
 */
#include "wire.h"

#include <cstdlib>
#include <cstring>

namespace tolvane::bridge {

namespace {

template <class T>
uint8_t* put(uint8_t* p, T v) {
    // Low byte first: put<uint16_t>(p, 0x1234) writes 0x34, then 0x12, and returns p + 2.
    for (size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return p;
}

template <class T>
T get(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

bool fail(std::string* why, const char* m) {
    // why may be null when the caller wants no reason.
    if (why) *why = m;
    return false;
}

std::vector<std::string> tokens(const char* s) {
    std::vector<std::string> t;
    for (const char* p = s;;) {
        const char* d = std::strchr(p, '.');
        // Empty tokens are kept: "a..b" gives "a", "" and "b".
        t.emplace_back(p, d ? size_t(d - p) : std::strlen(p));
        if (!d) return t;
        p = d + 1;
    }
}

bool number(const std::string& s, uint64_t& v) {
    // An empty token or one with any character but a digit is not a number.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

}  // namespace

void write_header(uint8_t* p, const Header& h) {
    // The offsets are 0 magic, 4 kind, 5 slot, 6 flags, 8 chain, 16 first_seq, 24 count, 32
    // item_size, 36 pos_after, 40 source_id, 44 run and 48 stamp, 56 bytes in all, as
    // decode_header reads them.
    p = put<uint32_t>(p, kMagic);
    p = put<uint8_t>(p, static_cast<uint8_t>(h.kind));
    p = put<uint8_t>(p, h.slot);
    p = put<uint16_t>(p, h.flags);
    p = put<uint64_t>(p, h.chain);
    p = put<uint64_t>(p, h.first_seq);
    p = put<uint64_t>(p, h.count);
    p = put<uint32_t>(p, h.item_size);
    p = put<uint32_t>(p, h.pos_after);
    p = put<uint32_t>(p, h.source_id);
    p = put<uint32_t>(p, h.run);
    put<uint64_t>(p, h.stamp_ns);
}

size_t pack_records(uint8_t* buf, Header h, const uint32_t* lengths, size_t cells_off, size_t cell_size) {
    h.kind = Kind::Records;
    write_header(buf, h);
    // The header and length words must end at or before cells_off, or they overwrite cells not yet
    // moved: with count 2, cells_off 64, cell_size 32 and lengths 10 and 20, record 0 stays at 64
    // (8 bytes), record 1 moves from 96 to 72, and the size returned is 92.
    size_t at = kHeaderSize + 4 * h.count;
    for (uint64_t i = 0; i < h.count; ++i) {
        const uint32_t len = lengths[i];
        for (size_t b = 0; b < 4; ++b) buf[kHeaderSize + 4 * i + b] = static_cast<uint8_t>(len >> (8 * b));
        // Never ahead of its source: the gap before the cells only shrinks.
        std::memmove(buf + at, buf + cells_off + i * cell_size, carried(len));
        at += carried(len);
    }
    return at;
}

bool decode_header(std::span<const uint8_t> msg, Header& h, std::string* why) {
    // Only the size, the magic and the kind are checked; the body is left to decode.
    if (msg.size() < kHeaderSize) return fail(why, "shorter than a header");
    const uint8_t* p = msg.data();
    if (get<uint32_t>(p) != kMagic) return fail(why, "bad magic");
    uint8_t kind = p[4];
    if (kind < 1 || kind > 4) return fail(why, "unknown kind");
    h.kind = static_cast<Kind>(kind);
    h.slot = p[5];
    h.flags = get<uint16_t>(p + 6);
    h.chain = get<uint64_t>(p + 8);
    h.first_seq = get<uint64_t>(p + 16);
    h.count = get<uint64_t>(p + 24);
    h.item_size = get<uint32_t>(p + 32);
    h.pos_after = get<uint32_t>(p + 36);
    h.source_id = get<uint32_t>(p + 40);
    h.run = get<uint32_t>(p + 44);
    h.stamp_ns = get<uint64_t>(p + 48);
    return true;
}

bool decode(std::span<const uint8_t> msg, Decoded& d, std::string* why) {
    if (!decode_header(msg, d.h, why)) return false;
    const Header& h = d.h;
    d.body = msg.subspan(kHeaderSize);
    d.lengths.clear();
    d.data.clear();
    switch (h.kind) {
    case Kind::Records: {
        // The count is checked against the body before resizing, so a bad header cannot make the
        // vectors grow beyond what the body could hold.
        if (h.count == 0 || h.count > d.body.size() / 4) return fail(why, "bad record count");
        size_t off = 4 * h.count;
        d.lengths.resize(h.count);
        d.data.resize(h.count);
        for (uint64_t i = 0; i < h.count; ++i) {
            uint32_t len = get<uint32_t>(d.body.data() + 4 * i);
            if (len == 0 || len > h.item_size) return fail(why, "record length outside the item size");
            d.lengths[i] = len;
            // off never exceeds the body size here, so the subtraction cannot wrap.
            if (d.body.size() - off < carried(len)) return fail(why, "truncated record");
            // The pointers point into msg, which must outlive d.
            d.data[i] = d.body.data() + off;
            off += carried(len);
        }
        if (off != d.body.size()) return fail(why, "trailing bytes");
        return true;
    }
    case Kind::Params:
        if (d.body.size() != kParamsSize) return fail(why, "bad parameter block size");
        return true;
    case Kind::Loss:
        // A loss marker must count at least one record.
        if (h.count == 0 || !d.body.empty()) return fail(why, "bad loss marker");
        return true;
    case Kind::Stop:
        if (!d.body.empty()) return fail(why, "bad stop marker");
        return true;
    }
    return fail(why, "unknown kind");
}

// $JS.ACK.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<time>.<pending>, or
// with <domain>.<account hash> after ACK and a token at the end.
bool parse_ack_subject(const char* reply, AckInfo& out) {
    if (!reply) return false;
    std::vector<std::string> t = tokens(reply);
    if (t.size() < 9 || t[0] != "$JS" || t[1] != "ACK") return false;
    // Nine tokens are the short form, fields after ACK; longer forms put a domain and an account
    // hash first, shifting every field by two, so "$JS.ACK.S.C.1.42.7.170.3" gives stream_seq 42
    // and pending 3.
    size_t b = t.size() == 9 ? 2 : 4;
    // Ten tokens fit neither form and are refused.
    if (t.size() != 9 && t.size() < 11) return false;
    return number(t[b + 3], out.stream_seq) && number(t[b + 6], out.pending);
}

}  // namespace tolvane::bridge
