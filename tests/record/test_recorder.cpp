// The recorder component as a control endpoint uses it: start, annotate,
// status, stop, in one process with the stream's writer. The file is read
// back with h5py (a separate process) where its contents matter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "recorder.h"
#include "support.h"
#include "tolvane.h"

using tolvane::record::Options;
using tolvane::record::Recorder;
using tolvane::record::RecordError;
using tolvane::record::Status;

namespace {

// Polls status() until cond holds; the deadline only catches a hang.
template <class F>
Status WaitFor(const Recorder& r, F cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        Status s = r.status();
        if (cond(s)) return s;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "hang: records " << s.records << " error " << s.error;
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Python(const std::string& code) {
    std::string cmd = "/usr/bin/python3 -c '" + code + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(Recorder, AnnotationsFallOnTheNextRecordAndStatusCountsEverything) {
    testsupport::TempDir dir;
    const std::string stream = dir.Stream("src"), out = dir.path() + "/notes.h5";
    void* w = kx_OpenWrite(stream.c_str(), 64, 1000);
    ASSERT_NE(w, nullptr);
    Recorder rec;
    rec.start(Options{.stream = stream, .out = out, .flush_interval_s = 0.05});
    EXPECT_TRUE(rec.status().running);
    EXPECT_THROW(rec.start(Options{.stream = stream, .out = out + "2"}), RecordError);

    uint32_t word[16] = {};
    for (uint32_t i = 0; i < 50; ++i) {
        word[0] = i;
        ASSERT_NE(kx_Write(w, word, int32_t(4 + 4 * (i % 16))), KX_WRITE_REJECTED);
    }
    WaitFor(rec, [](const Status& s) { return s.records >= 50; });
    EXPECT_EQ(rec.annotate("valve opened"), 50u);
    for (uint32_t i = 50; i < 80; ++i) {
        word[0] = i;
        kx_Write(w, word, 64);
    }
    Status s = WaitFor(rec, [](const Status& s) { return s.flushed_records >= 80; });
    EXPECT_EQ(rec.annotate("valve closed"), 80u);
    rec.stop();
    rec.stop();  // a second stop changes nothing
    s = rec.status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.records, 80u);
    EXPECT_EQ(s.flushed_records, 80u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.file, out);
    EXPECT_EQ(s.bytes, 30u * 64 + [] {
        uint64_t b = 0;
        for (uint32_t i = 0; i < 50; ++i) b += 4 + 4 * (i % 16);
        return b;
    }());
    EXPECT_TRUE(s.error.empty()) << s.error;
    EXPECT_THROW(rec.annotate("too late"), RecordError);
    kx_CloseWrite(w);

    // Short records are not blocks: no decoded datasets for a 64-byte stream.
    std::string got = Python(
        "import h5py; f = h5py.File(\"" + out + "\", \"r\"); a = f[\"annotations\"]; "
        "print(list(a[\"seq\"][:]), [t.decode() for t in a[\"text\"][:]], len(f[\"records/seq\"]), "
        "list(f[\"records/length\"][:3]), \"blocks\" in f, list(f[\"summary\"][:4]))");
    EXPECT_EQ(got, "[50, 80] ['valve opened', 'valve closed'] 80 [4, 8, 12] False [80, 0, 0, 80]\n");
}

TEST(Recorder, RefusesWhatItCannotRecordAndLeavesNothingBehind) {
    testsupport::TempDir dir;
    Recorder rec;
    const std::string missing = dir.Stream("missing");
    try {
        rec.start(Options{.stream = missing, .out = dir.path() + "/m.h5"});
        FAIL() << "started on a missing stream";
    } catch (const RecordError& e) {
        EXPECT_NE(std::string(e.what()).find("no such stream"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(missing + ".#"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/m.h5"));

    const std::string stream = dir.Stream("src");
    void* w = kx_OpenWrite(stream.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    EXPECT_THROW(rec.start(Options{.stream = stream, .out = dir.path() + "/no/dir/r.h5"}), RecordError);
    EXPECT_THROW(rec.annotate("x"), RecordError);
    EXPECT_FALSE(rec.status().running);
    void* probe = kx_Attach(stream.c_str());
    uint8_t hdr[KX_HDR_SIZE];
    std::memcpy(hdr, kx_HeaderPtr(probe), sizeof hdr);
    for (int slot = 0; slot < KX_SLOTS; ++slot)
        EXPECT_FALSE(kxl_slot_claimed(hdr, slot)) << "the refused start must release its slot " << slot;
    kx_CloseWrite(probe);

    // The same object records once the cause is gone.
    rec.start(Options{.stream = stream, .out = dir.path() + "/r.h5"});
    EXPECT_TRUE(rec.status().running);
    rec.stop();
    kx_CloseWrite(w);
}
