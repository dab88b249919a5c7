// Shared by the two Tolvane adapters: the producer and the stream's name.
#pragma once

#include <tolvane.h>

#include <atomic>
#include <cstring>
#include <string>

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

}  // namespace tvb
