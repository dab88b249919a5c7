// Stop signals: SIGINT, SIGTERM and SIGHUP set a flag instead of ending the
// process, so that commands leave through their destructors (and release
// their slots); SIGPIPE is ignored.
#pragma once

namespace tolvane {

void install_stop_signals();
bool stop_requested();
int stop_signal();

}  // namespace tolvane
