// The Windows platform layer on its own: what each operation must do, in
// one process (the cross-process behaviour is in test_win_streams).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/process.h"
#include "win_child.h"

namespace platform = tolvane::platform;

// Creates a file once through CreateFileAtomically, then checks that a second creation is refused,
// that the first file is left whole, that an oversized view is refused, and that a folder is
// rejected as a stream file.
TEST(WinPlatform, CreationIsAtomicAndRefusesAnExistingName) {
    wintest::TempDir dir;
    const std::string file = dir.Stream() + ".#";
    const char head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string err;
    EXPECT_EQ(platform::CreateFileAtomically(file, 8192, head, sizeof head, err), platform::CreateResult::Created)
        << err;
    // This call asks for 4096 bytes and a 4-byte header; AlreadyExists and the later 8192-byte
    // length show that it neither truncated nor rewrote the first creator's file.
    EXPECT_EQ(platform::CreateFileAtomically(file, 4096, head, 4, err), platform::CreateResult::AlreadyExists);
    platform::UniqueFile fd(platform::OpenExisting(file, err));
    ASSERT_TRUE(fd.valid()) << err;
    EXPECT_EQ(platform::FileLength(fd.get()), 8192) << "the first creator's file, whole";
    char back[8];
    ASSERT_TRUE(platform::ReadAt(fd.get(), 0, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, head, sizeof head), 0);
    // 8193 is one byte past the 8192-byte file, so the mapping must fail and err must name the
    // real length.
    EXPECT_EQ(platform::MapFd(fd.get(), 8193, err), nullptr) << "a view longer than the file";
    EXPECT_NE(err.find("8192"), std::string::npos) << err;
    // Nothing but the file is left in the folder: no private name behind.
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((dir.path() + "/*").c_str(), &f);
    int entries = 0;
    do {
        // Skips names that start with a dot and have at most two characters, which covers "." and
        // ".."; every other name counts, so any leftover name next to the file makes the count 2.
        if (f.cFileName[0] != '.' || std::strlen(f.cFileName) > 2) ++entries;
    } while (FindNextFileA(h, &f));
    FindClose(h);
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(platform::FileExists(dir.path())) << "a folder is no stream file";
    EXPECT_TRUE(platform::IsDirectory(dir.path()));
    platform::UniqueFile none(platform::OpenExisting(dir.path(), err));
    EXPECT_FALSE(none.valid());
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

// Two hard links of one file must report the same volume and index, whether looked up by path or
// through an open handle.
TEST(WinPlatform, AFileIsKnownByVolumeAndIndexAndANewOneByItsBirth) {
    wintest::TempDir dir;
    const std::string a = dir.Stream("a"), b = dir.Stream("b");
    std::string err;
    ASSERT_EQ(platform::CreateFileAtomically(a, 4096, "x", 1, err), platform::CreateResult::Created) << err;
    ASSERT_TRUE(CreateHardLinkA(b.c_str(), a.c_str(), nullptr));
    uint64_t devA, inoA, devB, inoB;
    ASSERT_TRUE(platform::FileIdentity(a, devA, inoA));
    ASSERT_TRUE(platform::FileIdentity(b, devB, inoB));
    EXPECT_EQ(devA, devB);
    EXPECT_EQ(inoA, inoB) << "two names of one file";
    platform::UniqueFile fd(platform::OpenExisting(a, err));
    platform::FileId id;
    ASSERT_TRUE(platform::FileIdentityOf(fd.get(), id));
    EXPECT_EQ(id.ino, inoA);
    EXPECT_EQ(id.birth, 0u) << "a file index is not reused while a view of its file exists";
    EXPECT_FALSE(platform::FileIdentity(dir.Stream("missing"), devA, inoA));
    // Removing b drops only the second link; a folder path must not be removable through
    // RemoveFile.
    ASSERT_TRUE(platform::RemoveFile(b, err)) << err;
    EXPECT_FALSE(platform::RemoveFile(dir.path(), err));
}

TEST(WinPlatform, EventsWithOneNameAreOneManualResetObject) {
    // The name holds a drive colon, slashes, a backslash, a percent sign and dots, and
    // EventObjectName must still turn it into one object name; the pid keeps concurrent runs
    // apart.
    const std::string name = "C:/data/odd name\\%2F.." + std::to_string(GetCurrentProcessId());
    platform::Event a = platform::InitEvent(name), b = platform::InitEvent(name), other = platform::InitEvent(name + "x");
    ASSERT_TRUE(a.Valid() && b.Valid() && other.Valid());
    auto handle = [](const platform::Event& e) { return reinterpret_cast<HANDLE>(e.handle); };
    // A timeout of 0 polls the event's state without blocking.
    EXPECT_EQ(WaitForSingleObject(handle(b), 0), DWORD(WAIT_TIMEOUT)) << "created not signalled";
    SetEvent(handle(a));
    EXPECT_EQ(WaitForSingleObject(handle(b), 0), DWORD(WAIT_OBJECT_0)) << "one object under one name";
    EXPECT_EQ(WaitForSingleObject(handle(b), 0), DWORD(WAIT_OBJECT_0)) << "manual reset: it stays signalled";
    EXPECT_EQ(WaitForSingleObject(handle(other), 0), DWORD(WAIT_TIMEOUT));
    // rfind from position 0 returns 0 only when the object name starts with this prefix.
    EXPECT_EQ(platform::EventObjectName(name).rfind("Local\\tolvane.ev.", 0), 0u);
    // The search starts at index 6, just past the backslash of "Local\", so it finds any backslash
    // carried over from the stream name.
    EXPECT_EQ(platform::EventObjectName(name).find('\\', 6), std::string::npos) << "no second namespace";
    for (auto* e : {&a, &b, &other}) platform::CloseEvent(*e);
}

// A Wake sent before the reader waits must stay pending on that slot's event and be consumed by
// the wait that ends on it.
TEST(WinPlatform, AWakeBeforeTheWaitIsKeptForItsSlotOnly) {
    const std::string object = platform::SharedObjectName("tolvane.test", std::to_string(GetCurrentProcessId()));
    uint32_t word = 7;
    platform::Wakers writer, reader;
    ASSERT_TRUE(writer.Open(object, &word));
    ASSERT_TRUE(reader.Open(object, &word));
    word = 8;
    // Bit 3 of the mask selects slot 3, whose event is opened below as object + ".wake3".
    writer.Wake(1u << 3);
    // The word moved: no wait at all. The word as expected: the kept wake
    // ends an unlimited wait (a lost one would hang this test).
    reader.Wait(3, 7, -1);
    reader.Wait(3, 8, -1);
    // Consumed by that wait, and slot 2 was never woken.
    HANDLE e3 = OpenEventA(SYNCHRONIZE, FALSE, (object + ".wake3").c_str());
    HANDLE e2 = OpenEventA(SYNCHRONIZE, FALSE, (object + ".wake2").c_str());
    ASSERT_TRUE(e3 != nullptr && e2 != nullptr);
    EXPECT_EQ(WaitForSingleObject(e3, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(e2, 0), DWORD(WAIT_TIMEOUT));
    // Mask 1u << 2 signals only slot 2; slot 3's event stays unsignalled.
    writer.Wake(1u << 2);
    EXPECT_EQ(WaitForSingleObject(e3, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(e2, 0), DWORD(WAIT_OBJECT_0));
    CloseHandle(e3);
    CloseHandle(e2);
}

TEST(WinPlatform, TheClockWrapsAt2To32AndProcessesAreKnownByCreationTime) {
    // 10,000,000 ticks at a 10 MHz frequency is one second, giving 1000 ms.
    EXPECT_EQ(platform::TimestampFromCounter(10000000, 10000000), 1000u);
    // 2^32 * 10000 + 50000 ticks at 10 MHz is 2^32 + 5 ms, and the 32-bit result wraps to 5.
    EXPECT_EQ(platform::TimestampFromCounter(int64_t(4294967296) * 10000 + 50000, 10000000), 5u);
    // A zero frequency yields 0 rather than a division by zero.
    EXPECT_EQ(platform::TimestampFromCounter(123, 0), 0u);
    // The exported clock is the counter's milliseconds, read on the call.
    LARGE_INTEGER f, before, after;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&before);
    const uint32_t now = platform::TimestampMs();
    QueryPerformanceCounter(&after);
    const uint32_t lo = platform::TimestampFromCounter(before.QuadPart, f.QuadPart);
    const uint32_t hi = platform::TimestampFromCounter(after.QuadPart, f.QuadPart);
    // Unsigned differences from lo keep this bracket check right even if the millisecond value
    // wraps between the two counter reads.
    EXPECT_LE(uint32_t(now - lo), uint32_t(hi - lo));
    platform::ProcessIdentity self;
    ASSERT_TRUE(platform::SelfIdentity(self));
    EXPECT_EQ(self.pid, GetCurrentProcessId());
    // CheckProcess matches both the pid and the start time, so the same pid with a start time one
    // higher reads as Gone.
    EXPECT_EQ(platform::CheckProcess(self.pid, self.startTime), platform::ProcessState::Running);
    EXPECT_EQ(platform::CheckProcess(self.pid, self.startTime + 1), platform::ProcessState::Gone)
        << "another start time: a reused pid";
}
