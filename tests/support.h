// Small fixtures shared by the tests: a private folder per test, stream
// file bytes, and forked child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "tolvane.h"

namespace testsupport {

// A fresh folder under /tmp, removed with the streams in it (and their
// shared-memory objects) when the test ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tolvane-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(path_, ec)) {
            std::string p = e.path().string();
            if (p.size() > 2 && p.compare(p.size() - 2, 2, ".#") == 0 && e.is_regular_file())
                kx_RemoveStream(p.substr(0, p.size() - 2).c_str());
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string Stream(const std::string& name = "s") const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

inline void PutU32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Runs body in a forked child; the child's exit status is body's result.
inline pid_t Fork(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

// Exit status of a child, or -1 if it did not exit normally.
inline int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A deadline that only a hang reaches: two busy cores under a sanitizer
// take seconds for what takes a fraction of one alone.
constexpr auto kHang = std::chrono::minutes(5);

inline std::chrono::steady_clock::time_point HangDeadline() { return std::chrono::steady_clock::now() + kHang; }

// Waits until done() holds; false if the deadline passed or `child` (when
// given) ended first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline = HangDeadline(), pid_t child = 0) {
    while (!done()) {
        siginfo_t info{};
        if (child > 0 && (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0))
            return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(100);
    }
    return true;
}

// Memory shared with forked children, zeroed, unmapped at scope end.
template <typename T>
struct SharedMem {
    T* p;
    SharedMem() {
        void* m = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : new (m) T{};
    }
    ~SharedMem() {
        if (p) munmap(p, sizeof(T));
    }
    T* operator->() { return p; }
};

// In a cross build run under user-mode emulation, programs built for the
// target must be started through the emulator as the test itself was:
// TOLVANE_TEST_EMULATOR holds its command line (for example
// "qemu-aarch64 -L /usr/aarch64-linux-gnu"). Host programs (/bin/sh) are
// told apart by their ELF machine field and run directly.
inline uint16_t ElfMachine(const std::string& file) {
    unsigned char h[20] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(h), sizeof h);
    if (!in || std::memcmp(h, "\x7f" "ELF", 4) != 0) return 0;
    return uint16_t(h[18] | (h[19] << 8));
}

inline std::vector<std::string> EmulatorFor(const std::string& program) {
    std::vector<std::string> words;
    const char* emulator = std::getenv("TOLVANE_TEST_EMULATOR");
    if (emulator == nullptr || ElfMachine(program) != ElfMachine("/proc/self/exe")) return words;
    std::string w;
    for (const char* c = emulator;; ++c) {
        if (*c != ' ' && *c != 0) {
            w += *c;
            continue;
        }
        if (!w.empty()) words.push_back(w);
        w.clear();
        if (*c == 0) break;
    }
    return words;
}

// A program's path as a shell command line starts it.
inline std::string ShellCommand(const std::string& program) {
    std::string cmd;
    for (const auto& w : EmulatorFor(program)) cmd += w + " ";
    return cmd + program;
}

