/*
 * Keeps a live table of streams and their slot states for the server, plus the text helpers that
 * make file names safe to show. The constructor runs one rescan and then starts a sampler thread.
 * That thread rescans the source every half second and samples every tracked header every couple
 * of milliseconds. Each sample compares the fresh header with the previous one to count writes,
 * tail moves and laps. Sampling and the attach bookkeeping take `mu_`, as do `snapshot`, `find`
 * and `kx_name_of`, so readers copy state that a sample has fully updated.
 */
#include "streams.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "lib/records.h"
#include "lib/stream.h"
#include "tolvane_layout.h"

namespace tolvane::serve {

namespace {

constexpr double kSampleSeconds = 0.002;  // the head cannot lap unseen below ~2 M records/s
constexpr double kRescanSeconds = 0.5;
constexpr double kRateWindow = 0.5;

// Fills the slot's owner text from the owner state and pid, and adds the process command only for
// a live owner. `dead` is set only for `KX_OWNER_DEAD`, not for an unknown owner.
void LookUpOwner(void* h, int slot, SlotState& sl) {
    SlotOwner o;
    o.state = kx_SlotOwner(h, slot, &o.pid);
    if (o.state == KX_OWNER_ALIVE) o.command = label_text(process_command(o.pid));
    sl.owner = owner_text(o);
    sl.dead = o.state == KX_OWNER_DEAD;
}


}  // namespace

// With no '/', `find_last_of` gives npos and npos + 1 wraps to 0, so the whole name is kept;
// "/run/a/b" gives "b".
std::string shown_name(const std::string& kx_name) { return label_text(kx_name.substr(kx_name.find_last_of('/') + 1)); }

std::string label_text(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 1 for ASCII, 2, 3 or 4 for 110, 1110 or 11110
        // prefixes, and 0 for a continuation or invalid lead, which then fails `ok`.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (ok && n > 1) {  // no overlong forms, surrogates or code points past U+10FFFF
            // `0x7f >> n` keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
            // for four.
            uint32_t cp = c & (0x7f >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
            ok = cp >= (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u) && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        }
        // The control check looks only at the lead byte, so it escapes C0 controls and DEL; any
        // multi-byte lead is at least 0xC2 and passes.
        if (ok && c >= 0x20 && c != 0x7f) {
            o.append(s, i, n);
            i += n;
        } else {
            // Only the one failing byte is escaped before scanning resumes, so a bad lead followed
            // by continuation bytes becomes one %XX per byte; "\x01" gives "%01".
            o += fmt::format("%{:02X}", c);
            ++i;
        }
    }
    return o;
}

double mono_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool plain_stream_name(const std::string& s) {
    // The leading-dot test also rejects "." and "..".
    if (s.empty() || s.size() > 200 || s[0] == '.') return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return c > 0x20 && c != 0x7f && c != '/' && c != '\\' && c != '%';
    });
}

std::string field_text(const char* p, size_t n) {
    std::string s;
    // Stops at the first NUL or after n bytes, whichever comes first, so an unterminated field
    // still ends.
    for (size_t i = 0; i < n && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7f) ? p[i] : '?';
    return s;
}

std::optional<FileId> file_id(const std::string& path) {
    struct stat st;
    // `stat` follows symlinks, so a link to a regular file gets the target's identity; anything
    // else gives no id.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// `prev` is the header seen at the last sample and is the baseline for every delta. The window
// fields collect counts for the rate computed every `kRateWindow`.
struct StreamTable::Tracked {
    void* h = nullptr;
    FileId id;
    StreamState st;
    uint8_t prev[KX_HDR_SIZE]{};
    double started = 0, last_write = 0, window_start = 0;
    uint64_t window_records = 0;
    std::array<uint64_t, KX_SLOTS> window_moved{};
    std::array<double, KX_SLOTS> last_move{};

    ~Tracked() { kx_CloseWrite(h); }
};

// The first rescan runs before the thread starts, so a snapshot taken right after construction
// already lists the streams that exist.
StreamTable::StreamTable(StreamSource src, Warnings w) : src_(std::move(src)), warn_(w) {
    rescan(mono_seconds());
    thread_ = std::thread([this] { run(); });
}

StreamTable::~StreamTable() {
    // The loop checks `stop_` once per pass, so the join waits for at most one sample pass plus
    // one short sleep.
    stop_ = true;
    thread_.join();
}

void StreamTable::run() {
    pthread_setname_np(pthread_self(), "serve-sampler");
    double next_scan = mono_seconds() + kRescanSeconds;
    while (!stop_.load(std::memory_order_relaxed)) {
        double now = mono_seconds();
        if (now >= next_scan) {
            rescan(now);
            next_scan = now + kRescanSeconds;
        }
        {
            std::lock_guard lk(mu_);
            for (auto& [name, t] : streams_) sample(*t, now);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kSampleSeconds));
    }
}

