// The platform layer: the only code of the library that makes system
// calls. Files and shared mappings, atomic stream-file creation, named
// events, the process-local lock, the clock, sleeping readers and
// shared-memory objects. Nothing here knows the stream format.
//
// This header is the whole seam: a system is supported by a folder
// src/platform/<system>/ that defines every function declared here and in
// process.h and shared_list.h (linux/ and windows/ do). README in this
// folder says what each system must guarantee.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32) && defined(Yield)
#undef Yield  // an old, empty macro of <windows.h>; Yield below is a function
#endif

namespace tolvane::platform {

// ---- files and mappings -------------------------------------------------

// An open file: a descriptor on Linux, a HANDLE on Windows; kNoFile when none.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Opens an existing regular file for reading and writing (or, with
// writable false, for reading only). Returns the handle, or kNoFile with a
// message in err (missing, a directory, no right).
FileHandle OpenExisting(const std::string& path, std::string& err, bool writable = true);
void CloseFile(FileHandle fd);
// Length of an open file in bytes, or -1.
int64_t FileLength(FileHandle fd);
// Reads exactly n bytes at offset; false when the file is shorter.
bool ReadAt(FileHandle fd, uint64_t offset, void* buf, size_t n);

// Owns an open file: closes it when it goes out of scope.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FileHandle fd) : fd_(fd) {}
    UniqueFile(UniqueFile&& o) noexcept : fd_(o.release()) {}
    UniqueFile& operator=(UniqueFile&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFile() { reset(); }
    FileHandle get() const { return fd_; }
    bool valid() const { return fd_ != kNoFile; }
    FileHandle release() {
        FileHandle fd = fd_;
        fd_ = kNoFile;
        return fd;
    }
    void reset(FileHandle fd = kNoFile) {
        if (fd_ != kNoFile) CloseFile(fd_);
        fd_ = fd;
    }

private:
    FileHandle fd_ = kNoFile;
};

// Maps bytes 0..size-1 of an open file shared for reading and writing (or
// read-only). Fails, rather than mapping, when the file is shorter than
// size: a view past the end would raise SIGBUS on first touch.
void* MapFd(FileHandle fd, uint64_t size, std::string& err, bool writable = true);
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

// Identity of a file (device, inode; on Windows volume serial number and
// file index), for objects that belong to it.
bool FileIdentity(const std::string& path, uint64_t& dev, uint64_t& ino);

// What tells one file from a later one that the filesystem gave the same
// inode: a digest of its birth time and its file handle (which carries the
// inode's generation), taken from an open descriptor; 0 when the
// filesystem offers neither (always 0 on Windows, see there). Also its
// permission bits, owner and group (0 on Windows, where a new object takes
// the default security).
struct FileId {
    uint64_t dev = 0, ino = 0, birth = 0;
    uint32_t mode = 0, gid = 0, uid = 0;
};
bool FileIdentityOf(FileHandle fd, FileId& id);

// Creates one directory; failure is ignored. A created directory gets
// exactly `mode` (the umask would otherwise strip the sticky and write bits).
void MkDir(const char* path, unsigned mode);

// ---- marks on a file -------------------------------------------------------

// An advisory mark on one byte of an open file, held by the open file
// description rather than by a process: a child made by fork shares it,
// and it goes when the last descriptor of that description closes, however
// the processes holding it end. Any offset will do: no byte need exist there.
enum class Mark {
    Ours,         // taken by (or already held by) this description
    Others,       // held by another description
    Free,         // held by nobody (ProbeMark only)
    Unsupported,  // the system or the file system keeps no such marks, or fd cannot take them
};
// Takes the mark at offset without waiting: Ours, Others or Unsupported.
// Taking needs a file open for writing.
Mark TakeMark(FileHandle fd, uint64_t offset);
void DropMark(FileHandle fd, uint64_t offset);
// Whether another description holds the mark: Others, Free or Unsupported.
// A mark of fd's own description is not seen.
Mark ProbeMark(FileHandle fd, uint64_t offset);

// ---- named events -------------------------------------------------------

// Maps any byte string to a valid, collision-free name of a shared object
// under `prefix` (bounded length): "/prefix.escaped" for POSIX shared
// memory, "Local\\prefix.escaped" for a Windows kernel object.
std::string SharedObjectName(const std::string& prefix, const std::string& name);

// A named manual-reset event, created not signalled or opened if it
// exists: a small shared-memory object on Linux, a kernel event on
// Windows. The library only creates it.
struct Event {
    intptr_t handle = -1;
    bool Valid() const { return handle != -1; }
};
Event InitEvent(const std::string& eventName);
// The shared object behind the event of that name: kEventPrefix "." and the escaped name.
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
    // Whether an existing object whose owner is that user may be used at
    // all (null: any). An object it refuses is neither read nor replaced.
    bool (*trusts)(uint32_t ownerUid, void* arg) = nullptr;
};
// The user this process acts as (Linux: the effective uid; 0 on Windows).
uint32_t UserId();
// Opens the shared-memory object `name`, or creates it atomically with
// `init` run on its memory before anyone else can open it. A new object's
// memory is reserved before it is touched: no space fails here, never as
// a fault later, and leaves no object behind. An existing object that the
// recipe does not trust is refused; one that does not belong is replaced
// as a whole, once, under a lock on it, by a new one. Returns the mapping,
// or null with err saying why. With fdOut, the object's descriptor is
// kept open there (else closed).
void* OpenOrCreateShared(const std::string& name, const SharedRecipe& recipe, std::string& err,
                         FileHandle* fdOut = nullptr);
