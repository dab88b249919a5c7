/*
 * Frees reader slots of a stream in exactly one of three modes: named slot numbers, every claimed
 * slot (--all), or only slots whose reader is provably gone (--dead). run_release checks the mode
 * and the slot numbers before opening the stream. It then either hands over to release_dead or
 * calls kx_ReleaseSlot for each chosen slot, reading the slot's owner first so the message can
 * name a reader that is still running. Each kept or released slot is reported on standard output.
 */
#include <CLI/CLI.hpp>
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
    bool dead = false;
};

// Why a claimed slot is not provably dead, for the person who asked.
std::string why_kept(const SlotOwner& o) {
    // Any state other than alive or foreign, unrecorded included, gets the last message.
    switch (o.state) {
        case KX_OWNER_ALIVE:
            return fmt::format("its reader (pid {}) is running, or a process it forked still holds the handle", o.pid);
        case KX_OWNER_FOREIGN:
            return fmt::format("its reader (pid {}) is in another pid namespace or boot and cannot be checked", o.pid);
        default: return "no owner was recorded for it (claimed by an older library); name it to release it anyway";
    }
}

// Frees a slot only when its owner reads as dead and kx_ReleaseDeadSlot returns 1. Every other
// claimed slot is reported as kept, with its owner read again for the reason. Free slots are
// skipped without a word.
int release_dead(const StreamName& s, const Inspector& a) {
    int freed = 0;
    for (int i = 0; i < KX_SLOTS; ++i) {
        SlotOwner o = a.owner(i);
        if (o.state == KX_OWNER_FREE) continue;
        if (o.state == KX_OWNER_DEAD && kx_ReleaseDeadSlot(a.handle(), i) == 1) {
            fmt::print("{}: released slot {}: its reader (pid {}) is gone\n", s.file, i, o.pid);
            ++freed;
        } else {
            fmt::print("{}: kept slot {}: {}\n", s.file, i, why_kept(a.owner(i)));
        }
    }
    if (freed == 0) fmt::print("{}: no slot held by a dead reader\n", s.file);
    return kExitOk;
}

int run_release(const ReleaseOptions& opt) {
    StreamName s = resolve_stream(opt.stream);
    // Exactly one mode is allowed: --all together with slot numbers, or no mode at all, is a usage
    // error.
    int modes = int(opt.all) + int(opt.dead) + int(!opt.slots.empty());
    if (modes != 1)
        throw UsageError(fmt::format(
            "'{}': say which slots: --dead (those of readers that are gone), slot numbers 0 to {}, or --all", s.file,
            KX_SLOTS - 1));
    // Slots are range-checked before the stream is opened, so a bad number touches nothing.
    for (int slot : opt.slots)
        if (slot < 0 || slot >= KX_SLOTS)
            throw UsageError(fmt::format("'{}': slot {} is out of range: slots are 0 to {}", s.file, slot,
                                         KX_SLOTS - 1));
    Inspector a(s);
    if (opt.dead) return release_dead(s, a);
    std::vector<int> todo = opt.slots;
    if (opt.all) {
        HeaderCopy h = a.header();
        for (int i = 0; i < KX_SLOTS; ++i)
            if (h.claimed(i)) todo.push_back(i);
        if (todo.empty()) fmt::print("{}: no slot is claimed\n", s.file);
    }
    int released = 0;
    for (int slot : todo) {
        // Read before the release, while the slot still names its owner.
        SlotOwner o = a.owner(slot);
        int32_t r = kx_ReleaseSlot(a.handle(), slot);
        // A negative result ends the command; slots released earlier in the loop stay released.
        if (r < 0) throw Failure(fmt::format("'{}': the library refused to release slot {}", s.file, slot));
        if (r == 1) {
            fmt::print("{}: released slot {}{}\n", s.file, slot,
                       o.state == KX_OWNER_ALIVE ? fmt::format(" (its reader, pid {}, is still running)", o.pid) : "");
            ++released;
        } else {
            fmt::print("{}: slot {} was already free\n", s.file, slot);
        }
    }
    if (released)
        fmt::print("note: a live reader on a released slot goes on reading unaware, and may share the slot with the "
                   "next reader; 'release-slot --dead' frees only slots of readers that are gone\n");
    return kExitOk;
}

}  // namespace

void add_release_slot_command(CLI::App& app) {
    auto opt = std::make_shared<ReleaseOptions>();
    CLI::App* cmd = add_command(app, "release-slot",
                                "Free reader slots left claimed by readers that ended without closing: --dead "
                                "frees only those whose reader is provably gone",
                                [opt] { return run_release(*opt); });
    add_stream_argument(cmd, opt->stream);
    cmd->add_option("SLOT", opt->slots, "Slot numbers, 0 to 7, freed whether or not their reader runs");
    cmd->add_flag("--dead", opt->dead, "Free every slot whose reader is gone (its handle closed everywhere, or its process ended)");
    cmd->add_flag("--all", opt->all, "Free every claimed slot, live readers' too");
}

}  // namespace tolvane
