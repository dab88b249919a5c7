// Shared by the Tolvane adapters: the stream's name, the producer, the
// reader sources and the transport that ties them together.
#pragma once

#include <tolvane.h>
#include <tolvane_layout.h>

#include <algorithm>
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
        std::memcpy(copy_, hdr_, sizeof copy_);  // the geometry never changes
        items_ = kxl_u32(copy_, KX_HDR_ITEMS);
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
    // Copies one shared word of the live header into copy_ with an atomic
    // load (acquire: pairs with the writer's release of Head and the
    // readers' releases of their tails and of the slot map).
    template <typename T>
    void take(unsigned off) {
        T v = std::atomic_ref<T>(*const_cast<T *>(reinterpret_cast<const T *>(hdr_ + off)))
                  .load(std::memory_order_acquire);
        std::memcpy(copy_ + off, &v, sizeof v);
    }
    uint32_t free_nodes() {
        take<uint32_t>(KX_HDR_HEAD);
        take<uint8_t>(KX_HDR_TAIL_MAP);
        uint32_t worst = 0;
        for (int i = 0; i < KX_SLOTS; ++i) {
            if (!kxl_slot_claimed(copy_, i)) continue;
            // Loaded after Head: a tail that moved on since reads as a nearly
            // full ring, which only holds the producer back once more.
            take<uint32_t>(KX_HDR_TAIL + 4 * i);
            worst = std::max(worst, kxl_slot_pending(copy_, i));
        }
        // Two nodes short of full: a reader lapped by exactly the ring size
        // would see an empty ring.
        return worst + 2 >= items_ ? 0 : items_ - 2 - worst;
    }
    void *w_ = nullptr;
    const unsigned char *hdr_ = nullptr;
    unsigned char copy_[KX_HDR_SIZE] = {};
    uint32_t items_ = 0, credit_ = 0;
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
