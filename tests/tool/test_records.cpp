// The tools' one decoder of the record formats and stream names, over
// tables of byte images.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/records.h"
#include "lib/stream.h"

namespace tolvane {
namespace {

// Builds a zero-filled image of `size` bytes holding NMaxItems and NItems low byte first; `put`
// skips any byte at or past the end, so a cut image keeps only the count bytes that fit.
std::vector<uint8_t> Block(int32_t maxItems, int32_t items, size_t size = sizeof(TDataArray)) {
    std::vector<uint8_t> b(size);
    auto put = [&](size_t off, int32_t v) {
        for (int k = 0; k < 4 && off + size_t(k) < b.size(); ++k) b[off + size_t(k)] = uint8_t(uint32_t(v) >> (8 * k));
    };
    put(offsetof(TDataArray, NMaxItems), maxItems);
    put(offsetof(TDataArray, NItems), items);
    return b;
}

// The table expects a block only when the image is exactly sizeof(TDataArray), NMaxItems is
// MAXITEMS and NItems is from 0 to MAXITEMS; a size four bytes off either way is refused even with
// good counts.
TEST(Records, ADataBlockIsOneExactlyItsSizeWithSaneCounts) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool block;
        const char* why;
    } cases[] = {
        {Block(MAXITEMS, 0), true, "no items yet"},
        {Block(MAXITEMS, MAXITEMS), true, "full"},
        {Block(MAXITEMS, 17), true, "part full"},
        {Block(MAXITEMS, MAXITEMS + 1), false, "more items than room"},
        {Block(MAXITEMS, -1), false, "negative count"},
        {Block(MAXITEMS - 1, 3), false, "another capacity"},
        {Block(MAXITEMS, 3, sizeof(TDataArray) - 4), false, "a word short"},
        {Block(MAXITEMS, 3, sizeof(TDataArray) + 4), false, "a word long"},
        {Block(MAXITEMS, 3, 8), false, "only the counts"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_data_block(c.bytes.data(), uint32_t(c.bytes.size())), c.block) << c.why;
}

TEST(Records, ParameterBlocksDecodeFromTheirLittleEndianBytesWholeOrCut) {
    std::vector<uint8_t> whole(sizeof(TADParams), 0);
    // The eight fields fill the first 32 bytes in order, each low byte first, so -7 lands as F9 FF
    // FF FF; the cases expect BinWidthUs first, CalThreshold sixth and IntCode eighth.
    const int32_t fields[] = {250, 16, 64, 3, 5, -7, 9, 11};
    for (size_t i = 0; i < std::size(fields); ++i)
        for (int k = 0; k < 4; ++k) whole[4 * i + size_t(k)] = uint8_t(uint32_t(fields[i]) >> (8 * k));
    // Labels[2] is taken to sit 9 * 2 bytes into Labels, and the 4 bytes copied include the
    // terminating zero.
    std::memcpy(whole.data() + offsetof(TADParams, Labels) + 9 * 2, "ch2", 4);
    struct Case {
        size_t size;
        int32_t binWidth, intCode;
        const char* label2;
    } cases[] = {
        {sizeof(TADParams), 250, 11, "ch2"},
        {32, 250, 11, ""},  // the numbers only
        {30, 250, 0, ""},   // IntCode cut: not half read
        {3, 0, 0, ""},
        {0, 0, 0, ""},
    };
    // A field is expected only if the cut holds all of it: 32 bytes give every number but no
    // label, while 30 ends inside IntCode (bytes 28 to 31), which must then read 0.
    for (const Case& c : cases) {
        TADParams p = decode_params(whole.data(), c.size);
        EXPECT_EQ(p.BinWidthUs, c.binWidth) << c.size;
        EXPECT_EQ(p.IntCode, c.intCode) << c.size;
        EXPECT_EQ(fixed_text(p.Labels[2], sizeof p.Labels[2]), c.label2) << c.size;
    }
    // With no size given, the whole block is decoded.
    EXPECT_EQ(decode_params(whole.data()).CalThreshold, -7);
}

// Backslashes become slashes and ".#" is appended, even to the empty name.
TEST(Records, TheStreamFileNameIsBuiltOneWay) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"acq", "acq.#"}, {"/tmp/a\\b", "/tmp/a/b.#"}, {"c:\\data\\acq", "c:/data/acq.#"}, {"", ".#"}};
    for (const Case& c : cases) EXPECT_EQ(stream_file_of(c.name), c.file) << c.name;
}

TEST(Records, ThePublishedParameterBlockIsReadThroughAnyHandle) {
    // The process id keeps the folder apart from other runs of this test.
    auto dir = std::filesystem::temp_directory_path() / ("tolvane-records-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "s").string();
    void* w = kx_OpenWrite(name.c_str(), 64, 1000);
    ASSERT_NE(w, nullptr) << kx_LastError();
    // The parameter block is changed in place through the writer; both the writer and a separately
    // attached handle must then show it.
    auto* live = static_cast<TADParams*>(kx_GetParamPtr(w));
    ASSERT_NE(live, nullptr);
    live->BinWidthUs = 125;
    live->IntCode = 42;
    void* a = kx_Attach(name.c_str());
    ASSERT_NE(a, nullptr) << kx_LastError();
    for (void* h : {w, a}) {
        TADParams p = published_params(h);
        EXPECT_EQ(p.BinWidthUs, 125);
        EXPECT_EQ(p.IntCode, 42);
    }
    // Both handles are closed before the stream and its folder are removed.
    kx_CloseWrite(a);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
