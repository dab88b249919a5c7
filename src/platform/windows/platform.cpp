// Windows platform layer: files and views through CreateFileA and
// MapViewOfFile, named kernel objects for events, the companion and its
// wake-ups, a critical section as the write lock, QueryPerformanceCounter
// as the clock.
#include "platform/platform.h"

#include <windows.h>
#undef Yield  // an old macro of <windows.h>, not the function declared here

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/object_name.h"

namespace tolvane::platform {
namespace {

HANDLE H(FileHandle fd) { return reinterpret_cast<HANDLE>(fd); }
FileHandle F(HANDLE h) { return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoFile : reinterpret_cast<FileHandle>(h); }

// The system's own words for an error code, without the trailing newline.
std::string ErrorText(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    std::string text = n > 0 ? std::string(buf, n) : std::string("error");
    return text + " (" + std::to_string(code) + ")";
}

std::string Describe(const std::string& what, const std::string& path, DWORD code) {
    return what + " '" + path + "': " + ErrorText(code);
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string UniqueSuffix() {
    static LONG64 counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t v = uint64_t(now.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32) ^
                 uint64_t(InterlockedAdd64(&counter, LONG64(0x9E3779B97F4A7C15ull)));
    char buf[17];
    for (int i = 0; i < 16; ++i) buf[i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    return std::string(buf, 16);
}

bool WriteAllAt(HANDLE h, uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD chunk = DWORD(std::min<size_t>(n, 1u << 20)), done = 0;
        if (!WriteFile(h, p, chunk, &done, &at) || done == 0) return false;
        p += done;
        offset += done;
        n -= done;
    }
    return true;
}

// Gives the file its length; the file system allocates the blocks now, so
// a full disk fails here and not as an exception on a mapped page later.
bool Reserve(HANDLE h, uint64_t length) {
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(length);
    return SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool IdentityOf(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id.dev = info.dwVolumeSerialNumber;
    id.ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // No birth value: a file index is given again only once its file is
    // gone, and a file is not gone while a view of it exists; every holder
    // of a companion holds a view of its file. (The creation time would not
    // do: Wine derives it from a Linux time that a hard link changes.)
    id.birth = 0;
    id.mode = 0;
    id.gid = 0;
    return true;
}

}  // namespace

// ---- files and mappings -------------------------------------------------

FileHandle OpenExisting(const std::string& path, std::string& err, bool writable) {
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        err = "cannot open '" + path + "': not a regular file";
        return kNoFile;
    }
    // Others may read, write and delete it meanwhile, as on Linux.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = Describe("cannot open", path, GetLastError());
        return kNoFile;
    }
    return F(h);
}

void CloseFile(FileHandle fd) {
    if (fd != kNoFile) CloseHandle(H(fd));
}

int64_t FileLength(FileHandle fd) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(fd), &size)) return -1;
    return int64_t(size.QuadPart);
}

bool ReadAt(FileHandle fd, uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(H(fd), p, DWORD(std::min<size_t>(n, 1u << 20)), &got, &at) || got == 0) return false;
        p += got;
        offset += got;
        n -= got;
    }
    return true;
}

