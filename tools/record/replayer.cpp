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
#include "lib/units.h"
#include "h5file.h"
#include "h5id.h"
#include "lib/stream.h"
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
        f_ = H5File(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        // A file whose recorder died is still marked as being written.
        if (!f_.valid()) f_ = H5File(H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT));
        if (!f_.valid()) throw RecordError(fmt::format("'{}': cannot open: {}", path, h5_error_text()));
        if (read_string_attr("format") != "tolvane-recording")
            throw RecordError(fmt::format("'{}': not a recording (no format attribute 'tolvane-recording')", path));
        const int64_t item = read_int_attr("item_size");
        if (item <= 0 || item > (1 << 26)) throw RecordError(fmt::format("'{}': item size {} is not usable", path, item));
        item_ = uint32_t(item);
        for (auto [d, name, rank] : {std::tuple{&data_, "records/data", 2}, {&length_, "records/length", 1},
                                     {&seq_, "records/seq", 1}, {&recv_, "records/recv_ns", 1}}) {
            *d = H5Data(H5Dopen2(f_.get(), name, H5P_DEFAULT));
            if (!d->valid()) throw RecordError(fmt::format("'{}': damaged recording: no dataset {}", path, name));
            hsize_t dims[2] = {0, 0};
            const int got = extent(*d, rank, dims) ? rank : -1;
            if (got < 0)
                throw RecordError(fmt::format("'{}': damaged recording: {} is not a {}-D dataset", path, name, rank));
            if (rank == 2 && dims[1] != item_)
                throw RecordError(fmt::format("'{}': damaged recording: records/data is {} wide but item_size "
                                              "says {}", path, format_count(dims[1], "byte"), item_));
            check_filters(d->get(), name);
        }
        // The acquisition time, when the recording has one, paces the replay.
        if (H5Lexists(f_.get(), "blocks", H5P_DEFAULT) > 0 && H5Lexists(f_.get(), "blocks/time_s", H5P_DEFAULT) > 0) {
            time_ = H5Data(H5Dopen2(f_.get(), "blocks/time_s", H5P_DEFAULT));
            hsize_t nt = 0;
            extent(time_, 1, &nt);
            time_rows_ = nt;
        }
        // Every receive time lies before the clock anchor written after it,
        // or within one anchor period of the last one.
        if (H5Lexists(f_.get(), "clock_anchors", H5P_DEFAULT) > 0) {
            const H5Data a(H5Dopen2(f_.get(), "clock_anchors", H5P_DEFAULT));
            hsize_t dims[2] = {0, 0};
            if (extent(a, 2, dims) && dims[0] > 0 && dims[1] == 2) {
                int64_t row[2];
                std::string ignored;  // unreadable: the last anchor stays unknown
                if (read_rows(a, H5T_NATIVE_INT64, dims[0] - 1, 1, 2, row, ignored)) last_anchor_ns_ = row[0];
            }
            h5_error_text();
        }
        hsize_t n = 0;
        extent(length_, 1, &n);
        n_ = n;
        for (const H5Data* d : {&data_, &seq_, &recv_}) {
            hsize_t dims[2] = {0, 0};
            extent(*d, 0, dims);
            n_ = std::min<hsize_t>(n_, dims[0]);  // a crash may leave one dataset a flush ahead
        }
        if (time_.valid() && time_rows_ < n_) time_.close();  // records that are not blocks have no acquisition time
        if (H5Aexists(f_.get(), "params_raw") > 0) {
            const H5Attr a(H5Aopen(f_.get(), "params_raw", H5P_DEFAULT));
            const H5Space s(H5Aget_space(a.get()));
            if (H5Sget_simple_extent_npoints(s.get()) == hssize_t(sizeof(TADParams))) {
                params_.resize(sizeof(TADParams));
                H5Aread(a.get(), H5T_NATIVE_UINT8, params_.data());
            }
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    uint32_t item_size() const { return item_; }
    uint64_t records() const { return n_; }
    const std::vector<uint8_t>& params() const { return params_; }
    bool has_time() const { return time_.valid(); }
    int64_t last_anchor_ns() const { return last_anchor_ns_; }

    // Rows [start, start + count) into the vectors.
    void read(hsize_t start, hsize_t count, std::vector<uint8_t>& cells, std::vector<uint32_t>& len,
              std::vector<uint64_t>& seq, std::vector<int64_t>& recv, std::vector<double>& time) const {
        cells.resize(count * item_);
        len.resize(count);
        seq.resize(count);
        recv.resize(count);
        time.resize(time_.valid() ? count : 0);
        slice(data_, "records/data", H5T_NATIVE_UINT8, start, count, item_, cells.data());
        slice(length_, "records/length", H5T_NATIVE_UINT32, start, count, 0, len.data());
        slice(seq_, "records/seq", H5T_NATIVE_UINT64, start, count, 0, seq.data());
        slice(recv_, "records/recv_ns", H5T_NATIVE_INT64, start, count, 0, recv.data());
        if (time_.valid()) slice(time_, "blocks/time_s", H5T_NATIVE_DOUBLE, start, count, 0, time.data());
    }

private:
    // A filter this HDF5 cannot load fails every read of the dataset: say
    // which one before replaying anything.
    void check_filters(hid_t d, const char* name) const {
        const H5Plist owner(H5Dget_create_plist(d));
        const hid_t dcpl = owner.get();
        const int n = H5Pget_nfilters(dcpl);
        for (int i = 0; i < n; ++i) {
            unsigned flags = 0, config = 0;
            size_t ncd = 0;
            char fname[64] = {};
            const H5Z_filter_t id = H5Pget_filter2(dcpl, unsigned(i), &flags, &ncd, nullptr, sizeof fname, fname, &config);
            if (id >= 0 && H5Zfilter_avail(id) > 0) continue;
            h5_error_text();  // clears what the failed look-up left
            throw RecordError(fmt::format("'{}': {} needs HDF5 filter {} ('{}'), which this HDF5 cannot load "
                                          "(its plugin is not installed, or HDF5_PLUGIN_PATH points elsewhere)",
                                          path_, name, id, fname));
        }
    }

    // The dataset's dimensions, when it has `rank` of them (any rank for 0).
    static bool extent(const H5Data& d, int rank, hsize_t* dims) {
        const H5Space sp(H5Dget_space(d.get()));
        const int has = H5Sget_simple_extent_ndims(sp.get());
        if (has < 0 || (rank && has != rank)) return false;
        return H5Sget_simple_extent_dims(sp.get(), dims, nullptr) >= 0;
    }

    // Rows [start, start + count) of a dataset `width` wide (0: 1-D) into
    // out; on failure, HDF5's reason, taken before closing anything clears it.
    static bool read_rows(const H5Data& d, hid_t type, hsize_t start, hsize_t count, hsize_t width, void* out,
                          std::string& why) {
        const int rank = width ? 2 : 1;
        hsize_t st[2] = {start, 0}, cnt[2] = {count, width};
        const H5Space fs(H5Dget_space(d.get()));
        H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, st, nullptr, cnt, nullptr);
        const H5Space ms(H5Screate_simple(rank, cnt, nullptr));
        if (H5Dread(d.get(), type, ms.get(), fs.get(), H5P_DEFAULT, out) >= 0) return true;
        why = h5_error_text();
        return false;
    }

    void slice(const H5Data& d, const char* name, hid_t type, hsize_t start, hsize_t count, hsize_t width,
               void* out) const {
        std::string why;
        if (!read_rows(d, type, start, count, width, out, why))
            throw RecordError(fmt::format("'{}': cannot read {} rows {} to {}: {}", path_, name, start,
                                          start + count - 1, why));
    }

    std::string read_string_attr(const char* name) const {
        if (H5Aexists(f_.get(), name) <= 0) return {};
        const H5Attr a(H5Aopen(f_.get(), name, H5P_DEFAULT));
        const H5Type t(H5Aget_type(a.get()));
        std::string v;
        if (H5Tget_class(t.get()) == H5T_STRING && H5Tis_variable_str(t.get()) > 0) {  // as h5py writes a str
            const H5Type mt(H5Tcopy(H5T_C_S1));
            H5Tset_size(mt.get(), H5T_VARIABLE);
            H5Tset_cset(mt.get(), H5Tget_cset(t.get()));  // h5py writes UTF-8
            char* p = nullptr;
            if (H5Aread(a.get(), mt.get(), &p) >= 0 && p) {
                v = p;
                H5free_memory(p);
            }
        } else if (H5Tget_class(t.get()) == H5T_STRING) {
            v.resize(H5Tget_size(t.get()));
            H5Aread(a.get(), t.get(), v.data());
            v.resize(std::strlen(v.c_str()));
        }
        return v;
    }

    int64_t read_int_attr(const char* name) const {
        int64_t v = 0;
        if (H5Aexists(f_.get(), name) <= 0)
            throw RecordError(fmt::format("'{}': damaged recording: no attribute {}", path_, name));
        const H5Attr a(H5Aopen(f_.get(), name, H5P_DEFAULT));
        H5Aread(a.get(), H5T_NATIVE_INT64, &v);
        return v;
    }

    std::string path_;
    H5File f_;  // first: closed after the datasets in it
    H5Data data_, length_, seq_, recv_, time_;
    hsize_t time_rows_ = 0;
    int64_t last_anchor_ns_ = INT64_MIN;  // unknown
    uint32_t item_ = 0;
    uint64_t n_ = 0;
    std::vector<uint8_t> params_;
};

