// The record formats as bytes: the parameter block and TDataArray blocks
// decoded from (and encoded to) their little-endian form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvane.h"

namespace tolvane {

// Decodes a parameter block (the start of a user area) field by field.
TADParams decode_params(const void* user_area);
// The same from `size` bytes of one: fields not wholly inside them are 0.
TADParams decode_params(const void* bytes, size_t size);

// The parameter block a writer published on the stream of handle h (any
// kind), copied by the library without racing a writer publishing a new
// one (a read-only handle has no kx_GetParamPtr).
TADParams published_params(void* h);
// Its bytes as published (sizeof(TADParams) of them, little-endian).
std::vector<uint8_t> published_param_bytes(void* h);

// Whether a record of len bytes is a TDataArray block: exactly its size,
// NMaxItems MAXITEMS and NItems 0 to MAXITEMS. The one test every consumer
// that decodes blocks applies (the recorder, the page's scope).
bool is_data_block(const void* bytes, uint32_t len);

// A TDataArray from / to its little-endian bytes (sizeof(TDataArray) of them).
TDataArray decode_block(const void* bytes);
void encode_block(const TDataArray& block, void* bytes);

// A label or ChBuffer as text: up to the first NUL, unprintable bytes as '?'.
std::string fixed_text(const char* p, size_t n);

}  // namespace tolvane
