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

#include <hdf5.h>

#include "h5id.h"
#include "recorder.h"
#include "replayer.h"
#include "support.h"
#include "tolvane.h"

using tolvane::record::Options;
using tolvane::record::Recorder;
using tolvane::record::RecordError;
using tolvane::record::ReplayOptions;
using tolvane::record::ReplayProgress;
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

// Blosc chunks both ways through the recorder's own filter: whole chunks
// from the pool, the last rows through HDF5 at the final flush, read back by
// the replayer's checked decoder. A damaged chunk is refused in one line
// without reading outside its buffer (the sanitizer builds watch that).
TEST(Recorder, Lz4RecordingReplaysAndADamagedChunkIsRefused) {
    testsupport::TempDir dir;
    const std::string stream = dir.Stream("src"), out = dir.path() + "/lz4.h5";
    constexpr uint32_t kItem = 256, kRecords = 1500;  // two whole chunks of 512 rows, then 476 rows
    void* w = kx_OpenWrite(stream.c_str(), kItem, 1000);
    ASSERT_NE(w, nullptr);
    Recorder rec;
    rec.start(Options{.stream = stream, .out = out, .flush_interval_s = 0.05,
                      .compression = tolvane::record::kLz4Level, .codec = tolvane::record::Codec::lz4});
    uint32_t words[kItem / 4];
    for (uint32_t i = 0; i < kRecords; ++i) {
        for (uint32_t j = 0; j < kItem / 4; ++j) words[j] = i * 7 + j;
        ASSERT_NE(kx_Write(w, words, kItem), KX_WRITE_REJECTED);
    }
    WaitFor(rec, [](const Status& s) { return s.records >= kRecords; });
    rec.stop();
    kx_CloseWrite(w);
    ASSERT_TRUE(rec.status().error.empty()) << rec.status().error;

    auto replay_into = [&](const std::string& file, const std::string& dst) {
        ReplayOptions o;
        o.files = {file};
        o.stream = dst;
        o.rate = 0.0;  // flat out
        return tolvane::record::replay(o, [] { return false; }, [](const ReplayProgress&) {}).written;
    };
    EXPECT_EQ(replay_into(out, dir.Stream("dst")), kRecords);

    // Chunk 0 of records/data where the file's chunk index says it is: a
    // flush may have written an earlier copy of it elsewhere, which nothing
    // reads any more.
    haddr_t at = HADDR_UNDEF;
    hsize_t chunk_size = 0;
    {
        const tolvane::record::H5File f(H5Fopen(out.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        ASSERT_TRUE(f.valid());
        const tolvane::record::H5Data d(H5Dopen2(f.get(), "records/data", H5P_DEFAULT));
        const tolvane::record::H5Space sp(H5Dget_space(d.get()));
        hsize_t offset[2] = {};
        unsigned mask = 0;
        EXPECT_GE(H5Dget_chunk_info(d.get(), sp.get(), 0, offset, &mask, &at, &chunk_size), 0);
        EXPECT_EQ(offset[0], 0u);
    }
    const std::vector<uint8_t> bytes = testsupport::ReadBytes(out);
    ASSERT_NE(at, HADDR_UNDEF);
    ASSERT_LE(at + chunk_size, bytes.size());
    ASSERT_GT(chunk_size, 64u);
    // A Blosc buffer (format 2, LZ4, units of 4 bytes) of the whole chunk, 512 rows.
    const uint32_t chunk = 512 * kItem;
    EXPECT_TRUE(bytes[at] == 2 && bytes[at + 1] == 1 && bytes[at + 3] == 4 && std::memcmp(&bytes[at + 4], &chunk, 4) == 0);
    const struct {
        size_t offset;
        const char* says;
    } damage[] = {{at, "not a valid Blosc buffer"}, {at + 16, "Blosc cannot decompress it"}};
    for (const auto& d : damage) {
        std::vector<uint8_t> bad = bytes;
        std::memset(&bad[d.offset], 0xff, 64);
        const std::string path = dir.path() + "/bad.h5";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bad.data(), 1, bad.size(), f), bad.size());
        std::fclose(f);
        try {
            replay_into(path, dir.Stream("bad"));
            ADD_FAILURE() << "a damaged chunk replayed";
        } catch (const RecordError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("damaged chunk"), std::string::npos) << what;
            EXPECT_NE(what.find(d.says), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// A recording refused half-way through opening it leaves no HDF5 object
// open: each cause below is found after the file and some of its datasets
// were opened.
TEST(Recorder, AReplayRefusedWhileOpeningLeavesNothingOpen) {
    using namespace tolvane::record;
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        hsize_t data_width;  // 0: no records/data
        const char* says;
    } cases[] = {
        {"no records/data", 0, "no dataset records/data"},
        {"records/data narrower than item_size", 8, "records/data is 8 bytes wide"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/damaged.h5";
        {
            const H5File f(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
            ASSERT_TRUE(f.valid()) << c.what;
            const H5Type text(H5Tcopy(H5T_C_S1));
            H5Tset_size(text.get(), 17);
            const H5Space scalar(H5Screate(H5S_SCALAR));
            const H5Attr format(H5Acreate2(f.get(), "format", text.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
            ASSERT_GE(H5Awrite(format.get(), text.get(), "tolvane-recording"), 0) << c.what;
            const int64_t item = 64;
            const H5Attr size(
                H5Acreate2(f.get(), "item_size", H5T_NATIVE_INT64, scalar.get(), H5P_DEFAULT, H5P_DEFAULT));
            ASSERT_GE(H5Awrite(size.get(), H5T_NATIVE_INT64, &item), 0) << c.what;
            if (c.data_width) {
                const H5Group g(H5Gcreate2(f.get(), "records", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                const hsize_t dims[2] = {4, c.data_width};
                const H5Space sp(H5Screate_simple(2, dims, nullptr));
                const H5Data d(
                    H5Dcreate2(g.get(), "data", H5T_NATIVE_UINT8, sp.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                ASSERT_TRUE(d.valid()) << c.what;
            }
        }
        ASSERT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.what << ": the test's own file is closed";
        ReplayOptions o;
        o.files = {path};
        o.stream = dir.Stream("never");
        try {
            replay(o, [] { return false; }, [](const ReplayProgress&) {});
            ADD_FAILURE() << c.what << ": replayed";
        } catch (const RecordError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.what << ": a file or dataset left open";
    }
}

namespace {

// A block of `channels` samples numbered by k, as a producer writes it.
TDataArray Block(int32_t k, int32_t channels) {
    TDataArray d{};
    d.NMaxItems = MAXITEMS;
    d.NItems = channels;
    d.ItemSize = 4;
    d.TimestampOrig = 1000 + k;
    for (int32_t c = 0; c < channels; ++c) d.Buf[c] = k * 10 + c;
    return d;
}

}  // namespace

// A producer restarted at another bin width: each published block is
// recorded with the record it holds from, a file begun after the change
// says the new rate, and the time scale runs on at the new bin width.
TEST(Recorder, ParameterChangesAreRecordedAndLaterFilesSayTheNewRate) {
    testsupport::TempDir dir;
    const std::string stream = dir.Stream("src"), out = dir.path() + "/params.h5";
    void* w = kx_OpenWrite(stream.c_str(), sizeof(TDataArray), 1000);
    ASSERT_NE(w, nullptr);
    auto* p = static_cast<TADParams*>(kx_GetParamPtr(w));
    p->BinWidthUs = 1000;
    p->UsedChanNumber = 3;
    std::strcpy(p->Labels[0], "volt");
    std::strcpy(p->Labels[1], "amp");
    std::strcpy(p->Labels[2], "temp");
    Recorder rec;
    // Any size starts a new file at the next batch that has a record.
    rec.start(Options{.stream = stream, .out = out, .rotate_mb = 1e-6, .flush_interval_s = 0.05});
    int32_t k = 0;
    auto write = [&](int n) {
        for (int i = 0; i < n; ++i, ++k) {
            TDataArray d = Block(k, 3);
            ASSERT_NE(kx_Write(w, &d, sizeof d), KX_WRITE_REJECTED);
        }
    };
    write(100);
    WaitFor(rec, [](const Status& s) { return s.records >= 100; });
    p->BinWidthUs = 200;  // 5 kHz from record 100 on
    write(100);
    Status s = WaitFor(rec, [](const Status& s) { return s.records >= 200; });
    EXPECT_EQ(s.param_changes, 1u);
    rec.stop();
    kx_CloseWrite(w);
    ASSERT_TRUE(rec.status().error.empty()) << rec.status().error;
    // Batches split the records anyhow, so each file is checked against
    // what held for its own records: every file has at least one.
    std::string got = Python(
        "import glob, h5py, numpy as np\n"
        "files = [\"" + out + "\"] + sorted(glob.glob(\"" + dir.path() + "/params.0*.h5\"))\n"
        "seqs, changes, ok = [], set(), True\n"
        "for name in files:\n"
        "  f = h5py.File(name, \"r\"); p = f[\"params\"]; s = f[\"blocks/samples\"]\n"
        "  seq = f[\"records/seq\"][:]; ps = p[\"seq\"][:]; pb = p[\"bin_width_us\"][:]; seqs += list(seq)\n"
        "  changes |= set(zip(ps.tolist(), pb.tolist()))\n"
        "  held = pb[np.searchsorted(ps, seq, side=\"right\") - 1]\n"
        "  ok &= bool((held == np.where(seq < 100, 1000, 200)).all()) and ps[0] <= seq[0]\n"
        "  ok &= f.attrs[\"bin_width_us\"] == pb[0] and f.attrs[\"sample_rate_hz\"] == 1e6 / pb[0]\n"
        "  ok &= s.attrs[\"sample_rate_hz\"] == 1e6 / pb[0] and s.attrs[\"units\"] == b\"counts\"\n"
        "  ok &= bool(np.allclose(f[\"blocks/time_s\"][:], np.where(seq < 100, seq * 1e-3, 0.1 + (seq - 100) * 2e-4)))\n"
        "  ok &= bool((s[:, 2] == seq * 10 + 2).all())\n"
        "  ok &= s.dims[0][0].name == \"/blocks/time_s\" and f[\"records/recv_ns\"].dims[0][0].name == \"/records/seq\"\n"
        "  ok &= [x.decode() for x in s.dims[1][\"channel label\"][:]] == [\"volt\", \"amp\", \"temp\"]\n"
        "print(seqs == list(range(200)), sorted(c for c in changes if c[1] == 200)[:1], ok, len(files) > 1)\n");
    EXPECT_EQ(got, "True [(100, 200)] True True\n");
}

// Decoded rows are for TDataArray blocks only, by the test the page's scope
// applies too; a stream that carries none gets no decoded rows at all.
TEST(Recorder, OnlyBlocksAreDecodedAndAStreamOfOtherRecordsGetsNoDecodedRows) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        bool blocks;
    } cases[] = {{"blocks", true}, {"text", false}};
    for (const Case& c : cases) {
        const std::string stream = dir.Stream(c.name), out = dir.path() + "/" + c.name + ".h5";
        void* w = kx_OpenWrite(stream.c_str(), sizeof(TDataArray) + 4, 1000);
        ASSERT_NE(w, nullptr);
        Recorder rec;
        rec.start(Options{.stream = stream, .out = out, .flush_interval_s = 0.05});
        // Row: a block; one of a wrong NMaxItems; NItems past MAXITEMS; a
        // negative NItems; a block one word short; a block again.
        std::vector<std::pair<TDataArray, uint32_t>> rows;
        TDataArray d = Block(0, 5);
        rows.push_back({d, sizeof d});
        d = Block(1, 5), d.NMaxItems = 339, rows.push_back({d, sizeof d});
        d = Block(2, 5), d.NItems = MAXITEMS + 1, rows.push_back({d, sizeof d});
        d = Block(3, 5), d.NItems = -1, rows.push_back({d, sizeof d});
        d = Block(4, 5), rows.push_back({d, sizeof d - 4});
        d = Block(5, 5), rows.push_back({d, sizeof d});
        if (!c.blocks)  // records of a block's size that are not blocks
            for (auto& row : rows) std::memset(&row.first, 'x', sizeof row.first);
        for (auto& [block, len] : rows) ASSERT_NE(kx_Write(w, &block, int32_t(len)), KX_WRITE_REJECTED);
        WaitFor(rec, [](const Status& s) { return s.records >= 6; });
        rec.stop();
        kx_CloseWrite(w);
        std::string got = Python("import h5py; f = h5py.File(\"" + out + "\", \"r\"); b = f[\"blocks\"]; "
                                 "print(len(f[\"records/seq\"]), list(b[\"valid\"][:]), list(b[\"samples\"][:, 1]))");
        EXPECT_EQ(got, c.blocks ? "6 [1, 0, 0, 0, 0, 1] [1, 0, 0, 0, 0, 51]\n" : "6 [] []\n") << c.name;
    }
}
