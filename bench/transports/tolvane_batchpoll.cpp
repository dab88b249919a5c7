// Tolvane reading in batches but polling (with a short pause) instead of
// waiting: shows what the waiting costs the writer.
#include "tolvane_common.hpp"

namespace tvb {
namespace {

class PollingBatchSource : public TolvaneBatchSource {
public:
    uint32_t poll(int, RecordFn fn, void *ctx) override {
        uint32_t n = read_batch();
        if (n == 0) {
            // Back off before looking at the head's line again.
            for (int i = 0; i < 64; ++i) cpu_relax();
            return 0;
        }
        return deliver(n, fn, ctx);
    }
};

class TolvaneBatchPoll : public TolvaneTransport<PollingBatchSource> {
public:
    TolvaneBatchPoll() : TolvaneTransport("Tolvane, kx_ReadBatch, brief pause when empty (no waiting)") {}
};

}  // namespace
TVB_REGISTER("tolvane_batchpoll", TolvaneBatchPoll);
}  // namespace tvb
