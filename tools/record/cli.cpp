// `tolvane record` and `tolvane replay`: command lines over the recorder
// component and the replayer.
#include "cli.h"
#include "control.h"

#include <fmt/format.h>

#include <memory>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/cli.h"
#include "lib/io.h"
#include "lib/signals.h"
#include "lib/stream.h"
#include "lib/units.h"
#include "recorder.h"
#include "replayer.h"

namespace tolvane::record {

namespace {

// Holds the values CLI11 fills in for `record`. The --compress text is kept raw and only parsed
// when the command runs.
struct RecordCli {
    Options opt;
    // "0" parses as deflate at level 0, which the help text calls no compression.
    std::string compress = "0";
    double seconds = 0;
    uint64_t compress_threads = 0;
    bool quiet = false;
    bool status = false;
    std::string control;  // "": beside the first file
};

// Writes one key=value line to stdout and flushes it at once, so a process reading the pipe sees
// each line as it is printed. The word is "started", "status" or "done".
void print_status_line(FdOutput& out, const Status& s, const char* word) {
    out.put(fmt::format("{} records={} flushed={} lost={} next_seq={} bytes={} file_index={} file={}\n", word,
                        s.records, s.flushed_records, s.lost, s.next_seq, s.bytes, s.file_index, s.file));
    out.flush();
}

// "0" none, "1".."9" deflate at that level (as before codecs could be
// chosen), "deflate" its level 1, "lz4" or nothing at all Blosc's LZ4.
void parse_compress(const std::string& text, Options& opt) {
    // Empty text comes from --compress given without a value. Examples: "7" becomes deflate level
    // 7, while "10" fails because only a single digit is accepted.
    if (text.empty() || text == "lz4") {
        opt.codec = Codec::lz4;
        opt.compression = kLz4Level;
    } else if (text == "deflate") {
        opt.codec = Codec::deflate;
        opt.compression = 1;
    } else if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        opt.codec = Codec::deflate;
        opt.compression = text[0] - '0';
    } else {
        throw UsageError(fmt::format("--compress {}: expected lz4, deflate or a deflate level 0 to 9", text));
    }
}

int run_record(RecordCli& c) {
    install_stop_signals();
    parse_compress(c.compress, c.opt);
    c.opt.compress_threads = unsigned(c.compress_threads);
    // Either "acq" or "acq.#" is accepted here; the recorder is given the stream name.
    const StreamName sn = resolve_stream(c.opt.stream);
    c.opt.stream = sn.name;
    // The socket before the files: a live recorder of the same recording
    // is found before its files are touched.
    std::unique_ptr<ControlSocket> control;
    std::string no_control;
    try {
        // ControlTaken, meaning the socket is held by a live recorder, always fails. Any other
        // socket error fails only when --control named the path explicitly.
        control = std::make_unique<ControlSocket>(c.control.empty() ? default_control_path(c.opt.out) : c.control);
    } catch (const ControlTaken& e) {
        throw Failure(e.what());
    } catch (const RecordError& e) {
        if (!c.control.empty()) throw Failure(e.what());
        // Some file systems hold no sockets: recording matters more than
        // markers. Said once the recording started (a folder that is
        // missing altogether fails the recording with its own line).
        no_control = fmt::format("tolvane record: {}; markers only through --control PATH\n", e.what());
    }
    Recorder rec;
    try {
        rec.start(c.opt);
    } catch (const RecordError& e) {
        throw Failure(e.what());
    }
    // This note is printed only after start succeeded, so a failing start shows nothing but its
    // own error.
    if (!no_control.empty()) fmt::print(stderr, "{}", no_control);
    const auto annotate = [&rec](std::string_view text) { return rec.annotate(text); };
    FdOutput out(STDOUT_FILENO);
    // The progress line rewrites itself with carriage returns, so it is shown only when stderr is
    // a terminal.
    const bool tty = isatty(STDERR_FILENO);
    // The claim, not a later snapshot: on a busy machine the worker may
    // have stored records before this line is printed.
    if (c.status) print_status_line(out, rec.claimed(), "started");
    double next_progress = now_seconds() + 0.5;
    Status s = rec.status();
    // Each pass either serves the control socket or sleeps 0.05 s, then checks the status. The
    // loop ends on a stop signal, a recorder error, the recorder finishing, or --seconds elapsing.
    while (!stop_requested()) {
        if (control)
            control->serve(50, annotate);
        else
            sleep_seconds(0.05);
        s = rec.status();
        if (!s.error.empty()) break;
        if (s.finished) break;  // the count or the end of the stream was reached
        if (c.seconds > 0 && s.elapsed_s >= c.seconds) break;
        if (c.status) print_status_line(out, s, "status");
        // next_progress limits the progress line to one every half second.
        if (!c.quiet && tty && now_seconds() >= next_progress) {
            next_progress = now_seconds() + 0.5;
            fmt::print(stderr, "\rrecord: {}, {}, {}, lost {}, {}   ", format_count(s.records, "record"),
                       format_bytes(double(s.bytes)), format_rate(s.rate), format_count(s.lost), s.file);
        }
    }
    rec.stop();
    // Status is read again after stop, so the final line and exit reflect the stopped recorder.
    s = rec.status();
    if (c.status) print_status_line(out, s, "done");
    // Returns to the start of the line and erases the leftover progress text.
    if (tty && !c.quiet) fmt::print(stderr, "\r\033[K");
    // Thrown after the "done" status line, so --status readers still receive the final figures.
    if (!s.error.empty()) throw Failure(s.error);  // one line: the cause
    if (!c.quiet)
        fmt::print(stderr, "record: {}, {} in {:.1f} s, lost {}, last file {}\n", format_count(s.records, "record"),
                   format_bytes(double(s.bytes)), s.elapsed_s, format_count(s.lost), s.file);
    // A writer that vanished without closing gets its own exit status, the 4 named in the
    // --until-end help.
    if (s.writer_end == "gone") {
        fmt::print(stderr, "tolvane record: the writer of {} (pid {}) ended without closing the stream; every "
                           "record it wrote was stored or counted lost\n", sn.file, s.writer_pid);
        return kExitWriterGone;
    }
    return kExitOk;
}

struct AnnotateCli {
    std::string target;
    std::vector<std::string> words;
};

int run_annotate(const AnnotateCli& c) {
    std::string text;
    // Words are joined by single spaces, e.g. {"lap", "3"} becomes "lap 3".
    for (const std::string& w : c.words) text += (text.empty() ? "" : " ") + w;
    if (text.empty()) throw UsageError("annotate needs RECORDING TEXT: no text given");
    // The size limit is checked here, before any connection is attempted.
    if (text.size() > kMaxNoteBytes)
        throw UsageError(fmt::format("a marker is at most {} bytes; this one has {}", kMaxNoteBytes, text.size()));
    // The recording's file as given to --out, or the socket itself.
    struct stat st{};
    // A target that is a socket is used as it is. Anything else, including a path that does not
    // exist, is taken as the --out file and mapped to its default socket.
    const bool socket = ::stat(c.target.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    const std::string path = socket ? c.target : default_control_path(c.target);
    uint64_t seq = 0;
    try {
        seq = send_annotation(path, text);
    } catch (const RecordError& e) {
        throw Failure(e.what());
    }
    FdOutput out(STDOUT_FILENO);
    out.put(fmt::format("marker at record {}\n", seq));
    out.flush();
    return kExitOk;
}

struct ReplayCli {
    ReplayOptions opt;
    std::string from, to;
    double rate = -1;
    bool quiet = false;
};

int run_replay(ReplayCli& c) {
    install_stop_signals();
    // The stream is the last positional argument, so fewer than two means something is missing.
    // The message tells apart getting nothing at all from getting only one name.
    if (c.opt.files.size() < 2)
        throw UsageError(c.opt.files.empty() ? "replay needs FILE.h5... STREAM: no file and no stream given"
                                             : "replay needs FILE.h5... STREAM: give the recording files, then the stream");
    c.opt.stream = resolve_stream(c.opt.files.back()).name;
    c.opt.files.pop_back();
    // -1 means --rate was not given, so the ReplayOptions default stays. 0 is a valid rate,
    // meaning flat out.
    if (c.rate >= 0) c.opt.rate = c.rate;
    const bool tty = isatty(STDERR_FILENO) && !c.quiet;
    ReplayProgress pr;
    try {
        // Each entry pairs a flag's name, its raw text and the bound it sets. Empty text leaves
        // the bound unset, and a parse error is prefixed with the flag's name.
        for (auto [flag, text, bound] : {std::tuple{"--from", &c.from, &c.opt.from}, {"--to", &c.to, &c.opt.to}}) {
            if (text->empty()) continue;
            try {
                *bound = parse_bound(*text);
            } catch (const RecordError& e) {
                throw UsageError(fmt::format("{} {}", flag, e.what()));
            }
        }
        // Bounds are only compared when both have the same kind. For example, "--from 10 --to 5"
        // is rejected here, while "--from 2.5s --to 5" is not compared.
        if (c.opt.from && c.opt.to && c.opt.from->seconds == c.opt.to->seconds && c.opt.from->value > c.opt.to->value)
            throw UsageError(fmt::format("--from {} --to {}: the range is empty (--from must not come after --to)",
                                         c.from, c.to));
        // The replayer polls the first callback to learn when to stop, and calls the second to
        // report progress.
        pr = replay(c.opt, [] { return stop_requested(); },
                    [&](const ReplayProgress& p) {
                        if (tty)
                            fmt::print(stderr, "\rreplay: {} in {:.1f} s, pass {}, {}   ", format_count(p.written, "record"),
                                       p.elapsed_s, p.passes + 1, p.file);
                    });
    } catch (const RecordError& e) {
        throw Failure(e.what());
    }
    // On a terminal the leading \r overwrites the progress line. The damaged count is appended
    // only when it is nonzero.
    if (!c.quiet)
        fmt::print(stderr, "{}replay: {} in {:.3f} s into {}{}\n", tty ? "\r" : "", format_count(pr.written, "record"),
                   pr.elapsed_s, c.opt.stream,
                   pr.skipped ? fmt::format(", {} left out as damaged", format_count(pr.skipped)) : "");
    return kExitOk;
}

}  // namespace

void add_record_commands(CLI::App& app) {
    // The options bind to fields of this shared object, and the run lambda's copy keeps it alive
    // for as long as the app holds the command.
    auto r = std::make_shared<RecordCli>();
    CLI::App* cmd = add_command(app, "record",
                                "Store every record of a stream in HDF5 files, readable while written and after "
                                "a crash up to the last flush",
                                [r] { return run_record(*r); });
    cmd->add_option("STREAM", r->opt.stream, "Stream name (or its .# file)")->required();
    cmd->add_option("-o,--out", r->opt.out, "Output file (FILE.h5; later files FILE.0001.h5 ...)")->required();
    add_real_option(cmd, "--rotate-mb", r->opt.rotate_mb, 0, 1e12, "Start the next file past this many MB");
    add_real_option(cmd, "--rotate-s", r->opt.rotate_s, 0, 1e9, "Start the next file after this many seconds");
    add_real_option(cmd, "--flush-s", r->opt.flush_interval_s, 0.001, 86400, "Longest time between flushes to disk")
        ->capture_default_str();
    // Given alone, --compress means lz4: the callback sees no value then.
    cmd->add_option(
           "--compress",
           [r](const CLI::results_t& v) {
               // With expected(0, 1), a bare --compress reaches the callback with no values,
               // stored as "" (lz4).
               r->compress = v.empty() ? "" : v.back();
               return true;
           },
           "Compress the datasets: lz4 (also --compress alone; fast, read with the Blosc filter plugin), "
           "deflate, or a deflate level 1 to 9 (read by every HDF5); default 0, none")
        ->expected(0, 1)
        ->type_name("[lz4|deflate|0-9]");
    add_uint_option(cmd, "--compress-threads", r->compress_threads, 1, 64,
                    "Threads compressing chunks (default: one fewer than the processors usable)");
    add_real_option(cmd, "--buffer-mb", r->opt.buffer_mb, 6, 65536,
                    "Records read but not yet stored are held in up to this much memory; beyond it the "
                    "writer laps the recorder (counted)")
        ->capture_default_str();
    cmd->add_flag("--checksum", r->opt.checksum,
                  "Store a Fletcher32 checksum with every chunk (HDF5's own filter): a damaged chunk fails its "
                  "read, naming the dataset, instead of reading back as wrong values");
    cmd->add_flag("--no-decode", [r](int64_t) { r->opt.decode_blocks = false; },
                  "Keep raw records only, no decoded TDataArray datasets");
    cmd->add_flag("--overwrite", r->opt.overwrite, "Replace existing output files");
    add_real_option(cmd, "-s,--seconds", r->seconds, 0.001, 1e9, "Stop after this many seconds");
    // N counts stream records, so lost records use up part of the count.
    add_uint_option(cmd, "-n,--count", r->opt.count, 1, uint64_t(1) << 62,
                    "Record the next N records of the stream and stop: N stored when none is lost, "
                    "lost ones counted in the N, none past them stored");
    cmd->add_flag("--until-end", r->opt.until_end,
                  "Stop once the writer has closed the stream and every record it wrote was stored (or counted "
                  "lost): the writer writing now, or else the next to open the stream; exit status 4 when it ended "
                  "without closing the stream");
    cmd->add_option("--control", r->control,
                    "Listen for markers ('tolvane annotate') on this Unix socket (default: FILE.h5.ctl beside "
                    "the first file)");
    cmd->add_flag("-q,--quiet", r->quiet, "No progress line");
    cmd->add_flag("--status", r->status, "Print status lines (records, flushed, lost) on standard output");

    auto a = std::make_shared<AnnotateCli>();
    CLI::App* an = add_command(app, "annotate",
                               "Add a marker to a running recording: stored in its annotations with the number of "
                               "the record it falls on (prints that number)",
                               [a] { return run_annotate(*a); });
    an->add_option("RECORDING", a->target, "The recorder's --out file (FILE.h5), or its --control socket")->required();
    // Zero words are accepted here so that run_annotate can give its own message for missing text.
    an->add_option("TEXT", a->words, "The marker's text (words are joined by spaces), at most 256 bytes")
        ->expected(0, -1);

    auto p = std::make_shared<ReplayCli>();
    CLI::App* rp = add_command(app, "replay",
                               "Write recorded records into a stream with their original spacing (the "
                               "producer's acquisition time when recorded, else receive times), gaps kept as gaps in time",
                               [p] { return run_replay(*p); });
    rp->add_option("FILES", p->opt.files, "Recording files in order, then the stream: FILE.h5... STREAM")
        ->expected(0, -1);  // counted by the command, which says what is missing
    add_real_option(rp, "--speed", p->opt.speed, 1e-6, 1e6, "Time runs this many times faster")->capture_default_str();
    add_real_option(rp, "--rate", p->rate, 0, 1e9, "Fixed records per second instead of the recorded spacing; 0 flat out");
    rp->add_option("--from", p->from,
                   "First record: seconds since the first record (\"2.5s\", acquisition time when the files have "
                   "it) or a sequence number");
    rp->add_option("--to", p->to, "Last record, as --from");
    rp->add_flag("--loop", p->opt.loop, "Start again at the end until stopped");
    rp->add_flag("--skip-damaged", p->opt.skip_damaged,
                 "Leave out records that cannot be read (a damaged chunk) and say how many, instead of stopping");
    rp->add_option("--nodes", p->opt.nodes, "Nodes of a new stream's ring, a multiple of 4096 (default 4096)");
    rp->add_flag("-q,--quiet", p->quiet, "No progress line");
}

}  // namespace tolvane::record
