// The scheduling of one thread: a tool's thread that must keep up with a
// ring (reading it before the writer comes round) asks for more of the
// processor than its neighbours get.
#pragma once

#include <optional>
#include <string>

namespace tolvane {

struct ThreadPriority {
    std::optional<int> nice;  // -20 (most) to 19 (least); none: unchanged
    bool realtime = false;    // SCHED_FIFO at the lowest real-time priority
};

// Applies p to the calling thread. Empty when done (or nothing was asked);
// otherwise one line saying what the system refused and why, the thread
// keeping the scheduling it had for what was refused.
std::string apply_thread_priority(const ThreadPriority& p);

}  // namespace tolvane
