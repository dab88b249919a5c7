// The relay message format: what bridge out encodes, bridge in decodes to
// the same records and length words; damaged messages are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "anchor.h"
#include "wire.h"

using namespace tolvane::bridge;

namespace {

// Cell size for every test here; lengths up to and including it are accepted, and each record's
// cell starts a whole multiple of it into the cell buffer.
constexpr uint32_t kItem = 1496;

// Builds an encoded Records message for the given lengths; count and item_size are overwritten,
// while every other header field the caller set is kept.
std::vector<uint8_t> sample(const std::vector<uint32_t>& lens, Header h = {}) {
    std::vector<uint8_t> cells(lens.size() * kItem);
    // The pattern runs over the whole buffer, so byte j of record i is (i * kItem + j) * 13 + 5
    // mod 256, which the decode test recomputes to catch any shifted or swapped record.
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i * 13 + 5);
    h.count = lens.size();
    h.item_size = kItem;
    std::vector<uint8_t> out;
    encode_records(out, h, lens.data(), cells.data(), kItem);
    return out;
}

// bridge out reads the ring straight into a message buffer behind room for
// max_batch length words and packs it in place: byte for byte what encoding
// from separate cells gives, for full and short batches, lengths of every
// remainder mod 4, and cells starting further in than the length words need.
TEST(BridgeWire, RecordsPackedInPlaceEqualEncoded) {
    // Between them the lengths leave every remainder mod 4 (13, 2, 3, 1495), and cover a full
    // batch of four, single records and a batch of eight that fills max_batch.
    const std::vector<std::vector<uint32_t>> cases{
        {1496, 1496, 1496, 1496}, {13, 1, 4, 1492, 1496, 7}, {1495}, {2, 3, 5, 1493, 1494, 16, 1496, 999}};
    const size_t max_batch = 8;
    for (const auto& lens : cases)
        for (size_t skip : {size_t(0), size_t(1)}) {
            // Skipping the only record would leave a zero count, which decode refuses, so that
            // pairing is not run.
            if (skip >= lens.size()) continue;
            Header h;
            h.chain = 5;
            h.first_seq = 1000;
            h.count = lens.size() - skip;
            h.item_size = kItem;
            // Room for all eight length words is reserved even when the batch is shorter, so with
            // skip 1 or fewer records the cells sit further in than the length words need.
            const size_t cells_at = kHeaderSize + 4 * max_batch;
            std::vector<uint8_t> buf(cells_at + max_batch * kItem);
            // Header and length-word space are filled with junk too, so any byte pack_records
            // fails to write shows up in the comparison.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 29 + 3);
            std::vector<uint8_t> want;
            // The reference is encoded before packing, because pack_records overwrites buf,
            // including the cells it reads.
            encode_records(want, h, lens.data() + skip, buf.data() + cells_at + skip * kItem, kItem);
            const size_t n = pack_records(buf.data(), h, lens.data() + skip, cells_at + skip * kItem, kItem);
            ASSERT_EQ(n, want.size()) << lens.size() << " records, skip " << skip;
            // Only the first n bytes form the message; whatever follows in buf is leftover and not
            // compared.
            EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), n)) << lens.size() << " records, skip " << skip;
        }
}

