/*
 * Turns stream, slot and relay figures into the text of the /metrics page. MetricsText collects
 * samples per declared family and writes each family as one block. render_metrics declares the
 * stream and slot families from a fixed table, then fills them from each stream's state and this
 * server's reader figures. add_relay_metrics then appends families read from the last status line
 * of each relay file. A name must be declared before add is called, because samples for an
 * undeclared name are dropped. The output order follows the order of declaration, not the order in
 * which samples arrive.
 */
#include "metrics.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tolvane::serve {

namespace {

// Escapes the three characters the exposition format reserves inside a quoted label value: a"b
// becomes a\"b, and a newline becomes the two characters \n.
std::string escape_label(const std::string& v) {
    std::string o;
    for (char c : v) {
        if (c == '\\') o += "\\\\";
        else if (c == '"') o += "\\\"";
        else if (c == '\n') o += "\\n";
        else o += c;
    }
    return o;
}

// NaN and the infinities get the spellings the format expects. Any other value uses fmt's shortest
// form that reads back as the same double.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

}  // namespace

void MetricsText::declare(const std::string& name, const std::string& type, const std::string& help) {
    // Declaring a name a second time changes nothing: the first type, help text and position are
    // kept.
    if (families_.count(name)) return;
    order_.push_back(name);
    families_[name] = {type, help, {}};
}

void MetricsText::add(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
                      double value) {
    auto it = families_.find(name);
    // Samples for a family that was never declared are silently dropped.
    if (it == families_.end()) return;
    std::string l;
    // Labels are joined with commas in the order given. Values are escaped; label names are
    // written as they stand.
    for (const auto& [k, v] : labels) l += fmt::format("{}{}=\"{}\"", l.empty() ? "" : ",", k, escape_label(v));
    // With no labels the braces are left out, so a sample reads as name 3 or as
    // name{stream="a",slot="0"} 3.
    it->second.lines += fmt::format("{}{}{}{} {}\n", name, l.empty() ? "" : "{", l, l.empty() ? "" : "}", number(value));
}

std::string MetricsText::text() const {
    std::string o;
    for (const auto& n : order_) {
        const Family& f = families_.at(n);
        // A declared family with no samples is skipped entirely, so HELP and TYPE lines never
        // appear without a sample under them.
        if (f.lines.empty()) continue;
        o += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}", n, f.help, n, f.type, f.lines);
    }
    return o;
}

// The families of the stream and slot figures, in the order /metrics shows them.
struct FamilyDecl {
    const char* name;
    const char* type;
    const char* help;
};
constexpr FamilyDecl kStreamFamilies[] = {
    {"tolvane_stream_nodes", "gauge", "Nodes in the stream's ring."},
    {"tolvane_stream_item_size_bytes", "gauge", "Payload capacity of one node."},
    {"tolvane_stream_head_position", "gauge", "Position of the head (the node written next)."},
    {"tolvane_stream_records_written_total", "counter",
     "Records written: the writer's own count, or those seen while this server watched when that is unknown."},
    {"tolvane_stream_write_rate_records_per_second", "gauge", "Writer's rate over the last half second."},
    {"tolvane_stream_seconds_since_last_write", "gauge",
     "Seconds since the head last moved (counted from when this server began watching)."},
    {"tolvane_stream_claimed_slots", "gauge", "Reader slots claimed."},
    {"tolvane_stream_writer_state", "gauge",
     "1 for the state the stream's writer is in (writing, closed, gone, unknown), 0 for the others."},
    {"tolvane_stream_writer_pid", "gauge", "Process id of the writer that opened the stream last."},
    {"tolvane_stream_writers_opened_total", "counter", "Writer opens of the stream since its companion was made."},
    {"tolvane_slot_claimed", "gauge", "1 while the reader slot is claimed."},
    {"tolvane_slot_tail_position", "gauge", "Position of the slot's tail (the node it reads next)."},
    {"tolvane_slot_backlog_records", "gauge", "Records written and not yet read by the slot."},
    {"tolvane_slot_lag_seconds", "gauge", "Backlog divided by the writer's current rate."},
    {"tolvane_slot_read_rate_records_per_second", "gauge", "Slot's reading rate over the last half second."},
    {"tolvane_slot_laps_total", "counter", "Times the head was seen overrunning the slot's tail."},
    {"tolvane_slot_records_lost_total", "counter",
     "Records the slot's reader lost to laps, as the reader itself counts them (left out while unknown)."},
    {"tolvane_slot_records_received_total", "counter", "Records the slot's reader received, as it counts them."},
    {"tolvane_slot_records_lost_estimate", "gauge",
     "Records lost to laps as this server's sampling saw them, for a reader that publishes no account of its own."},
    {"tolvane_slot_about_to_be_lapped", "gauge", "1 when the backlog fills most of the ring."},
    {"tolvane_slot_not_moving", "gauge", "1 when records are pending and the tail has not moved."},
    {"tolvane_serve_viewers", "gauge", "Browsers viewing the stream through this server."},
};

