/*
 * Keeps a spool of length-prefixed messages in numbered segment files in one folder. append writes
 * each message straight to the current segment's descriptor and rotates segments by size, and
 * stored_upto deletes segments whose every message is at or below the stored chain number. The
 * constructor lists segments an earlier run left for the same subject key; scan_left reads them
 * back, adopt_left keeps the ones still needed until stored, and drop_left removes the rest, so
 * both must come before drop_left. A thread started by the constructor syncs finished segments,
 * the open one and the folder, sharing the dirty flags, finished_ and the error with appenders
 * under m_; check or the next append turns a sync error into Fatal.
 */
#include "spoolfiles.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <sys/uio.h>
#include <unistd.h>

#include "durable.h"
#include "natsutil.h"

namespace tolvane::bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".spool";
// Numbers are zero-padded to a fixed twelve digits, so names sort by number and the constructor
// can match them by exact length.
constexpr size_t kDigits = 12;

// File names take the subject with anything but letters, digits, - and . made _.
std::string key_of(const std::string& subject) {
    std::string k;
    // For example the subject "orders.*" gives the key "orders._".
    for (char c : subject) k += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return k;
}

}  // namespace

SpoolFiles::SpoolFiles(std::string dir, const std::string& subject, uint64_t segment_bytes)
    : dir_(std::move(dir)), key_(key_of(subject)), segment_bytes_(segment_bytes) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec || !fs::is_directory(dir_, ec))
        throw Fatal(1, fmt::format("cannot make the spool folder {}: {}", dir_, ec ? ec.message() : "not a folder"));
    // The probe ends in ".probe", not kSuffix, so the scan below never takes it for a segment.
    const std::string probe = dir_ + "/" + key_ + ".probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (!f) throw Fatal(1, fmt::format("cannot write in the spool folder {}: {}", dir_, std::strerror(errno)));
    std::fclose(f);
    fs::remove(probe, ec);
    // The map orders the found segments by number, which makes left_ oldest first.
    std::map<uint64_t, std::string> found;
    const std::string prefix = key_ + ".";
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        // Only key.NNNNNNNNNNNN.spool matches: with key "orders", "orders.000000000007.spool"
        // gives number 7, while names of other lengths or prefixes are skipped.
        if (name.size() != prefix.size() + kDigits + std::strlen(kSuffix) || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(kSuffix))
            continue;
        const std::string digits = name.substr(prefix.size(), kDigits);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        found[std::stoull(digits)] = e.path().string();
    }
    for (auto& [number, path] : found) left_.push_back(Left{number, path});
    // New numbers continue past the highest found, so this run never reuses an earlier run's name:
    // found 3 and 7 give 8.
    next_number_ = found.empty() ? 0 : found.rbegin()->first + 1;
    // Started last, once every member the thread reads is set.
    syncer_ = std::thread([this] { sync_loop(); });
}

SpoolFiles::~SpoolFiles() {
    {
        std::lock_guard lk(m_);
        // Set under m_ so the syncer's wait predicate cannot miss it.
        quit_ = true;
    }
    cv_.notify_one();
    syncer_.join();  // its last round syncs what is still owed
    // Closed only after the join, because until then the syncer may still take a descriptor from
    // f_.
    if (f_) std::fclose(f_);
}

// Syncs outside the lock (on a second descriptor of the open segment), so
// that appending never waits for the disk.
void SpoolFiles::sync_loop() {
    std::unique_lock lk(m_);
    for (bool last = false; !last;) {
        // Wakes at once for a stop or a finished segment, otherwise every kSyncMs.
        cv_.wait_for(lk, kSyncMs, [this] { return quit_ || !finished_.empty(); });
        last = quit_;
        // Everything owed is taken and the flags cleared under the lock; an append after the
        // unlock marks them dirty again for the next round.
        std::vector<Finished> done;
        done.swap(finished_);
        const int fd = data_dirty_ ? durable::share(f_) : -1;
        // The path is copied now, because segs_ may change while the lock is released.
        const std::string current = fd >= 0 ? segs_.back().path : "";
        const bool folder = folder_dirty_;
        data_dirty_ = folder_dirty_ = false;
        lk.unlock();
        int err = 0;
        std::string failed;
        // Only the first failure of a round is kept, but every sync of the round is still tried.
        auto check = [&](int e, const std::string& what) {
            if (e && !err) err = e, failed = what;
        };
        // From open_next on, the syncer owns each finished FILE and closes it here.
        for (const Finished& s : done) check(durable::sync_and_close(s.f), "file " + s.path);
        if (fd >= 0) check(durable::sync_data(fd), "file " + current);
        durable::close(fd);
        // The folder after the data: a name found after a crash has its bytes.
        if (folder) check(durable::sync_folder(dir_), "folder " + dir_);
        lk.lock();
        // Only the first error ever is kept, and later rounds keep syncing.
        if (err && sync_error_.empty()) {
            sync_error_ = fmt::format("cannot sync the spool {} to the disk: {}", failed, std::strerror(err));
            sync_failed_.store(true, std::memory_order_release);  // pairs with check()'s acquire
        }
    }
}

