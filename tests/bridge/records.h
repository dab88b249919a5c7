// Records written by bridge_gen and checked by the relay tests: counter c
// in bytes 0-7, a monotonic timestamp in 8-15, a pattern after that, and a
// length from a table that includes lengths not a multiple of 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bridge_test {

inline constexpr uint32_t kLengths[] = {13, 1496, 16, 17, 18, 19, 100, 1492, 1493, 1495, 999};
inline constexpr size_t kLengthCount = sizeof(kLengths) / sizeof(kLengths[0]);

inline uint32_t length_of(uint64_t c, uint32_t fixed) { return fixed ? fixed : kLengths[c % kLengthCount]; }
inline uint8_t pattern(uint64_t c, size_t j) { return static_cast<uint8_t>(c * 31 + j * 7); }

// The pattern depends on c only through c * 31 mod 256: 256 rows made once
// let a flat-out producer and the checking reader copy and compare instead
// of computing byte by byte (they share the benchmark's processors with the relay).
inline constexpr size_t kRow = 2048;
inline const uint8_t* pattern_row(uint64_t c) {
    static const std::vector<uint8_t> rows = [] {
        std::vector<uint8_t> t(256 * kRow);
        for (size_t r = 0; r < 256; ++r)
            for (size_t j = 0; j < kRow; ++j) t[r * kRow + j] = static_cast<uint8_t>(r + j * 7);  // row r: c * 31 = r (mod 256)
        return t;
    }();
    return rows.data() + ((c * 31) & 255) * kRow;
}

inline void fill(uint8_t* p, uint64_t c, uint64_t stamp_ns, uint32_t len) {
    std::memcpy(p, &c, 8);
    std::memcpy(p + 8, &stamp_ns, 8);
    if (len <= 16) return;
    if (len <= kRow) std::memcpy(p + 16, pattern_row(c) + 16, len - 16);
    else for (size_t j = 16; j < len; ++j) p[j] = pattern(c, j);
}

// The bytes a ring carries for a record of length len: whole 32-bit words.
inline bool matches(const uint8_t* p, uint64_t c, uint32_t len) {
    uint32_t carried = len & ~3u;
    uint64_t got;
    std::memcpy(&got, p, 8);
    if (got != c) return false;
    if (carried <= 16) return true;
    if (carried <= kRow) return std::memcmp(p + 16, pattern_row(c) + 16, carried - 16) == 0;
    for (size_t j = 16; j < carried; ++j)
        if (p[j] != pattern(c, j)) return false;
    return true;
}

}  // namespace bridge_test
