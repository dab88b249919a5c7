// Writes the records of recording files back into a stream, with their
// original spacing (or a fixed rate, or flat out). Owns every HDF5 call of
// the reading side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::record {

// A bound of --from/--to: seconds since the first record (of the time that
// paces the replay: acquisition time when the files have it, else receive
// time), or a sequence number.
struct Bound {
    bool seconds = false;
    double value = 0;
};
// "2.5s" -> 2.5 seconds; "1200" -> sequence number 1200. Throws RecordError.
Bound parse_bound(const std::string& text);

struct ReplayOptions {
    std::vector<std::string> files;  // in recording order
    std::string stream;
    double speed = 1.0;
    std::optional<double> rate;      // records per second; 0 flat out; unset: recorded spacing
    std::optional<Bound> from, to;   // both inclusive
    bool loop = false;
    bool skip_damaged = false;       // leave out rows that cannot be read instead of stopping
    uint32_t nodes = 0;              // of a new stream: 0 (4096) or a multiple of 4096
};

struct ReplayProgress {
    uint64_t written = 0;
    uint64_t passes = 0;
    uint64_t skipped = 0;  // rows left out as damaged
    double elapsed_s = 0;
    std::string file;
};

// Runs until the records end (or forever with loop) or stop() returns true.
// Throws RecordError with one line on bad input; checks every file before
// touching the stream.
ReplayProgress replay(const ReplayOptions& opt, const std::function<bool()>& stop,
                      const std::function<void(const ReplayProgress&)>& progress);

}  // namespace tolvane::record