void SpoolFiles::check() const {
    // The common case costs one atomic load; the lock is taken only to read the message string.
    if (!sync_failed_.load(std::memory_order_acquire)) return;  // pairs with sync_loop()'s release
    std::lock_guard lk(m_);
    throw Fatal(1, sync_error_);
}

std::string SpoolFiles::path_of(uint64_t number) const {
    // For example dir "/s", key "orders" and number 7 give "/s/orders.000000000007.spool".
    return fmt::format("{}/{}.{:0{}}{}", dir_, key_, number, kDigits, kSuffix);
}

void SpoolFiles::scan_left(
    size_t head_bytes,
    const std::function<void(const Where&, uint32_t size, std::span<const uint8_t> head)>& each) const {
    // One buffer serves every message, so a head span is valid only during its call to each.
    std::vector<uint8_t> head(head_bytes);
    for (const Left& l : left_) {
        std::error_code ec;
        const uint64_t file_size = fs::file_size(l.path, ec);
        // A segment that cannot be sized or opened is skipped as a whole.
        std::FILE* f = ec ? nullptr : std::fopen(l.path.c_str(), "rb");
        if (!f) continue;
        // Only the heads are read: the bodies stay on the disk until sent.
        for (uint64_t at = 0;;) {
            uint8_t len[4];
            if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(len, 1, 4, f) != 4) break;
            // The length word is little-endian, as append writes it.
            const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
            // A body running past the end stops the segment: at 90 with n 20 in a 100-byte file,
            // 114 > 100.
            if (at + 4 + n > file_size) break;
            const size_t k = std::min<size_t>(n, head_bytes);
            if (std::fread(head.data(), 1, k, f) != k) break;
            each(Where{l.number, at}, n, std::span<const uint8_t>(head.data(), k));
            // The next message starts after the length word and the whole body.
            at += 4 + n;
        }
        std::fclose(f);
    }
}

void SpoolFiles::adopt_left(uint64_t segment, uint64_t last_chain) {
    for (Left& l : left_)
        if (l.number == segment) {
            std::lock_guard lk(m_);
            // The first call for a segment queues it; a repeat call updates adopted_.back(), so
            // calls for one segment must come before another is adopted.
            if (!l.adopted) adopted_.push_back(Segment{l.path, l.number, last_chain});
            else adopted_.back().last_chain = last_chain;
            l.adopted = true;
        }
}

bool SpoolFiles::read(const Where& w, size_t size, Bytes& out) const {
    // Found by number, so both this run's and adopted segments are read; false once stored_upto
    // has removed the file.
    std::FILE* f = std::fopen(path_of(w.segment).c_str(), "rb");
    if (!f) return false;
    out.resize(size);
    // The offset in Where is that of the length word, so the body starts 4 bytes later.
    bool ok = std::fseek(f, static_cast<long>(w.offset + 4), SEEK_SET) == 0 && std::fread(out.data(), 1, size, f) == size;
    std::fclose(f);
    return ok;
}

void SpoolFiles::drop_left() {
    std::error_code ec;
    for (const Left& l : left_)
        if (!l.adopted) fs::remove(l.path, ec);
    left_.clear();
    std::lock_guard lk(m_);
    // Marked so that the syncer makes the removals durable.
    folder_dirty_ = true;
}

void SpoolFiles::open_next() {
    if (f_) {
        // Called with m_ held; the finished file goes to the syncer, woken now rather than after
        // kSyncMs.
        finished_.push_back({f_, segs_.back().path});
        cv_.notify_one();
    }
    // Cleared before the open, so a failed open leaves no pointer to a file the syncer now owns.
    f_ = nullptr;
    // last_chain stays 0 until the first message is appended.
    Segment s{path_of(next_number_), next_number_, 0};
    ++next_number_;
    f_ = std::fopen(s.path.c_str(), "wb");  // written through its descriptor: no buffer to lose on a failure
    if (!f_) throw Fatal(1, fmt::format("cannot write the spool file {}: {}", s.path, std::strerror(errno)));
    segs_.push_back(std::move(s));
    bytes_ = 0;
    folder_dirty_ = true;
}

