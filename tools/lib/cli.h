// Command registration, exit statuses and the options every command shares:
// numbers with readable ranges and the STREAM argument.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// Declared only: code that merely throws Failure need not parse the
// command-line library; code that builds commands includes <CLI/CLI.hpp>.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tolvane {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// cat and the demo's consumers: every record asked for was handled, but the
// writer lapped the reader and some records were never seen.
inline constexpr int kExitLost = 3;
// cat --until-end: the writer ended without closing the stream (every
// record it wrote was read or counted lost).
inline constexpr int kExitWriterGone = 4;

// A runtime failure: main prints "tolvane: <what>" and exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A usage error found after parsing: main prints it and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Adds a subcommand; run is called after the whole command line parsed and
// returns the exit status. It may throw Failure or UsageError.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::function<int()> run);

// The action chosen by the parsed command line (empty when none).
const std::function<int()>& chosen_command();

// The positional STREAM argument, spelled the same in every command.
CLI::Option* add_stream_argument(CLI::App* cmd, std::string& stream);

// Number options that reject what is not a number ("abc: not a number")
// apart from what is out of range ("0: must be 1 to 4096"), with bounds
// written as a person reads them. Integers are checked before they are
// narrowed, so 99999999999999999999 is out of range, never wrapped.
CLI::Option* add_uint_option(CLI::App* cmd, const std::string& flags, uint64_t& value, uint64_t lo, uint64_t hi,
                             const std::string& help);
CLI::Option* add_int_option(CLI::App* cmd, const std::string& flags, int32_t& value, int64_t lo, int64_t hi,
                            const std::string& help);
CLI::Option* add_real_option(CLI::App* cmd, const std::string& flags, double& value, double lo, double hi,
                             const std::string& help);

// The checks behind those options, for values that come from elsewhere.
// They throw UsageError with "<what> <text>: <why>".
uint64_t parse_uint(const std::string& what, const std::string& text, uint64_t lo, uint64_t hi);
double parse_real(const std::string& what, const std::string& text, double lo, double hi);
// A bound as a person writes it: 4096, 1e+12 -> "1e12", 0.05.
std::string bound_text(double v);

// The tool's version, as --version prints it.
const char* tool_version();

}  // namespace tolvane
