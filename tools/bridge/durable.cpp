#include "durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::bridge::durable {

int share(std::FILE* f) { return f ? ::fcntl(::fileno(f), F_DUPFD_CLOEXEC, 0) : -1; }

bool sync_data(int fd) {
    int r;
    do r = ::fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

void close(int fd) {
    if (fd >= 0) ::close(fd);
}

bool sync_and_close(std::FILE* f) {
    const bool ok = std::fflush(f) == 0 && sync_data(::fileno(f));
    return std::fclose(f) == 0 && ok;
}

bool sync_folder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    ::close(fd);
    return r == 0;
}

}  // namespace tolvane::bridge::durable