SpoolFiles::Where SpoolFiles::append(uint64_t chain, std::span<const uint8_t> bytes) {
    std::lock_guard lk(m_);
    // Once a sync has failed, every append fails too.
    if (!sync_error_.empty()) throw Fatal(1, sync_error_);
    if (disk_full_) return Where{0, 0, false};
    // A message is never split, so a segment may pass segment_bytes_ by one message: with 1000
    // bytes allowed and 990 used, a 100-byte message still lands there.
    if (!f_ || bytes_ >= segment_bytes_) open_next();
    const Where w{segs_.back().number, bytes_};
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    // Written through at once: a kill of the process then loses nothing of it.
    iovec v[2] = {{len, 4}, {const_cast<uint8_t*>(bytes.data()), n}};
    // All writes bypass the FILE's buffer, so f_ holds nothing unwritten when it is handed to the
    // syncer.
    const int fd = ::fileno(f_);
    for (size_t left = 4 + size_t(n); left;) {
        ssize_t r = ::writev(fd, v, 2);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of zero bytes is taken as a full disk.
            const int err = r < 0 ? errno : ENOSPC;
            // Cut back to whole messages, so that the segment reads back as it was.
            if (::ftruncate(fd, static_cast<off_t>(bytes_)) != 0 || ::lseek(fd, static_cast<off_t>(bytes_), SEEK_SET) < 0)
                throw Fatal(1, fmt::format("cannot write the spool file {}: {}", segs_.back().path, std::strerror(err)));
            // The disk holds an earlier run's files, sent from there: kept in memory until one goes.
            if (err == ENOSPC && !adopted_.empty()) {
                disk_full_ = true;
                fmt::print(stderr, "bridge out: the spool disk is full, much of it with an earlier run's files; what "
                                   "is read is held in memory only until one of them is sent\n");
                return Where{0, 0, false};
            }
            throw Fatal(1, fmt::format("cannot write the spool file {}: {}", segs_.back().path, std::strerror(err)));
        }
        left -= size_t(r);
        // After a partial write the vectors move on: r 10 with a 100-byte body empties the length
        // word and skips 6 body bytes.
        for (iovec& e : v) {
            const size_t k = std::min(e.iov_len, size_t(r));
            e.iov_base = static_cast<uint8_t*>(e.iov_base) + k;
            e.iov_len -= k;
            r -= ssize_t(k);
        }
    }
    // Set only after the whole message is written, so a failed write never holds a segment back
    // for a chain number it lacks.
    segs_.back().last_chain = chain;
    bytes_ += 4 + n;
    data_dirty_ = true;
    return w;
}

void SpoolFiles::stored_upto(uint64_t chain) {
    std::lock_guard lk(m_);
    std::error_code ec;
    // Adopted segments go in order, and each one removed frees disk space, so appends file
    // messages again.
    while (!adopted_.empty() && adopted_.front().last_chain <= chain) {
        fs::remove(adopted_.front().path, ec);
        adopted_.pop_front();
        folder_dirty_ = true;
        disk_full_ = false;
    }
    // The last segment is being written and stays: last_chain 10, 20 and 25 with chain 20 remove
    // the first two.
    while (segs_.size() > 1 && segs_.front().last_chain <= chain) {
        fs::remove(segs_.front().path, ec);
        segs_.pop_front();
        folder_dirty_ = true;
    }
    // The segment being written, once full and all stored: the next message begins another.
    if (segs_.size() == 1 && segs_.front().last_chain <= chain && bytes_ >= segment_bytes_) {
        std::fclose(f_);
        f_ = nullptr;
        // The file is deleted, so nothing is owed to the disk; the next append opens a fresh
        // segment because f_ is null.
        data_dirty_ = false;
        fs::remove(segs_.front().path, ec);
        segs_.pop_front();
        folder_dirty_ = true;
    }
}

void SpoolFiles::remove_all() {
    std::lock_guard lk(m_);
    // left_ is not touched here; earlier runs' unadopted files go through drop_left.
    if (f_) std::fclose(f_);
    f_ = nullptr;
    data_dirty_ = false;
    std::error_code ec;
    for (const Segment& s : segs_) fs::remove(s.path, ec);
    segs_.clear();
    for (const Segment& s : adopted_) fs::remove(s.path, ec);
    adopted_.clear();
    folder_dirty_ = true;
}

}  // namespace tolvane::bridge
