/*
 * Converts the stream's record formats between bytes and structs. Each 32-bit field is read
 * through kxl_u32 at its byte offset, so the host's struct layout is used only to place results.
 * Parameter blocks are copied raw first, which keeps text fields byte for byte, and then have
 * their numeric fields replaced. Data blocks are handled as whole 32-bit words in both directions,
 * and encode_block writes the lowest byte of each word first.
 */
#include "lib/records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tolvane {

TADParams decode_params(const void* user_area) {
    TADParams p;
    // The raw copy carries the text fields such as ChBuffer; the numbers below overwrite their raw
    // copies.
    std::memcpy(&p, user_area, sizeof p);
    p.BinWidthUs = int32_t(kxl_u32(user_area, offsetof(TADParams, BinWidthUs)));
    p.UsedChanNumber = int32_t(kxl_u32(user_area, offsetof(TADParams, UsedChanNumber)));
    p.MaxChanNumber = int32_t(kxl_u32(user_area, offsetof(TADParams, MaxChanNumber)));
    p.AdRangeIndex = int32_t(kxl_u32(user_area, offsetof(TADParams, AdRangeIndex)));
    p.CalChannel = int32_t(kxl_u32(user_area, offsetof(TADParams, CalChannel)));
    p.CalThreshold = int32_t(kxl_u32(user_area, offsetof(TADParams, CalThreshold)));
    p.CalCode = int32_t(kxl_u32(user_area, offsetof(TADParams, CalCode)));
    p.IntCode = int32_t(kxl_u32(user_area, offsetof(TADParams, IntCode)));
    return p;
}

TADParams decode_params(const void* bytes, size_t size) {
    uint8_t block[sizeof(TADParams)] = {};
    // The numbers are whole 32-bit words: a cut one is left 0, never half read.
    const size_t whole = size < offsetof(TADParams, ChBuffer) ? size / 4 * 4 : size;
    // Input longer than one block is cut to it.
    std::memcpy(block, bytes, std::min(whole, sizeof block));
    return decode_params(block);
}

std::vector<uint8_t> published_param_bytes(void* h) {
    // The copy spans the header up to the end of one parameter block after KX_USER_AREA; the
    // leading bytes are then erased, leaving sizeof(TADParams).
    std::vector<uint8_t> page(KX_USER_AREA + sizeof(TADParams), 0);
    kx_CopyHeader(h, page.data(), uint32_t(page.size()));
    page.erase(page.begin(), page.begin() + KX_USER_AREA);
    return page;
}

TADParams published_params(void* h) { return decode_params(published_param_bytes(h).data()); }

bool is_data_block(const void* bytes, uint32_t len) {
    if (len != sizeof(TDataArray)) return false;
    const int32_t max_items = int32_t(kxl_u32(bytes, offsetof(TDataArray, NMaxItems)));
    const int32_t items = int32_t(kxl_u32(bytes, offsetof(TDataArray, NItems)));
    // All three must hold, so a record of the right size but with a foreign NMaxItems or a
    // negative NItems is not a block.
    return max_items == MAXITEMS && items >= 0 && items <= MAXITEMS;
}

TDataArray decode_block(const void* bytes) {
    static_assert(sizeof(TDataArray) % 4 == 0);
    int32_t words[sizeof(TDataArray) / 4];
    // Every word goes through kxl_u32 and the words are then copied into the struct, which relies
    // on it being made only of 32-bit words, as the size check above requires.
    for (size_t i = 0; i < std::size(words); ++i) words[i] = int32_t(kxl_u32(bytes, unsigned(4 * i)));
    TDataArray d;
    std::memcpy(&d, words, sizeof d);
    return d;
}

void encode_block(const TDataArray& block, void* bytes) {
    int32_t words[sizeof(TDataArray) / 4];
    std::memcpy(words, &block, sizeof words);
    auto* b = static_cast<uint8_t*>(bytes);
    for (size_t i = 0; i < std::size(words); ++i) {
        uint32_t w = uint32_t(words[i]);
        // The lowest byte goes first: the word 0x01020304 is written as 04 03 02 01.
        for (int k = 0; k < 4; ++k) b[4 * i + k] = uint8_t(w >> (8 * k));
    }
}

std::string fixed_text(const char* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        // Only printable ASCII, 0x20 to 0x7e, is kept; n bounds the scan when there is no NUL.
        s += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    }
    return s;
}

}  // namespace tolvane
