// Linux platform layer: the only code of the library that makes system
// calls. Files and shared mappings, atomic stream-file creation, named
// events, the process-local lock, the clock, futex waits and shared-memory
// objects. Nothing here knows the stream format.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::platform {

// ---- files and mappings -------------------------------------------------

// Opens an existing regular file for reading and writing. Returns the
// descriptor, or -1 with a message in err (missing, a directory, no right).
int OpenExisting(const std::string& path, std::string& err);
void CloseFile(int fd);
// Length of an open file in bytes, or -1.
int64_t FileLength(int fd);
// Reads exactly n bytes at offset; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, void* buf, size_t n);

// Maps bytes 0..size-1 of an open file shared for reading and writing.
// Fails, rather than mapping, when the file is shorter than size: a view
// past the end would raise SIGBUS on first touch.
void* MapFd(int fd, uint64_t size, std::string& err);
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
void CloseEvent(Event& ev);

// ---- shared-memory objects (companion of a stream) ----------------------

// Opens the shared-memory object `name` of `size` bytes, or creates it
// atomically with `init` run on its memory before anyone else can open it.
// Returns the mapping or null. created tells which happened.
void* OpenOrCreateShared(const std::string& name, size_t size, void (*init)(void* mem, void* arg),
                         void* arg, bool& created, std::string& err);
void UnmapShared(void* mem, size_t size);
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
// A pause for spin loops.
inline void CpuRelax() { __builtin_ia32_pause(); }

// Sleeps while *word == expected, at most timeoutMs (negative: no limit).
void FutexWait(uint32_t* word, uint32_t expected, int32_t timeoutMs);
void FutexWakeAll(uint32_t* word);

// ---- process-local lock ---------------------------------------------------

class Mutex {
public:
    Mutex() = default;
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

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
