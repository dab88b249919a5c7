#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvane::platform {
namespace {

// Reads a small file of /proc (PATH relative to it) whole. Opened through a
// descriptor of /proc: user-mode emulators fake "/proc/self/stat" by name.
bool ReadProc(const char* path, std::string& out) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) return false;
    char buf[1024];
    out.clear();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

// State letter and start time from /proc/PID/stat. The command name (field
// 2) may hold spaces and parentheses, so fields are counted after the last ')'.
bool ParseStat(const std::string& stat, char& state, uint64_t& start) {
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char* p = stat.c_str() + close + 2;
    state = *p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    char* end = nullptr;
    start = std::strtoull(p, &end, 10);
    return end != p;
}

bool ParseBootId(const std::string& text, uint64_t out[2]) {
    int nibbles = 0;
    out[0] = out[1] = 0;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (nibbles == 32) return false;
        out[nibbles / 16] = (out[nibbles / 16] << 4) | uint64_t(v);
        ++nibbles;
    }
    return nibbles == 32;
}

// True when this /proc numbers processes as our own pid namespace does
// (a /proc mounted for a parent namespace would name other processes).
bool ProcIsOurs() {
    char link[64];
    ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = 0;
    return std::strtoul(link, nullptr, 10) == unsigned(::getpid());
}

// Whether a thread of process pid other than a zombie leader still runs:
// a main thread that called pthread_exit leaves the process shown as a
// zombie while its other threads go on.
bool AnyThreadRuns(uint32_t pid) {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    const std::string tasks = std::to_string(pid) + "/task";
    int fd = ::openat(proc, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(proc);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool runs = false;
    std::string text;
    while (!runs) {
        const dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char state;
        uint64_t start;
        runs = ReadProc((tasks + "/" + e->d_name + "/stat").c_str(), text) && ParseStat(text, state, start) &&
               state != 'Z' && state != 'X';
    }
    ::closedir(dir);
    return runs;
}

}  // namespace

bool SelfIdentity(ProcessIdentity& id) {
    id = ProcessIdentity{};
    // /proc/self is this process whichever pid namespace /proc was mounted for.
    std::string text;
    char state;
    if (!ReadProc("self/stat", text) || !ParseStat(text, state, id.startTime)) return false;
    struct stat st;
    if (::stat("/proc/self/ns/pid", &st) != 0) return false;
    id.nsDev = uint64_t(st.st_dev);
    id.nsIno = uint64_t(st.st_ino);
    if (!ReadProc("sys/kernel/random/boot_id", text) || !ParseBootId(text, id.bootId)) return false;
    id.pid = uint32_t(::getpid());
    return true;
}

ProcessState CheckProcess(uint32_t pid, uint64_t startTime) {
    if (pid == 0 || pid > uint32_t(INT32_MAX)) return ProcessState::Unknown;
    // ESRCH is definite; EPERM means it exists but belongs to someone else.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return ProcessState::Gone;
    if (!ProcIsOurs()) return ProcessState::Unknown;
    std::string text;
    std::string path = std::to_string(pid) + "/stat";
    if (!ReadProc(path.c_str(), text)) {
        // Gone meanwhile, or hidden from us (hidepid): only kill can tell.
        return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH ? ProcessState::Gone : ProcessState::Unknown;
    }
    char state;
    uint64_t start;
    if (!ParseStat(text, state, start)) return ProcessState::Unknown;
    if (start != startTime) return ProcessState::Gone;
    // A zombie has dropped its mappings and will never read again; but a
    // leader shown as one may have threads that still run.
    if ((state == 'Z' || state == 'X') && !AnyThreadRuns(pid)) return ProcessState::Gone;
    return ProcessState::Running;
}

}  // namespace tolvane::platform
