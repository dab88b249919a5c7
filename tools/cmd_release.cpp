#include <fmt/format.h>

#include <memory>
#include <vector>

#include "commands.h"
#include "lib/cli.h"
#include "lib/stream.h"

namespace tolvane {

namespace {

struct ReleaseOptions {
    std::string stream;
    std::vector<int> slots;
    bool all = false;
};

int run_release(const ReleaseOptions& opt) {
    StreamName s = resolve_stream(opt.stream);
    if (opt.all == !opt.slots.empty())
        throw UsageError(fmt::format("'{}': name slot numbers or --all (not both)", s.file));
    for (int slot : opt.slots)
        if (slot < 0 || slot >= KX_SLOTS)
            throw UsageError(fmt::format("'{}': slot {} is out of range: slots are 0 to {}", s.file, slot,
                                         KX_SLOTS - 1));
    Inspector a(s);
    std::vector<int> todo = opt.slots;
    if (opt.all) {
        HeaderCopy h = a.header();
        for (int i = 0; i < KX_SLOTS; ++i)
            if (h.claimed(i)) todo.push_back(i);
        if (todo.empty()) fmt::print("{}: no slot is claimed\n", s.file);
    }
    int released = 0;
    for (int slot : todo) {
        int32_t r = kx_ReleaseSlot(a.handle(), slot);
        if (r < 0) throw Failure(fmt::format("'{}': the library refused to release slot {}", s.file, slot));
        if (r == 1) {
            fmt::print("{}: released slot {}\n", s.file, slot);
            ++released;
        } else {
            fmt::print("{}: slot {} was already free\n", s.file, slot);
        }
    }
    if (released)
        fmt::print("note: the tool cannot tell whether a slot's owner is still running; a live reader on a "
                   "released slot goes on reading unaware, and may share the slot with the next reader\n");
    return kExitOk;
}

}  // namespace

void add_release_slot_command(CLI::App& app) {
    auto opt = std::make_shared<ReleaseOptions>();
    CLI::App* cmd = add_command(app, "release-slot",
                                "Free reader slots left claimed by readers that ended without closing "
                                "(it cannot know whether the owner is still alive)",
                                [opt] { return run_release(*opt); });
    cmd->add_option("STREAM", opt->stream, "Stream name (or its .# file)")->required();
    cmd->add_option("SLOT", opt->slots, "Slot numbers, 0 to 7");
    cmd->add_flag("--all", opt->all, "Free every claimed slot");
}

}  // namespace tolvane
