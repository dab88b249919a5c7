/*
 * Wraps the Linux system calls the library needs: files read and written at explicit offsets and
 * mapped shared, stream files and shared-memory objects published whole, byte-range OFD locks used
 * as in-use marks, futex waits, a process-local spinning mutex, membarrier barriers and a
 * monotonic millisecond clock. CreateFileAtomically and OpenOrCreateShared follow the same order:
 * reserve real blocks, fill, then link, so an existing name yields EEXIST rather than being
 * overwritten. OpenOrCreateShared loops, handing objects that fail recipe.belongs to ReplaceStale
 * under flock and retrying after lost races. Mutex::LockSlow runs ProcessBarrier after raising
 * sleepers_, which lets unlock() look for sleepers without a fence.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/object_name.h"

namespace tolvane::platform {
namespace {

// Builds messages such as "cannot open 'x': No such file or directory" from the strerror text of
// err.
std::string Describe(const std::string& what, const std::string& path, int err) {
    return what + " '" + path + "': " + std::strerror(err);
}

// Folder part of a path, for creating beside the target: "a/b" gives "a", "b" gives ".", "/b"
// gives "/", and "a/" gives "a".
std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Random-enough suffix for a private temporary name; O_EXCL settles clashes.
std::string UniqueSuffix() {
    // Shared by every thread; the atomic add makes two calls in the same nanosecond of one process
    // still differ.
    static uint64_t counter = 0;
    // Mixes the clock, the process id shifted into the high half and the counter, so separate
    // processes and successive calls in one process get different values.
    uint64_t v = MonotonicNs() ^ (uint64_t(getpid()) << 32) ^
                 __atomic_add_fetch(&counter, 0x9E3779B97F4A7C15ull, __ATOMIC_RELAXED);
    char buf[24];
    // Sixteen hex digits, lowest nibble first, covering all 64 bits of v.
    for (int i = 0; i < 16; ++i) buf[i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    return std::string(buf, 16);
}

// Uses pwrite at explicit offsets so the file offset never moves; retries after EINTR and returns
// false on an error or a zero-byte write, which sets no errno, hence the EIO fallback in Reserve.
bool WriteAll(int fd, uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off_t(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        offset += uint64_t(w);
        n -= size_t(w);
    }
    return true;
}

// Gives the file `length` bytes backed by real blocks, so that a full disk
// fails here and not as SIGBUS on a mapped page later.
int Reserve(int fd, uint64_t length) {
    // posix_fallocate returns an error number rather than setting errno; only EOPNOTSUPP and
    // EINVAL fall through to writing zeros, and any other result, 0 included, is returned as is.
    int rc = posix_fallocate(fd, 0, off_t(length));
    if (rc != EOPNOTSUPP && rc != EINVAL) return rc;
    static const uint8_t zeros[4096] = {};
    // Zeros go out in 4096-byte chunks, the last one shorter: length 10000 gives chunks of 4096,
    // 4096 and 1808.
    for (uint64_t off = 0; off < length; off += sizeof zeros) {
        size_t n = size_t(std::min<uint64_t>(sizeof zeros, length - off));
        if (!WriteAll(fd, off, zeros, n)) return errno ? errno : EIO;
    }
    return 0;
}

}  // namespace

// ---- files and mappings -------------------------------------------------

FileHandle OpenExisting(const std::string& path, std::string& err, bool writable) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; O_NOCTTY stops a terminal
    // opened here from becoming the controlling one.
    UniqueFile fd(open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        err = Describe("cannot open", path, errno);
        return kNoFile;
    }
    struct stat st{};
    if (fstat(int(fd.get()), &st) != 0) {
        err = Describe("cannot look at", path, errno);
        return kNoFile;
    }
    // Checked on the descriptor after opening, so the file tested is the one returned;
    // directories, devices and FIFOs are all refused.
    if (!S_ISREG(st.st_mode)) {
        err = "cannot open '" + path + "': not a regular file";
        return kNoFile;
    }
    // release hands the descriptor out of fd to the caller.
    return fd.release();
}

void CloseFile(FileHandle fd) {
    if (fd >= 0) close(int(fd));
}

int64_t FileLength(FileHandle fd) {
    struct stat st{};
    // On -1, errno is still the one from fstat, which MapFd reports.
    if (fstat(int(fd), &st) != 0) return -1;
    return int64_t(st.st_size);
}

// Same loop as WriteAll: pread returns 0 at end of file, so a file shorter than offset plus n
// gives false.
bool ReadAt(FileHandle fdh, uint64_t offset, void* buf, size_t n) {
    const int fd = int(fdh);
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        offset += uint64_t(r);
        n -= size_t(r);
    }
    return true;
}

void* MapFd(FileHandle fd, uint64_t size, std::string& err, bool writable) {
    int64_t length = FileLength(fd);
    if (length < 0) {
        err = std::string("cannot look at the file: ") + std::strerror(errno);
        return nullptr;
    }
    // A size of 0 is refused too; a file longer than size is accepted, and only its first size
    // bytes are mapped.
    if (uint64_t(length) < size || size == 0) {
        err = "the file holds " + std::to_string(length) + " bytes, the ring needs " + std::to_string(size);
        return nullptr;
    }
    // MAP_SHARED: stores reach the file and every other process mapping it.
    void* view = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, int(fd), 0);
    if (view == MAP_FAILED) {
        err = std::string("cannot map: ") + std::strerror(errno);
        return nullptr;
    }
    return view;
}

void Unmap(void* view, uint64_t size) {
    if (view != nullptr) munmap(view, size);
}

bool FileExists(const std::string& path) {
    struct stat st{};
    // Anything but a directory counts, devices and FIFOs included; stat follows symlinks, so a
    // dangling link gives false.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

CreateResult CreateFileAtomically(const std::string& path, uint64_t length, const void* init,
                                  size_t initLength, std::string& err) {
    const std::string dir = DirectoryOf(path);
    std::string tempName;
    // O_TMPFILE makes a file with no name in dir, so a failure before the link below leaves
    // nothing on disk.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        // These three errno values mean the kernel or file system lacks O_TMPFILE; anything else,
        // such as no right or no folder, is a real failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            err = Describe("cannot create", path, errno);
            return CreateResult::Failed;
        }
        // File systems without unnamed files: a private name, removed below.
        auto slash = path.find_last_of('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // For path "d/s" this gives "d/.s.creating." followed by sixteen hex digits; a bare "s"
        // gets the same name with no folder prefix, in the current folder.
        tempName = (dir == "." && slash == std::string::npos ? std::string() : dir + "/") + "." + base +
                   ".creating." + UniqueSuffix();
        // O_EXCL makes a clashing name fail rather than open someone else's file.
        fd = open(tempName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = Describe("cannot create", tempName, errno);
            return CreateResult::Failed;
        }
    }
    // Closes the descriptor and removes the private name if one was made; an unnamed file vanishes
    // with its last descriptor.
    auto discard = [&] {
        close(fd);
        if (!tempName.empty()) unlink(tempName.c_str());
    };
    // Reserve returns an error number, not errno, which is why rc is what goes to Describe.
    if (int rc = Reserve(fd, length); rc != 0) {
        err = Describe("cannot give " + std::to_string(length) + " bytes to", path, rc);
        discard();
        return CreateResult::Failed;
    }
    // The header is written after the zero fill, so its bytes land on top of the zeros.
    if (!WriteAll(fd, 0, init, initLength)) {
        err = Describe("cannot write the header of", path, errno);
        discard();
        return CreateResult::Failed;
    }
    int rc;
    if (tempName.empty()) {
        // An O_TMPFILE file can be given a name through its /proc entry; AT_SYMLINK_FOLLOW links
        // the file itself rather than that symlink.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        // link, unlike rename, fails with EEXIST instead of replacing an existing path, which
        // turns a lost race into AlreadyExists.
        rc = link(tempName.c_str(), path.c_str());
    }
    // errno is saved first because discard calls close and unlink, which may change it.
    int linkErr = errno;
    // Runs on success too: the published path keeps the file alive once the descriptor and any
    // private name are gone.
    discard();
    if (rc == 0) return CreateResult::Created;
    if (linkErr == EEXIST) return CreateResult::AlreadyExists;
    err = Describe("cannot publish", path, linkErr);
    return CreateResult::Failed;
}

// stat follows symlinks, so a link gives the identity of its target.
bool FileIdentity(const std::string& path, uint64_t& dev, uint64_t& ino) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    dev = uint64_t(st.st_dev);
    ino = uint64_t(st.st_ino);
    return true;
}

bool FileIdentityOf(FileHandle fdh, FileId& id) {
    const int fd = int(fdh);
    struct statx sx{};
    // AT_EMPTY_PATH with an empty path asks about fd itself; STATX_BTIME is requested, but the
    // mask checked below says whether it came back.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    // statx reports the device as major and minor numbers; makedev rebuilds the dev_t that stat
    // gives, so dev compares with FileIdentity's.
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    // Keeps the permission, setuid, setgid and sticky bits; the file type bits are dropped.
    id.mode = sx.stx_mode & 07777u;
    id.gid = sx.stx_gid;
    id.uid = sx.stx_uid;
    uint64_t h = 14695981039346656037ull;  // FNV-1a over what a reused inode does not share
    // Folds bytes into h one at a time: h becomes (h xor byte) times the FNV prime.
    auto mix = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
    };
    bool any = false;
    // Birth time counts only when the file system filled it in.
    if (sx.stx_mask & STATX_BTIME) {
        mix(&sx.stx_btime.tv_sec, sizeof sx.stx_btime.tv_sec);
        mix(&sx.stx_btime.tv_nsec, sizeof sx.stx_btime.tv_nsec);
        any = true;
    }
    union {
        struct file_handle fh;
        uint8_t bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } handle{};
    // handle_bytes gives the room in the buffer on input and the used length on output, which is
    // what bounds the mix below.
    handle.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (name_to_handle_at(fd, "", &handle.fh, &mount, AT_EMPTY_PATH) == 0) {
        mix(&handle.fh.handle_type, sizeof handle.fh.handle_type);
        mix(handle.fh.f_handle, handle.fh.handle_bytes);
        any = true;
    }
    // With neither birth time nor file handle, birth is 0 rather than the bare FNV starting value.
    id.birth = any ? h : 0;
    // Returns true even when only device, inode, mode and owner were found.
    return true;
}

void MkDir(const char* path, unsigned mode) {
    // The chmod after a successful mkdir undoes the umask; an existing directory keeps its mode,
    // since mkdir then fails.
    if (mkdir(path, mode_t(mode)) == 0) chmod(path, mode_t(mode));
}

// ---- named events -------------------------------------------------------

std::string SharedObjectName(const std::string& prefix, const std::string& name) {
    return EscapedObjectName("/", prefix, name);
}

std::string EventObjectName(const std::string& eventName) { return SharedObjectName(kEventPrefix, eventName); }

Event InitEvent(const std::string& eventName) {
    Event ev;
    std::string object = EventObjectName(eventName);
    // O_CREAT without O_EXCL: the first caller creates the object and later ones open the same
    // one; the umask still reduces 0666.
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ev;
    // The event's state word; a new object starts at length 0, not signalled.
    struct stat st{};
    // Only an object shorter than 4 bytes is grown, so an existing state word is kept; if fstat
    // fails, the object is left as it is.
    if (fstat(fd, &st) == 0 && st.st_size < 4) {
        // ftruncate fills the new bytes with zeros, giving state word 0.
        if (ftruncate(fd, 4) != 0) {
            close(fd);
            return ev;
        }
    }
    // The event holds only the descriptor; nothing is mapped here.
    ev.handle = fd;
    return ev;
}

void CloseEvent(Event& ev) {
    // Setting the handle to -1 makes a second CloseEvent do nothing.
    if (ev.handle >= 0) close(int(ev.handle));
    ev.handle = -1;
}

// ---- shared-memory objects ----------------------------------------------

namespace {

// UINT32_MAX when fstat fails; the result feeds only the error message.
uint32_t OwnerOf(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 ? uint32_t(st.st_uid) : UINT32_MAX;
}

// Whether the open object's owner may be trusted (no test: any).
bool Trusted(int fd, bool (*trusts)(uint32_t, void*), void* arg) {
    // With no callback every owner is accepted; with one, a failed fstat counts as refusal.
    struct stat st{};
    return trusts == nullptr || (fstat(fd, &st) == 0 && trusts(uint32_t(st.st_uid), arg));
}

// Maps an open shared object of at least size bytes; null if it is shorter.
void* MapShared(int fd, size_t size) {
    struct stat st{};
    // A shorter object is refused before mapping, because touching pages past its end would raise
    // SIGBUS.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < size) return nullptr;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

// A complete new object under a private name; its descriptor, or -1.
int BuildShared(const std::string& temp, const SharedRecipe& recipe, std::string& err) {
    // O_EXCL: the private name must be new, so no one else's object is ever filled.
    int fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = Describe("cannot create shared object", temp, errno);
        return -1;
    }
    // The stream's own permissions: whoever may write the stream may count.
    if (recipe.mode != 0) (void)fchmod(fd, mode_t(recipe.mode));
    // A uid of -1 leaves the owner unchanged; if fchown fails, for instance for a group the caller
    // is not in, the object keeps the creator's group.
    if (recipe.gid >= 0) (void)fchown(fd, uid_t(-1), gid_t(recipe.gid));
    // Its pages reserved before init touches them: on a full /dev/shm a
    // sparse object would fault (SIGBUS) at the first store instead.
    void* mem = MAP_FAILED;
    // rc is an error number either way: errno when ftruncate fails, otherwise what posix_fallocate
    // returns.
    int rc = ftruncate(fd, off_t(recipe.size)) == 0 ? posix_fallocate(fd, 0, off_t(recipe.size)) : errno;
    if (rc == 0) {
        mem = mmap(nullptr, recipe.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) rc = errno;
    }
    if (rc != 0) {
        err = Describe("cannot reserve space for shared object", temp, rc);
        close(fd);
        // On failure the private name is removed, so nothing stays behind under it.
        shm_unlink(temp.c_str());
        return -1;
    }
    // init runs while only this process knows the private name.
    recipe.init(mem, recipe.arg);
    // The mapping is dropped but fd stays open, so the caller can publish the name and map it
    // again.
    munmap(mem, recipe.size);
    return fd;
}

// Replaces the stale object open as fd by a new one, unless someone did
// already: the lock on the old object lets one opener do it.
bool ReplaceStale(const std::string& name, int fd, const SharedRecipe& recipe, std::string& err) {
    // Openers that found the same stale object queue on this flock, and only the first still finds
    // it under name.
    if (flock(fd, LOCK_EX) != 0) {
        err = Describe("cannot lock shared object", name, errno);
        return false;
    }
    // On Linux shm_open names live in /dev/shm, so stat, rename and link can be used on them
    // there.
    const std::string path = "/dev/shm" + name;
    struct stat now{}, ours{};
    // Compares inode numbers: if the name now leads elsewhere, another opener already replaced it,
    // nothing is done and ok stays true.
    bool still = stat(path.c_str(), &now) == 0 && fstat(fd, &ours) == 0 && now.st_ino == ours.st_ino;
    bool ok = true;
    if (still) {
        std::string temp = name + ".new." + UniqueSuffix();
        int nfd = BuildShared(temp, recipe, err);
        if (nfd < 0) {
            ok = false;
        } else {
            close(nfd);
            // rename puts the new object under the name in one step; processes that mapped the old
            // one keep that mapping.
            ok = rename(("/dev/shm" + temp).c_str(), path.c_str()) == 0;
            if (!ok) {
                err = Describe("cannot replace shared object", name, errno);
                shm_unlink(temp.c_str());
            }
        }
    }
    flock(fd, LOCK_UN);
    return ok;
}

}  // namespace

void* OpenOrCreateShared(const std::string& name, const SharedRecipe& recipe, std::string& err, FileHandle* fdOut) {
    // The descriptor goes to the caller, or is closed.
    auto hand = [fdOut](int fd) {
        if (fdOut != nullptr)
            *fdOut = fd;
        else
            close(fd);
    };
    // Six rounds allow for losing a creation race or meeting a stale object a few times; a name
    // that keeps changing ends in the error below.
    for (int attempt = 0; attempt < 6; ++attempt) {
        int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        // Ownership is checked before mapping, so belongs never reads an object whose owner was
        // refused.
        if (fd >= 0 && !Trusted(fd, recipe.trusts, recipe.arg)) {
            err = "shared object '" + name + "' is owned by user " + std::to_string(OwnerOf(fd)) + ": not trusted";
            close(fd);
            return nullptr;
        }
        if (fd >= 0) {
            void* mem = MapShared(fd, recipe.size);
            // belongs decides whether the contents are the expected ones; a null belongs accepts
            // any object big enough.
            if (mem != nullptr && (recipe.belongs == nullptr || recipe.belongs(mem, recipe.arg))) {
                hand(fd);
                return mem;
            }
            // A too-short object, with mem null, is handed to ReplaceStale just like one that
            // belongs rejects.
            if (mem != nullptr) munmap(mem, recipe.size);
            // Left by an earlier file that had this inode, or by another version.
            bool replaced = ReplaceStale(name, fd, recipe, err);
            close(fd);
            if (!replaced) {
                if (err.empty()) err = "shared object '" + name + "' is stale and cannot be replaced";
                return nullptr;
            }
            // The next round reopens the name, which now leads to the replacement.
            continue;
        }
        // Only ENOENT goes on to creation; EACCES and every other error are reported.
        if (errno != ENOENT) {
            err = Describe("cannot open shared object", name, errno);
            return nullptr;
        }
        // Build it complete under a private name, then publish it with link,
        // which fails when the name exists: no opener sees it half made.
        std::string temp = name + ".new." + UniqueSuffix();
        fd = BuildShared(temp, recipe, err);
        if (fd < 0) return nullptr;
        std::string from = "/dev/shm" + temp, to = "/dev/shm" + name;
        int rc = link(from.c_str(), to.c_str());
        int linkErr = errno;
        // The private name is removed whatever link did; after success the object stays reachable
        // under name and through fd.
        shm_unlink(temp.c_str());
        if (rc == 0) {
            // Mapped again through fd, since BuildShared unmapped its own view.
            void* mem = MapShared(fd, recipe.size);
            if (mem == nullptr) {
                err = Describe("cannot map shared object", name, errno);
                close(fd);
                return nullptr;
            }
            hand(fd);
            return mem;
        }
        close(fd);
        if (linkErr != EEXIST) {
            err = Describe("cannot publish shared object", name, linkErr);
            return nullptr;
        }
        // Lost the race: open the winner's on the next turn.
    }
    err = "shared object '" + name + "' keeps changing";
    return nullptr;
}

const void* MapSharedReadOnly(const std::string& name, size_t size, FileHandle* fdOut,
                              bool (*trusts)(uint32_t ownerUid, void* arg), void* arg) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st{};
    void* mem = MAP_FAILED;
    // Size and owner are checked on the open descriptor before mapping; a short object, a failed
    // fstat or a refused owner leaves mem as MAP_FAILED.
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) >= size && (trusts == nullptr || trusts(st.st_uid, arg)))
        mem = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The descriptor is kept only when the mapping worked; every other path closes it.
    if (mem != MAP_FAILED && fdOut != nullptr)
        *fdOut = fd;
    else
        close(fd);
    return mem == MAP_FAILED ? nullptr : mem;
}

// Read locks do not conflict with each other, so any number of users can each hold a mark on byte
// 0; F_OFD_SETLK returns at once instead of waiting.
bool MarkInUse(FileHandle fd) {
    struct flock l{};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    return fcntl(int(fd), F_OFD_SETLK, &l) == 0;
}

bool SharedInUse(const std::string& name) {
    // A fresh open makes a new open file description, so the query below also reports marks held
    // by this process.
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct flock l{};
    l.l_type = F_WRLCK;  // conflicts with any mark
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    // Cannot tell: in use, as far as anyone removing it is concerned.
    const bool used = fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type != F_UNLCK;
    close(fd);
    return used;
}

// d_ino filters cheaply; fstatat then confirms both device and inode without following a symlink
// entry.
bool FolderHoldsFile(const std::string& folder, uint64_t dev, uint64_t ino) {
    DIR* d = opendir(folder.c_str());
    // An unreadable folder counts as not holding the file.
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (uint64_t(e->d_ino) != ino) continue;
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && uint64_t(st.st_dev) == dev &&
            uint64_t(st.st_ino) == ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

namespace {

// A lock over the single byte at offset from the file start, so each offset is a separate mark.
struct flock OneByte(short type, uint64_t offset) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = off_t(offset);
    l.l_len = 1;
    return l;
}

}  // namespace

Mark TakeMark(FileHandle fd, uint64_t offset) {
    struct flock l = OneByte(F_WRLCK, offset);
    // F_OFD_SETLK does not wait: a conflicting lock fails at once with EAGAIN or EACCES, meaning
    // another description holds it; any other error is taken as such locks not working here.
    if (fcntl(int(fd), F_OFD_SETLK, &l) == 0) return Mark::Ours;
    return errno == EAGAIN || errno == EACCES ? Mark::Others : Mark::Unsupported;
}

void DropMark(FileHandle fd, uint64_t offset) {
    struct flock l = OneByte(F_UNLCK, offset);
    // Unlocking a byte that is not held is no error, and the result goes unchecked.
    fcntl(int(fd), F_OFD_SETLK, &l);
}

Mark ProbeMark(FileHandle fd, uint64_t offset) {
    struct flock l = OneByte(F_WRLCK, offset);  // conflicts with any mark
    // F_OFD_GETLK takes no lock; on a conflict it overwrites l with the holder's lock, otherwise
    // it sets l_type to F_UNLCK.
    if (fcntl(int(fd), F_OFD_GETLK, &l) != 0) return Mark::Unsupported;
    return l.l_type == F_UNLCK ? Mark::Free : Mark::Others;
}

void UnmapShared(const void* mem, size_t size) {
    // The const_cast exists only because munmap takes a non-const pointer.
    if (mem != nullptr) munmap(const_cast<void*>(mem), size);
}

// The name goes at once; processes that mapped the object keep its memory until they unmap.
void RemoveShared(const std::string& name) { shm_unlink(name.c_str()); }

// The effective user id, the one that owns objects this process creates.
uint32_t UserId() { return uint32_t(geteuid()); }

bool RemoveFile(const std::string& path, std::string& err) {
    struct stat st{};
    // lstat: a symlink to a directory is unlinked as a link, and only a real directory is refused.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        err = "'" + path + "' is a directory, not a stream";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        err = Describe("cannot remove", path, errno);
        return false;
    }
    return true;
}

// ---- barriers ---------------------------------------------------------------

bool RegisterLightBarrier() {
    // A process must register before it can take part in global expedited barriers; false when the
    // kernel lacks membarrier or this command.
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0;
}

// Returns only after every CPU running a thread of a registered process has passed a full memory
// barrier.
bool HeavyBarrier() { return syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) == 0; }

// ---- sleeping readers ------------------------------------------------------------

namespace {

void FutexWait(uint32_t* word, uint32_t expected, int32_t timeoutMs) {
    struct timespec ts{};
    struct timespec* tp = nullptr;
    // 1500 ms becomes 1 s and 500000000 ns; a negative timeout leaves tp null, and the wait then
    // has no limit.
    if (timeoutMs >= 0) {
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = long(timeoutMs % 1000) * 1000000L;
        tp = &ts;
    }
    // Shared (not private) futex: the word lives in memory mapped by many processes.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, tp, nullptr, 0);
}

void FutexWakeAll(uint32_t* word) {
    // INT_MAX wakes every waiter on the word.
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

// The futex is the word itself: nothing to open, every sleeper on it woken.
bool Wakers::Open(const std::string&, uint32_t* word) {
    // The word is the caller's memory; Close only forgets the pointer.
    word_ = word;
    return true;
}

void Wakers::Close() { word_ = nullptr; }

void Wakers::Wait(int, uint32_t expected, int32_t timeoutMs) {
    // Before Open or after Close, Wait returns at once without sleeping.
    if (word_ != nullptr) FutexWait(word_, expected, timeoutMs);
}

void Wakers::Wake(uint32_t) {
    // Every sleeper on the word is woken, not just one.
    if (word_ != nullptr) FutexWakeAll(word_);
}

// ---- lock ---------------------------------------------------------------------

bool ProcessBarrier() {
    // Registered once per process; the barrier itself is an interrupt to
    // the cores running this process's threads, not a grace period.
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    // registered is computed on the first call only; when registration failed, every later call
    // returns false without a system call.
    return registered && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void Mutex::LockSlow() {
    // Writes hold the lock for about a copy of one record: a short spin
    // usually outlasts the holder and costs less than a sleep.
    for (int i = 0; i < 256; ++i) {
        CpuRelax();
        // A relaxed load comes before the exchange, so a spinning thread only reads the cache line
        // instead of claiming it for writing on every turn.
        if (held_.load(std::memory_order_relaxed) == 0 && held_.exchange(1, std::memory_order_acquire) == 0) return;
    }
    // From here on, the holder's unlock() may see a sleeper and call WakeOne.
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    // Every holder that frees the lock from now on sees the count above, or
    // freed it before the barrier and the exchange below sees that.
    const bool maySleep = ProcessBarrier();
    // Even after waking, the thread must win the exchange, since another may take the lock first;
    // FUTEX_WAIT with expected 1 returns at once if held_ is already 0, so an unlock between the
    // exchange and the wait is not missed.
    while (held_.exchange(1, std::memory_order_acquire) != 0) {
        if (maySleep)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&held_), FUTEX_WAIT_PRIVATE, 1u, nullptr, nullptr, 0);
        else
            sched_yield();  // no barrier: a sleeper could miss its wake-up
    }
    // Relaxed decrement: a stale nonzero count only costs unlock() a needless wake.
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Mutex::WakeOne() {
    // Wakes one sleeper, which still has to win the exchange loop against threads that are
    // spinning.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&held_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ---- clock --------------------------------------------------------------------

uint32_t TimestampFromCounter(int64_t counter, int64_t frequency) {
    // A non-positive frequency gives 0 rather than a division by zero.
    if (frequency <= 0) return 0;
    // C x 1000 wraps like the 64-bit product it stands for, without UB.
    int64_t product = int64_t(uint64_t(counter) * 1000u);
    // Signed division truncates toward zero and the low 32 bits are kept: counter 1500 at
    // frequency 1000000 gives 1500000 / 1000000 = 1 ms.
    return uint32_t(uint64_t(product / frequency));
}

uint64_t MonotonicNs() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds from an unspecified start; CLOCK_MONOTONIC does not jump when the wall clock is
    // set.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t TimestampMs() {
    // A microsecond counter: C x 1000 stays far from 2^63 for centuries.
    return TimestampFromCounter(int64_t(MonotonicNs() / 1000), 1000000);
}

void Yield() { sched_yield(); }

void SleepMs(int32_t ms) {
    // A negative ms gives negative fields, which nanosleep rejects with EINVAL, so the loop ends
    // at once.
    struct timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so after a signal the loop sleeps only for the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace tolvane::platform
