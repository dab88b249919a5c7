// Linux platform layer: the only code of the library that makes system
// calls. Files and shared mappings, atomic stream-file creation, named
// events, the process-local lock, the clock, futex waits and shared-memory
// objects. Nothing here knows the stream format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::platform {

// ---- files and mappings -------------------------------------------------

// Opens an existing regular file for reading and writing (or, with
// writable false, for reading only). Returns the descriptor, or -1 with a
// message in err (missing, a directory, no right).
int OpenExisting(const std::string& path, std::string& err, bool writable = true);
void CloseFile(int fd);
// Length of an open file in bytes, or -1.
int64_t FileLength(int fd);
// Reads exactly n bytes at offset; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, void* buf, size_t n);

// Maps bytes 0..size-1 of an open file shared for reading and writing (or
// read-only). Fails, rather than mapping, when the file is shorter than
// size: a view past the end would raise SIGBUS on first touch.
void* MapFd(int fd, uint64_t size, std::string& err, bool writable = true);
void Unmap(void* view, uint64_t size);

// True only for an existing name that is not a directory.
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

enum class CreateResult { Created, AlreadyExists, Failed };
// Creates a file of `length` bytes whose first bytes are `init`, all at
// once: it is built unnamed (or under a private temporary name) in the
// target folder with real blocks, then published under `path` by an
// operation that fails if the name exists. Nobody ever sees it half made,
// and a failure leaves nothing behind. AlreadyExists when another opener
// won the race (or any entry of that name exists).
CreateResult CreateFileAtomically(const std::string& path, uint64_t length, const void* init,
                                  size_t initLength, std::string& err);

// Identity of a file (device, inode), for objects that belong to it.
bool FileIdentity(const std::string& path, uint64_t& dev, uint64_t& ino);

// What tells one file from a later one that the filesystem gave the same
// inode: a digest of its birth time and its file handle (which carries the
// inode's generation), taken from an open descriptor; 0 when the
// filesystem offers neither. Also its permission bits and group.
struct FileId {
    uint64_t dev = 0, ino = 0, birth = 0;
    uint32_t mode = 0, gid = 0;
};
bool FileIdentityOf(int fd, FileId& id);

// Creates one directory; failure is ignored. A created directory gets
// exactly `mode` (the umask would otherwise strip the sticky and write bits).
void MkDir(const char* path, unsigned mode);

// ---- named events -------------------------------------------------------

// Maps any byte string to a valid, collision-free POSIX shared-memory
// object name under `prefix` (no slash inside, bounded length).
std::string SharedObjectName(const std::string& prefix, const std::string& name);

// A named manual-reset event: a small shared-memory object, created not
// signalled or opened if it exists. The library only creates it.
struct Event {
    int fd = -1;
    bool Valid() const { return fd >= 0; }
};
Event InitEvent(const std::string& eventName);
// The shared-memory object behind the event of that name: "/" kEventPrefix "." and the escaped name.
inline constexpr char kEventPrefix[] = "tolvane.ev";
std::string EventObjectName(const std::string& eventName);
void CloseEvent(Event& ev);

// ---- shared-memory objects (companion of a stream) ----------------------

// How a shared-memory object is made and recognised.
struct SharedRecipe {
    size_t size = 0;
    void (*init)(void* mem, void* arg) = nullptr;  // fills a new object before anyone sees it
    bool (*belongs)(const void* mem, void* arg) = nullptr;  // false: a stale object to replace
    void* arg = nullptr;
    unsigned mode = 0;     // permission bits of a new object (0: 0666 less the umask)
    int64_t gid = -1;      // its group, when the creator may give it (-1: the creator's)
};
// Opens the shared-memory object `name`, or creates it atomically with
// `init` run on its memory before anyone else can open it. An existing
// object that does not belong is replaced as a whole, once, under a lock
// on it, by a new one. Returns the mapping, or null with err saying why.
// With fdOut, the object's descriptor is kept open there (else closed).
void* OpenOrCreateShared(const std::string& name, const SharedRecipe& recipe, std::string& err,
                         int* fdOut = nullptr);
// Maps an existing shared-memory object read-only; null if it is missing,
// shorter than size or unreadable. With fdOut, as above.
const void* MapSharedReadOnly(const std::string& name, size_t size, int* fdOut = nullptr);
// Marks the object open as fd in use for as long as that open file
// description lives (a child made by fork shares it): a read lock of an
// open file description on its first byte.
bool MarkInUse(int fd);
// Whether any process holds such a mark on the object `name`.
bool SharedInUse(const std::string& name);
// Whether the folder holds an entry for the file of that device and inode
// (a stream file renamed within its folder).
bool FolderHoldsFile(const std::string& folder, uint64_t dev, uint64_t ino);
void UnmapShared(const void* mem, size_t size);
void RemoveShared(const std::string& name);
// Deletes a file; false with a message in err.
bool RemoveFile(const std::string& path, std::string& err);

// ---- futex over shared memory --------------------------------------------

// An asymmetric store-load barrier: the writer, registered once, pays
// only a compiler barrier per publish; a reader about to sleep pays a
// system-wide barrier that reaches the writer's cores. False when the
// kernel offers none (then the writer must publish with a full fence).
bool RegisterLightBarrier();
bool HeavyBarrier();
// A hint for spin loops: lets the sibling hardware thread run and saves
// power; nothing where the processor offers no such hint.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Sleeps while *word == expected, at most timeoutMs (negative: no limit).
void FutexWait(uint32_t* word, uint32_t expected, int32_t timeoutMs);
void FutexWakeAll(uint32_t* word);

// ---- process-local lock ---------------------------------------------------

// The write lock of a process: one atomic exchange takes it, a release
// store frees it. A thread that finds it taken spins briefly, then sleeps
// on a private futex. Freeing needs no fence before it looks for sleepers:
// a thread about to sleep first runs a barrier across the process's threads
// (ProcessBarrier), which orders the holder's store before that look.
class Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() {
        // Acquire: pairs with the release store of unlock().
        if (held_.exchange(1, std::memory_order_acquire) != 0) LockSlow();
    }
    void unlock() {
        held_.store(0, std::memory_order_release);
        // A compiler barrier; the sleepers' process barrier makes it a full one.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) != 0) WakeOne();
    }

private:
    void LockSlow();
    void WakeOne();
    std::atomic<uint32_t> held_{0};      // 1 while a thread holds the lock
    std::atomic<uint32_t> sleepers_{0};  // threads that may sleep on held_
};

// A full memory barrier on every running thread of this process; false
// when the kernel offers none.
bool ProcessBarrier();

// ---- clock ------------------------------------------------------------------

// Counter value C at frequency F to milliseconds: low 32 bits of C*1000/F
// (signed 64-bit, truncating). F <= 0 gives 0.
uint32_t TimestampFromCounter(int64_t counter, int64_t frequency);
// Milliseconds of the monotonic clock, wrapping modulo 2^32.
uint32_t TimestampMs();
// Nanoseconds of the monotonic clock (for waits and rates).
uint64_t MonotonicNs();
// Yields the processor to other threads.
void Yield();
// Sleeps for ms milliseconds.
void SleepMs(int32_t ms);

}  // namespace tolvane::platform
