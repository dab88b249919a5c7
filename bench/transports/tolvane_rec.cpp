// Tolvane the recommended way: kx_ReadBatch (one tail store per batch) and
// kx_WaitForData when the ring is empty.
#include "tolvane_common.hpp"

#include <memory>
#include <vector>

namespace tvb {
namespace {

constexpr uint32_t kBatch = 32;

class BatchSource : public Source {
public:
    BatchSource() : h_(kx_OpenRead(tolvane_stream().c_str())) {
        if (h_) item_ = kx_ItemSize(h_);
        buf_.resize(size_t(item_) * kBatch);
    }
    ~BatchSource() override {
        if (h_) kx_CloseRead(h_);
    }
    bool wait_connected() override { return h_ && kx_TailIs(h_) >= 0; }
    uint32_t poll(int timeout_ms, RecordFn fn, void *ctx) override {
        uint32_t n = kx_ReadBatch(h_, buf_.data(), kBatch, lens_);
        if (n == 0) {
            if (kx_WaitForData(h_, timeout_ms) == 0) return 0;
            n = kx_ReadBatch(h_, buf_.data(), kBatch, lens_);
        }
        for (uint32_t i = 0; i < n; ++i) fn(ctx, buf_.data() + size_t(i) * item_, lens_[i]);
        return n;
    }

private:
    void *h_;
    uint32_t item_ = KX_DEFAULT_ITEM_SIZE;
    std::vector<unsigned char> buf_;
    uint32_t lens_[kBatch];
};

class TolvaneRecommended : public Transport {
public:
    std::string description() const override { return "Tolvane, kx_ReadBatch + kx_WaitForData"; }
    std::unique_ptr<Sink> make_sink(int) override {
        auto s = std::make_unique<TolvaneSink>();
        if (!s->ok()) return nullptr;
        return s;
    }
    void teardown() override { kx_RemoveStream(tolvane_stream().c_str()); }
    std::unique_ptr<Source> make_source(int, int) override { return std::make_unique<BatchSource>(); }
};

}  // namespace
TVB_REGISTER("tolvane", TolvaneRecommended);
}  // namespace tvb
