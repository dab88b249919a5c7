#include "replayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

#include <hdf5.h>

#include "blosc_filter.h"
#include "h5file.h"
#include "recorder.h"
#include "tolvane.h"

namespace tolvane::record {

namespace {

constexpr hsize_t kRows = 4096;

using Clock = std::chrono::steady_clock;

int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sleeps to just short of t (monotonic ns), then spins: a wake-up from sleep
// comes tens of microseconds late, more on a busy machine. Sleeps in slices
// so that a stop is seen within 100 ms. False when stop() asked to end.
bool sleep_until(int64_t t, const std::function<bool()>& stop) {
    constexpr int64_t kSpinNs = 200000, kSliceNs = 100000000;
    for (int64_t now = mono_ns(); t - kSpinNs > now; now = mono_ns()) {
        if (stop()) return false;
        const int64_t wake = std::min(t - kSpinNs, now + kSliceNs);
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(wake)));
    }
    while (mono_ns() < t) {
    }
    return true;
}

// One open recording file, read in slices.
class Source {
public:
    explicit Source(const std::string& path) : path_(path) {
        register_blosc_filter();  // Blosc chunks are read by our own checked decoder, plugin or not
        if (H5Fis_hdf5(path.c_str()) <= 0) {
            if (::access(path.c_str(), R_OK) != 0)
                throw RecordError(fmt::format("'{}': {}", path, std::strerror(errno)));
            throw RecordError(fmt::format("'{}': not a recording (not an HDF5 file)", path));
        }
        f_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        // A file whose recorder died is still marked as being written.
        if (f_ < 0) f_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
        if (f_ < 0) throw RecordError(fmt::format("'{}': cannot open: {}", path, h5_error_text()));
        if (read_string_attr("format") != "tolvane-recording")
            throw RecordError(fmt::format("'{}': not a recording (no format attribute 'tolvane-recording')", path));
        item_ = uint32_t(read_int_attr("item_size"));
        if (item_ == 0 || item_ > (1u << 26)) throw RecordError(fmt::format("'{}': item size {} is not usable", path, item_));
        for (auto [d, name] : {std::pair{&data_, "records/data"}, {&length_, "records/length"},
                               {&seq_, "records/seq"}, {&recv_, "records/recv_ns"}}) {
            *d = H5Dopen2(f_, name, H5P_DEFAULT);
            if (*d < 0) throw RecordError(fmt::format("'{}': damaged recording: no dataset {}", path, name));
            check_filters(*d, name);
        }
        hid_t sp = H5Dget_space(length_);
        hsize_t n = 0;
        H5Sget_simple_extent_dims(sp, &n, nullptr);
        H5Sclose(sp);
        n_ = n;
        for (hid_t d : {data_, seq_, recv_}) {
            sp = H5Dget_space(d);
            hsize_t dims[2] = {0, 0};
            H5Sget_simple_extent_dims(sp, dims, nullptr);
            H5Sclose(sp);
            n_ = std::min<hsize_t>(n_, dims[0]);  // a crash may leave one dataset a flush ahead
        }
        if (H5Aexists(f_, "params_raw") > 0) {
            hid_t a = H5Aopen(f_, "params_raw", H5P_DEFAULT);
            hid_t s = H5Aget_space(a);
            if (H5Sget_simple_extent_npoints(s) == hssize_t(sizeof(TADParams))) {
                params_.resize(sizeof(TADParams));
                H5Aread(a, H5T_NATIVE_UINT8, params_.data());
            }
            H5Sclose(s);
            H5Aclose(a);
        }
    }
    ~Source() {
        for (hid_t d : {data_, length_, seq_, recv_})
            if (d >= 0) H5Dclose(d);
        if (f_ >= 0) H5Fclose(f_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    uint32_t item_size() const { return item_; }
    uint64_t records() const { return n_; }
    const std::vector<uint8_t>& params() const { return params_; }

    // Rows [start, start + count) into the vectors.
    void read(hsize_t start, hsize_t count, std::vector<uint8_t>& cells, std::vector<uint32_t>& len,
              std::vector<uint64_t>& seq, std::vector<int64_t>& recv) const {
        cells.resize(count * item_);
        len.resize(count);
        seq.resize(count);
        recv.resize(count);
        slice(data_, H5T_NATIVE_UINT8, start, count, item_, cells.data());
        slice(length_, H5T_NATIVE_UINT32, start, count, 0, len.data());
        slice(seq_, H5T_NATIVE_UINT64, start, count, 0, seq.data());
        slice(recv_, H5T_NATIVE_INT64, start, count, 0, recv.data());
    }

    // First row's seq and receive time, for bounds given in seconds.
    void first(uint64_t& seq, int64_t& recv) const {
        std::vector<uint8_t> c;
        std::vector<uint32_t> l;
        std::vector<uint64_t> s;
        std::vector<int64_t> r;
        read(0, 1, c, l, s, r);
        seq = s[0];
        recv = r[0];
    }

private:
    // A filter this HDF5 cannot load fails every read of the dataset: say
    // which one before replaying anything.
    void check_filters(hid_t d, const char* name) const {
        hid_t dcpl = H5Dget_create_plist(d);
        const int n = H5Pget_nfilters(dcpl);
        for (int i = 0; i < n; ++i) {
            unsigned flags = 0, config = 0;
            size_t ncd = 0;
            char fname[64] = {};
            const H5Z_filter_t id = H5Pget_filter2(dcpl, unsigned(i), &flags, &ncd, nullptr, sizeof fname, fname, &config);
            if (id >= 0 && H5Zfilter_avail(id) > 0) continue;
            H5Pclose(dcpl);
            h5_error_text();  // clears what the failed look-up left
            throw RecordError(fmt::format("'{}': {} needs HDF5 filter {} ('{}'), which this HDF5 cannot load "
                                          "(its plugin is not installed, or HDF5_PLUGIN_PATH points elsewhere)",
                                          path_, name, id, fname));
        }
        H5Pclose(dcpl);
    }

    void slice(hid_t d, hid_t type, hsize_t start, hsize_t count, hsize_t width, void* out) const {
        int rank = width ? 2 : 1;
        hsize_t st[2] = {start, 0}, cnt[2] = {count, width};
        hid_t fs = H5Dget_space(d);
        H5Sselect_hyperslab(fs, H5S_SELECT_SET, st, nullptr, cnt, nullptr);
        hid_t ms = H5Screate_simple(rank, cnt, nullptr);
        herr_t rc = H5Dread(d, type, ms, fs, H5P_DEFAULT, out);
        std::string why = rc < 0 ? h5_error_text() : "";
        H5Sclose(ms);
        H5Sclose(fs);
        if (rc < 0) throw RecordError(fmt::format("'{}': cannot read: {}", path_, why));
    }

    std::string read_string_attr(const char* name) const {
        if (H5Aexists(f_, name) <= 0) return {};
        hid_t a = H5Aopen(f_, name, H5P_DEFAULT);
        hid_t t = H5Aget_type(a);
        std::string v;
        if (H5Tget_class(t) == H5T_STRING && !H5Tis_variable_str(t)) {
            v.resize(H5Tget_size(t));
            hid_t mt = H5Tcopy(t);
            H5Aread(a, mt, v.data());
            H5Tclose(mt);
            v.resize(std::strlen(v.c_str()));
        }
        H5Tclose(t);
        H5Aclose(a);
        return v;
    }

    int64_t read_int_attr(const char* name) const {
        int64_t v = 0;
        if (H5Aexists(f_, name) <= 0) throw RecordError(fmt::format("'{}': damaged recording: no attribute {}", path_, name));
        hid_t a = H5Aopen(f_, name, H5P_DEFAULT);
        H5Aread(a, H5T_NATIVE_INT64, &v);
        H5Aclose(a);
        return v;
    }

    std::string path_;
    hid_t f_ = -1, data_ = -1, length_ = -1, seq_ = -1, recv_ = -1;
    uint32_t item_ = 0;
    uint64_t n_ = 0;
    std::vector<uint8_t> params_;
};

void* open_target(const ReplayOptions& opt, const Source& first) {
    const std::string sfile = opt.stream + ".#";
    if (::access(sfile.c_str(), F_OK) == 0) {
        void* a = kx_Attach(opt.stream.c_str());
        if (!a) throw RecordError(kx_LastError());
        uint32_t item = kx_ItemSize(a);
        kx_CloseWrite(a);
        if (item != first.item_size())
            throw RecordError(fmt::format("'{}': item size {} differs from the recording's {} ('{}')", sfile, item,
                                          first.item_size(), first.path()));
    }
    int32_t freq = 1000;
    if (first.params().size() == sizeof(TADParams)) {
        int32_t bin;
        std::memcpy(&bin, first.params().data(), 4);
        if (bin > 0) freq = std::max<int32_t>(1, int32_t(1000000 / bin));
    }
    void* w = kx_OpenWriteNodes(opt.stream.c_str(), int32_t(first.item_size()), freq, opt.nodes);
    if (!w) throw RecordError(kx_LastError());
    if (first.params().size() == sizeof(TADParams))
        std::memcpy(kx_GetParamPtr(w), first.params().data(), sizeof(TADParams));
    return w;
}

bool in_range(const std::optional<Bound>& lo, const std::optional<Bound>& hi, uint64_t seq, double t) {
    if (lo && (lo->seconds ? t < lo->value : double(seq) < lo->value)) return false;
    if (hi && (hi->seconds ? t > hi->value : double(seq) > hi->value)) return false;
    return true;
}

// Rows of one slice of a file.
struct Slice {
    const Source* file = nullptr;
    std::vector<uint8_t> cells;
    std::vector<uint32_t> len;
    std::vector<uint64_t> seq;
    std::vector<int64_t> recv;
    hsize_t count = 0;
};

// The rows of all files in order, a slice at a time; the next slice is read
// on a helper thread while this one plays, so that reading never holds up a
// record that is due.
class Rows {
public:
    explicit Rows(const std::vector<std::unique_ptr<Source>>& src) : src_(src) { ahead(); }
    ~Rows() {
        if (next_.valid()) next_.wait();
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // The next slice in recording order; false at the end. Rethrows a read failure.
    bool next(Slice& out) {
        if (!next_.valid()) return false;
        out = next_.get();
        ahead();
        return true;
    }

private:
    void ahead() {
        while (file_ < src_.size() && row_ >= src_[file_]->records()) {
            ++file_;
            row_ = 0;
        }
        if (file_ == src_.size()) return;
        const Source* s = src_[file_].get();
        const hsize_t row = row_, count = std::min<hsize_t>(kRows, s->records() - row_);
        row_ += count;
        next_ = std::async(std::launch::async, [s, row, count] {
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // per thread: failures come back as one line
            Slice sl;
            sl.file = s;
            sl.count = count;
            s->read(row, count, sl.cells, sl.len, sl.seq, sl.recv);
            return sl;
        });
    }

    const std::vector<std::unique_ptr<Source>>& src_;
    size_t file_ = 0;
    hsize_t row_ = 0;
    std::future<Slice> next_;
};

// When each record of a pass is due: the first one is due at once and
// every later one at a fixed offset from it, so that lateness never adds up.
class Pacer {
public:
    explicit Pacer(const ReplayOptions& opt) : opt_(opt) {}
    // False when stop() asked to end during the wait.
    bool wait(uint64_t seq, int64_t recv, const std::function<bool()>& stop) {
        if (!started_) {
            started_ = true;
            t0_ = mono_ns();
            seq0_ = seq;
            recv0_ = recv;
            return true;
        }
        if (!opt_.rate) return sleep_until(t0_ + int64_t(double(recv - recv0_) / opt_.speed), stop);
        if (*opt_.rate > 0)  // sequence numbers, not row numbers: a gap stays a gap in time
            return sleep_until(t0_ + int64_t(double(seq - seq0_) * 1e9 / (*opt_.rate * opt_.speed)), stop);
        return true;
    }
    bool started() const { return started_; }

private:
    const ReplayOptions& opt_;
    bool started_ = false;
    int64_t t0_ = 0;
    uint64_t seq0_ = 0;
    int64_t recv0_ = 0;
};

}  // namespace

Bound parse_bound(const std::string& text) {
    Bound b;
    std::string v = text;
    if (!v.empty() && v.back() == 's') {
        b.seconds = true;
        v.pop_back();
    }
    const char* e = v.data() + v.size();
    auto [p, ec] = b.seconds ? std::from_chars(v.data(), e, b.value) : [&] {
        uint64_t n = 0;
        auto r = std::from_chars(v.data(), e, n);
        b.value = double(n);
        return r;
    }();
    if (v.empty() || ec != std::errc() || p != e || b.value < 0)
        throw RecordError(fmt::format("'{}': expected seconds (\"2.5s\") or a sequence number (\"1200\")", text));
    return b;
}

namespace {

// One pass over the files. Returns false when stop() asked to end; counts
// into pr and reports progress every 200 ms.
bool play_pass(const ReplayOptions& opt, const std::vector<std::unique_ptr<Source>>& src, int64_t base_recv,
               void* w, const std::function<bool()>& stop,
               const std::function<void(const ReplayProgress&)>& progress, ReplayProgress& pr, int64_t t_start,
               bool& any) {
    Rows rows(src);
    Pacer pace(opt);
    Slice sl;
    int64_t last_report = mono_ns();
    while (rows.next(sl)) {
        pr.file = sl.file->path();
        const uint32_t item = sl.file->item_size();
        for (hsize_t i = 0; i < sl.count; ++i) {
            if (stop()) return false;
            if (!in_range(opt.from, opt.to, sl.seq[i], double(sl.recv[i] - base_recv) / 1e9)) continue;
            if (!pace.wait(sl.seq[i], sl.recv[i], stop)) return false;
            uint32_t l = std::min(sl.len[i], item);
            if (l == 0) continue;  // nothing to write: the library refuses empty records
            if (kx_Write(w, sl.cells.data() + i * item, int32_t(l)) == KX_WRITE_REJECTED)
                throw RecordError(fmt::format("'{}': the library refused a record of {} bytes", opt.stream, l));
            ++pr.written;
            int64_t now = mono_ns();
            if (now - last_report >= 200000000) {
                last_report = now;
                pr.elapsed_s = double(now - t_start) / 1e9;
                progress(pr);
            }
        }
    }
    any = pace.started();
    return true;
}

}  // namespace

ReplayProgress replay(const ReplayOptions& opt, const std::function<bool()>& stop,
                      const std::function<void(const ReplayProgress&)>& progress) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (opt.files.empty()) throw RecordError("no recording named");
    if (opt.speed <= 0) throw RecordError("--speed must be above 0");
    std::vector<std::unique_ptr<Source>> src;
    for (const auto& f : opt.files) {
        src.push_back(std::make_unique<Source>(f));
        if (src.back()->item_size() != src.front()->item_size())
            throw RecordError(fmt::format("'{}': item size {} differs from '{}' ({})", f, src.back()->item_size(),
                                          src.front()->path(), src.front()->item_size()));
    }
    uint64_t base_seq = 0;
    int64_t base_recv = 0;
    auto nonempty = std::find_if(src.begin(), src.end(), [](auto& s) { return s->records() > 0; });
    if (nonempty != src.end()) (*nonempty)->first(base_seq, base_recv);

    void* w = open_target(opt, *src.front());
    struct Closer {
        void* h;
        ~Closer() { kx_CloseWrite(h); }
    } closer{w};

    ReplayProgress pr;
    const int64_t t_start = mono_ns();
    do {
        bool any = false;
        if (!play_pass(opt, src, base_recv, w, stop, progress, pr, t_start, any)) return pr;
        ++pr.passes;
        if (!any) break;  // nothing in range: looping would only spin
    } while (opt.loop && !stop());
    pr.elapsed_s = double(mono_ns() - t_start) / 1e9;
    return pr;
}

}  // namespace tolvane::record
