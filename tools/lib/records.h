// The record formats as bytes: the parameter block and TDataArray blocks
// decoded from (and encoded to) their little-endian form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tolvane.h"

namespace tolvane {

// Decodes a parameter block (the start of a user area) field by field.
TADParams decode_params(const void* user_area);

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
