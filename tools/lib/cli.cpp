/*
 * Builds the command-line pieces that every command shares. add_command wraps each subcommand's
 * action in a CLI11 callback that only records it, so the action runs after the whole line has
 * parsed, when the caller fetches it through chosen_command. Number options take their value as a
 * string and pass it through parse_uint or parse_real. These throw UsageError with a one-line
 * message that tells a non-number apart from an out-of-range value. bound_text writes the bounds
 * for both the help text and the messages.
 */
#include "lib/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tolvane {

namespace {
// Set by the callback of a subcommand that parsed; it stays empty when none did, and the last
// callback to run wins.
std::function<int()> g_chosen;

// CLI11 reports a validator's string as the whole error: make it one line
// that names the option.
std::string range_error(const std::string& what, const std::string& text, const std::string& why) {
    // range_error("--rate", "abc", "not a number") gives "--rate abc: not a number"; empty text
    // shows as '' so the message never reads "--rate : ...".
    return fmt::format("{} {}: {}", what, text.empty() ? "''" : text, why);
}
// "--rate" for "-r,--rate": the name a person sees in the help.
std::string option_label(const std::string& flags) {
    // "-r,--rate" splits into {"-r", "--rate"} and gives "--rate"; with no long name the last
    // short one is used, and with no names at all the flags text itself.
    auto names = CLI::detail::split_names(flags);
    for (const auto& n : names)
        if (n.starts_with("--")) return n;
    return names.empty() ? flags : names.back();
}
}  // namespace

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::function<int()> run) {
    CLI::App* sub = app.add_subcommand(name, description);
    // The action is only stored here, so it can throw Failure or UsageError outside CLI11's
    // parsing.
    sub->callback([run = std::move(run)] { g_chosen = run; });
    return sub;
}

const std::function<int()>& chosen_command() { return g_chosen; }

CLI::Option* add_stream_argument(CLI::App* cmd, std::string& stream) {
    // Required, so CLI11 rejects a command line without STREAM before any action runs.
    return cmd->add_option("STREAM", stream, "Stream name; its file is STREAM.# (the file's name is accepted too)")
        ->required();
}

std::string bound_text(double v) {
    // Whole values below 1e15 print with no decimals (4096 gives "4096"); others use {:g}, so 0.05
    // gives "0.05".
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    std::string s = fmt::format("{:g}", v);
    // Drops the '+' of a positive exponent: 1e16 prints as "1e+16" and becomes "1e16"; negative
    // exponents keep their '-'.
    if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
    return s;
}

uint64_t parse_uint(const std::string& what, const std::string& text, uint64_t lo, uint64_t hi) {
    std::string why = fmt::format("must be a whole number from {} to {}", lo, hi);
    // Only digits pass. This rejects the empty string, signs and spaces before strtoull sees them,
    // so "-1" is "not a number" instead of wrapping to the largest value.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(range_error(what, text, "not a whole number (it must be from " + fmt::format("{} to {}", lo, hi) + ")"));
    // strtoull sets errno only on overflow and never clears it, so errno is reset first;
    // "99999999999999999999" then reports ERANGE and is out of range.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) throw UsageError(range_error(what, text, why));
    return v;
}

double parse_real(const std::string& what, const std::string& text, double lo, double hi) {
    std::string why = fmt::format("must be from {} to {}", bound_text(lo), bound_text(hi));
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // strtod takes "" as a zero-length number ending at text's end, hence the explicit empty
    // check. A trailing "2x" leaves end short, and "nan" parses but is not taken as a number.
    if (text.empty() || end != text.c_str() + text.size() || std::isnan(v))
        throw UsageError(range_error(what, text, "not a number (it " + why + ")"));
    // Overflow such as "1e999" sets ERANGE, and "inf" parses but is out of range instead of "not a
    // number".
    if (errno == ERANGE || std::isinf(v) || v < lo || v > hi) throw UsageError(range_error(what, text, why));
    return v;
}

CLI::Option* add_uint_option(CLI::App* cmd, const std::string& flags, uint64_t& value, uint64_t lo, uint64_t hi,
                             const std::string& help) {
    // value is captured by reference and written only when the option appears, so it must outlive
    // parsing and keeps its prior value otherwise.
    auto* o = cmd->add_option_function<std::string>(
        flags, [&value, what = option_label(flags), lo, hi](const std::string& t) { value = parse_uint(what, t, lo, hi); },
        fmt::format("{} ({} to {})", help, lo, hi));
    // A zero value shows no default in the help.
    if (value != 0) o->default_str(std::to_string(value));
    return o->type_name("N");
}

CLI::Option* add_int_option(CLI::App* cmd, const std::string& flags, int32_t& value, int64_t lo, int64_t hi,
                            const std::string& help) {
    auto* o = cmd->add_option_function<std::string>(flags, [&value, what = option_label(flags), lo, hi](const std::string& t) {
        // Negative text is allowed only when lo is below 0. The '-' is stripped and the magnitude
        // is checked against -lo: with lo -20, "-21" checks "21" against 0 to 20 and fails.
        if (lo < 0 && t.starts_with("-")) {
            value = -int32_t(parse_uint(what, t.substr(1), 0, uint64_t(-lo)));
            return;
        }
        // parse_uint is unsigned, so the lower bound is clamped to 0. With lo at 0 or above, "-5"
        // fails the digit check as not a number.
        value = int32_t(parse_uint(what, t, uint64_t(std::max<int64_t>(lo, 0)), uint64_t(hi)));
    }, fmt::format("{} ({} to {})", help, lo, hi));
    if (value != 0) o->default_str(std::to_string(value));
    return o->type_name("N");
}

CLI::Option* add_real_option(CLI::App* cmd, const std::string& flags, double& value, double lo, double hi,
                             const std::string& help) {
    auto* o = cmd->add_option_function<std::string>(flags, [&value, what = option_label(flags), lo, hi](const std::string& t) {
        value = parse_real(what, t, lo, hi);
    }, fmt::format("{} ({} to {})", help, bound_text(lo), bound_text(hi)));
    // Unlike the integer options, the current value is always shown as the default, even 0.
    return o->type_name("X")->default_str(bound_text(value));
}

// TOLVANE_VERSION comes from the build; without it --version prints "unknown".
const char* tool_version() {
#ifdef TOLVANE_VERSION
    return TOLVANE_VERSION;
#else
    return "unknown";
#endif
}

}  // namespace tolvane