std::string render_metrics(const std::vector<StreamState>& streams, const std::map<std::string, ReaderFigures>& readers,
                           const std::vector<std::string>& relay_files) {
    MetricsText m;
    // Declaring every family before any sample fixes the output order to this table, whichever
    // stream adds its samples first.
    for (const auto& f : kStreamFamilies) m.declare(f.name, f.type, f.help);
    for (const auto& s : streams) {
        // A stream that is still waiting contributes no series at all.
        if (s.waiting) continue;
        std::vector<std::pair<std::string, std::string>> st{{"stream", s.name}};
        m.add("tolvane_stream_nodes", st, s.items);
        m.add("tolvane_stream_item_size_bytes", st, s.item_size);
        m.add("tolvane_stream_head_position", st, s.head_position);
        // When the writer's own count is unknown, the count seen while this server watched is
        // reported under the same name.
        m.add("tolvane_stream_records_written_total", st, double(s.written_known ? s.records_written : s.records_seen));
        m.add("tolvane_stream_write_rate_records_per_second", st, s.write_rate);
        m.add("tolvane_stream_seconds_since_last_write", st, s.since_last_write);
        m.add("tolvane_stream_claimed_slots", st, s.claimed_slots);
        // One series per state, as a state set: a stream that dies shows as a
        // change of the series at 1, not as a code to decode.
        static const char* const states[] = {"unknown", "writing", "closed", "gone"};
        // writer_state indexes the states array. For example, writer_state 2 gives closed 1 and
        // unknown, writing and gone 0. A value outside 0 to 3 leaves all four series at 0.
        for (int k = 0; k < 4; ++k)
            m.add("tolvane_stream_writer_state", {{"stream", s.name}, {"state", states[k]}}, s.writer_state == k);
        // A pid of 0 is left out rather than shown.
        if (s.writer_pid) m.add("tolvane_stream_writer_pid", st, double(s.writer_pid));
        m.add("tolvane_stream_writers_opened_total", st, double(s.writer_opens));
        auto r = readers.find(s.name);
        // A stream with no entry in readers shows 0 viewers.
        m.add("tolvane_serve_viewers", st, r == readers.end() ? 0 : double(r->second.viewers));
        for (int i = 0; i < KX_SLOTS; ++i) {
            const SlotState& sl = s.slots[i];
            std::vector<std::pair<std::string, std::string>> l{{"stream", s.name}, {"slot", std::to_string(i)}};
            // claimed is written for every slot as 0 or 1. The other slot figures are written only
            // for claimed slots.
            m.add("tolvane_slot_claimed", l, sl.claimed);
            if (!sl.claimed) continue;
            // own is true when this slot is the one this server's own reader holds on the stream.
            bool own = r != readers.end() && r->second.slot == i;
            m.add("tolvane_slot_tail_position", l, sl.tail_position);
            m.add("tolvane_slot_backlog_records", l, sl.pending);
            m.add("tolvane_slot_lag_seconds", l, sl.lag_seconds);
            m.add("tolvane_slot_read_rate_records_per_second", l, sl.read_rate);
            m.add("tolvane_slot_laps_total", l, double(sl.laps));
            // The lost count comes from the reader's published account when there is one, and is
            // written only while lost_known is set. Failing that, this server's own reader figures
            // are used, again only when known. Otherwise the sampled estimate goes under a
            // separate name, so measured and estimated counts never share a family.
            if (sl.account) {
                m.add("tolvane_slot_records_received_total", l, double(sl.received));
                if (sl.lost_known) m.add("tolvane_slot_records_lost_total", l, double(sl.lost));
            } else if (own) {
                if (r->second.lost_known) m.add("tolvane_slot_records_lost_total", l, double(r->second.lost));
            } else {
                m.add("tolvane_slot_records_lost_estimate", l, double(sl.lost_sampled));
            }
            m.add("tolvane_slot_about_to_be_lapped", l, sl.about_to_be_lapped);
            m.add("tolvane_slot_not_moving", l, sl.not_moving);
        }
    }
    // Relay families are declared after the stream families, so they appear after them in the
    // text.
    add_relay_metrics(m, relay_files);
    return m.text();
}

