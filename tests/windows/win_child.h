// Child processes for the Windows tests: a program started with its
// standard output on a pipe, read line by line, waited for or killed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wintest {

class Child {
public:
    // Runs `exe` with the arguments of `args` (none holds a space).
    Child(const std::string& exe, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&out_, &write, &sa, 0)) return;
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        std::string line = "\"" + exe + "\"";
        for (const auto& a : args) line += " " + a;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi{};
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back(0);
        if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            proc_ = pi.hProcess;
            CloseHandle(pi.hThread);
            pid_ = pi.dwProcessId;
        }
        CloseHandle(write);  // the child holds the only write end: EOF when it ends
    }
    ~Child() {
        if (proc_ != nullptr) {
            TerminateProcess(proc_, 99);
            WaitForSingleObject(proc_, INFINITE);
            CloseHandle(proc_);
        }
        if (out_ != nullptr) CloseHandle(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return proc_ != nullptr; }
    uint32_t Pid() const { return pid_; }
    // The next line the child printed ("" at its end).
    std::string ReadLine() {
        std::string line;
        char c;
        DWORD n;
        while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1) {
            if (c == '\n') return line;
            if (c != '\r') line += c;
        }
        return line;
    }
    // Waits for the end and returns the exit code.
    int Wait() {
        WaitForSingleObject(proc_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(proc_, &code);
        return int(code);
    }
    // Ends it at once, wherever it is, and waits until it is gone.
    void Kill() {
        TerminateProcess(proc_, 9);
        WaitForSingleObject(proc_, INFINITE);
    }

private:
    HANDLE proc_ = nullptr;
    HANDLE out_ = nullptr;
    uint32_t pid_ = 0;
};

inline std::string SelfPath() {
    char buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

// A fresh folder for one test's streams, removed with what it holds.
class TempDir {
public:
    TempDir() {
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        static int counter = 0;
        path_ = std::string(base) + "tolvane-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++counter);
        CreateDirectoryA(path_.c_str(), nullptr);
        for (char& c : path_)
            if (c == '\\') c = '/';
    }
    ~TempDir() {
        WIN32_FIND_DATAA f;
        HANDLE h = FindFirstFileA((path_ + "/*").c_str(), &f);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (std::strcmp(f.cFileName, ".") != 0 && std::strcmp(f.cFileName, "..") != 0)
                    DeleteFileA((path_ + "/" + f.cFileName).c_str());
            } while (FindNextFileA(h, &f));
            FindClose(h);
        }
        RemoveDirectoryA(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string Stream(const std::string& name = "s") const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Record seq: 8 to 40 bytes, every 32-bit word a function of seq and its place.
inline uint32_t SizeOf(uint64_t seq) { return uint32_t(8 + 8 * (seq % 5)); }
inline void MakeRecord(uint8_t* p, uint64_t seq) {
    uint32_t n = SizeOf(seq) / 4;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w = i == 0 ? uint32_t(seq) : i == 1 ? uint32_t(seq >> 32) : uint32_t(seq * 2654435761u + i);
        std::memcpy(p + 4 * i, &w, 4);
    }
}
// The seq a record carries, when the record is whole; false for a torn or foreign one.
inline bool CheckRecord(const uint8_t* p, uint32_t len, uint64_t& seq) {
    if (len < 8) return false;
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    seq = uint64_t(hi) << 32 | lo;
    if (len != SizeOf(seq)) return false;
    uint8_t want[40];
    MakeRecord(want, seq);
    return std::memcmp(want, p, len) == 0;
}

}  // namespace wintest
