/*
 * Gives the A/D parameter block its defaults; zeroing it first leaves every field not set here at
 * 0.
 */
#include "dataformat/dataformat.h"

#include <cstring>

namespace tolvane {

void InitADParams(TADParams& p, int32_t channels, int32_t binWidthUs) {
    std::memset(&p, 0, sizeof p);
    p.MaxChanNumber = channels;
    p.CalChannel = 0;
    p.CalThreshold = 100;
    p.CalCode = 200;
    p.IntCode = 255;
    p.BinWidthUs = binWidthUs;
    p.UsedChanNumber = channels;
    p.AdRangeIndex = 1;
}

}  // namespace tolvane
