// Figures as a person reads them. A table picks one scale for a column
// from its largest value, so that "1000 /s" and "1.00 k/s" never appear
// side by side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// One decimal prefix (none, k, M, G, T) and a number of decimals.
class UnitScale {
public:
    // The scale that shows `largest` with three significant digits.
    static UnitScale for_value(double largest);
    // v in this scale with its unit: "4.00 k/s".
    std::string format(double v, std::string_view unit) const;

private:
    double divisor_ = 1;
    const char* prefix_ = "";
    int decimals_ = 0;
};

// "1234567" -> "1,234,567".
std::string format_count(uint64_t n);
// A count with its noun, singular for one: "1 record", "1,234 records".
std::string format_count(uint64_t n, std::string_view noun);
// Numbered things from first to last: "message 7", "messages 7 to 9".
std::string format_span(std::string_view noun, uint64_t first, uint64_t last);
// A kx_LostRecords count, or "unknown" for KX_LOST_UNKNOWN.
std::string format_lost(uint64_t lost);
// A single figure, on its own scale: 4000.0 -> "4.00 k/s".
std::string format_rate(double per_second);
std::string format_byte_rate(double bytes_per_second);
std::string format_bytes(double bytes);
// Seconds as "850 ms", "3.2 s", "4 min", "2.5 h", "3 d".
std::string format_age(double seconds);
// A string as a JSON string literal.
std::string json_quote(std::string_view s);

}  // namespace tolvane
