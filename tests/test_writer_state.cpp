// The writer's record beside the stream: who writes, whether it closed or
// vanished, how many writers opened the stream, seen by any handle.
#include <csignal>

#include "support.h"
#include "tolvane.hpp"

using testsupport::Fork;
using testsupport::Pipe;
using testsupport::TempDir;
using testsupport::Wait;

namespace {

TKxWriterInfo StateOf(void* h) {
    TKxWriterInfo info{};
    info.State = -2;
    EXPECT_EQ(kx_WriterState(h, &info), info.State);
    return info;
}

void WriteNumbered(void* w, uint64_t first, uint64_t count) {
    uint8_t rec[64] = {};
    for (uint64_t n = first; n < first + count; ++n) {
        std::memcpy(rec, &n, 8);
        kx_Write(w, rec, sizeof rec);
    }
}

// Reads everything pending; false when a record is not the next number.
bool ReadNumbered(void* r, uint64_t& next) {
    alignas(8) uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    while (kx_Read(r, buf) != 0) {
        uint64_t n;
        std::memcpy(&n, buf, 8);
        if (n != next) return false;
        ++next;
    }
    return true;
}

TEST(WriterState, HandlesOfOneProcessCloseTheStreamWithTheirLast) {
    TempDir dir;
    void* r = kx_OpenRead(dir.Stream().c_str());
    ASSERT_NE(r, nullptr) << kx_LastError();
    EXPECT_EQ(StateOf(r).State, KX_WRITER_UNKNOWN) << "a reader opens no writer";
    EXPECT_EQ(StateOf(r).Opens, 0u);
    void* w1 = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* w2 = kx_OpenWrite(dir.Stream().c_str(), 0, 1000);
    void* inspect = kx_AttachReadOnly(dir.Stream().c_str());
    ASSERT_NE(inspect, nullptr) << kx_LastError();
    struct Step {
        const char* what;
        void* close;  // closed before looking
        int32_t state;
    } steps[] = {{"two open", nullptr, KX_WRITER_WRITING},
                 {"one of two closed", w1, KX_WRITER_WRITING},
                 {"both closed", w2, KX_WRITER_CLOSED}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.close) kx_CloseWrite(s.close);
        for (void* h : {r, inspect}) {
            TKxWriterInfo info = StateOf(h);
            EXPECT_EQ(info.State, s.state);
            EXPECT_EQ(info.Pid, getpid());
            EXPECT_EQ(info.Opens, 2u);
        }
    }
    kx_CloseWrite(kx_HandleIs(r));  // the reader's own ring: no writer, changes nothing
    EXPECT_EQ(StateOf(r).State, KX_WRITER_CLOSED);
    EXPECT_EQ(kx_WriterState(nullptr, nullptr), -1);
    EXPECT_EQ(kx_WriterState(w1, nullptr), -1) << "a closed handle";
    kx_CloseWrite(inspect);
    kx_CloseRead(r);
}

// A writer killed with its stream open is gone; the next writer is seen by
// its own pid and the count of opens, and the reader's account runs on
// across the two exactly.
TEST(WriterState, AKilledWriterIsGoneAndTheNextIsSeenWithTheAccountExact) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* r = kx_OpenRead(name.c_str());
    ASSERT_EQ(kx_TailIs(r), 0);
    Pipe ready, hold;
    pid_t first = Fork([&] {
        void* w = kx_OpenWrite(name.c_str(), 0, 1000);
        if (w == nullptr) return 1;
        WriteNumbered(w, 0, 3000);
        char c = 1, never;
        ready.Send(&c, 1);
        hold.Receive(&never, 1);  // until killed
        return 2;
    });
    char c;
    ASSERT_TRUE(ready.Receive(&c, 1));
    TKxWriterInfo info = StateOf(r);
    EXPECT_EQ(info.State, KX_WRITER_WRITING);
    EXPECT_EQ(info.Pid, first);
    EXPECT_EQ(info.Opens, 1u);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_EQ(Wait(first), -1);
    info = StateOf(r);
    EXPECT_EQ(info.State, KX_WRITER_GONE);
    EXPECT_EQ(info.Pid, first);

    uint64_t next = 0;
    ASSERT_TRUE(ReadNumbered(r, next));
    EXPECT_EQ(next, 3000u);
    pid_t second = Fork([&] {
        void* w = kx_OpenWrite(name.c_str(), 0, 1000);
        if (w == nullptr) return 1;
        WriteNumbered(w, 3000, 2000);
        kx_CloseWrite(w);
        return 0;
    });
    ASSERT_EQ(Wait(second), 0);
    info = StateOf(r);
    EXPECT_EQ(info.State, KX_WRITER_CLOSED);
    EXPECT_EQ(info.Pid, second);
    EXPECT_EQ(info.Opens, 2u);
    ASSERT_TRUE(ReadNumbered(r, next));
    EXPECT_EQ(next, 5000u);
    EXPECT_EQ(kx_LostRecords(r), 0u);
    EXPECT_EQ(kx_ReadSeq(r), 5000u);
    EXPECT_EQ(kx_WrittenCount(r), 5000u);
    kx_CloseRead(r);
}

// The C++ reader's end of stream: not before a writer closed (or vanished)
// and every record it wrote was read; the depth read from the header.
TEST(WriterState, TheCppReaderSeesTheEndOnlyOnceEverythingWasRead) {
    TempDir dir;
    const std::string name = dir.Stream();
    void* w = kx_OpenWriteNodes(name.c_str(), 0, 1000, 2 * KX_DEFAULT_ITEMS);
    ASSERT_NE(w, nullptr) << kx_LastError();
    tolvane::Reader r(name);
    EXPECT_EQ(r.Nodes(), 2u * KX_DEFAULT_ITEMS);
    EXPECT_EQ(r.End(), KX_WRITER_WRITING);
    WriteNumbered(w, 0, 10);
    kx_CloseWrite(w);
    TKxWriterInfo info{};
    EXPECT_EQ(r.WriterState(&info), KX_WRITER_CLOSED);
    EXPECT_EQ(info.Opens, 1u);
    EXPECT_EQ(r.End(), KX_WRITER_WRITING) << "ten records still to read";
    uint64_t next = 0;
    ASSERT_TRUE(ReadNumbered(r.handle(), next));
    EXPECT_EQ(r.End(), KX_WRITER_CLOSED);

    pid_t gone = Fork([&] {
        void* v = kx_OpenWrite(name.c_str(), 0, 1000);
        if (v == nullptr) return 1;
        WriteNumbered(v, 10, 5);
        return 0;  // without closing
    });
    ASSERT_EQ(Wait(gone), 0);
    EXPECT_EQ(r.End(), KX_WRITER_WRITING) << "five records still to read";
    ASSERT_TRUE(ReadNumbered(r.handle(), next));
    EXPECT_EQ(next, 15u);
    EXPECT_EQ(r.End(), KX_WRITER_GONE);
    EXPECT_EQ(r.WriterState(&info), KX_WRITER_GONE);
    EXPECT_EQ(info.Pid, gone);
    EXPECT_EQ(info.Opens, 2u);
}

}  // namespace
