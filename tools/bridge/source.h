// The ring side of `bridge out`: the reader slot it claims and reads with
// the source's own numbering, from the oldest record the ring still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace tolvane::bridge {

class Source {
public:
    explicit Source(std::string stream);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Claims a reader slot; throws Fatal when the stream is missing or full.
    void claim();
    // Frees the slot a crashed relay left, through an attached handle, when
    // its owner is still that relay, now gone.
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

    // Moves the tail back to the oldest record the ring still holds (what a
    // previous run left unstored may be among them); its number.
    uint64_t rewind_to_oldest();
    // A copy of the parameter block that reads the same twice (a writer may be rewriting it).
    void read_params(std::vector<uint8_t>& out) const;

    struct Batch {
        uint32_t got = 0;             // records read, every one intact
        uint64_t missing = 0;         // records lost before them
        bool numbering_lost = false;  // the source's numbering cannot be followed from here
    };
    // Waits up to wait_ms, then reads up to max records into cells (room for
    // max cells of item_size bytes) and lens.
    Batch read(uint64_t next_seq, uint32_t max, int wait_ms, uint8_t* cells, std::vector<uint32_t>& lens);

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
