/*
 * Applies an optional nice value and an optional SCHED_FIFO request to the calling thread alone.
 * Each is tried independently, and every refusal is collected with its system error into one
 * semicolon-separated line.
 */
#include "lib/priority.h"

#include <fmt/core.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane {

std::string apply_thread_priority(const ThreadPriority& p) {
    std::string refused;
    auto add = [&](const std::string& what, int err) {
        refused += fmt::format("{}{} ({})", refused.empty() ? "" : "; ", what, std::strerror(err));
    };
    // On Linux a nice value belongs to the thread named by its own id.
    if (p.nice && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), *p.nice) != 0)
        add(fmt::format("nice value {}", *p.nice), errno);
    if (p.realtime) {
        sched_param sp{};
        // The lowest SCHED_FIFO priority.
        sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
        // pthread_setschedparam returns its error instead of setting errno, hence the captured
        // err.
        if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp); err != 0)
            add("real-time scheduling (SCHED_FIFO)", err);
    }
    return refused;
}

}  // namespace tolvane
