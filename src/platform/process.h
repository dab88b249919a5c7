// Who a process is, in terms another process on this machine can check
// later: its pid, when it started, the pid namespace it lives in and the
// boot it belongs to. A pid alone is not enough: pids are reused, differ
// between namespaces and start again after a reboot.
#pragma once

#include <cstdint>

namespace tolvane::platform {

struct ProcessIdentity {
    uint32_t pid = 0;            // as this process's own pid namespace numbers it
    uint64_t startTime = 0;      // clock ticks after boot (/proc/PID/stat, field 22)
    uint64_t nsDev = 0, nsIno = 0;  // the pid namespace (/proc/self/ns/pid)
    uint64_t bootId[2] = {0, 0};    // /proc/sys/kernel/random/boot_id
};

// The calling process. False when /proc cannot tell (then nothing is known).
bool SelfIdentity(ProcessIdentity& id);

enum class ProcessState {
    Running,  // the process of that pid and start time exists (stopped ones too)
    Gone,     // no such process, a zombie, or another process now has that pid
    Unknown,  // cannot be checked from here (/proc hides it or is not ours)
};

// Checks a process of the caller's own pid namespace and boot.
ProcessState CheckProcess(uint32_t pid, uint64_t startTime);

}  // namespace tolvane::platform
