// Streams as the tool sees them: names, a header copy decoded through
// tolvane_layout.h's helpers, an inspection handle that never creates a
// stream nor claims a slot, and a reader that keeps its loss account.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane.hpp"

namespace tolvane {

// A stream named on the command line: the name the kx_ functions take and
// the file that holds it.
struct StreamName {
    std::string name;
    std::string file;
};

// The stream file of a stream name: backslashes become slashes, ".#" follows.
std::string stream_file_of(std::string_view name);

// Takes a stream name, or the stream file's own name ("acq.#" for "acq")
// when that file exists and "acq.#.#" does not.
StreamName resolve_stream(const std::string& arg);

// True when the stream file does not exist yet; throws Failure naming the
// reason when it cannot even be looked at (a folder the user may not enter).
bool stream_file_missing(const StreamName& s);

// Message of the last failed open, with a fallback naming the file.
std::string last_error_or(const std::string& fallback);

// One copy of a stream header, taken at one moment; every field is read
// through the kxl_ helpers.
class HeaderCopy {
public:
    HeaderCopy() = default;
    // The live header of the stream of handle h (any kind), copied by the
    // library without racing the writer.
    explicit HeaderCopy(void* h);

    uint32_t u32(unsigned off) const { return kxl_u32(raw_.data(), off); }
    uint32_t head() const { return u32(KX_HDR_HEAD); }
    uint32_t data_offset() const { return u32(KX_HDR_DATA_OFFSET); }
    uint32_t items() const { return u32(KX_HDR_ITEMS); }
    uint32_t item_size() const { return u32(KX_HDR_ITEM_SIZE); }
    uint32_t node_size() const { return kxl_node_size(raw_.data()); }
    uint32_t tail(int slot) const { return u32(KX_HDR_TAIL + 4u * unsigned(slot)); }
    uint8_t tail_map() const { return raw_[KX_HDR_TAIL_MAP]; }
    uint8_t ev_is_on(int slot) const { return raw_[KX_HDR_EV_IS_ON + unsigned(slot)]; }
    uint16_t period(int slot) const { return kxl_u16(raw_.data(), KX_HDR_PERIOD + 2u * unsigned(slot)); }
    uint32_t init_clock(int slot) const { return u32(KX_HDR_INIT_CLOCK + 4u * unsigned(slot)); }
    uint32_t clock() const { return u32(KX_HDR_CLOCK); }
    uint32_t elapsed() const { return u32(KX_HDR_ELAPSED); }

    uint64_t expected_file_size() const { return uint64_t(data_offset()) + uint64_t(items()) * node_size(); }
    // Offsets stored in the file, as the positions the kx_ functions report.
    uint32_t position(uint32_t offset) const { return node_size() ? offset / node_size() : 0; }
    uint32_t head_pos() const { return position(head()); }
    uint32_t tail_pos(int slot) const { return position(tail(slot)); }
    // Index 0..items-1 of the node at a stored offset, -1 when none.
    int64_t node_of(uint32_t offset) const { return kxl_node_of(raw_.data(), offset); }
    bool claimed(int slot) const { return kxl_slot_claimed(raw_.data(), slot) != 0; }
    int claimed_count() const;
    // Records between a slot's tail and the head, 0 to items - 1.
    uint32_t pending(int slot) const { return kxl_slot_pending(raw_.data(), slot); }
    // Writes still possible before the head laps that slot.
    uint32_t headroom(int slot) const { return kxl_slot_headroom(raw_.data(), slot); }
    // Forward distance in nodes between two stored offsets.
    uint32_t distance(uint32_t from, uint32_t to) const { return kxl_pending(raw_.data(), from, to); }

private:
    std::array<uint8_t, KX_HDR_SIZE> raw_{};
};

// Who holds a reader slot, as the library recorded it.
struct SlotOwner {
    int32_t state = KX_OWNER_FREE;  // KX_OWNER_*
    int64_t pid = 0;
    std::string command;  // a live owner's command name, when the system tells it
};

// The command name of a running process ("" when it cannot be read).
std::string process_command(int64_t pid);

// "pid 123 (cat)", "pid 123 dead", "pid 123 (other ns)", "unknown", "-".
std::string owner_text(const SlotOwner& o);

// The stream's writer as kx_WriterState tells it: "writing", "closed",
// "gone" or "unknown", with its pid and the count of writer opens.
struct WriterText {
    std::string state;
    int64_t pid = 0;
    uint64_t opens = 0;
};
WriterText writer_of(void* handle);

// Whether the stream has ended for a reader, the writer having closed it
// (or vanished) and every record it wrote read or counted lost; pid is then
// the writer's.
enum class StreamEnd { no, closed, gone };
StreamEnd stream_end(void* reader, int64_t& pid);

// A JSON object of a reader's published account: "received", "lost"
// (null when unknown) and "account": "exact", "unknown" or "none".
std::string json_account(const std::optional<TKxReaderAccount>& a);

// A handle from kx_Attach: inspects a stream without claiming a slot and
// without creating it; with readOnly, from kx_AttachReadOnly (read
// permission is enough). Throws Failure with the library's line on failure.
class Inspector {
public:
    explicit Inspector(const StreamName& s, bool readOnly = false);
    ~Inspector();
    Inspector(const Inspector&) = delete;
    Inspector& operator=(const Inspector&) = delete;

    void* handle() const { return h_; }
    // What the library said of the stream when attaching ("" when all is
    // well): for one, that it runs without its companion, and why.
    const std::string& note() const { return note_; }
    HeaderCopy header() const { return HeaderCopy(h_); }
    // A copy of the user area (the parameter block at its start).
    std::array<uint8_t, KX_USER_AREA_SIZE> user_area() const;
    // Records written, when the library can count them.
    std::optional<uint64_t> written() const;
    SlotOwner owner(int slot) const;
    // The account the slot's reader publishes (its own exact figures);
    // none when the slot publishes nothing.
    std::optional<TKxReaderAccount> account(int slot) const;
    // Length word of node `index` of the ring h describes, clamped to the item size.
    uint32_t node_length(const HeaderCopy& h, uint32_t index) const;

private:
    void* h_ = nullptr;
    std::string note_;
};

// A writer on the stream (kx_OpenWriteNodes), closed by its destructor on
// every way out. Throws Failure naming the file when the open fails, or
// when the stream's nodes hold fewer than min_item bytes (it existed, or
// appeared meanwhile, with smaller ones).
tolvane::Writer open_writer(const StreamName& s, int32_t item_size, int32_t freq, uint32_t nodes,
                            uint32_t min_item = 0);

// A reader with a claimed slot on a stream that must exist, released by
// the destructor (so on every way out that unwinds). It keeps the account
// of records lost to lapping so that a command can report them as they
// happen.
class StreamReader {
public:
    explicit StreamReader(const StreamName& s);

    void* handle() const { return r_ ? r_->handle() : nullptr; }
    int slot() const { return r_ ? r_->Slot() : -1; }
    uint32_t item_size() const { return r_ ? r_->ItemSize() : 0; }
    // Total lost since the claim; KX_LOST_UNKNOWN when it cannot be known.
    uint64_t lost() const { return r_ ? r_->Lost() : 0; }
    // Records lost since the last call (0 when unknown).
    uint64_t newly_lost();
    // Releases the slot now rather than at the end of the scope.
    void close() { r_.reset(); }

private:
    std::optional<tolvane::Reader> r_;
    uint64_t reported_ = 0;
};

}  // namespace tolvane
