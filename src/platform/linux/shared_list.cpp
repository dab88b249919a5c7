/*
 * Lists POSIX shared-memory objects by scanning /dev/shm and reads one by name without creating
 * it; every call opens and closes its own handle.
 */
#include "platform/shared_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tolvane::platform {

std::vector<std::string> ListShared(const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = opendir("/dev/shm");  // where glibc's shm_open keeps its objects
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // An empty prefix matches every entry, "." and ".." included; the leading slash makes each
        // entry a name that shm_open accepts.
        if (n.compare(0, prefix.size(), prefix) == 0) out.push_back("/" + n);
    }
    closedir(d);
    return out;
}

bool ReadShared(const std::string& name, void* buf, size_t n) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // A single read from offset 0, so an object shorter than n gives false.
    ssize_t got = pread(fd, buf, n, 0);
    close(fd);
    return got == ssize_t(n);
}

std::string AbsolutePath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace tolvane::platform
