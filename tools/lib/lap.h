// A reader that the writer lapped stands where the writer came round to,
// past records still intact behind its tail. Commands that follow the
// writer's numbering go back over those, so that only what was overwritten
// is lost.
#pragma once

#include <cstdint>

namespace tolvane {

// Settles the account of reader handle h (a lap then shows in kx_ReadSeq)
// and, when it stands past `expected` (the writer's number of the next
// record the caller wants), moves its tail back towards `expected`, as far
// as records are still intact. Returns kx_ReadSeq after that: the number
// of the next record read, KX_LOST_UNKNOWN when the stream does not number
// its records. An `expected` of KX_LOST_UNKNOWN only settles.
uint64_t back_over_lap(void* h, uint64_t expected);

}  // namespace tolvane
