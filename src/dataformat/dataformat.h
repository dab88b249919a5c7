// The acquisition record formats are declared in the public header, where
// callers share them; this module holds the one operation with code.
#pragma once

#include <cstdint>

#include "tolvane.h"

namespace tolvane {

// Sets every byte of the block to 0, then the defaults: channel counts,
// bin width, A/D range 1 and the calibration codes 0, 100, 200, 255.
void InitADParams(TADParams& p, int32_t channels, int32_t binWidthUs);

}  // namespace tolvane
