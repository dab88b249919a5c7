#include "lap.h"

#include <algorithm>

#include "tolvane.h"

namespace tolvane {

uint64_t back_over_lap(void* h, uint64_t expected) {
    // A rewind by nothing settles the account and moves nothing; waiting
    // (kx_WaitForData) does not settle while records are pending.
    kx_RewindTail(h, 0);
    const uint64_t at = kx_ReadSeq(h);
    if (at == KX_LOST_UNKNOWN || expected == KX_LOST_UNKNOWN || at <= expected) return at;
    // UINT32_MAX would ask for the oldest record whatever the distance.
    kx_RewindTail(h, uint32_t(std::min<uint64_t>(at - expected, UINT32_MAX - 1)));
    return kx_ReadSeq(h);
}

}  // namespace tolvane
