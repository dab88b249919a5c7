// Where `bridge in` resumes, kept in the destination stream itself: two
// copies of this record in the last 96 bytes of the user area (the
// parameter block takes only its first 3177). The newer valid copy counts.
#pragma once

#include <tolvane_layout.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "wire.h"

namespace tolvane::bridge {

inline constexpr uint32_t kAnchorMagic = 0x41425654;  // "TVBA"
inline constexpr size_t kAnchorOffset = KX_USER_AREA_SIZE - 96;
inline constexpr size_t kAnchorCopy = 48;

#pragma pack(push, 1)
struct Anchor {
    uint32_t magic;
    uint32_t source;      // hash of the JetStream stream name
    uint64_t gen;
    uint64_t next_seq;    // ~0 until the first message set it
    uint64_t js_seq;      // last JetStream message applied, 0 for none
    uint64_t losses;      // records reported lost upstream, in total; kUnknown once not known
    uint32_t head_pos;    // destination head after that message
    uint32_t check;
};
#pragma pack(pop)
static_assert(sizeof(Anchor) == kAnchorCopy);

inline uint32_t anchor_check(const Anchor& a) {
    return name_hash(std::string(reinterpret_cast<const char*>(&a), offsetof(Anchor, check)));
}

// source 0 accepts any relay.
inline std::optional<Anchor> load_anchor(const uint8_t* user, uint32_t source) {
    std::optional<Anchor> best;
    for (size_t i = 0; i < 2; ++i) {
        Anchor a;
        std::memcpy(&a, user + kAnchorOffset + i * kAnchorCopy, sizeof a);
        if (a.magic != kAnchorMagic || (source && a.source != source) || a.check != anchor_check(a)) continue;
        if (!best || a.gen > best->gen) best = a;
    }
    return best;
}

// Writes the older copy, so a crash mid-store leaves the other one valid.
inline void save_anchor(uint8_t* user, Anchor& a) {
    ++a.gen;
    a.check = anchor_check(a);
    std::memcpy(user + kAnchorOffset + (a.gen % 2) * kAnchorCopy, &a, sizeof a);
}

}  // namespace tolvane::bridge

namespace tolvane::bridge {

// What `tolvane info` shows of a stream that `bridge in` writes: empty when none does.
inline std::string anchor_summary(const void* user_area, bool json) {
    auto a = load_anchor(static_cast<const uint8_t*>(user_area), 0);
    if (!a) return "";
    std::string next = a->next_seq == ~0ull ? (json ? "null" : "none yet") : std::to_string(a->next_seq);
    // Unknown once the relay's numbering started over or its source changed.
    const std::string losses = a->losses == kUnknown ? (json ? "null" : "unknown") : std::to_string(a->losses);
    if (json)
        return "{\"lost_upstream\": " + losses + ", \"next_sequence\": " + next +
               ", \"jetstream_message\": " + std::to_string(a->js_seq) + "}";
    return "relayed     by bridge in: " + losses + " records lost upstream in total, next sequence " +
           next + ", last JetStream message " + std::to_string(a->js_seq) + "\n";
}

}  // namespace tolvane::bridge