// Maps an existing shared-memory object read-only; null if it is missing,
// shorter than size, unreadable or (with trusts) not trusted. With fdOut,
// as above.
const void* MapSharedReadOnly(const std::string& name, size_t size, FileHandle* fdOut = nullptr,
                              bool (*trusts)(uint32_t ownerUid, void* arg) = nullptr, void* arg = nullptr);
// Marks the object open as fd in use for as long as that open file
// description lives (a child made by fork shares it). On Windows a named
// object lives exactly as long as its handles, so being open is the mark.
bool MarkInUse(FileHandle fd);
// Whether any process holds such a mark on the object `name`.
bool SharedInUse(const std::string& name);
// Whether the folder holds an entry for the file of that device and inode
// (a stream file renamed within its folder).
bool FolderHoldsFile(const std::string& folder, uint64_t dev, uint64_t ino);
// Drops a mapping of the two calls above (on Windows also the handle that
// keeps a named object alive).
void UnmapShared(const void* mem, size_t size);
// Removes the object's name (nothing on Windows: a named object goes with
// its last handle).
void RemoveShared(const std::string& name);

// Owns a mapping of a shared-memory object.
class SharedMapping {
public:
    SharedMapping() = default;
    SharedMapping(const void* mem, size_t size) : mem_(mem), size_(size) {}
    SharedMapping(SharedMapping&& o) noexcept : mem_(o.mem_), size_(o.size_) { o.mem_ = nullptr; }
    SharedMapping& operator=(SharedMapping&& o) noexcept {
        if (this != &o) {
            reset();
            mem_ = o.mem_;
            size_ = o.size_;
            o.mem_ = nullptr;
        }
        return *this;
    }
    ~SharedMapping() { reset(); }
    const void* get() const { return mem_; }
    explicit operator bool() const { return mem_ != nullptr; }
    void reset() {
        if (mem_ != nullptr) UnmapShared(mem_, size_);
        mem_ = nullptr;
    }

private:
    const void* mem_ = nullptr;
    size_t size_ = 0;
};
// Deletes a file; false with a message in err.
bool RemoveFile(const std::string& path, std::string& err);

// ---- barriers and sleeping readers ----------------------------------------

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

// What lets the readers of one stream sleep until its writer, in another
// process, wakes them. `word` is the stream's wake word in shared memory,
// bumped by the waker before Wake. Linux: a futex on the word. Windows:
// one named auto-reset event per reader slot (no wait on an address
// crosses processes there); a Wake that comes before its reader waits
// stays set, so none is lost.
class Wakers {
public:
    Wakers() = default;
    Wakers(const Wakers&) = delete;
    Wakers& operator=(const Wakers&) = delete;
    ~Wakers() { Close(); }
    // For the stream whose companion object is `object`; false when the
    // system objects cannot be had.
    bool Open(const std::string& object, uint32_t* word);
    void Close();
    // Sleeps while *word == expected, at most timeoutMs (negative: no
    // limit). May return early; the caller looks again.
    void Wait(int slot, uint32_t expected, int32_t timeoutMs);
    // Wakes the sleepers of the slots whose bits are set in mask.
    void Wake(uint32_t mask);

private:
    uint32_t* word_ = nullptr;
    intptr_t events_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // Windows only
};

// ---- process-local lock ---------------------------------------------------

#if defined(_WIN32)
// The write lock of a process: a critical section, set up at first use
// and deleted with the library's static objects. Its storage is kept
// opaque here so that no engine file sees <windows.h>.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    alignas(void*) unsigned char cs_[sizeof(void*) == 8 ? 40 : 24];
};
#else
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
#endif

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