TEST(BridgeWire, RecordsKeepLengthWordsAndCarryWholeWords) {
    Header h;
    h.chain = 77;
    // A sequence above 32 bits checks that first_seq survives at full width.
    h.first_seq = 1ull << 40;
    h.slot = 3;
    h.flags = kFlagOwnCount | kFlagNewSource;
    h.pos_after = 4097;
    h.source_id = 0xDEADBEEF;
    h.stamp_ns = 123456789;
    const std::vector<uint32_t> lens{13, 1, 4, 1492, 1496, 7};
    auto msg = sample(lens, h);
    // Carried bytes are the length rounded down to whole 4-byte words: 13 gives 12, 1 gives 0, 7
    // gives 4, and 1492 and 1496 go whole.
    size_t carried_total = 12 + 0 + 4 + 1492 + 1496 + 4;
    EXPECT_EQ(msg.size(), kHeaderSize + 4 * lens.size() + carried_total);

    Decoded d;
    std::string why;
    ASSERT_TRUE(decode(msg, d, &why)) << why;
    EXPECT_EQ(d.h.kind, Kind::Records);
    EXPECT_EQ(d.h.chain, 77u);
    EXPECT_EQ(d.h.first_seq, 1ull << 40);
    EXPECT_EQ(d.h.next_seq(), (1ull << 40) + lens.size());
    EXPECT_EQ(d.h.slot, 3);
    EXPECT_EQ(d.h.flags, kFlagOwnCount | kFlagNewSource);
    EXPECT_EQ(d.h.pos_after, 4097u);
    EXPECT_EQ(d.h.source_id, 0xDEADBEEFu);
    EXPECT_EQ(d.h.stamp_ns, 123456789u);
    // The length words keep the true lengths (13, 1, 7) even though fewer bytes travel.
    EXPECT_EQ(d.lengths, lens);
    for (size_t i = 0; i < lens.size(); ++i) {
        std::vector<uint8_t> want(kItem);
        for (size_t j = 0; j < kItem; ++j) want[j] = static_cast<uint8_t>((i * kItem + j) * 13 + 5);
        // Only the carried prefix of each record is compared, since the tail bytes are not in the
        // message.
        EXPECT_EQ(0, std::memcmp(d.data[i], want.data(), carried(lens[i]))) << "record " << i;
    }
}

TEST(BridgeWire, MarkersRoundTrip) {
    struct Case {
        Kind kind;
        uint64_t first, count;
        size_t body;
        uint64_t next;
    } cases[] = {
        {Kind::Loss, 1000, 4096, 0, 5096},
        {Kind::Params, 1000, 0, kParamsSize, 1000},
        {Kind::Stop, 42, 0, 0, 42},
    };
    for (const Case& c : cases) {
        Header h;
        h.kind = c.kind;
        h.first_seq = c.first;
        h.count = c.count;
        std::vector<uint8_t> msg;
        put_header(msg, h);
        msg.resize(msg.size() + c.body, 0xAB);
        Decoded d;
        std::string why;
        ASSERT_TRUE(decode(msg, d, &why)) << why;
        EXPECT_EQ(d.h.kind, c.kind);
        EXPECT_EQ(d.h.next_seq(), c.next);
        EXPECT_EQ(d.body.size(), c.body);
    }
}

// One read in the source's numbering: every record the library counted
// lost, overwritten before the read or dropped because the writer reached
// it during the copy, is a gap before the batch's first record.
TEST(BridgeWire, ReadAccountPlacesTheBatchAfterEveryLoss) {
    // Expected first is seq_after minus got and missing is first minus next, which matches the
    // rise in the loss count; e.g. 4263 - 64 = 4199 and 4199 - 100 = 4099 = 4096 + 3. Unknown
    // sentinels, a falling loss count or a first below next all give known false.
    struct Case {
        const char* what;
        uint64_t next, seq_after, lost_before, lost_after;
        uint32_t got;
        bool known;
        uint64_t first, missing;
    } cases[] = {
        {"in step", 100, 164, 0, 0, 64, true, 100, 0},
        {"nothing read", 100, 100, 5, 5, 0, true, 100, 0},
        {"lapped: gap of exactly 4096", 100, 4260, 0, 4096, 64, true, 4196, 4096},
        {"lapped, then the oldest of the copy dropped", 100, 4263, 7, 4096 + 7 + 3, 64, true, 4199, 4099},
        {"the oldest of the copy dropped", 100, 166, 0, 2, 64, true, 102, 2},
        {"the whole copy dropped", 100, 102, 0, 2, 0, true, 102, 2},
        {"gap seen by an empty read", 100, 4196, 0, 4096, 0, true, 4196, 4096},
        {"numbering unknown", 100, kUnknown, 0, 0, 64, false, 0, 0},
        {"loss count unknown", 100, 164, 0, kUnknown, 64, false, 0, 0},
        {"loss count gone back", 100, 164, 5, 4, 64, false, 0, 0},
        {"numbering behind the relay", 100, 150, 0, 0, 64, false, 0, 0},
    };
    for (const Case& c : cases) {
        ReadAccount a = account_read(c.next, c.seq_after, c.lost_before, c.lost_after, c.got);
        EXPECT_EQ(a.known, c.known) << c.what;
        // When the read cannot be placed, first and missing are not checked.
        if (!c.known) continue;
        EXPECT_EQ(a.first, c.first) << c.what;
        EXPECT_EQ(a.missing, c.missing) << c.what;
    }
}

