// The library's load step. The write lock is constant-initialised (see
// HProtect) and destroyed with the library's static objects at unload;
// besides that, loading only makes sure the folder "/tmp/" exists.
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>

// tolvane.dll's load step: \tmp\ on the current drive, nothing else (the
// write lock is set up at first use).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) tolvane::platform::MkDir("/tmp/", 0);
    return TRUE;
}
#else
namespace {

__attribute__((constructor)) void TolvaneLoad() {
    // Sticky and world-writable, as a shared temporary folder must be,
    // should it ever be created here; failure (it exists) is ignored.
    tolvane::platform::MkDir("/tmp/", 01777);
}

}  // namespace
#endif
