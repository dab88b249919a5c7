// The library's load step. The write lock is constant-initialised (see
// HProtect) and destroyed with the library's static objects at unload;
// besides that, loading only makes sure the folder "/tmp/" exists.
#include "platform/linux/platform.h"

namespace {

__attribute__((constructor)) void TolvaneLoad() {
    // Sticky and world-writable, as a shared temporary folder must be,
    // should it ever be created here; failure (it exists) is ignored.
    tolvane::platform::MkDir("/tmp/", 01777);
}

}  // namespace