TEST(BridgeWire, RefusesDamagedMessages) {
    // Two records of lengths 13 and 100 with a default header; the cases below poke fixed offsets
    // in it: magic at 0, kind at 4, count in bytes 24 to 31, length words from kHeaderSize.
    const auto good = sample({13, 100});
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"short", [](auto& m) { m.resize(kHeaderSize - 1); }},
        {"magic", [](auto& m) { m[0] ^= 1; }},
        {"kind", [](auto& m) { m[4] = 9; }},
        {"truncated record", [](auto& m) { m.pop_back(); }},
        {"trailing byte", [](auto& m) { m.push_back(0); }},
        {"zero count", [](auto& m) { std::memset(m.data() + 24, 0, 8); }},
        {"huge count", [](auto& m) { m[31] = 0x10; }},
        {"length over item size", [](auto& m) { m[kHeaderSize + 4] = 0xFF, m[kHeaderSize + 5] = 0xFF; }},
        {"zero length", [](auto& m) { std::memset(m.data() + kHeaderSize, 0, 4); }},
        {"loss without count", [](auto& m) { m.resize(kHeaderSize), m[4] = 3, std::memset(m.data() + 24, 0, 8); }},
        {"params of wrong size", [](auto& m) { m[4] = 2; }},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so one case cannot leak into the next.
        auto m = good;
        c.damage(m);
        Decoded d;
        EXPECT_FALSE(decode(m, d)) << c.what;
    }
}

// The resume point survives a store interrupted between its two copies.
TEST(BridgeWire, AnchorKeepsTheNewestIntactCopy) {
    // A zeroed user area holds no valid copy, so nothing loads.
    std::vector<uint8_t> user(KX_USER_AREA_SIZE, 0);
    EXPECT_FALSE(load_anchor(user.data(), 7).has_value());
    Anchor a{kAnchorMagic, 7, 0, 100, 5, 0, 2, 0};
    save_anchor(user.data(), a);
    a.next_seq = 200;
    a.js_seq = 6;
    save_anchor(user.data(), a);
    // Of the two copies, the one from the newer store is returned.
    EXPECT_EQ(load_anchor(user.data(), 7)->next_seq, 200u);
    // The 7 passed to load_anchor must match the 7 stored in the anchor; any other value finds
    // nothing.
    EXPECT_FALSE(load_anchor(user.data(), 8).has_value()) << "another relay's resume point";
    // A torn third store: its copy fails the check, the previous one stands.
    a.next_seq = 300;
    save_anchor(user.data(), a);
    // Flips a byte inside the copy picked by a.gen % 2, spoiling the copy the third store wrote.
    user[kAnchorOffset + (a.gen % 2) * kAnchorCopy + 16] ^= 0xFF;
    EXPECT_EQ(load_anchor(user.data(), 7)->next_seq, 200u);
    // Bytes in front of kAnchorOffset must still all be zero after every store.
    EXPECT_EQ(std::count(user.begin(), user.begin() + kAnchorOffset, 0), static_cast<long>(kAnchorOffset))
        << "nothing before the resume point is touched";
}

}  // namespace