// Streams come and go with their files; a file replaced under the same
// name is attached afresh.
void StreamTable::rescan(double now) {
    std::map<std::string, std::string> present;  // name -> kx name
    if (!src_.dir.empty()) {
        if (DIR* d = ::opendir(src_.dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string f = e->d_name;
                // Only "NAME.#" entries with a non-empty NAME count; the stream name is the entry
                // without the ".#" suffix.
                if (f.size() <= 2 || !f.ends_with(".#")) continue;
                std::string name = f.substr(0, f.size() - 2);
                if (plain_stream_name(name)) present[label_text(name)] = src_.dir + "/" + name;
            }
            ::closedir(d);
        }
    } else {
        // `emplace` keeps the first of several names that share a shown name.
        for (const auto& n : src_.names) present.emplace(shown_name(n), n);
    }
    std::map<std::string, std::unique_ptr<Tracked>> fresh;
    for (const auto& [name, kx] : present) {
        auto id = file_id(stream_file_of(kx));
        if (!id) continue;
        {
            std::lock_guard lk(mu_);
            auto it = streams_.find(name);
            if (it != streams_.end() && it->second->id == *id) {
                it->second->st.params = published_params(it->second->h);
                continue;
            }
        }
        void* h = kx_AttachReadOnly(kx.c_str());  // read permission is enough to watch
        if (!h) continue;
        auto t = std::make_unique<Tracked>();
        t->h = h;
        t->id = *id;
        t->st.name = name;
        t->st.kx_name = kx;
        t->st.params = published_params(h);
        // Seeding `prev` from the current header means the first sample counts only writes made
        // after attaching.
        kx_CopyHeader(h, t->prev, KX_HDR_SIZE);
        t->started = t->last_write = t->window_start = now;
        t->last_move.fill(now);
        fresh[name] = std::move(t);
    }
    std::lock_guard lk(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
        // Drops streams no longer present, those replaced by a fresh attach under the same name,
        // and those whose file has vanished since the lookup.
        if (!present.count(it->first) || fresh.count(it->first) || !file_id(stream_file_of(it->second->st.kx_name)))
            it = streams_.erase(it);
        else
            ++it;
    }
    for (auto& [name, t] : fresh) streams_[name] = std::move(t);
}