void* MapFd(FileHandle fd, uint64_t size, std::string& err, bool writable) {
    int64_t length = FileLength(fd);
    if (length < 0) {
        err = "cannot look at the file: " + ErrorText(GetLastError());
        return nullptr;
    }
    if (uint64_t(length) < size || size == 0) {
        err = "the file holds " + std::to_string(length) + " bytes, the ring needs " + std::to_string(size);
        return nullptr;
    }
    if (size > SIZE_MAX) {
        err = "a ring of " + std::to_string(size) + " bytes does not fit this process's address space";
        return nullptr;
    }
    // The view keeps the mapping object alive: its handle is closed at once.
    HANDLE m = CreateFileMappingA(H(fd), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
    if (m == nullptr) {
        err = "cannot map: " + ErrorText(GetLastError());
        return nullptr;
    }
    void* view = MapViewOfFile(m, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, SIZE_T(size));
    DWORD code = GetLastError();
    CloseHandle(m);
    if (view == nullptr) err = "cannot map: " + ErrorText(code);
    return view;
}

void Unmap(void* view, uint64_t) {
    if (view != nullptr) UnmapViewOfFile(view);
}

bool FileExists(const std::string& path) {
    DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDirectory(const std::string& path) {
    DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

CreateResult CreateFileAtomically(const std::string& path, uint64_t length, const void* init,
                                  size_t initLength, std::string& err) {
    // Built complete under a private name in the target folder, then
    // published under `path` by a hard link, which fails when the name
    // exists: nobody sees it half made.
    auto slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir = DirectoryOf(path);
    std::string temp = (slash == std::string::npos ? std::string() : dir + "/") + "." + base + ".creating." +
                       UniqueSuffix();
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = Describe("cannot create", path, GetLastError());
        return CreateResult::Failed;
    }
    bool ok = Reserve(h, length);
    DWORD code = ok ? 0 : GetLastError();
    if (ok && !WriteAllAt(h, 0, init, initLength)) {
        ok = false;
        code = GetLastError();
    }
    CloseHandle(h);
    if (!ok) {
        DeleteFileA(temp.c_str());
        err = Describe("cannot give " + std::to_string(length) + " bytes to", path, code);
        return CreateResult::Failed;
    }
    CreateResult result = CreateResult::Created;
    if (!CreateHardLinkA(path.c_str(), temp.c_str(), nullptr)) {
        code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            result = CreateResult::AlreadyExists;
        } else if (MoveFileExA(temp.c_str(), path.c_str(), 0)) {
            // No hard links on this volume (FAT): a rename that refuses to replace.
            return CreateResult::Created;
        } else {
            code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
                result = CreateResult::AlreadyExists;
            } else {
                err = Describe("cannot publish", path, code);
                result = CreateResult::Failed;
            }
        }
    }
    DeleteFileA(temp.c_str());
    return result;
}

bool FileIdentity(const std::string& path, uint64_t& dev, uint64_t& ino) {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FileId id;
    bool ok = IdentityOf(h, id);
    CloseHandle(h);
    dev = id.dev;
    ino = id.ino;
    return ok;
}

bool FileIdentityOf(FileHandle fd, FileId& id) { return IdentityOf(H(fd), id); }

void MkDir(const char* path, unsigned) {
    // Both separators become backslashes: "/tmp/" is \tmp\ on the current drive.
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    CreateDirectoryA(p.c_str(), nullptr);
}

// ---- named objects ----------------------------------------------------------

// Local\\: the objects of this session.
std::string SharedObjectName(const std::string& prefix, const std::string& name) {
    return EscapedObjectName("Local\\", prefix, name);
}

std::string EventObjectName(const std::string& eventName) { return SharedObjectName(kEventPrefix, eventName); }

Event InitEvent(const std::string& eventName) {
    Event ev;
    // Manual reset, not signalled; an existing event is opened as it is.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, EventObjectName(eventName).c_str());
    if (h != nullptr) ev.handle = reinterpret_cast<intptr_t>(h);
    return ev;
}

void CloseEvent(Event& ev) {
    if (ev.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(ev.handle));
    ev.handle = -1;
}

// ---- shared-memory objects ----------------------------------------------------

