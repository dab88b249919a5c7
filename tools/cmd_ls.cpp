// "tolvane ls": the streams of a folder.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "lib/cli.h"
#include "lib/io.h"
#include "lib/stream.h"
#include "lib/units.h"

namespace tolvane {

namespace {

struct LsOptions {
    std::string folder = ".";
    bool json = false;
    // Seconds between the two samples of each stream's written count.
    double sample = 1.0;
};

struct Listed {
    StreamName s;
    std::string problem;  // why it could not be read, or ""
    uint32_t item_size = 0, items = 0;
    WriterText writer;
    // written_before is read when the stream is first looked at and written after the sample
    // pause; the rate needs both.
    std::optional<uint64_t> written, written_before;
    // Slots whose owner is not free, and the dead-reader slots among them.
    int used = 0, dead = 0;
    double mtime = 0;
    std::string readers;  // JSON of each claimed slot's published account
};

// A failure while inspecting is kept in problem rather than thrown, so one unreadable stream does
// not stop the listing; the mtime is taken before the attempt, so it is set even then.
Listed look(const std::string& file) {
    Listed l;
    l.s = resolve_stream(file);
    struct stat st;
#ifdef _WIN32
    if (::stat(file.c_str(), &st) == 0) l.mtime = double(st.st_mtime);  // whole seconds there
#else
    if (::stat(file.c_str(), &st) == 0) l.mtime = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
#endif
    try {
        Inspector a(l.s, true);
        HeaderCopy h = a.header();
        l.item_size = h.item_size();
        l.items = h.items();
        l.writer = writer_of(a.handle());
        l.written_before = a.written();
        for (int i = 0; i < KX_SLOTS; ++i) {
            SlotOwner o = a.owner(i);
            l.used += o.state != KX_OWNER_FREE;
            l.dead += o.state == KX_OWNER_DEAD;
            if (o.state == KX_OWNER_FREE) continue;
            l.readers += fmt::format("{}{{\"slot\": {}, \"pid\": {}, {}}}", l.readers.empty() ? "" : ", ", i,
                                     o.pid ? std::to_string(o.pid) : "null", json_account(a.account(i)));
        }
    } catch (const Failure& e) {
        l.problem = e.what();
    }
    return l;
}

// Only regular files with something before the ".#" suffix count; sorting keeps the listing order
// stable.
std::vector<std::string> stream_files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw Failure(fmt::format("'{}': {}", folder, ec.message()));
    for (const auto& e : it) {
        std::string name = e.path().filename().string();
        if (name.size() > 2 && name.ends_with(".#") && e.is_regular_file(ec)) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A stream whose count moved during the sample shows as writing; otherwise it shows the time since
// its file was last modified, or "-" when stat failed.
std::string age(const Listed& l, double rate) {
    if (rate > 0) return "writing";
    return l.mtime > 0 ? format_age(std::max(0.0, wall_seconds() - l.mtime)) : "-";
}

int run_ls(const LsOptions& opt) {
    std::vector<Listed> all;
    // Every stream is sampled before the single pause, so the whole folder costs one sample period
    // rather than one per stream.
    for (const std::string& f : stream_files(opt.folder)) all.push_back(look(f));
    // One sample of every stream, one pause, one more: the rate of the last second.
    sleep_seconds(opt.sample);
    for (Listed& l : all) {
        if (!l.problem.empty()) continue;
        try {
            // A stream that can no longer be opened keeps written empty and so shows a rate of 0.
            l.written = Inspector(l.s, true).written();
        } catch (const Failure&) {
        }
    }
    auto rate = [&](const Listed& l) {
        // 500 more records over a 1 s sample give 500 per second; a count missing on either side
        // gives 0.
        return l.written && l.written_before ? double(*l.written - *l.written_before) / opt.sample : 0.0;
    };
    // Only the count of stale objects is used here, so a one-byte list buffer is passed.
    char stale_list[1] = {0};
    int32_t stale = kx_StaleObjects(opt.folder.c_str(), 0, stale_list, sizeof stale_list);
    if (opt.json) {
        std::string o = "[";
        for (size_t i = 0; i < all.size(); ++i) {
            const Listed& l = all[i];
            // Streams that failed to open get only stream, file and error.
            o += fmt::format("{}\n  {{\"stream\": {}, \"file\": {}, ", i ? "," : "", json_quote(l.s.name),
                             json_quote(l.s.file));
            if (!l.problem.empty()) {
                o += fmt::format("\"error\": {}}}", json_quote(l.problem));
                continue;
            }
            o += fmt::format("\"nodes\": {}, \"item_size\": {}, \"records_written\": {}, \"rate_per_s\": {:.1f}, "
                             "\"slots_used\": {}, \"slots_dead\": {}, \"last_write\": {}, \"readers\": [{}], "
                             "\"writer\": {{\"state\": \"{}\", \"pid\": {}, \"opens\": {}}}}}",
                             l.items, l.item_size, l.written ? std::to_string(*l.written) : "null", rate(l), l.used, l.dead,
                             json_quote(age(l, rate(l))), l.readers, l.writer.state,
                             l.writer.pid ? std::to_string(l.writer.pid) : "null", l.writer.opens);
        }
        fmt::print("{}\n]\n", o);
        return kExitOk;
    }
    auto stale_note = [&] {
        if (stale > 0)
            fmt::print("{} of streams removed from {} without 'tolvane rm': 'tolvane rm --stale {}' removes {}\n",
                       format_count(uint64_t(stale), "shared-memory object"), opt.folder, opt.folder,
                       stale == 1 ? "it" : "them");
    };
    if (all.empty()) {
        fmt::print("no stream in {}\n", opt.folder);
        stale_note();
        return kExitOk;
    }
    double top = 0;
    // One unit scale, chosen from the fastest stream, keeps every rate in the column in the same
    // unit.
    for (const Listed& l : all) top = std::max(top, rate(l));
    UnitScale scale = UnitScale::for_value(top);
    fmt::print("{:<24} {:>9} {:>9} {:>15} {:>11} {:>9} {:>10}\n", "stream", "nodes", "item size", "written", "rate",
               "slots", "last write");
    for (const Listed& l : all) {
        // Only the last path component of the stream name is shown.
        std::string name = std::filesystem::path(l.s.name).filename().string();
        if (!l.problem.empty()) {
            fmt::print("{:<24} {}\n", name, l.problem);
            continue;
        }
        // Used slots over KX_SLOTS, with the dead count appended only when some slot's reader is
        // dead.
        std::string slots = fmt::format("{}/{}", l.used, int(KX_SLOTS)) + (l.dead ? fmt::format(" {} dead", l.dead) : "");
        fmt::print("{:<24} {:>9} {:>9} {:>15} {:>11} {:>9} {:>10}\n", name, l.items, l.item_size,
                   l.written ? format_count(*l.written) : "unknown", scale.format(rate(l), "/s"), slots,
                   age(l, rate(l)));
    }
    stale_note();
    return kExitOk;
}

}  // namespace

void add_ls_command(CLI::App& app) {
    auto opt = std::make_shared<LsOptions>();
    CLI::App* cmd = add_command(app, "ls",
                                "List the streams of a folder: item size, records written, the writer's rate over "
                                "the last second, reader slots used (and dead), time since the last write",
                                [opt] { return run_ls(*opt); });
    cmd->add_option("FOLDER", opt->folder, "Folder to list (default: the current one)");
    cmd->add_flag("--json", opt->json, "Print JSON for scripts");
    add_real_option(cmd, "--sample", opt->sample, 0.01, 60, "Seconds over which the rate is measured")->group("");
}

}  // namespace tolvane
