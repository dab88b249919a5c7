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
#include <ctime>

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

// TOLVANE_HOLD_GATE: a FIFO; while it exists, opening a spool file (*.spool)
// for reading blocks on it, as on a disk that answers slowly, until the test
// opens and closes it (end of file); each such open adds a line to
// TOLVANE_HOLD_SEEN first, so the test knows the relay got there.
namespace {

bool gated(const char* path, const char* mode) {
    const char* gate = std::getenv("TOLVANE_HOLD_GATE");
    const char* seen = std::getenv("TOLVANE_HOLD_SEEN");
    const size_t n = path ? std::strlen(path) : 0;
    if (!gate || !seen || !mode || mode[0] != 'r' || n < 6 || std::strcmp(path + n - 6, ".spool") != 0) return false;
    if (::access(gate, F_OK) != 0) return false;
    const int log = ::open(seen, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        if (::write(log, "held\n", 5) < 0) {
        }
        ::close(log);
    }
    // Blocks until the test opens the FIFO, then until it closes it; once
    // the test has removed it, the open fails and nothing is held.
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
        ::close(fd);
    }
    return true;
}

template <class F>
std::FILE* open_file(const char* name, const char* path, const char* mode) {
    gated(path, mode);
    static F real = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    return real(path, mode);
}

}  // namespace

extern "C" std::FILE* fopen(const char* path, const char* mode) {
    return open_file<std::FILE* (*)(const char*, const char*)>("fopen", path, mode);
}
extern "C" std::FILE* fopen64(const char* path, const char* mode) {
    return open_file<std::FILE* (*)(const char*, const char*)>("fopen64", path, mode);
}