tolvane::Writer open_target(const ReplayOptions& opt, const Source& first) {
    const std::string sfile = stream_file_of(opt.stream);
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
    void* h = kx_OpenWriteNodes(opt.stream.c_str(), int32_t(first.item_size()), freq, opt.nodes);
    if (!h) throw RecordError(kx_LastError());
    tolvane::Writer w = tolvane::Writer::Adopt(h);
    if (first.params().size() == sizeof(TADParams)) std::memcpy(w.Params(), first.params().data(), sizeof(TADParams));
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
    std::vector<double> time;   // acquisition time, when the file has one
    std::vector<uint8_t> keep;  // empty: every row; else 0 for rows left out as damaged
    uint64_t skipped = 0;
    hsize_t count = 0;
};

// The rows of all files in order, a slice at a time; the next slice is read
// on a helper thread while this one plays, so that reading never holds up a
// record that is due.
class Rows {
public:
    Rows(const std::vector<std::unique_ptr<Source>>& src, bool skip_damaged) : src_(src), skip_(skip_damaged) {
        ahead();
    }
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
        next_ = std::async(std::launch::async, [s, row, count, skip = skip_] {
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // per thread: failures come back as one line
            Slice sl;
            sl.file = s;
            sl.count = count;
            try {
                s->read(row, count, sl.cells, sl.len, sl.seq, sl.recv, sl.time);
            } catch (const RecordError& e) {
                if (!skip) throw RecordError(std::string(e.what()) + " (--skip-damaged replays the rest)");
                read_around(*s, row, count, sl);
            }
            return sl;
        });
    }

    // Row by row, leaving out the rows that cannot be read.
    static void read_around(const Source& s, hsize_t row, hsize_t count, Slice& sl) {
        const uint32_t item = s.item_size();
        sl.cells.assign(count * item, 0);
        sl.len.assign(count, 0);
        sl.seq.assign(count, 0);
        sl.recv.assign(count, 0);
        sl.time.assign(s.has_time() ? count : 0, 0);
        sl.keep.assign(count, 0);
        std::vector<uint8_t> c;
        std::vector<uint32_t> l;
        std::vector<uint64_t> q;
        std::vector<int64_t> r;
        std::vector<double> t;
        for (hsize_t i = 0; i < count; ++i) {
            try {
                s.read(row + i, 1, c, l, q, r, t);
            } catch (const RecordError&) {
                ++sl.skipped;
                continue;
            }
            std::memcpy(&sl.cells[i * item], c.data(), item);
            sl.len[i] = l[0];
            sl.seq[i] = q[0];
            sl.recv[i] = r[0];
            if (!t.empty()) sl.time[i] = t[0];
            sl.keep[i] = 1;
        }
    }

    const std::vector<std::unique_ptr<Source>>& src_;
    bool skip_ = false;
    size_t file_ = 0;
    hsize_t row_ = 0;
    std::future<Slice> next_;
};

