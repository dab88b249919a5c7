// Shared by the Tolvane adapters: the stream's name, the producer, the
// reader sources and the transport that ties them together.
#pragma once

#include <tolvane.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../harness/harness.hpp"

namespace tvb {

inline std::string tolvane_stream() { return run_dir() + "/stream"; }

// kx_Write never waits: the oldest record is overwritten. To compare with
// lossless transports the producer looks at the slowest claimed tail (the
// header is readable through kx_HeaderPtr) and waits before it would lap a
// reader. It reads the header line only when its credit runs out.
class TolvaneSink : public Sink {
public:
    TolvaneSink() {
        w_ = kx_OpenWrite(tolvane_stream().c_str(), 0, 1000);
        if (!w_) return;
        hdr_ = static_cast<const unsigned char *>(kx_HeaderPtr(w_));
        node_ = kx_ItemSize(w_) + KX_LENGTH_WORD;
        std::memcpy(&items_, hdr_ + KX_HDR_ITEMS, 4);
    }
    ~TolvaneSink() override {
        if (w_) kx_CloseWrite(w_);
    }
    bool ok() const { return w_ && hdr_; }
    void send(const void *rec, uint32_t len) override {
        while (credit_ == 0) {
            credit_ = free_nodes();
            if (credit_ == 0) cpu_relax();
        }
        --credit_;
        kx_Write(w_, rec, int32_t(len));
    }

private:
    static uint32_t load32(const unsigned char *p) {
        return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(reinterpret_cast<const uint32_t *>(p)))
            .load(std::memory_order_acquire);
    }
    uint32_t free_nodes() const {
        uint32_t head = load32(hdr_ + KX_HDR_HEAD);
        uint8_t map = std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(hdr_ + KX_HDR_TAIL_MAP))
                          .load(std::memory_order_acquire);
        uint32_t worst = 0;
        for (int i = 0; i < KX_SLOTS; ++i) {
            if (!(map & (1u << i))) continue;
            uint32_t tail = load32(hdr_ + KX_HDR_TAIL + 4 * i);
            int64_t d = (int64_t(head) - int64_t(tail)) / int64_t(node_);
            if (d < 0) d += items_;
            if (uint32_t(d) > worst) worst = uint32_t(d);
        }
        // Two nodes short of full: a reader lapped by exactly the ring size
        // would see an empty ring.
        return worst + 2 >= items_ ? 0 : items_ - 2 - worst;
    }
    void *w_ = nullptr;
    const unsigned char *hdr_ = nullptr;
    uint32_t node_ = 0, items_ = 0, credit_ = 0;
};

// A reader with a slot of its own.
class TolvaneSource : public Source {
public:
    TolvaneSource() : h_(kx_OpenRead(tolvane_stream().c_str())) {}
    ~TolvaneSource() override {
        if (h_) kx_CloseRead(h_);
    }
    bool wait_connected() override { return h_ && kx_TailIs(h_) >= 0; }

protected:
    void *h_;
};

// A reader that takes up to kBatch records per call.
class TolvaneBatchSource : public TolvaneSource {
public:
    static constexpr uint32_t kBatch = 32;
    TolvaneBatchSource() {
        if (h_) item_ = kx_ItemSize(h_);
        buf_.resize(size_t(item_) * kBatch);
    }

protected:
    uint32_t read_batch() { return kx_ReadBatch(h_, buf_.data(), kBatch, lens_); }
    uint32_t deliver(uint32_t n, RecordFn fn, void *ctx) {
        for (uint32_t i = 0; i < n; ++i) fn(ctx, buf_.data() + size_t(i) * item_, lens_[i]);
        return n;
    }

private:
    uint32_t item_ = KX_DEFAULT_ITEM_SIZE;
    std::vector<unsigned char> buf_;
    uint32_t lens_[kBatch];
};

// One stream, written by TolvaneSink, read by sources of type S.
template <typename S>
class TolvaneTransport : public Transport {
public:
    explicit TolvaneTransport(std::string description) : description_(std::move(description)) {}
    std::string description() const override { return description_; }
    std::unique_ptr<Sink> make_sink(int) override {
        auto s = std::make_unique<TolvaneSink>();
        if (!s->ok()) return nullptr;
        return s;
    }
    void teardown() override { kx_RemoveStream(tolvane_stream().c_str()); }
    std::unique_ptr<Source> make_source(int, int) override { return std::make_unique<S>(); }

private:
    std::string description_;
};

}  // namespace tvb
