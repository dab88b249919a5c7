/*
 * Turns counts, rates, sizes and ages into text a person reads, and quotes strings for JSON.
 * UnitScale::for_value picks one divisor, prefix and decimal count from the largest value, and
 * format applies that choice to any value. The rate, byte-rate and byte helpers each build a scale
 * from their single figure. Counts get thousands separators, and format_lost spells the
 * unknown-loss marker as a word.
 */
#include "lib/units.h"

#include <fmt/format.h>

#include <cmath>

#include "tolvane.h"

namespace tolvane {

UnitScale UnitScale::for_value(double largest) {
    static const char* prefixes[] = {"", "k", "M", "G", "T"};
    UnitScale s;
    double v = std::fabs(largest);
    int i = 0;
    while (v >= 999.5 && i < 4) {
        v /= 1000.0;
        s.divisor_ *= 1000.0;
        ++i;
    }
    s.prefix_ = prefixes[i];
    // Keeps three significant digits: 9.995 would print as 10.00, so it drops to one decimal, and
    // 99.95 drops to none. Unprefixed values never show decimals.
    s.decimals_ = i == 0 ? 0 : v < 9.995 ? 2 : v < 99.95 ? 1 : 0;
    return s;
}

std::string UnitScale::format(double v, std::string_view unit) const {
    return fmt::format("{:.{}f} {}{}", v / divisor_, decimals_, prefix_, unit);
}

std::string format_count(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    int k = int(digits.size());
    for (char c : digits) {
        out += c;
        // k counts the digits still to come. For "1234567", k is 6 after the '1' and 3 after the
        // '4', so a comma follows each of them. After the '7' k is 0, so no comma trails.
        if (--k > 0 && k % 3 == 0) out += ',';
    }
    return out;
}

std::string format_count(uint64_t n, std::string_view noun) {
    std::string s = format_count(n);
    s += ' ';
    s += noun;
    if (n != 1) s += 's';
    return s;
}

std::string format_span(std::string_view noun, uint64_t first, uint64_t last) {
    if (first == last) return fmt::format("{} {}", noun, first);
    return fmt::format("{}s {} to {}", noun, first, last);
}

std::string format_lost(uint64_t lost) { return lost == KX_LOST_UNKNOWN ? "unknown" : format_count(lost); }

std::string format_rate(double per_second) { return UnitScale::for_value(per_second).format(per_second, "/s"); }
std::string format_byte_rate(double bps) { return UnitScale::for_value(bps).format(bps, "B/s"); }
std::string format_bytes(double bytes) { return UnitScale::for_value(bytes).format(bytes, "B"); }

std::string format_age(double s) {
    // Each band switches unit before its rounding could show the next unit's size, e.g. 0.85 →
    // "850 ms", 150 → "2.5 min" becomes "3 min" (no decimals), 9000 → "2.5 h".
    if (s < 1) return fmt::format("{:.0f} ms", s * 1000);
    if (s < 60) return fmt::format("{:.1f} s", s);
    if (s < 3600) return fmt::format("{:.0f} min", s / 60);
    if (s < 86400) return fmt::format("{:.1f} h", s / 3600);
    return fmt::format("{:.0f} d", s / 86400);
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c >= 0x7f) out += fmt::format("\\u{:04x}", c);
                else out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace tolvane
