/*
 * Writes records read from standard input to a stream, creating the stream when needed. Input is
 * either fixed records of --record-size bytes, zero-padded to whole 32-bit words with --pad, or
 * the framed form: a little-endian 4-byte length, then the bytes. run_write checks the options,
 * the stream's item size and the first record before opening the writer, because opening publishes
 * a parameter block. The next lambda then fills one word-aligned buffer per record, which is
 * passed to kx_Write.
 */
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "lib/cli.h"
#include "lib/depth.h"
#include "lib/stream.h"
#include "lib/units.h"
#include "lib/signals.h"
#include "lib/io.h"

namespace tolvane {

namespace {

// item_size 0 stands for KX_DEFAULT_ITEM_SIZE; item_size_given tells a typed --item-size from the
// default.
struct WriteOptions {
    std::string stream;
    int32_t item_size = 0;
    bool item_size_given = false;
    int32_t freq = 1000;
    uint64_t record_size = 0;  // 0: the framed form that 'cat --raw' prints
    bool pad = false;
    bool verbose = false;
    DepthOptions depth;
};

// The item size the stream will have, checked before anything is opened
// for writing (kx_OpenWrite publishes a parameter block at once).
uint32_t planned_item_size(const StreamName& s, const WriteOptions& opt) {
    // A new stream gets the given item size or the default.
    if (stream_file_missing(s))
        return opt.item_size ? uint32_t(opt.item_size) : uint32_t(KX_DEFAULT_ITEM_SIZE);
    Inspector a(s);
    uint32_t item = a.header().item_size();
    // An existing stream keeps its item size: with 1496 stored, --item-size 2048 fails, while
    // leaving out --item-size accepts 1496.
    if (opt.item_size_given && uint32_t(opt.item_size ? opt.item_size : KX_DEFAULT_ITEM_SIZE) != item)
        throw Failure(fmt::format("'{}': the stream exists with item size {}; --item-size {} cannot change it", s.file,
                                  item, opt.item_size));
    return item;
}

int run_write(const WriteOptions& opt) {
    install_stop_signals();
    StreamName s = resolve_stream(opt.stream);
    // A record occupies whole 32-bit words of its node: a node of 3 bytes
    // could never carry one.
    if (opt.item_size_given && opt.item_size % 4 != 0)
        throw UsageError(fmt::format("--item-size {}: nodes hold whole 32-bit words; give a positive multiple of 4",
                                     opt.item_size));
    if (opt.record_size % 4 != 0 && !opt.pad)
        throw UsageError(fmt::format("--record-size {}: records move in whole 32-bit words, so the last {} would "
                                     "be lost; give a multiple of 4, or --pad to pad each record with zero bytes",
                                     opt.record_size, format_count(opt.record_size % 4, "byte")));
    if (opt.pad && opt.record_size == 0) throw UsageError("--pad needs --record-size");
    // Rounds up to whole words, so 10 bytes become 12; framed input gives 0, and its lengths are
    // checked per record instead.
    const uint32_t stored = uint32_t((opt.record_size + 3) / 4 * 4);  // what each fixed record becomes
    const uint32_t item = planned_item_size(s, opt);
    const uint32_t nodes = nodes_for(opt.depth, double(opt.freq));
    if (stored > item)
        throw Failure(fmt::format("'{}': record size {} is larger than the stream's item size {}", s.file,
                                  stored, item));

    // Held as 32-bit words so that the buffer is word-aligned; item 1496 gives 375 words, 1500
    // bytes.
    std::vector<uint32_t> cell((size_t(item) + 3) / 4 + 1);
    auto* buf = reinterpret_cast<uint8_t*>(cell.data());
    uint64_t records = 0, bytes = 0;
    // The next record from standard input into buf: its length, 0 at the end.
    auto next = [&]() -> uint32_t {
        uint32_t len = uint32_t(opt.record_size);
        if (len == 0) {
            uint8_t word[4];
            size_t got = read_full(STDIN_FILENO, word, 4);
            // Input that ends exactly between records is a clean end.
            if (got == 0 || stop_requested()) return 0;
            if (got < 4)
                throw Failure(fmt::format("'{}': standard input ended inside the length word of record {}", s.file,
                                          records));
            len = kxl_u32(word, 0);
            // A returned length of 0 means the end of input, and more than item bytes cannot fit a
            // node, so both are refused.
            if (len == 0 || len > item)
                throw Failure(fmt::format("'{}': record {} on standard input has length {}; the stream takes 1 to {} "
                                          "bytes ({} written before it)",
                                          s.file, records, len, item, format_count(records, "record")));
        }
        size_t got = read_full(STDIN_FILENO, buf, len);
        // With fixed records, input that ends at a boundary ends the loop; in the framed form len
        // is at least 1, so an empty read falls to the error below.
        if (stop_requested() || (got == 0 && opt.record_size)) return 0;
        if (got < len)
            throw Failure(fmt::format("'{}': standard input ended inside record {} ({} of {}); it was not "
                                      "written",
                                      s.file, records, got, format_count(len, "byte")));
        if (opt.record_size == 0) return len;
        // Pads with zeros up to stored: a 10-byte record gets bytes 10 and 11 cleared and is
        // written as 12; without --pad, stored equals len and nothing is cleared.
        std::memset(buf + len, 0, stored - len);
        return stored;
    };

    // The first record is checked before the stream is opened, since
    // opening publishes a parameter block.
    uint32_t len = next();
    // A stop during the first read leaves without opening; empty input still opens the stream and
    // writes nothing.
    if (stop_requested()) return kExitOk;
    tolvane::Writer w = open_writer(s, opt.item_size, opt.freq, nodes, item);
    note_geometry("write");
    for (; len != 0; len = next()) {
        // records counts those already written, so the message gives the refused record's index,
        // counted from 0.
        if (kx_Write(w.handle(), buf, int32_t(len)) == KX_WRITE_REJECTED)
            throw Failure(fmt::format("'{}': the library refused record {} of {}", s.file, records, format_count(len, "byte")));
        ++records;
        bytes += len;
    }
    // The summary goes to standard error.
    if (opt.verbose)
        fmt::print(stderr, "tolvane write: {} ({}) written to {}\n", format_count(records, "record"),
                   format_bytes(double(bytes)), s.file);
    return kExitOk;
}

}  // namespace

void add_write_command(CLI::App& app) {
    auto opt = std::make_shared<WriteOptions>();
    CLI::App* cmd = add_command(app, "write",
                                "Open a stream for writing (creating it if needed) and write the records read "
                                "from standard input",
                                [opt] { return run_write(*opt); });
    add_stream_argument(cmd, opt->stream);
    // The each callback marks the option as given even when its value equals the default, which
    // planned_item_size relies on.
    add_int_option(cmd, "--item-size", opt->item_size, 1, 1000000,
                   "Payload bytes per node of a new stream, a multiple of 4 (default 1496); an existing stream keeps its own")
        ->each([opt](const std::string&) { opt->item_size_given = true; });
    add_int_option(cmd, "--freq", opt->freq, 1, INT32_MAX, "Sampling frequency in Hz published in the parameter block");
    add_uint_option(cmd, "--record-size", opt->record_size, 1, 1000000,
                    "Read fixed records of this many bytes, a multiple of 4 (records move in 32-bit words); "
                    "without it, read the framed form of 'tolvane cat --raw' (4-byte little-endian length, then the "
                    "bytes)");
    cmd->add_flag("--pad", opt->pad, "With --record-size not a multiple of 4: pad each record with zero bytes to the "
                                     "next multiple of 4 and store that length");
    add_depth_options(cmd, opt->depth);
    cmd->add_flag("-v,--verbose", opt->verbose, "Print how many records were written");
}

}  // namespace tolvane
