// The ring side of `bridge out`: the reader slot it claims, reads with the
// source's own numbering, and records taken back after a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace tolvane::bridge {

// Records [from, to) of the source's numbering, taken back from the ring:
// the oldest may be gone already (lost), the next ones may have been
// reached by the writer while being copied (torn), the rest are intact.
struct TakeBack {
    uint64_t lost = 0, torn = 0;
    std::vector<uint8_t> cells;
    std::vector<uint32_t> lens;
    std::vector<uint32_t> pos_after;  // reader position after each record taken back
    std::string why;                  // set when none could be checked
};

class Source {
public:
    explicit Source(std::string stream);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Claims a reader slot; throws Fatal when the stream is missing or full.
    void claim();
    // Frees the slot a crashed relay left, through an attached handle.
    bool release_slot(int slot);
    // Gives the slot back (a clean stop: the next run takes back from the ring anyway).
    void close();

    int slot() const { return slot_; }
    uint32_t item_size() const { return item_; }
    uint64_t claim_seq() const { return claim_seq_; }
    bool own_count() const { return own_count_.load(std::memory_order_relaxed); }
    void* handle() const { return rd_; }
    uint32_t tail_pos() const;
    uint64_t pending() const;

    TakeBack take_back(uint64_t from, uint64_t to) const;
    // A copy of the parameter block that reads the same twice (a writer may be rewriting it).
    void read_params(std::vector<uint8_t>& out) const;

    struct Batch {
        uint32_t got = 0, skip = 0;   // the first `skip` of `got` are not to be relayed
        uint64_t missing = 0;         // records lost before them
        bool numbering_lost = false;  // the source's numbering cannot be followed from here
    };
    // Waits up to wait_ms, then reads up to max records into cells/lens.
    Batch read(uint64_t next_seq, uint32_t max, int wait_ms, std::vector<uint8_t>& cells,
               std::vector<uint32_t>& lens);

private:
    std::string stream_;
    void* attach_ = nullptr;  // keeps the stream open without claiming
    void* rd_ = nullptr;
    int slot_ = -1;
    uint32_t item_ = 0;
    uint64_t claim_seq_ = 0;
    std::atomic<bool> own_count_{false};  // read by the status line from the relay's thread
};

}  // namespace tolvane::bridge
