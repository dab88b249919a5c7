/*
 * Thin wrappers over the POSIX calls that make spool files durable. Each returns 0 or an error
 * number instead of leaving it in errno. A sync interrupted by a signal is retried, and a folder
 * is opened read-only only so that it can be fsynced.
 */
#include "durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::bridge::durable {

namespace {

int synced(int fd, int (*sync)(int)) {
    int r;
    do r = sync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

}  // namespace

int share(std::FILE* f) { return f ? ::fcntl(::fileno(f), F_DUPFD_CLOEXEC, 0) : -1; }

int sync_data(int fd) { return synced(fd, ::fdatasync); }

void close(int fd) {
    if (fd >= 0) ::close(fd);
}

int sync_and_close(std::FILE* f) {
    // A failed flush skips the sync. An fclose error is kept only when nothing failed before it,
    // and the stream is closed either way.
    int err = std::fflush(f) == 0 ? sync_data(::fileno(f)) : errno;
    if (std::fclose(f) != 0 && !err) err = errno;
    return err;
}

int sync_folder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = synced(fd, ::fsync);
    ::close(fd);
    return err;
}

}  // namespace tolvane::bridge::durable
