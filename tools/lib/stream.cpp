/*
 * Opens streams by name and reads their shared state for the commands. A name maps to its file by
 * turning backslashes into slashes and adding ".#", and resolve_stream also accepts the file's own
 * name. Writers come from open_writer, readers from StreamReader, and Inspector attaches to look
 * at the header, slots, accounts and node lengths. Library failures become Failure, using the
 * library's last error when it has one. writer_of and stream_end turn kx_WriterState into text and
 * into whether a reader has reached the end of a finished stream.
 */
#include "lib/stream.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "lib/cli.h"

namespace tolvane {

namespace {
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::string stream_file_of(std::string_view name) {
    std::string f(name);
    for (char& c : f)
        if (c == '\\') c = '/';
    // "a\b" becomes "a/b.#".
    return f + ".#";
}

StreamName resolve_stream(const std::string& arg) {
    constexpr std::string_view suffix = ".#";
    // A bare ".#" is too short to strip, so it is taken as a name.
    if (arg.size() > suffix.size() && arg.ends_with(suffix)) {
        std::string base = arg.substr(0, arg.size() - suffix.size());
        // "x.#" means stream "x" only when x.# exists and x.#.# does not; if both exist, the
        // argument stays the name.
        if (exists(stream_file_of(base)) && !exists(stream_file_of(arg))) return {base, stream_file_of(base)};
    }
    return {arg, stream_file_of(arg)};
}

bool stream_file_missing(const StreamName& s) {
    struct stat st;
    if (::stat(s.file.c_str(), &st) == 0) return false;
    // Only ENOENT counts as missing; any other stat error, such as a permission error, is thrown.
    if (errno == ENOENT) return true;
    throw Failure(fmt::format("'{}': {}", s.file, std::strerror(errno)));
}

std::string last_error_or(const std::string& fallback) {
    const char* e = kx_LastError();
    // A null or empty library message falls back to the given text.
    return (e && *e) ? std::string(e) : fallback;
}

tolvane::Writer open_writer(const StreamName& s, int32_t item_size, int32_t freq, uint32_t nodes,
                            uint32_t min_item) {
    void* h = kx_OpenWriteNodes(s.name.c_str(), item_size, freq, nodes);
    if (!h) throw Failure(last_error_or(fmt::format("'{}': cannot open the stream file for writing", s.file)));
    tolvane::Writer w = tolvane::Writer::Adopt(h);
    // The handle's node size can differ from item_size; a node that holds less than min_item is
    // refused.
    if (w.ItemSize() < min_item)
        throw Failure(last_error_or(
            fmt::format("'{}': its nodes hold {} bytes, fewer than {}", s.file, w.ItemSize(), min_item)));
    return w;
}

// A snapshot taken once; later queries on it do not see changes to the stream.
HeaderCopy::HeaderCopy(void* h) { kx_CopyHeader(h, raw_.data(), uint32_t(raw_.size())); }

// The whole header page is copied through the library, and the user area is sliced from it.
std::array<uint8_t, KX_USER_AREA_SIZE> Inspector::user_area() const {
    std::array<uint8_t, KX_HEADER_PAGE> page{};
    kx_CopyHeader(h_, page.data(), uint32_t(page.size()));
    std::array<uint8_t, KX_USER_AREA_SIZE> area;
    std::memcpy(area.data(), page.data() + KX_USER_AREA, area.size());
    return area;
}

int HeaderCopy::claimed_count() const {
    int n = 0;
    // Each claimed slot adds one.
    for (int i = 0; i < KX_SLOTS; ++i) n += claimed(i);
    return n;
}

Inspector::Inspector(const StreamName& s, bool readOnly)
    : h_(readOnly ? kx_AttachReadOnly(s.name.c_str()) : kx_Attach(s.name.c_str())) {
    if (!h_) throw Failure(last_error_or(fmt::format("'{}': cannot open the stream file", s.file)));
    // Keeps the library's last message after a successful attach.
    note_ = kx_LastError();
}

Inspector::~Inspector() { kx_CloseWrite(h_); }

std::optional<uint64_t> Inspector::written() const {
    uint64_t n = kx_WrittenCount(h_);
    // KX_LOST_UNKNOWN marks a stream that does not count its records, which becomes nullopt.
    if (n == KX_LOST_UNKNOWN) return std::nullopt;
    return n;
}

SlotOwner Inspector::owner(int slot) const {
    SlotOwner o;
    o.state = kx_SlotOwner(h_, slot, &o.pid);
    // The command name is looked up only for a live owner.
    if (o.state == KX_OWNER_ALIVE) o.command = process_command(o.pid);
    return o;
}

std::string process_command(int64_t pid) {
    // The kernel's own short name (up to 15 bytes), one line.
    std::FILE* f = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "r");
    // Without a readable /proc entry the name is empty, and owner_text then shows only the pid.
    if (!f) return "";
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string name(buf, n);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

std::optional<TKxReaderAccount> Inspector::account(int slot) const {
    TKxReaderAccount a{};
    // Any result other than 1 means the slot has no account.
    if (kx_ReaderAccount(h_, slot, &a) != 1) return std::nullopt;
    return a;
}

std::string json_account(const std::optional<TKxReaderAccount>& a) {
    // A JSON fragment without braces, to be spliced into an object, for example "received": 10,
    // "lost": 2, "account": "exact".
    if (!a) return R"("received": null, "lost": null, "account": "none")";
    const bool exact = a->Lost != KX_LOST_UNKNOWN;
    return fmt::format(R"("received": {}, "lost": {}, "account": "{}")", a->Received,
                       exact ? std::to_string(a->Lost) : "null", exact ? "exact" : "unknown");
}

std::string owner_text(const SlotOwner& o) {
    switch (o.state) {
        case KX_OWNER_ALIVE:
            return o.command.empty() ? fmt::format("pid {}", o.pid) : fmt::format("pid {} ({})", o.pid, o.command);
        case KX_OWNER_DEAD: return fmt::format("pid {} dead", o.pid);
        case KX_OWNER_FOREIGN: return fmt::format("pid {} (other ns)", o.pid);
        case KX_OWNER_UNRECORDED: return "unknown";
        default: return "-";
    }
}

uint32_t Inspector::node_length(const HeaderCopy& h, uint32_t index) const {
    // Indexes past the ring's items give 0.
    if (index >= h.items()) return 0;
    const auto* base = static_cast<const uint8_t*>(kx_HeaderPtr(h_));
    // The node's length word is read at data_offset + index * node_size in the live mapping: with
    // offset 4096 and 64-byte nodes, index 3 is at byte 4288. It is capped at item_size so it
    // never exceeds a node.
    return std::min(kxl_u32(base, h.data_offset() + index * h.node_size()), h.item_size());
}

namespace {
tolvane::Reader open_existing(const StreamName& s) {
    try {
        return tolvane::Reader::Existing(s.name);
    } catch (const std::runtime_error& e) {
        std::string why = e.what();
        // A library message that mentions slots is replaced with one that gives the slot count and
        // points to info.
        if (why.find("slots") != std::string::npos)
            why = fmt::format("'{}': all {} reader slots are claimed by live readers (see 'tolvane info {}')",
                              s.file, int(KX_SLOTS), s.name);
        throw Failure(why.empty() ? fmt::format("'{}': cannot open the stream file for reading", s.file) : why);
    }
}
}  // namespace

StreamReader::StreamReader(const StreamName& s) : r_(open_existing(s)) {}

uint64_t StreamReader::newly_lost() {
    uint64_t total = lost();
    // Reports only growth since the last call. Totals of 5 and then 8 give 5 and then 3; an
    // unknown or unchanged total gives 0.
    if (total == KX_LOST_UNKNOWN || total <= reported_) return 0;
    uint64_t n = total - reported_;
    reported_ = total;
    return n;
}

WriterText writer_of(void* handle) {
    TKxWriterInfo info{};
    const int32_t st = kx_WriterState(handle, &info);
    static const char* const names[] = {"unknown", "writing", "closed", "gone"};
    // States 0 to 3 get names; any other state reads "unknown".
    return WriterText{st >= 0 && st <= 3 ? names[st] : "unknown", info.Pid, info.Opens};
}

// The state is loaded before the count: a close is recorded after the
// writer's last record.
StreamEnd stream_end(void* reader, int64_t& pid) {
    TKxWriterInfo wi{};
    const int32_t st = kx_WriterState(reader, &wi);
    // Only a closed or gone writer can have ended the stream.
    if (st != KX_WRITER_CLOSED && st != KX_WRITER_GONE) return StreamEnd::no;
    const uint64_t written = kx_WrittenCount(reader), at = kx_ReadSeq(reader);
    // The end is reached when the reader's next number has caught up with the written count:
    // written 100 and at 100 is the end, while at 99 is not.
    if (written == KX_LOST_UNKNOWN || at == KX_LOST_UNKNOWN || at < written) return StreamEnd::no;
    pid = wi.Pid;
    return st == KX_WRITER_CLOSED ? StreamEnd::closed : StreamEnd::gone;
}

}  // namespace tolvane
