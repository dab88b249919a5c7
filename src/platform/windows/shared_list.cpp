// Shared objects as a set, on Windows. Named kernel objects vanish with
// their last handle, so none is ever left behind by a stream whose file
// is gone: there is nothing to list.
#include "platform/shared_list.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace tolvane::platform {

std::vector<std::string> ListShared(const std::string&) { return {}; }

bool ReadShared(const std::string& name, void* buf, size_t n) {
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (m == nullptr) return false;
    void* mem = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    bool ok = false;
    MEMORY_BASIC_INFORMATION info{};
    if (mem != nullptr && VirtualQuery(mem, &info, sizeof info) != 0 && info.RegionSize >= n) {
        std::memcpy(buf, mem, n);
        ok = true;
    }
    if (mem != nullptr) UnmapViewOfFile(mem);
    CloseHandle(m);
    return ok;
}

std::string AbsolutePath(const std::string& path) {
    char buf[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
    if (n == 0 || n >= sizeof buf) return {};
    std::string out(buf, n);
    // The library's names use forward slashes (a backslash is read as one).
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace tolvane::platform