// When each record of a pass is due: the first one is due at once and
// every later one at a fixed offset from it, so that lateness never adds up.
// Recorded spacing is in seconds of the pass's time basis.
class Pacer {
public:
    explicit Pacer(const ReplayOptions& opt) : opt_(opt) {}
    // False when stop() asked to end during the wait.
    bool wait(uint64_t seq, double t, const std::function<bool()>& stop) {
        if (!started_) {
            started_ = true;
            t0_ = mono_ns();
            seq0_ = seq;
            time0_ = t;
            return true;
        }
        if (!opt_.rate) return sleep_until(t0_ + int64_t((t - time0_) * 1e9 / opt_.speed), stop);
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
    double time0_ = 0;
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
bool play_pass(const ReplayOptions& opt, const std::vector<std::unique_ptr<Source>>& src, bool acquisition,
               void* w, const std::function<bool()>& stop,
               const std::function<void(const ReplayProgress&)>& progress, ReplayProgress& pr, int64_t t_start,
               bool& any) {
    constexpr int64_t kAnchorSlackNs = 6000000000;  // anchors come every 5 s of a busy recording
    constexpr double kLongestBinS = 60;               // a block a minute is the slowest plausible
    Rows rows(src, opt.skip_damaged);
    Pacer pace(opt);
    Slice sl;
    int64_t last_report = mono_ns();
    bool have_base = false, have_prev = false;
    double base = 0, prev_t = 0;
    uint64_t prev_seq = 0;
    const Source* prev_file = nullptr;
    while (rows.next(sl)) {
        pr.file = sl.file->path();
        pr.skipped += sl.skipped;
        const uint32_t item = sl.file->item_size();
        if (sl.file != prev_file) have_prev = false;  // each file is checked on its own
        prev_file = sl.file;
        for (hsize_t i = 0; i < sl.count; ++i) {
            if (stop()) return false;
            if (!sl.keep.empty() && !sl.keep[i]) continue;
            const double t = acquisition ? sl.time[i] : double(sl.recv[i]) / 1e9;
            // Recorded spacing is slept: a time that cannot be right is refused, never slept.
            if (!opt.rate) {
                const char* name = acquisition ? "blocks/time_s" : "records/recv_ns";
                std::string why;
                if (have_prev && t < prev_t)
                    why = fmt::format("goes back {:.6g} s", prev_t - t);
                else if (acquisition && have_prev && t - prev_t > double(sl.seq[i] - prev_seq) * kLongestBinS)
                    why = fmt::format("jumps {:.6g} s over {}", t - prev_t, format_count(sl.seq[i] - prev_seq, "record"));
                else if (!acquisition && sl.file->last_anchor_ns() != INT64_MIN &&
                         sl.recv[i] > sl.file->last_anchor_ns() + kAnchorSlackNs)
                    why = fmt::format("lies {:.6g} s after the recording's last clock anchor",
                                      double(sl.recv[i] - sl.file->last_anchor_ns()) / 1e9);
                if (!why.empty())
                    throw RecordError(fmt::format("'{}': {} of record {}: {}: damaged (--rate replays at a fixed "
                                                  "rate instead)", sl.file->path(), name, sl.seq[i], why));
            }
            have_prev = true;
            prev_t = t;
            prev_seq = sl.seq[i];
            if (!have_base) {
                have_base = true;
                base = t;
            }
            if (!in_range(opt.from, opt.to, sl.seq[i], t - base)) continue;
            if (!pace.wait(sl.seq[i], t, stop)) return false;
            uint32_t l = std::min(sl.len[i], item);
            if (l == 0) continue;  // nothing to write: the library refuses empty records
            if (kx_Write(w, sl.cells.data() + i * item, int32_t(l)) == KX_WRITE_REJECTED)
                throw RecordError(fmt::format("'{}': the library refused a record of {}", opt.stream, format_count(l, "byte")));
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
    // The producer's own time when every file has it, else the receive times.
    const bool acquisition = std::all_of(src.begin(), src.end(), [](auto& s) { return s->has_time(); });

    const tolvane::Writer w = open_target(opt, *src.front());

    ReplayProgress pr;
    const int64_t t_start = mono_ns();
    do {
        bool any = false;
        if (!play_pass(opt, src, acquisition, w.handle(), stop, progress, pr, t_start, any)) return pr;
        ++pr.passes;
        if (!any) break;  // nothing in range: looping would only spin
    } while (opt.loop && !stop());
    pr.elapsed_s = double(mono_ns() - t_start) / 1e9;
    return pr;
}

}  // namespace tolvane::record
