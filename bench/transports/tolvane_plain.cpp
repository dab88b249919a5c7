// Tolvane as the eighteen functions allow: one kx_Read per record, polling
// without pause when the ring is empty.
#include "tolvane_common.hpp"

#include <memory>

namespace tvb {
namespace {

class PlainSource : public Source {
public:
    PlainSource() : h_(kx_OpenRead(tolvane_stream().c_str())) {}
    ~PlainSource() override {
        if (h_) kx_CloseRead(h_);
    }
    bool wait_connected() override { return h_ && kx_TailIs(h_) >= 0; }
    uint32_t poll(int, RecordFn fn, void *ctx) override {
        uint32_t n = kx_Read(h_, buf_);
        if (n) fn(ctx, buf_, n);
        return n ? 1 : 0;
    }

private:
    void *h_;
    alignas(64) unsigned char buf_[kMaxRecord];
};

class TolvanePlain : public Transport {
public:
    std::string description() const override { return "Tolvane, kx_Read per record, hard polling"; }
    std::unique_ptr<Sink> make_sink(int) override {
        auto s = std::make_unique<TolvaneSink>();
        if (!s->ok()) return nullptr;
        return s;
    }
    void teardown() override { kx_RemoveStream(tolvane_stream().c_str()); }
    std::unique_ptr<Source> make_source(int, int) override { return std::make_unique<PlainSource>(); }
};

}  // namespace
TVB_REGISTER("tolvane_plain", TolvanePlain);
}  // namespace tvb