namespace {

// A named mapping lives while a handle to it is open: each view keeps its
// handle here until UnmapShared.
std::mutex& ViewsLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::pair<const void*, HANDLE>>& Views() {
    static auto* views = new std::vector<std::pair<const void*, HANDLE>>;
    return *views;
}

void* Keep(HANDLE m, void* view) {
    if (view == nullptr) {
        CloseHandle(m);
        return nullptr;
    }
    try {
        std::lock_guard guard(ViewsLock());
        Views().emplace_back(view, m);
    } catch (...) {
        UnmapViewOfFile(view);
        CloseHandle(m);
        return nullptr;
    }
    return view;
}

// Serialises the creation and the first look of one object across
// processes: a named mutex beside it. An abandoned mutex says that its
// holder died, perhaps in the middle of an init.
class CreationLock {
public:
    explicit CreationLock(const std::string& name) {
        m_ = CreateMutexA(nullptr, FALSE, (name + ".lock").c_str());
        if (m_ != nullptr) {
            DWORD r = WaitForSingleObject(m_, INFINITE);
            held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
            abandoned_ = r == WAIT_ABANDONED;
        }
    }
    ~CreationLock() {
        if (held_) ReleaseMutex(m_);
        if (m_ != nullptr) CloseHandle(m_);
    }
    bool held() const { return held_; }
    bool abandoned() const { return abandoned_; }

private:
    HANDLE m_ = nullptr;
    bool held_ = false, abandoned_ = false;
};

}  // namespace

void* OpenOrCreateShared(const std::string& name, const SharedRecipe& recipe, std::string& err, FileHandle* fdOut) {
    // The mapping's own handle keeps a named object alive: no other is handed out.
    if (fdOut != nullptr) *fdOut = kNoFile;
    CreationLock lock(name);
    if (!lock.held()) {
        err = Describe("cannot lock shared object", name, GetLastError());
        return nullptr;
    }
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(recipe.size), name.c_str());
    if (m == nullptr) {
        err = Describe("cannot create shared object", name, GetLastError());
        return nullptr;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    void* mem = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, recipe.size);
    if (mem == nullptr) {
        err = Describe("cannot map shared object", name, GetLastError());
        CloseHandle(m);
        return nullptr;
    }
    const bool foreign = existed && recipe.belongs != nullptr && !recipe.belongs(mem, recipe.arg);
    if (foreign && !lock.abandoned()) {
        // Another file's (or another version's), still held by a process
        // that uses it: a named object cannot be replaced while anyone
        // holds it. The stream then works without it.
        UnmapViewOfFile(mem);
        CloseHandle(m);
        err = "shared object '" + name + "' belongs to another file and is still open elsewhere";
        return nullptr;
    }
    // New, or left half made by a creator that died inside its init.
    if ((!existed || foreign) && recipe.init != nullptr) recipe.init(mem, recipe.arg);
    return Keep(m, mem);
}

// Objects live in the session's own namespace (Local\), which other users'
// sessions cannot reach: there is no owner to check, so trusts is not asked.
const void* MapSharedReadOnly(const std::string& name, size_t size, FileHandle* fdOut,
                              bool (*)(uint32_t, void*), void*) {
    if (fdOut != nullptr) *fdOut = kNoFile;
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (m == nullptr) return nullptr;
    MEMORY_BASIC_INFORMATION info{};
    void* mem = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    if (mem != nullptr && (VirtualQuery(mem, &info, sizeof info) == 0 || info.RegionSize < size)) {
        UnmapViewOfFile(mem);
        mem = nullptr;
    }
    return Keep(m, mem);
}

uint32_t UserId() { return 0; }

void UnmapShared(const void* mem, size_t) {
    if (mem == nullptr) return;
    HANDLE m = nullptr;
    {
        std::lock_guard guard(ViewsLock());
        auto& views = Views();
        auto it = std::find_if(views.begin(), views.end(), [mem](const auto& v) { return v.first == mem; });
        if (it != views.end()) {
            m = it->second;
            views.erase(it);
        }
    }
    UnmapViewOfFile(mem);
    if (m != nullptr) CloseHandle(m);
}

// A named object lives exactly as long as some process holds a handle to
// it, so holding the mapping is the mark.
bool MarkInUse(FileHandle) { return true; }

bool SharedInUse(const std::string& name) {
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (m == nullptr) return false;
    CloseHandle(m);
    return true;
}

