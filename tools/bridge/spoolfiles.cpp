#include "spoolfiles.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "durable.h"
#include "natsutil.h"

namespace tolvane::bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".spool";
constexpr size_t kDigits = 12;

// File names take the subject with anything but letters, digits, - and . made _.
std::string key_of(const std::string& subject) {
    std::string k;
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
    const std::string probe = dir_ + "/" + key_ + ".probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (!f) throw Fatal(1, fmt::format("cannot write in the spool folder {}: {}", dir_, std::strerror(errno)));
    std::fclose(f);
    fs::remove(probe, ec);
    std::map<uint64_t, std::string> found;
    const std::string prefix = key_ + ".";
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() != prefix.size() + kDigits + std::strlen(kSuffix) || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(kSuffix))
            continue;
        const std::string digits = name.substr(prefix.size(), kDigits);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        found[std::stoull(digits)] = e.path().string();
    }
    for (auto& [number, path] : found) left_.push_back(path);
    next_number_ = found.empty() ? 0 : found.rbegin()->first + 1;
    syncer_ = std::thread([this] { sync_loop(); });
}

SpoolFiles::~SpoolFiles() {
    {
        std::lock_guard lk(m_);
        quit_ = true;
    }
    cv_.notify_one();
    syncer_.join();  // its last round syncs what is still owed
    if (f_) std::fclose(f_);
}

// Syncs outside the lock (on a second descriptor of the open segment), so
// that appending never waits for the disk.
void SpoolFiles::sync_loop() {
    std::unique_lock lk(m_);
    for (bool last = false; !last;) {
        cv_.wait_for(lk, kSyncMs, [this] { return quit_ || !finished_.empty(); });
        last = quit_;
        std::vector<Finished> done;
        done.swap(finished_);
        const int fd = data_dirty_ ? durable::share(f_) : -1;
        const std::string current = fd >= 0 ? segs_.back().path : "";
        const bool folder = folder_dirty_;
        data_dirty_ = folder_dirty_ = false;
        lk.unlock();
        int err = 0;
        std::string failed;
        auto check = [&](int e, const std::string& what) {
            if (e && !err) err = e, failed = what;
        };
        for (const Finished& s : done) check(durable::sync_and_close(s.f), "file " + s.path);
        if (fd >= 0) check(durable::sync_data(fd), "file " + current);
        durable::close(fd);
        // The folder after the data: a name found after a crash has its bytes.
        if (folder) check(durable::sync_folder(dir_), "folder " + dir_);
        lk.lock();
        if (err && sync_error_.empty()) {
            sync_error_ = fmt::format("cannot sync the spool {} to the disk: {}", failed, std::strerror(err));
            sync_failed_.store(true, std::memory_order_release);  // pairs with check()'s acquire
        }
    }
}

void SpoolFiles::check() const {
    if (!sync_failed_.load(std::memory_order_acquire)) return;  // pairs with sync_loop()'s release
    std::lock_guard lk(m_);
    throw Fatal(1, sync_error_);
}

std::string SpoolFiles::path_of(uint64_t number) const {
    return fmt::format("{}/{}.{:0{}}{}", dir_, key_, number, kDigits, kSuffix);
}

void SpoolFiles::load_left(const std::function<void(std::span<const uint8_t>)>& each) const {
    std::vector<uint8_t> m;
    for (const std::string& path : left_) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) continue;
        for (;;) {
            uint8_t len[4];
            if (std::fread(len, 1, 4, f) != 4) break;
            const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
            m.resize(n);
            if (std::fread(m.data(), 1, n, f) != n) break;
            each(m);
        }
        std::fclose(f);
    }
}

bool SpoolFiles::read(const Where& w, size_t size, std::vector<uint8_t>& out) const {
    std::FILE* f = std::fopen(path_of(w.segment).c_str(), "rb");
    if (!f) return false;
    out.resize(size);
    bool ok = std::fseek(f, static_cast<long>(w.offset + 4), SEEK_SET) == 0 && std::fread(out.data(), 1, size, f) == size;
    std::fclose(f);
    return ok;
}

void SpoolFiles::drop_left() {
    std::error_code ec;
    for (const std::string& path : left_) fs::remove(path, ec);
    left_.clear();
    std::lock_guard lk(m_);
    folder_dirty_ = true;
}

void SpoolFiles::open_next() {
    if (f_) {
        finished_.push_back({f_, segs_.back().path});
        cv_.notify_one();
    }
    f_ = nullptr;
    Segment s{path_of(next_number_), next_number_, 0};
    ++next_number_;
    f_ = std::fopen(s.path.c_str(), "wb");
    if (!f_) throw Fatal(1, fmt::format("cannot write the spool file {}: {}", s.path, std::strerror(errno)));
    segs_.push_back(std::move(s));
    bytes_ = 0;
    folder_dirty_ = true;
}

SpoolFiles::Where SpoolFiles::append(uint64_t chain, const std::vector<uint8_t>& bytes) {
    std::lock_guard lk(m_);
    if (!sync_error_.empty()) throw Fatal(1, sync_error_);
    if (!f_ || bytes_ >= segment_bytes_) open_next();
    const Where w{segs_.back().number, bytes_};
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    // Written through at once: a kill of the process then loses nothing of it.
    if (std::fwrite(len, 1, 4, f_) != 4 || std::fwrite(bytes.data(), 1, n, f_) != n || std::fflush(f_) != 0)
        throw Fatal(1, fmt::format("cannot write the spool file {}: {}", segs_.back().path, std::strerror(errno)));
    segs_.back().last_chain = chain;
    bytes_ += 4 + n;
    data_dirty_ = true;
    return w;
}

void SpoolFiles::stored_upto(uint64_t chain) {
    std::lock_guard lk(m_);
    std::error_code ec;
    while (segs_.size() > 1 && segs_.front().last_chain <= chain) {
        fs::remove(segs_.front().path, ec);
        segs_.pop_front();
        folder_dirty_ = true;
    }
    // The segment being written, once full and all stored: the next message begins another.
    if (segs_.size() == 1 && segs_.front().last_chain <= chain && bytes_ >= segment_bytes_) {
        std::fclose(f_);
        f_ = nullptr;
        data_dirty_ = false;
        fs::remove(segs_.front().path, ec);
        segs_.pop_front();
        folder_dirty_ = true;
    }
}

void SpoolFiles::remove_all() {
    std::lock_guard lk(m_);
    if (f_) std::fclose(f_);
    f_ = nullptr;
    data_dirty_ = false;
    std::error_code ec;
    for (const Segment& s : segs_) fs::remove(s.path, ec);
    segs_.clear();
    folder_dirty_ = true;
}

}  // namespace tolvane::bridge
