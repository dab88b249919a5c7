#include "lib/signals.h"

#include <csignal>
#include <initializer_list>
#include <cstring>

namespace tolvane {

namespace {
volatile std::sig_atomic_t g_stop_signal = 0;  // the one type a handler may store to
void on_stop_signal(int sig) { g_stop_signal = sig; }
}  // namespace

void install_stop_signals() {
#ifdef _WIN32
    // Ctrl-C and Ctrl-Break; Windows has no SIGHUP or SIGPIPE.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGBREAK, on_stop_signal);
    return;
#else
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool stop_requested() { return g_stop_signal != 0; }
int stop_signal() { return g_stop_signal; }

}  // namespace tolvane
