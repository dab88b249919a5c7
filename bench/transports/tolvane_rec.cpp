// Tolvane the recommended way: kx_ReadBatch (one tail store per batch) and
// kx_WaitForData when the ring is empty.
#include "tolvane_common.hpp"

namespace tvb {
namespace {

class WaitingBatchSource : public TolvaneBatchSource {
public:
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        uint32_t n = read_batch();
        if (n == 0) {
            if (kx_WaitForData(h_, timeout_ms) == 0) return 0;
            n = read_batch();
        }
        return deliver(n, fn, ctx);
    }
};

class TolvaneRecommended : public TolvaneTransport<WaitingBatchSource> {
public:
    TolvaneRecommended() : TolvaneTransport("Tolvane, kx_ReadBatch + kx_WaitForData") {}
};

}  // namespace
TVB_REGISTER("tolvane", TolvaneRecommended);
}  // namespace tvb
