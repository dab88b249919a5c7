// The destination stream of `bridge in`, with its resume point (anchor.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anchor.h"
#include "bridge.h"
#include "wire.h"

namespace tolvane::bridge {

class Sink {
public:
    Sink(const InOptions& o, uint32_t source) : o_(o), source_(source) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink();

    // Opens the destination when it exists already; otherwise on the first message.
    void open_existing();
    void open(uint32_t item_size);
    bool is_open() const { return h_ != nullptr; }
    uint32_t item_size() const { return item_; }
    std::optional<uint64_t> floor_js_seq() const { return a_.js_seq ? std::optional(a_.js_seq) : std::nullopt; }
    bool resuming() const { return resumed_; }
    // The JetStream stream holds fewer messages than were applied: it was re-created.
    void forget_floor();

    enum class Applied { Done, Old, Stopped };
    // Applies one message in chain order. Old: at or below the floor, so
    // applied before; Stopped: a stop came while waiting for B's readers.
    Applied apply(const Decoded& d, uint64_t js_seq);

    uint64_t records = 0, bytes = 0, lost = 0, duplicates = 0, params = 0, last_stamp_ns = 0, waited_ns = 0;
    uint64_t next_seq() const { return a_.next_seq; }
    // kUnknown once the relay's numbering started over or its source changed.
    uint64_t losses_total() const { return a_.losses; }

private:
    static constexpr uint64_t kUnset = ~0ull;
    void add_losses(uint64_t n);
    void count_gap(const Header& h);
    void apply_loss(const Header& h);
    bool write_records(const Decoded& d);
    uint32_t room() const;
    bool wait_room();

    const InOptions& o_;
    uint32_t source_;
    void* h_ = nullptr;
    uint8_t* user_ = nullptr;
    uint32_t item_ = 0, items_ = 0;
    std::vector<uint8_t> scratch_;
    Anchor a_{};
    bool resumed_ = false;
};

}  // namespace tolvane::bridge
