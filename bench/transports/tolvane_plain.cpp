// Tolvane as the eighteen functions allow: one kx_Read per record, polling
// without pause when the ring is empty.
#include "tolvane_common.hpp"

namespace tvb {
namespace {

class PlainSource : public TolvaneSource {
public:
    uint32_t poll(int, RecordFn fn, void *ctx) override {
        uint32_t n = kx_Read(h_, buf_);
        if (n) fn(ctx, buf_, n);
        return n ? 1 : 0;
    }

private:
    alignas(64) unsigned char buf_[kMaxRecord];
};

class TolvanePlain : public TolvaneTransport<PlainSource> {
public:
    TolvanePlain() : TolvaneTransport("Tolvane, kx_Read per record, hard polling") {}
};

}  // namespace
TVB_REGISTER("tolvane_plain", TolvanePlain);
}  // namespace tvb