// The last complete line of a file, reading at most its last 64 KiB.
static std::string last_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unopenable file yields an empty string, which the JSON parse then rejects.
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // At most the last 65536 bytes are read, so a large file costs no more than that.
    std::streamoff from = std::max<std::streamoff>(0, size - 65536);
    in.seekg(from);
    std::string tail(size_t(size - from), '\0');
    in.read(tail.data(), std::streamsize(tail.size()));
    tail.resize(size_t(in.gcount()));
    size_t end = tail.rfind('\n');
    // With no newline in the tail there is no complete line, and the result is empty.
    if (end == std::string::npos) return {};
    // Examples: for "a\nb\n", end is 3 and the previous newline is at 1, so the result is "b". For
    // "a\nb", end is 1 and no earlier newline exists, so begin becomes 0 and the result is "a".
    size_t begin = tail.rfind('\n', end == 0 ? 0 : end - 1);
    // begin equals end only when end is 0 and the search from 0 finds that same newline; the line
    // is then empty.
    begin = (begin == std::string::npos || begin >= end) ? 0 : begin + 1;
    return tail.substr(begin, end - begin);
}

// The relay's status fields as metrics with conventional names and types:
// its cumulative counts are counters, its rates and levels gauges. Fields
// not in this table are left out, so no field can collide with a name of
// ours or with another field.
struct RelayField {
    const char* field;
    const char* metric;
    const char* type;
    double scale;
    const char* help;
};
constexpr RelayField kRelayFields[] = {
    {"connected", "tolvane_relay_connected", "gauge", 1, "1 while the relay is connected to the broker."},
    {"records_per_s", "tolvane_relay_rate_records_per_second", "gauge", 1, "Records per second since the previous status line."},
    {"mb_per_s", "tolvane_relay_rate_bytes_per_second", "gauge", 1e6, "Bytes per second since the previous status line."},
    {"written", "tolvane_relay_records_written_total", "counter", 1, "Records the incoming relay wrote to its stream."},
    {"relayed", "tolvane_relay_records_relayed_total", "counter", 1, "Records the outgoing relay published."},
    {"messages", "tolvane_relay_messages_total", "counter", 1, "Messages the outgoing relay published."},
    {"lost", "tolvane_relay_records_lost_total", "counter", 1, "Records the relay lost (left out while unknown)."},
    {"redelivered", "tolvane_relay_messages_redelivered_total", "counter", 1, "Messages the incoming relay got again."},
    {"direct_gets", "tolvane_relay_direct_gets_total", "counter", 1, "Messages the incoming relay fetched one by one."},
    {"waited_for_readers_s", "tolvane_relay_waited_for_readers_seconds_total", "counter", 1,
     "Seconds the incoming relay waited for its stream's readers."},
    {"lag_msgs", "tolvane_relay_lag_messages", "gauge", 1, "Messages waiting for the incoming relay."},
    {"lag_records", "tolvane_relay_lag_records", "gauge", 1, "Records waiting for the outgoing relay."},
    {"next_seq", "tolvane_relay_next_sequence", "gauge", 1, "Sequence number the incoming relay expects next."},
    {"spooled_records", "tolvane_relay_spooled_records", "gauge", 1, "Records the outgoing relay holds on disk."},
    {"spooled_bytes", "tolvane_relay_spooled_bytes", "gauge", 1, "Bytes the outgoing relay holds on disk."},
    {"final", "tolvane_relay_final", "gauge", 1, "1 when the line is the relay's last (it ended)."},
};

void add_relay_metrics(MetricsText& m, const std::vector<std::string>& files) {
    m.declare("tolvane_relay_status_age_seconds", "gauge", "Seconds since the relay last wrote its status line.");
    for (const auto& f : kRelayFields) m.declare(f.metric, f.type, f.help);
    for (const auto& f : files) {
        struct stat st;
        // A file that cannot be stat'ed adds nothing, not even an age sample.
        if (::stat(f.c_str(), &st) != 0) continue;
        // The relay label comes from the file name after the last '/'. A path with no '/' is used
        // whole, because npos plus 1 wraps to 0.
        std::string relay = label_text(f.substr(f.find_last_of('/') + 1));
        m.add("tolvane_relay_status_age_seconds", {{"relay", relay}},
              std::max(0.0, double(std::time(nullptr) - st.st_mtime)));
        // Parsing without exceptions turns bad JSON into a discarded value, which is not an
        // object. The file's fields are then skipped, but its age sample stays.
        auto j = nlohmann::json::parse(last_line(f), nullptr, false);
        if (!j.is_object()) continue;
        for (const auto& rf : kRelayFields) {
            auto it = j.find(rf.field);
            // Missing fields are left out, and so are strings, nulls, arrays and objects.
            if (it == j.end() || !(it->is_number() || it->is_boolean())) continue;
            // true and false become 1 and 0.
            double v = it->is_boolean() ? double(it->get<bool>()) : it->get<double>();
            // A negative lost value means the relay cannot know the count, so no sample is
            // written.
            if (std::string_view(rf.field) == "lost" && v < 0) continue;  // the relay cannot know
            // scale converts the units: mb_per_s 2.5 becomes 2500000 bytes per second.
            m.add(rf.metric, {{"relay", relay}}, v * rf.scale);
        }
    }
}

}  // namespace tolvane::serve