// Replaces this (forked) process with a helper program; returns only when
// that fails.
inline void ExecHelper(const std::vector<std::string>& argv) {
    std::vector<std::string> words = EmulatorFor(argv.at(0));
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> a;
    for (auto& w : words) a.push_back(w.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
}

// A pipe between a test and its children.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        CloseWrite();
        if (fd[0] >= 0) close(fd[0]);
    }
    void CloseWrite() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
    bool Send(const void* p, size_t n) const { return write(fd[1], p, n) == ssize_t(n); }
    // False at end of file or when nothing comes for two minutes (a hang:
    // a sanitized child on two busy cores may take seconds to start).
    bool Receive(void* p, size_t n) const {
        auto* b = static_cast<uint8_t*>(p);
        while (n > 0) {
            struct pollfd pfd{fd[0], POLLIN, 0};
            if (poll(&pfd, 1, 120000) != 1) return false;
            ssize_t r = read(fd[0], b, n);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
};

// A record body that proves itself: sequence number, length, checksum.
inline uint32_t Checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Fills rec[0..size) (size a multiple of 4, at least 12) for sequence seq.
inline void MakeRecord(uint8_t* rec, uint32_t size, uint64_t seq) {
    std::memcpy(rec, &seq, 8);
    for (uint32_t i = 12; i < size; ++i) rec[i] = uint8_t(seq * 31 + i);
    uint32_t sum = Checksum(rec + 12, size - 12) ^ uint32_t(seq);
    std::memcpy(rec + 8, &sum, 4);
}

inline bool CheckRecord(const uint8_t* rec, uint32_t size, uint64_t& seq) {
    std::memcpy(&seq, rec, 8);
    uint32_t sum;
    std::memcpy(&sum, rec + 8, 4);
    return sum == (Checksum(rec + 12, size - 12) ^ uint32_t(seq));
}

// The calls a reader takes records with, for tests that run one check
// through each of them: a call added here goes through all those tests.
enum class ReadCall { Read, ReadPtr, PeekThenRead, PeekPtrThenReadPtr, Batch };
struct ReadStyle {
    ReadCall call;
    const char* name;
};
inline constexpr ReadStyle kReadStyles[] = {{ReadCall::Read, "kx_Read"},
                                            {ReadCall::ReadPtr, "kx_ReadPtr"},
                                            {ReadCall::PeekThenRead, "kx_Peek then kx_Read"},
                                            {ReadCall::PeekPtrThenReadPtr, "kx_PeekPtr then kx_ReadPtr"},
                                            {ReadCall::Batch, "kx_ReadBatch"}};
// How GoogleTest shows a style it runs a test with.
inline void PrintTo(const ReadStyle& s, std::ostream* os) { *os << s.name; }

// Room for what one call of any style delivers: up to `max` records of
// `item` bytes (a batch; the other calls take one).
class ReadBuffer {
public:
    ReadBuffer(uint32_t item, uint32_t max)
        : item_(item), max_(max), cells_(size_t(item) * max), again_(item), lens_(max), at_(max) {}

    // One call; how many records it delivered. A peek is followed by the
    // read it announces, which must deliver the same record (PeekAgreed);
    // a peek by address that finds nothing is followed by kx_ReadPtr all
    // the same, so that every style ends the loan of a record lent before.
    uint32_t Take(void* r, ReadCall call) {
        uint32_t n = 0;
        at_[0] = cells_.data();
        switch (call) {
            case ReadCall::Read:
                n = (lens_[0] = kx_Read(r, cells_.data())) != 0;
                break;
            case ReadCall::ReadPtr: {
                void* p = nullptr;
                n = (lens_[0] = kx_ReadPtr(r, &p)) != 0;
                at_[0] = static_cast<const uint8_t*>(p);
                break;
            }
            case ReadCall::PeekThenRead:
                n = (lens_[0] = kx_Peek(r, cells_.data())) != 0;
                if (n != 0) {
                    const uint32_t again = kx_Read(r, again_.data());
                    peek_agreed_ = peek_agreed_ && again == lens_[0] &&
                                   std::memcmp(again_.data(), cells_.data(), again & ~3u) == 0;
                }
                break;
            case ReadCall::PeekPtrThenReadPtr: {
                void* p = nullptr;
                if ((lens_[0] = kx_PeekPtr(r, &p)) != 0) {
                    void* q = nullptr;
                    const uint32_t again = kx_ReadPtr(r, &q);
                    peek_agreed_ = peek_agreed_ && again == lens_[0] && q == p;
                } else {
                    lens_[0] = kx_ReadPtr(r, &p);
                }
                n = lens_[0] != 0;
                at_[0] = static_cast<const uint8_t*>(p);
                break;
            }
            case ReadCall::Batch:
                n = kx_ReadBatch(r, cells_.data(), max_, lens_.data());
                for (uint32_t i = 0; i < n; ++i) at_[i] = cells_.data() + size_t(i) * item_;
                break;
        }
        return n;
    }
    uint32_t Length(uint32_t i) const { return lens_[i]; }
    const uint8_t* Record(uint32_t i) const { return at_[i]; }
    // False once a read after a peek delivered another record than the peek.
    bool PeekAgreed() const { return peek_agreed_; }

private:
    uint32_t item_, max_;
    std::vector<uint8_t> cells_, again_;
    std::vector<uint32_t> lens_;
    std::vector<const uint8_t*> at_;
    bool peek_agreed_ = true;
};

}  // namespace testsupport