void StreamTable::sample(Tracked& t, double now) {
    uint8_t h[KX_HDR_SIZE];
    kx_CopyHeader(t.h, h, sizeof h);
    StreamState& s = t.st;
    s.items = kxl_u32(h, KX_HDR_ITEMS);
    s.item_size = kxl_u32(h, KX_HDR_ITEM_SIZE);
    uint32_t node = kxl_node_size(h);
    uint32_t head = kxl_u32(h, KX_HDR_HEAD);
    // The head and tail values are divided by the node size to show positions; a zero node size
    // shows 0.
    s.head_position = node ? head / node : 0;
    uint32_t adv = kxl_pending(h, kxl_u32(t.prev, KX_HDR_HEAD), head);
    if (adv) t.last_write = now;
    s.records_seen += adv;
    uint64_t written = kx_WrittenCount(t.h);
    s.written_known = written != KX_LOST_UNKNOWN;
    s.records_written = s.written_known ? written : 0;
    TKxWriterInfo wi{};
    s.writer_state = kx_WriterState(t.h, &wi);
    s.writer_pid = wi.Pid;
    s.writer_opens = wi.Opens;
    t.window_records += adv;
    s.claimed_slots = 0;
    for (int i = 0; i < KX_SLOTS; ++i) {
        SlotState& sl = s.slots[i];
        bool claimed = kxl_slot_claimed(h, i);
        uint32_t tail = kxl_u32(h, KX_HDR_TAIL + 4u * unsigned(i));
        // A slot that changes between claimed and released starts over with zeroed counters and a
        // fresh owner lookup.
        if (claimed != sl.claimed) {  // claimed or released since the last sample
            sl = SlotState{};
            sl.claimed = claimed;
            if (claimed) LookUpOwner(t.h, i, sl);
            t.window_moved[i] = 0;
            t.last_move[i] = now;
        } else if (claimed) {
            uint32_t moved = kxl_pending(h, kxl_u32(t.prev, KX_HDR_TAIL + 4u * unsigned(i)), tail);
            uint64_t before = kxl_slot_pending(t.prev, i);
            if (moved) {
                t.window_moved[i] += moved;
                t.last_move[i] = now;
            } else if (before + adv >= s.items && s.items) {
                ++sl.laps;
                sl.lost_sampled += before + adv - (s.items - 1);
            }
        }
        if (!claimed) continue;
        ++s.claimed_slots;
        sl.tail_position = node ? tail / node : 0;
        sl.pending = kxl_slot_pending(h, i);
        sl.still_seconds = now - t.last_move[i];
        TKxReaderAccount a{};
        sl.account = kx_ReaderAccount(t.h, i, &a) == 1;
        sl.received = sl.account ? a.Received : 0;
        sl.lost_known = !sl.account || a.Lost != KX_LOST_UNKNOWN;
        sl.lost_estimated = !sl.account;
        // Order of choice: the sampled estimate when there is no account, else the reader's own
        // count, else 0 when the reader reports it as unknown.
        sl.lost = !sl.account ? sl.lost_sampled : sl.lost_known ? a.Lost : 0;
    }
    std::memcpy(t.prev, h, sizeof h);
    s.since_last_write = now - t.last_write;
    // Rates are records per window length: 600 records over 0.5 s gives 1200 per second.
    if (now - t.window_start >= kRateWindow) {
        double dt = now - t.window_start;
        s.write_rate = double(t.window_records) / dt;
        for (int i = 0; i < KX_SLOTS; ++i) {
            s.slots[i].read_rate = double(t.window_moved[i]) / dt;
            if (s.slots[i].claimed) LookUpOwner(t.h, i, s.slots[i]);  // a look at /proc: once a window
            t.window_moved[i] = 0;
        }
        t.window_records = 0;
        t.window_start = now;
    }
    for (auto& sl : s.slots) {
        if (!sl.claimed) continue;
        // Lag uses the last window's rate: 300 pending at 1200 per second is 0.25 s; a zero rate
        // shows 0.
        sl.lag_seconds = s.write_rate > 0 ? sl.pending / s.write_rate : 0;
        // With items=100 and lap_percent=90, 90 pending is enough to set the warning.
        sl.about_to_be_lapped = s.items && 100.0 * sl.pending / s.items >= warn_.lap_percent;
        sl.not_moving = sl.pending > 0 && sl.still_seconds >= warn_.stall_seconds;
    }
}

// A stream named on the command line is listed before its file exists.
static StreamState waiting_state(const std::string& kx_name) {
    StreamState s;
    s.waiting = true;
    s.name = shown_name(kx_name);
    s.kx_name = kx_name;
    return s;
}

// The named stream shown as `name`, if any.
static const std::string* named(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (shown_name(n) == name) return &n;
    return nullptr;
}

std::vector<StreamState> StreamTable::snapshot() const {
    std::lock_guard lk(mu_);
    std::vector<StreamState> out;
    for (const auto& [name, t] : streams_) out.push_back(t->st);
    for (const auto& n : src_.names)
        if (!streams_.count(shown_name(n)) && named(src_.names, shown_name(n)) == &n) out.push_back(waiting_state(n));
    return out;
}

std::optional<StreamState> StreamTable::find(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it != streams_.end()) return it->second->st;
    // A name given on the command line but with no file yet still resolves, as a waiting state.
    if (const std::string* n = named(src_.names, name)) return waiting_state(*n);
    return std::nullopt;
}

std::optional<std::string> StreamTable::kx_name_of(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it != streams_.end()) return it->second->st.kx_name;
    if (const std::string* n = named(src_.names, name)) return *n;
    return std::nullopt;
}

}  // namespace tolvane::serve
