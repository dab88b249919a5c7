/*
 * Runs a recording's control socket and its client side. ControlSocket binds a nonblocking
 * listening Unix socket, and replaces a socket already at the path only when a probe connection to
 * it is refused. serve answers at most one client per call with one line, and passes the text
 * after "annotate " to the caller's handler. send_annotation connects, writes one request line,
 * half-closes the socket and parses the "ok SEQ" or "error WHY" answer. address_of lets both sides
 * reach paths too long for sun_path through /proc/self/fd.
 */
#include "control.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "recorder.h"

namespace tolvane::record {

namespace {

constexpr size_t kMaxRequest = 4096;  // "annotate " and a marker, with room to spare

// A socket address for path. sun_path holds 107 bytes: a longer path is
// reached through its folder's descriptor under /proc/self/fd, which the
// caller keeps open (dir_fd) until bind or connect is done.
bool address_of(const std::string& path, sockaddr_un& a, int& dir_fd) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    dir_fd = -1;
    std::string name = path;
    // The test is >= because memset left the whole array zero, and the name must leave its last
    // byte free for the terminating NUL: a name of 107 bytes fits, one of 108 does not.
    if (name.size() >= sizeof a.sun_path) {
        const size_t slash = path.rfind('/');
        // Folder of the path: "sock" gives ".", "/sock" gives "/", and "a/b/sock" gives "a/b".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return false;
        // With no slash, slash + 1 wraps to 0, so the whole path is the name under the folder's
        // descriptor.
        name = fmt::format("/proc/self/fd/{}/{}", dir_fd, path.substr(slash + 1));
        if (name.size() >= sizeof a.sun_path) {
            ::close(dir_fd);
            dir_fd = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    // The zeroed tail of sun_path supplies the NUL, and bind and connect get sizeof a as the
    // length.
    std::memcpy(a.sun_path, name.data(), name.size());
    return true;
}

// Connects a new socket to path; -1 with errno set on failure.
int connect_to(const std::string& path) {
    sockaddr_un a;
    int dir_fd = -1;
    if (!address_of(path, a, dir_fd)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If socket itself fails, fd stays -1 with socket's errno. A failed connect closes the socket
    // but keeps connect's errno for the caller.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        fd = -1;
        errno = e;
    }
    // Closing the folder descriptor must not overwrite errno, because send_annotation and the
    // constructor read it to tell ENOENT and ECONNREFUSED apart.
    if (dir_fd >= 0) {
        const int e = errno;
        ::close(dir_fd);
        errno = e;
    }
    return fd;
}

void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL makes a peer that has gone away an EPIPE error instead of a SIGPIPE. Any
        // error other than EINTR, or a zero-byte send, silently ends the attempt.
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(size_t(n));
    }
}

// One line, or what came before the peer closed; false on a read failure
// (a client that sent nothing within the socket's timeout, for one).
bool read_line(int fd, std::string& line) {
    line.clear();
    char buf[512];
    // A line still lacking '\n' once it has grown past kMaxRequest bytes ends the loop. The caller
    // then sees a size above the limit and refuses it, e.g. 4097 bytes gives "error request too
    // long".
    while (line.size() <= kMaxRequest) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The peer closed first: whatever arrived is the line, and it is empty if nothing came.
        if (n == 0) return true;
        line.append(buf, size_t(n));
        // Bytes after the first newline are dropped, since each connection carries only one
        // request.
        if (const size_t nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return true;
        }
    }
    return true;
}

}  // namespace

// For example, "run.h5" gives "run.h5.ctl".
std::string default_control_path(const std::string& out) { return out + ".ctl"; }

