// The limit, not a product: a minimal ring with the same node geometry
// (4096 nodes of 4 + 1496 bytes) in shared memory, the head and each
// consumer's tail on lines of their own, consumers copying out batches of 32.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "../harness/harness.hpp"

namespace tvb {
namespace {

// Passes records from one producer to several consumers through a ring of 4096 fixed-size slots in
// an anonymous shared mapping. BareRing maps and constructs the Ring in setup and hands the same
// pointer to every RingSink and RingSource, so teardown must wait until they are done. The sink
// writes a length word and payload into slot head mod 4096, then publishes head. Each source
// copies up to 32 slots past its own tail, publishes its new tail, then calls the callback.
constexpr uint32_t kNodes = 4096, kNode = 1500, kBatch = 32;

// Each tail gets its own 64-byte line, so consumers storing tails do not write to a shared line.
struct alignas(64) Tail {
    std::atomic<uint64_t> v;
};

struct Ring {
    alignas(64) std::atomic<uint64_t> head;
    Tail tail[kMaxConsumers];
    int consumers;
    alignas(64) unsigned char nodes[kNodes * kNode];
};

class RingSink : public Sink {
public:
    explicit RingSink(Ring *r) : r_(r) {}
    void send(const void *rec, uint32_t len) override {
        // The sink keeps at most 4095 unread slots and refreshes its cached tail, the minimum over
        // all consumers, only when full; e.g. head 5000 with slowest tail 905 gives 4095, so it
        // waits.
        while (head_ - tail_ >= kNodes - 1) {
            uint64_t t = head_;
            for (int i = 0; i < r_->consumers; ++i) t = std::min(t, r_->tail[i].v.load(std::memory_order_acquire));
            tail_ = t;
            if (head_ - tail_ >= kNodes - 1) cpu_relax();
        }
        unsigned char *n = r_->nodes + (head_ % kNodes) * kNode;
        std::memcpy(n, &len, 4);
        std::memcpy(n + 4, rec, len);
        // The release store makes the slot bytes visible before the new head, pairing with the
        // acquire load in poll.
        r_->head.store(++head_, std::memory_order_release);
    }

private:
    Ring *r_;
    uint64_t head_ = 0, tail_ = 0;
};

class RingSource : public Source {
public:
    RingSource(Ring *r, int idx) : r_(r), mine_(&r->tail[idx].v) {}
    uint32_t poll(int, RecordFn fn, void *ctx) override {
        uint64_t head = r_->head.load(std::memory_order_acquire);
        if (head == tail_) return 0;
        uint32_t n = uint32_t(std::min<uint64_t>(head - tail_, kBatch));
        uint32_t lens[kBatch];
        for (uint32_t i = 0; i < n; ++i) {
            const unsigned char *node = r_->nodes + ((tail_ + i) % kNodes) * kNode;
            std::memcpy(&lens[i], node, 4);
            std::memcpy(buf_ + i * kMaxRecord, node + 4, lens[i]);
        }
        // The tail is published before the callbacks run, so the producer may reuse these slots;
        // this is why records are copied into buf_ first.
        tail_ += n;
        mine_->store(tail_, std::memory_order_release);
        for (uint32_t i = 0; i < n; ++i) fn(ctx, buf_ + i * kMaxRecord, lens[i]);
        return n;
    }

private:
    Ring *r_;
    std::atomic<uint64_t> *mine_;
    uint64_t tail_ = 0;
    alignas(64) unsigned char buf_[kBatch * kMaxRecord];
};

class BareRing : public Transport {
public:
    ~BareRing() override { teardown(); }
    std::string description() const override { return "bare ring in shared memory (limit)"; }
    bool setup(int consumers, const std::string &) override {
        void *m = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        r_ = new (m) Ring();
        r_->consumers = consumers;
        return true;
    }
    std::unique_ptr<Sink> make_sink(int) override { return std::make_unique<RingSink>(r_); }
    std::unique_ptr<Source> make_source(int idx, int) override { return std::make_unique<RingSource>(r_, idx); }
    void teardown() override {
        if (r_) munmap(r_, sizeof(Ring));
        r_ = nullptr;
    }

private:
    Ring *r_ = nullptr;
};

}  // namespace
TVB_REGISTER("bare_ring", BareRing);
}  // namespace tvb
