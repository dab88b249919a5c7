// The record formats as bytes: the parameter block and TDataArray blocks
// decoded from (and encoded to) their little-endian form.
#pragma once

#include <cstddef>
#include <string>

#include "tolvane.h"

namespace tolvane {

// Decodes a parameter block (the start of a user area) field by field.
TADParams decode_params(const void* user_area);

// A TDataArray from / to its little-endian bytes (sizeof(TDataArray) of them).
TDataArray decode_block(const void* bytes);
void encode_block(const TDataArray& block, void* bytes);

// A label or ChBuffer as text: up to the first NUL, unprintable bytes as '?'.
std::string fixed_text(const char* p, size_t n);

}  // namespace tolvane