// Only asked of objects found by listing, and named objects are never
// listed here (ListShared finds none): nothing to look for.
bool FolderHoldsFile(const std::string&, uint64_t, uint64_t) { return false; }

// A handle is not shared with a child as a description is across fork, and
// a slot's owner is the process that claimed it: no marks, the process
// identity decides.
Mark TakeMark(FileHandle, uint64_t) { return Mark::Unsupported; }
void DropMark(FileHandle, uint64_t) {}
Mark ProbeMark(FileHandle, uint64_t) { return Mark::Unsupported; }

void RemoveShared(const std::string&) {
    // Nothing to do: a named object disappears with its last handle.
}

bool RemoveFile(const std::string& path, std::string& err) {
    if (IsDirectory(path)) {
        err = "'" + path + "' is a directory, not a stream";
        return false;
    }
    if (!DeleteFileA(path.c_str())) {
        err = Describe("cannot remove", path, GetLastError());
        return false;
    }
    return true;
}

// ---- barriers and sleeping readers ----------------------------------------------

// No system-wide barrier that reaches a writer in another process: the
// writer publishes with full fences once a reader has slept.
bool RegisterLightBarrier() { return false; }
bool HeavyBarrier() { return false; }

bool Wakers::Open(const std::string& object, uint32_t* word) {
    Close();
    word_ = word;
    for (int slot = 0; slot < 8; ++slot) {
        // Auto-reset: a wake-up set before its reader waits is kept for it,
        // and one wait consumes it.
        std::string name = object + ".wake" + std::to_string(slot);
        HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        if (h == nullptr) {
            Close();
            return false;
        }
        events_[slot] = reinterpret_cast<intptr_t>(h);
    }
    return true;
}

void Wakers::Close() {
    for (intptr_t& e : events_) {
        if (e != -1) CloseHandle(reinterpret_cast<HANDLE>(e));
        e = -1;
    }
    word_ = nullptr;
}

void Wakers::Wait(int slot, uint32_t expected, int32_t timeoutMs) {
    if (word_ == nullptr || slot < 0 || slot >= 8 || events_[slot] == -1) return;
    // Acquire: pairs with the waker's release increment of the word.
    if (std::atomic_ref<uint32_t>(*word_).load(std::memory_order_acquire) != expected) return;
    WaitForSingleObject(reinterpret_cast<HANDLE>(events_[slot]), timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
}

void Wakers::Wake(uint32_t mask) {
    for (int slot = 0; slot < 8; ++slot)
        if ((mask & (1u << slot)) && events_[slot] != -1) SetEvent(reinterpret_cast<HANDLE>(events_[slot]));
}

// ---- lock ---------------------------------------------------------------------

Mutex::Mutex() {
    static_assert(sizeof(cs_) == sizeof(CRITICAL_SECTION), "the opaque storage holds a critical section");
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs_));
}

Mutex::~Mutex() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs_)); }

void Mutex::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs_)); }

void Mutex::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs_)); }

bool ProcessBarrier() {
    FlushProcessWriteBuffers();
    return true;
}

// ---- clock --------------------------------------------------------------------

uint32_t TimestampFromCounter(int64_t counter, int64_t frequency) {
    if (frequency <= 0) return 0;
    int64_t product = int64_t(uint64_t(counter) * 1000u);
    return uint32_t(uint64_t(product / frequency));
}

uint32_t TimestampMs() {
    // Both read on every call.
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return TimestampFromCounter(c.QuadPart, f.QuadPart);
}

uint64_t MonotonicNs() {
    static const int64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    uint64_t v = uint64_t(c.QuadPart);
    return v / uint64_t(freq) * 1000000000ull + v % uint64_t(freq) * 1000000000ull / uint64_t(freq);
}

void Yield() { SwitchToThread(); }

void SleepMs(int32_t ms) { Sleep(DWORD(ms < 0 ? 0 : ms)); }

}  // namespace tolvane::platform
