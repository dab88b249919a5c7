// "tolvane rm": removing streams, or what streams removed otherwise left behind.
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

struct RmOptions {
    std::vector<std::string> streams;
    bool force = false;
    bool stale = false;
};

// Objects whose stream file is gone, in the folders named (or the current one).
int remove_stale(const std::vector<std::string>& folders) {
    // With no folder named, the current one is searched.
    std::vector<std::string> todo = folders.empty() ? std::vector<std::string>{"."} : folders;
    for (const std::string& folder : todo) {
        std::vector<char> list(1 << 16);
        // This call fills a 64 KiB list with one line per object, the object's name and its
        // stream's separated by a tab; each line is reported as removed.
        int32_t n = kx_StaleObjects(folder.c_str(), 1, list.data(), uint32_t(list.size()));
        if (n < 0) throw Failure(last_error_or(fmt::format("'{}': cannot look for stale objects", folder)));
        std::string lines = list.data();
        // Walks the list line by line; any text after the last newline is not printed.
        for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = lines.substr(at, nl - at);
            size_t tab = line.find('\t');
            fmt::print("removed {} (its stream {} is gone)\n", line.substr(0, tab), line.substr(tab + 1));
        }
        if (n == 0) fmt::print("{}: no stale shared-memory object\n", folder);
    }
    return kExitOk;
}

// Processes (other than this one) that map the file: writers, readers and
// inspectors alike. Only processes whose maps this user may read are seen.
std::vector<long> processes_mapping(const std::string& file) {
    struct stat st;
    std::vector<long> pids;
    // A file that cannot be stat'ed yields no processes.
    if (::stat(file.c_str(), &st) != 0) return pids;
    const std::string inode = " " + std::to_string(st.st_ino) + " ";
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        // Non-numeric entries of /proc, and this process itself, are skipped.
        if (*end != 0 || pid <= 0 || pid == long(getpid())) continue;
        std::ifstream maps(fmt::format("/proc/{}/maps", pid));
        std::string line;
        while (std::getline(maps, line)) {
            // "addr perms offset dev inode path": the device as major:minor in hex.
            if (line.find(inode) == std::string::npos || line.find(file.substr(file.rfind('/') + 1)) == std::string::npos)
                continue;
            // A line counts only if it holds the inode as a space-delimited field and also the
            // file's base name. With no '/' in the path, rfind gives npos and npos + 1 = 0, so the
            // whole path is searched for.
            pids.push_back(pid);
            break;
        }
    }
    closedir(d);
    return pids;
}

// Why the stream must not be removed now, or "".
std::string in_use(const StreamName& s) {
    // Scanned before this function opens its own Inspector; this process is skipped anyway.
    std::vector<long> pids = processes_mapping(s.file);
    std::string live;
    int readers = 0;
    {
        Inspector a(s, true);
        for (int i = 0; i < KX_SLOTS; ++i) {
            SlotOwner o = a.owner(i);
            // Dead and free slots do not hold removal back; alive, other-namespace and unrecorded
            // owners do.
            if (o.state == KX_OWNER_ALIVE || o.state == KX_OWNER_FOREIGN || o.state == KX_OWNER_UNRECORDED)
                live += fmt::format("{}slot {} ({})", readers++ ? ", " : "", i, owner_text(o));
        }
    }
    // Mapping processes take precedence in the message over live slot owners.
    if (!pids.empty()) {
        std::string list;
        for (long p : pids) list += fmt::format("{}{}", list.empty() ? "" : ", ", p);
        return fmt::format("in use by {} {}", pids.size() == 1 ? "process" : "processes", list);
    }
    if (readers) return fmt::format("claimed by {}: {}", readers == 1 ? "a live reader" : "live readers", live);
    return {};
}

int run_rm(const RmOptions& opt) {
    if (opt.stale) return remove_stale(opt.streams);
    if (opt.streams.empty()) throw UsageError("name the streams to remove, or --stale [FOLDER...]");
    int rc = kExitOk;
    // Each stream is handled on its own: a failure is printed and sets the exit code, and the
    // remaining streams are still tried.
    for (const std::string& arg : opt.streams) {
        StreamName s = resolve_stream(arg);
        try {
            if (!opt.force) {
                if (std::string why = in_use(s); !why.empty())
                    throw Failure(fmt::format("'{}': {}; not removed (--force removes it anyway)", s.file, why));
            }
            // Removal counts as done only when kx_RemoveStream returns 1.
            if (kx_RemoveStream(s.name.c_str()) != 1)
                throw Failure(last_error_or(fmt::format("'{}': could not be removed", s.file)));
            fmt::print("removed {}\n", s.file);
        } catch (const Failure& e) {
            fmt::print(stderr, "tolvane: {}\n", e.what());
            rc = kExitFailure;
        }
    }
    return rc;
}

}  // namespace

void add_rm_command(CLI::App& app) {
    auto opt = std::make_shared<RmOptions>();
    CLI::App* cmd = add_command(app, "rm",
                                "Remove streams: the stream file and its shared-memory objects; refused while a "
                                "process has the stream open or a live reader holds a slot. --stale removes the "
                                "objects left by streams deleted otherwise",
                                [opt] { return run_rm(*opt); });
    // With --stale the same positional arguments are taken as folders.
    cmd->add_option("STREAM", opt->streams,
                    "Streams to remove; a file is STREAM.# (its name is accepted too). With --stale: folders");
    cmd->add_flag("-f,--force", opt->force, "Remove even while the stream is in use");
    cmd->add_flag("--stale", opt->stale,
                  "Remove the shared-memory objects of streams whose file is gone (removed with plain rm), in the "
                  "folders named or the current one");
}

}  // namespace tolvane
