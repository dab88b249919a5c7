// Preloaded into `bridge out` by the relay tests (LD_PRELOAD): fsync and
// fdatasync of the folder TOLVANE_FAILSYNC_DIR and the files in it fail with
// EIO, as on a failing disk, once the file TOLVANE_FAILSYNC_ARM exists. Each
// call it failed adds a line to that file, so the test can count them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(int fd) {
    const char* dir = std::getenv("TOLVANE_FAILSYNC_DIR");
    const char* arm = std::getenv("TOLVANE_FAILSYNC_ARM");
    if (!dir || !arm || ::access(arm, F_OK) != 0) return false;
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = 0;
    const size_t len = std::strlen(dir);
    if (std::strncmp(path, dir, len) != 0 || (path[len] != 0 && path[len] != '/')) return false;
    const int log = ::open(arm, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log >= 0) {
        char line[PATH_MAX + 2];
        const int m = std::snprintf(line, sizeof line, "%s\n", path);
        if (::write(log, line, size_t(m)) < 0) {
        }
        ::close(log);
    }
    return true;
}

template <class F>
int call(const char* name, int fd) {
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    static F real = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return call<int (*)(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return call<int (*)(int)>("fdatasync", fd); }