ControlSocket::ControlSocket(std::string path) : path_(std::move(path)) {
    sockaddr_un a;
    int dir_fd = -1;
    if (!address_of(path_, a, dir_fd))
        throw RecordError(fmt::format("'{}': cannot make the control socket: {}", path_, std::strerror(errno)));
    // The listening socket is nonblocking, so an accept4 after poll cannot hang if the client has
    // already gone.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int err = fd_ < 0 ? errno : 0;
    if (!err && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = errno;
        struct stat st{};
        // Left by a recorder that died: nobody answers on it any more.
        if (err == EADDRINUSE && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // A successful connection means something still accepts there.
            const int probe = connect_to(path_);
            if (probe >= 0) {
                ::close(probe);
                if (dir_fd >= 0) ::close(dir_fd);
                ::close(fd_);
                fd_ = -1;
                throw ControlTaken(
                    fmt::format("'{}': another recorder of this recording is running and listens there", path_));
            }
            // Only a refused connection marks the socket stale. Any other errno leaves err at
            // EADDRINUSE, which ends in the RecordError below.
            if (errno == ECONNREFUSED && ::unlink(path_.c_str()) == 0)
                err = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        } else if (err == EADDRINUSE) {
            if (dir_fd >= 0) ::close(dir_fd);
            ::close(fd_);
            fd_ = -1;
            throw ControlTaken(fmt::format("'{}' exists and is not a control socket: remove it or name another "
                                          "place with --control", path_));
        }
    }
    // A backlog of 8 lets a few clients queue between calls to serve.
    if (!err && ::listen(fd_, 8) != 0) err = errno;
    // The folder descriptor is only needed until bind has resolved the /proc path.
    if (dir_fd >= 0) ::close(dir_fd);
    if (err) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw RecordError(fmt::format("'{}': cannot make the control socket: {}", path_, std::strerror(err)));
    }
}

ControlSocket::~ControlSocket() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

void ControlSocket::serve(int timeout_ms, const std::function<uint64_t(std::string_view)>& handle) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on EINTR. Both end this call without accepting anyone.
    if (::poll(&p, 1, timeout_ms) <= 0) return;  // nobody, or a signal: the caller looks at its flags
    // The accepted socket is blocking, so the SO_RCVTIMEO below is what bounds each read.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A client that connects and sends nothing must not hold the recording's
    // control loop for long.
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line, reply;
    constexpr std::string_view kAnnotate = "annotate ";
    // The checks run in order: a failed read, then an oversized line, then a wrong verb, and only
    // then the handler.
    if (!read_line(c, line)) {
        reply = "error no request\n";
    } else if (line.size() > kMaxRequest) {
        reply = "error request too long\n";
    } else if (!line.starts_with(kAnnotate)) {
        reply = "error unknown request (expected: annotate TEXT)\n";
    } else {
        try {
            // The handler's number becomes SEQ. Any std::exception, not only RecordError, becomes
            // an "error" reply instead of leaving serve.
            reply = fmt::format("ok {}\n", handle(std::string_view(line).substr(kAnnotate.size())));
        } catch (const std::exception& e) {
            reply = fmt::format("error {}\n", e.what());
        }
    }
    // The reply is best effort: send_all ignores a client that has already left.
    send_all(c, reply);
    ::close(c);
}

uint64_t send_annotation(const std::string& path, std::string_view text) {
    // A newline would end the request early on the server, which drops the rest.
    if (text.find('\n') != std::string_view::npos)
        throw RecordError("a marker is one line: it may not contain a line break");
    const int fd = connect_to(path);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            throw RecordError(fmt::format("'{}': no recorder listens there (no such control socket)", path));
        if (e == ECONNREFUSED)
            throw RecordError(
                fmt::format("'{}': no recorder listens there (the socket is left from one that ended)", path));
        throw RecordError(fmt::format("'{}': cannot reach the recorder: {}", path, std::strerror(e)));
    }
    timeval limit{10, 0};  // a recorder that is stopped (SIGSTOP) answers nobody
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_all(fd, fmt::format("annotate {}\n", text));
    ::shutdown(fd, SHUT_WR);
    std::string line;
    const bool got = read_line(fd, line);
    ::close(fd);
    // A read timeout, or a close with no bytes, both count as no answer.
    if (!got || line.empty()) throw RecordError(fmt::format("'{}': the recorder did not answer", path));
    if (line.starts_with("error ")) throw RecordError(fmt::format("'{}': the recorder refused: {}", path, line.substr(6)));
    uint64_t seq = 0;
    // p points past "ok ", or at the string's end so that strtoull finds no digits. "ok 42" gives
    // 42, while "ok 42x" and "ok " are rejected.
    const char* p = line.c_str() + (line.starts_with("ok ") ? 3 : line.size());
    char* end = nullptr;
    errno = 0;
    seq = std::strtoull(p, &end, 10);
    if (!line.starts_with("ok ") || end == p || *end != '\0' || errno)
        throw RecordError(fmt::format("'{}': an answer that is not a recorder's: {}", path, line));
    return seq;
}

}  // namespace tolvane::record
