// Who a process is on Windows: its pid and its creation time. Named
// objects do not outlive a boot, so no boot or namespace is recorded.
#include "platform/process.h"

#include <windows.h>

namespace tolvane::platform {
namespace {

uint64_t CreationTime(HANDLE process, bool& ok) {
    FILETIME created, exited, kernel, user;
    ok = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    return ok ? (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

}  // namespace

bool SelfIdentity(ProcessIdentity& id) {
    id = ProcessIdentity{};
    bool ok = false;
    id.startTime = CreationTime(GetCurrentProcess(), ok);
    if (!ok) return false;
    id.pid = GetCurrentProcessId();
    return true;
}

ProcessState CheckProcess(uint32_t pid, uint64_t startTime) {
    if (pid == 0) return ProcessState::Unknown;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) {
        // No such process; anything else (no right) cannot be judged.
        return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessState::Gone : ProcessState::Unknown;
    }
    bool ok = false;
    uint64_t created = CreationTime(h, ok);
    DWORD code = 0;
    bool exited = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    if (!ok) return ProcessState::Unknown;
    // Another process now has that pid, or it has ended (a handle someone
    // still holds keeps an ended process's pid).
    if (created != startTime || exited) return ProcessState::Gone;
    return ProcessState::Running;
}

}  // namespace tolvane::platform
