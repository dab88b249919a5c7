/*
 * Writes a recording into one HDF5 file opened for single-writer, multi-reader access. Dataset
 * wraps one growable chunked dataset. Its rows collect in a chunk-sized buffer, and full chunks
 * are compressed on a ChunkPool or written as they are, then stored with H5Dwrite_chunk past
 * HDF5's filter pipeline, with a Fletcher-32 sum added by hand when checksums are on.
 * RecordingFile creates the whole layout first and links it with dimension scales: records,
 * decoded blocks, parameter blocks, gaps, clock anchors, annotations and a summary. Only then does
 * it start SWMR, after which it only appends rows. flush writes finished chunks and partial rows
 * before HDF5's own flush, and sync and sync_folder make the result durable.
 */
#include "h5file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <hdf5_hl.h>

#include "blosc_filter.h"
#include "lib/records.h"
#include "recorder.h"
#include "tolvane.h"

namespace tolvane::record {

namespace {

constexpr size_t kTextSize = kMaxNoteBytes;  // annotation text, NUL-padded
constexpr hsize_t kWideChunk = 8;   // 1-D datasets: rows per chunk, times the record datasets'

// Each call stores the description. Returning a positive value ends H5Ewalk2's walk after the
// first entry, so only the innermost message is kept.
herr_t innermost(unsigned, const H5E_error2_t* e, void* out) {
    auto* s = static_cast<std::string*>(out);
    if (e->desc) *s = e->desc;  // the walk goes outward: keep the first one seen
    return 1;
}

// "... errno = 28, error message = 'No space left on device', ..." -> the message.
std::string system_message(const std::string& desc) {
    // Text without the marker is returned whole. A missing closing quote keeps everything after
    // the marker.
    auto p = desc.find("error message = '");
    if (p == std::string::npos) return desc;
    // 17 is the length of the marker "error message = '".
    p += 17;
    auto e = desc.find('\'', p);
    return desc.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    // The message reads "'path': what: HDF5 text". Calling h5_error_text also clears the HDF5
    // error stack.
    throw RecordError(fmt::format("'{}': {}: {}", path, what, h5_error_text()));
}

void check(herr_t rc, const std::string& path, const char* what) {
    if (rc < 0) fail(path, what);
}

// Text of a fixed size, NUL-padded.
H5Type fixed_text(size_t size) {
    H5Type t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), size);
    H5Tset_strpad(t.get(), H5T_STR_NULLPAD);
    return t;
}

// The error's text is taken before the owners close anything: a call clears it.
void attr_in(hid_t obj, const char* name, hid_t type, const void* data, const H5Space& sp) {
    H5Attr a(H5Acreate2(obj, name, type, sp.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!a.valid() || H5Awrite(a.get(), type, data) < 0)
        throw RecordError(fmt::format("cannot write attribute {}: {}", name, h5_error_text()));
}

void attr(hid_t obj, const char* name, hid_t type, const void* value) {
    attr_in(obj, name, type, value, H5Space(H5Screate(H5S_SCALAR)));
}

void attr_i64(hid_t obj, const char* name, int64_t v) { attr(obj, name, H5T_NATIVE_INT64, &v); }
void attr_f64(hid_t obj, const char* name, double v) { attr(obj, name, H5T_NATIVE_DOUBLE, &v); }

void attr_str(hid_t obj, const char* name, const std::string& v) {
    // An HDF5 string type cannot have size 0, so an empty value is stored as one NUL byte.
    std::string padded = v.empty() ? std::string(1, '\0') : v;
    attr(obj, name, fixed_text(padded.size()).get(), padded.data());
}

void attr_array(hid_t obj, const char* name, hid_t type, const void* data, hsize_t n) {
    attr_in(obj, name, type, data, H5Space(H5Screate_simple(1, &n, nullptr)));
}

// Text up to the first NUL of a fixed field.
std::string field_text(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(p, len);
}

void params_attributes(hid_t root, const FileMeta& m) {
    // Parameters shorter than a whole TADParams block produce no parameter attributes at all.
    if (m.params.size() < sizeof(TADParams)) return;
    TADParams p;
    std::memcpy(&p, m.params.data(), sizeof p);  // packed little-endian, as published
    attr_array(root, "params_raw", H5T_NATIVE_UINT8, m.params.data(), m.params.size());
    attr_i64(root, "bin_width_us", p.BinWidthUs);
    attr_i64(root, "used_chan_number", p.UsedChanNumber);
    attr_i64(root, "max_chan_number", p.MaxChanNumber);
    attr_i64(root, "ad_range_index", p.AdRangeIndex);
    attr_i64(root, "cal_channel", p.CalChannel);
    attr_i64(root, "cal_threshold", p.CalThreshold);
    attr_i64(root, "cal_code", p.CalCode);
    attr_i64(root, "int_code", p.IntCode);
    attr_str(root, "ch_buffer", field_text(p.ChBuffer, sizeof p.ChBuffer));
    // UsedChanNumber comes from outside, so it is clamped to 0..MAXITEMS before it indexes Labels.
    // At least one label row is written so the attribute never has zero extent: a count of -3
    // gives one empty label.
    int n = std::clamp(p.UsedChanNumber, 0, MAXITEMS);
    std::vector<char> labels(size_t(std::max(n, 1)) * sizeof(TParLabel), '\0');
    for (int j = 0; j < n; ++j) std::memcpy(&labels[size_t(j) * 9], p.Labels[j], 9);
    attr_array(root, "channel_labels", fixed_text(sizeof(TParLabel)).get(), labels.data(), hsize_t(std::max(n, 1)));
}

// Reads an int32 at a byte offset without any alignment demand. Parameters too short for the field
// give 0, which later means no time scale.
int32_t params_i32(const std::vector<uint8_t>& params, size_t offset) {
    int32_t v = 0;
    if (params.size() >= offset + 4) std::memcpy(&v, params.data() + offset, 4);
    return v;
}

// A small 1-D dataset written once, contiguous.
H5Data fixed_dataset(hid_t parent, const char* name, hid_t type, const void* data, hsize_t n) {
    // Fixed extent and contiguous layout: these datasets never grow after creation.
    H5Space sp(H5Screate_simple(1, &n, nullptr));
    H5Data d(H5Dcreate2(parent, name, type, sp.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!d.valid() || H5Dwrite(d.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        throw RecordError(fmt::format("cannot create dataset {}: {}", name, h5_error_text()));
    return d;
}

// HDF5 dimension scales: what h5py (dims) and viewers show as axes.
void scale(hid_t d, const char* name) {
    if (H5DSset_scale(d, name) < 0) throw RecordError(fmt::format("cannot make {} a dimension scale: {}", name, h5_error_text()));
}
void attach(hid_t d, hid_t scale_id, unsigned dim) {
    if (H5DSattach_scale(d, scale_id, dim) < 0) throw RecordError("cannot attach a dimension scale: " + h5_error_text());
}

}  // namespace

void decode_blocks(const uint8_t* cells, uint32_t item, const uint32_t* lengths, uint32_t n, int channels,
                   Blocks& out) {
    out.blocks = 0;
    // First pass: only counts the blocks, so a batch with none costs no buffers.
    for (uint32_t i = 0; i < n; ++i) out.blocks += is_data_block(cells + size_t(i) * item, lengths[i]);
    // With no blocks, the vectors are emptied and blocks is 0. RecordingFile::append_blocks then
    // writes zero rows itself.
    if (out.blocks == 0) {
        out.samples.clear();
        out.header.clear();
        out.timestamp.clear();
        out.valid.clear();
        return;
    }
    // assign zeroes every row, so a record that is not a block keeps samples, header and timestamp
    // of 0 and valid 0.
    out.samples.assign(size_t(n) * size_t(channels), 0);
    out.header.assign(size_t(n) * kBlockHeaderWords, 0);
    out.timestamp.assign(n, 0);
    out.valid.assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = cells + size_t(i) * item;
        if (!is_data_block(p, lengths[i])) continue;
        out.valid[i] = 1;
        // The header is the cell's first kBlockHeaderWords 32-bit words. The timestamp and the
        // channels' samples come from their TDataArray offsets.
        std::memcpy(&out.header[size_t(i) * kBlockHeaderWords], p, kBlockHeaderWords * 4);
        std::memcpy(&out.timestamp[i], p + offsetof(TDataArray, TimestampOrig), 4);
        std::memcpy(&out.samples[size_t(i) * size_t(channels)], p + offsetof(TDataArray, Buf), size_t(channels) * 4);
    }
}

std::string h5_error_text() {
    std::string s;
    // The stack is cleared after the walk, so a later failure's text is not mixed with this one.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermost, &s);
    H5Eclear2(H5E_DEFAULT);
    return s.empty() ? "unknown HDF5 failure" : system_message(s);
}

Dataset::Dataset(hid_t parent, const char* name, hid_t type, hsize_t width, hsize_t chunk_rows, ChunkPool* pool,
                 bool checksum, size_t unit)
    : type_(type), width_(width), pool_(pool), elem_(H5Tget_size(type)),
      chunk_rows_(std::max<hsize_t>(1, chunk_rows)), checksum_(checksum) {
    // HDF5's shuffle filter works in the type's units; Blosc in any.
    unit_ = unit && pool && pool->codec() == Codec::lz4 ? unit : elem_;
    int rank = width ? 2 : 1;
    // A width of 0 makes the dataset 1-D. Either way it starts with 0 rows and may grow without
    // limit along the first dimension.
    hsize_t dims[2] = {0, width}, maxd[2] = {H5S_UNLIMITED, width}, chunk[2] = {std::max<hsize_t>(1, chunk_rows), width};
    H5Space sp(H5Screate_simple(rank, dims, maxd));
    H5Plist dcpl_owner(H5Pcreate(H5P_DATASET_CREATE)), dapl_owner(H5Pcreate(H5P_DATASET_ACCESS));
    const hid_t dcpl = dcpl_owner.get(), dapl = dapl_owner.get();
    H5Pset_chunk(dcpl, rank, chunk);
    herr_t filtered = 0;
    if (pool || checksum) {
        // Raw bytes of one chunk: 512 rows of 32 int32 channels give 512 * 32 * 4 = 65536.
        size_t chunk_bytes = size_t(chunk[0]) * size_t(std::max<hsize_t>(width, 1)) * H5Tget_size(type);
        if (pool && pool->codec() == Codec::lz4) {
            // A negative result skips dataset creation below, so id_ stays invalid and the
            // constructor throws.
            filtered = add_blosc_filter(dcpl, unit_, chunk_bytes, pool->level());
        } else if (pool) {
            H5Pset_shuffle(dcpl);
            H5Pset_deflate(dcpl, unsigned(pool->level()));
        }
        // Last in the pipeline: the sum covers the bytes as stored, so a
        // reader checks it before any decompressor sees them.
        if (checksum && filtered >= 0) filtered = H5Pset_fletcher32(dcpl);
        // Room for the chunk being filled plus a few: each is rewritten until full.
        H5Pset_chunk_cache(dapl, 521, std::max<size_t>(1 << 20, 4 * chunk_bytes), 1.0);
    } else {
        // No chunk cache and no fill: a write goes from our buffer straight
        // to its place in the file.
        H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
        H5Pset_chunk_cache(dapl, 1, 0, 1.0);
    }
    // When a filter could not be set, the create call is skipped and the throw reports that
    // filter's error.
    if (filtered >= 0) id_ = H5Data(H5Dcreate2(parent, name, type, sp.get(), H5P_DEFAULT, dcpl, dapl));
    if (!id_.valid()) throw RecordError(fmt::format("cannot create dataset {}: {}", name, h5_error_text()));
}

Dataset::~Dataset() {
    for (auto& p : pending_) p.bytes.wait();  // workers read partial_'s copies only, but must end first
}

// The members start from their defaults and are then swapped, so o is left holding this object's
// default state.
Dataset::Dataset(Dataset&& o) noexcept { *this = std::move(o); }

// Swapping every member hands the old contents to o. They are released when o is destroyed, after
// its destructor has waited for their pending chunks; close() relies on this.
Dataset& Dataset::operator=(Dataset&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(type_, o.type_);
    std::swap(width_, o.width_);
    std::swap(n_, o.n_);
    std::swap(extent_, o.extent_);
    std::swap(pool_, o.pool_);
    std::swap(elem_, o.elem_);
    std::swap(unit_, o.unit_);
    std::swap(chunk_rows_, o.chunk_rows_);
    std::swap(partial_, o.partial_);
    std::swap(partial_first_, o.partial_first_);
    std::swap(pending_, o.pending_);
    std::swap(compressed_bytes_, o.compressed_bytes_);
    std::swap(checksum_, o.checksum_);
    std::swap(summed_, o.summed_);
    return *this;
}

void Dataset::extend(hsize_t rows) {
    // The extent only grows. extent_ mirrors the current row count to avoid calling H5Dset_extent
    // again.
    if (rows <= extent_) return;
    hsize_t dims[2] = {rows, width_};
    if (H5Dset_extent(id_.get(), dims) < 0) throw RecordError("cannot extend a dataset: " + h5_error_text());
    extent_ = rows;
}

// Writes rows through HDF5's normal path, so the dataset's filters run here. flush uses it for a
// chunk's unfinished tail.
void Dataset::write_rows(const void* rows, hsize_t first, hsize_t count) {
    extend(first + count);
    int rank = width_ ? 2 : 1;
    H5Space fs(H5Dget_space(id_.get()));
    hsize_t start[2] = {first, 0}, cnt[2] = {count, width_};
    H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, cnt, nullptr);
    H5Space ms(H5Screate_simple(rank, cnt, nullptr));
    if (H5Dwrite(id_.get(), type_, ms.get(), fs.get(), H5P_DEFAULT, rows) < 0)
        throw RecordError("cannot write: " + h5_error_text());
}

// Example: the bytes 01 02 03 form one word 0x0102, so a = b = 0x0102. The odd byte adds 0x0300,
// making a 0x0402 and b 0x0504, and the result is 0x05040402.
uint32_t fletcher32(const void* data, size_t size) {
    // 16-bit words, high byte first; both sums folded before they can
    // overflow (360 words at most between two folds).
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t a = 0, b = 0;
    for (size_t words = size / 2; words > 0;) {
        size_t run = std::min<size_t>(words, 360);
        words -= run;
        for (; run > 0; --run, p += 2) {
            a += uint32_t(p[0]) << 8 | p[1];
            b += a;
        }
        // Folding keeps each sum near 16 bits before the next run of at most 360 words.
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    }
    if (size % 2) {  // a last odd byte counts as the high half of a word
        a += uint32_t(*p) << 8;
        b += a;
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    }
    // A last fold leaves each sum within 16 bits before they are packed.
    a = (a & 0xffff) + (a >> 16);
    b = (b & 0xffff) + (b >> 16);
    return b << 16 | a;
}

namespace {

constexpr size_t kMaxInFlight = 8;  // chunks being compressed per dataset

}  // namespace

// With a pool, the full buffer moves into the pool and a fresh one of the same capacity takes its
// place. Without one, the chunk is written at once.
void Dataset::submit_chunk() {
    if (pool_) {
        const size_t bytes = partial_.size();
        pending_.push_back(Pending{partial_first_, pool_->submit(std::move(partial_), unit_)});
        partial_.clear();
        partial_.reserve(bytes);
    } else {
        write_chunk(partial_first_, partial_.data(), partial_.size());
        partial_.clear();
    }
    // partial_ held exactly chunk_rows_ rows, so the next chunk starts that many rows later.
    partial_first_ += chunk_rows_;
    // At 8 chunks in flight, write_done blocks on the oldest, which bounds memory.
    if (pending_.size() >= kMaxInFlight) write_done(false);
}

void Dataset::write_chunk(hsize_t first_row, const void* bytes, size_t size) {
    // The extent must cover the whole chunk before H5Dwrite_chunk can place it.
    extend(first_row + chunk_rows_);
    hsize_t offset[2] = {first_row, 0};
    if (checksum_) {
        // Written past HDF5's pipeline, so its last filter's work is ours:
        // the stored bytes, then their sum, little-endian.
        summed_.resize(size + 4);
        std::memcpy(summed_.data(), bytes, size);
        const uint32_t sum = fletcher32(bytes, size);
        for (int i = 0; i < 4; ++i) summed_[size + size_t(i)] = uint8_t(sum >> (8 * i));
        bytes = summed_.data();
        size += 4;
    }
    // Filter mask 0 declares that every filter in the creation list was applied to these bytes.
    if (H5Dwrite_chunk(id_.get(), H5P_DEFAULT, 0, offset, size, bytes) < 0)
        throw RecordError("cannot write: " + h5_error_text());
}

// Writes finished chunks in order: all of them, or those done already
// (and the oldest whatever its state, to bound the memory in flight).
void Dataset::write_done(bool all) {
    // When all is false, the oldest chunk is still taken even if unfinished, and get() waits for
    // it.
    bool first = true;
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (!all && !first && p.bytes.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        first = false;
        std::vector<uint8_t> bytes = p.bytes.get();
        hsize_t first_row = p.first;
        pending_.pop_front();
        // An empty result from the pool marks a failed compression.
        if (bytes.empty()) throw RecordError("cannot compress a chunk");
        write_chunk(first_row, bytes.data(), bytes.size());
        // The counted size is the compressed size, without the 4 checksum bytes.
        compressed_bytes_ += bytes.size();
    }
}

void Dataset::append(const void* rows, hsize_t count) {
    // A Dataset without a valid id takes no rows.
    if (count == 0 || !id_.valid()) return;
    const size_t row = row_bytes();
    const auto* p = static_cast<const uint8_t*>(rows);
    while (count > 0) {
        // Only uncompressed data with an empty buffer can go from the caller's memory straight
        // into a whole chunk.
        if (!pool_ && partial_.empty() && count >= chunk_rows_) {
            write_chunk(partial_first_, p, chunk_rows_ * row);  // no copy on our side
            partial_first_ += chunk_rows_;
            p += chunk_rows_ * row;
            count -= chunk_rows_;
            n_ += chunk_rows_;
            continue;
        }
        // Example with chunk_rows_ 4 and 1 row buffered: 10 new rows give room 3, so 3 are taken
        // and the chunk is submitted. Without a pool, 4 are then written directly and the last 3
        // are buffered.
        hsize_t room = chunk_rows_ - partial_.size() / row;
        hsize_t take = std::min(room, count);
        partial_.insert(partial_.end(), p, p + take * row);
        p += take * row;
        count -= take;
        n_ += take;
        if (take == room) submit_chunk();
    }
}

uint64_t Dataset::stored_bytes() const {
    const uint64_t row = row_bytes();
    // Uncompressed: every appended row counts at its raw size.
    if (!pool_) return n_ * row;
    // Chunks still being compressed count as their raw size: a bound.
    return compressed_bytes_ + (n_ - (partial_first_ - pending_.size() * chunk_rows_)) * row;
}

void Dataset::flush() {
    if (!id_.valid()) return;
    // Finished chunks go out before the tail, keeping chunks in row order.
    write_done(true);
    // Rows short of a chunk: through HDF5's own path now, rewritten whole later.
    if (!partial_.empty()) write_rows(partial_.data(), partial_first_, n_ - partial_first_);
    if (H5Dflush(id_.get()) < 0) throw RecordError("cannot flush: " + h5_error_text());
}

RecordingFile::RecordingFile(const std::string& path, const FileMeta& m, bool overwrite, ChunkPool* pool)
    : path_(path), item_(m.item_size), channels_(m.channels) {
    // Compression needs a pool whose codec and level both match the file's metadata.
    if (m.compression > 0 && (!pool || pool->level() != m.compression || pool->codec() != m.codec))
        throw RecordError(fmt::format("'{}': no {} compressor of level {}", path, codec_name(m.codec), m.compression));
    // The Blosc filter must be registered before any dataset lists it.
    if (m.compression > 0 && m.codec == Codec::lz4) register_blosc_filter();
    H5Plist fapl(H5Pcreate(H5P_FILE_ACCESS));
    // SWMR writing requires the latest file format.
    H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    // H5F_ACC_EXCL fails when the file already exists, and TRUNC replaces it.
    file_ = H5File(H5Fcreate(path.c_str(), overwrite ? H5F_ACC_TRUNC : H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()));
    if (!file_.valid()) {
        // The HDF5 text is taken first, because a later failure would clear or mix it.
        std::string why = h5_error_text();
        if (!overwrite && ::access(path.c_str(), F_OK) == 0)
            throw RecordError(fmt::format("'{}' already exists (--overwrite replaces it)", path));
        throw RecordError(fmt::format("'{}': cannot create the file: {}", path, why));
    }
    try {
        const H5Group root_group(H5Gopen2(file_.get(), "/", H5P_DEFAULT));
        const hid_t root = root_group.get();
        attr_str(root, "format", "tolvane-recording");
        attr_i64(root, "format_version", 1);
        attr_str(root, "recorder_version", TOLVANE_RECORDER_VERSION);
        attr_str(root, "stream", m.stream);
        attr_i64(root, "item_size", m.item_size);
        attr_str(root, "host", m.host);
        attr_i64(root, "file_index", m.file_index);
        attr_i64(root, "compression", m.compression);
        attr_str(root, "codec", m.compression > 0 ? codec_name(m.codec) : "none");
        attr_str(root, "checksum", m.checksum ? "fletcher32" : "none");
        attr_f64(root, "flush_interval_s", m.flush_interval_s);
        attr_str(root, "seq_source", m.seq_from_writer ? "writer" : "recorder");
        attr_i64(root, "claim_seq", int64_t(m.claim_seq));
        attr_str(root, "gap_why", "1 lapped (never received); 2 possibly torn, written by older recorders only");
        params_attributes(root, m);

        // z is null when compression is 0, so every Dataset below writes uncompressed.
        ChunkPool* z = m.compression > 0 ? pool : nullptr;
        const bool ck = m.checksum;
        // A chunk_rows value outside the limits is clamped rather than refused.
        const hsize_t rows = std::clamp<hsize_t>(m.chunk_rows, kMinChunkRows, kMaxChunkRows);
        auto group = [&](const char* name) {
            return H5Group(H5Gcreate2(file_.get(), name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        };
        H5Group g = group("records");
        // Records are mostly 32-bit words (blocks of samples): shuffled as such they compress better.
        data_ = Dataset(g.get(), "data", H5T_NATIVE_UINT8, item_, rows, z, ck, item_ % 4 == 0 ? 4 : 1);
        length_ = Dataset(g.get(), "length", H5T_NATIVE_UINT32, 0, rows * kWideChunk, z, ck);
        seq_ = Dataset(g.get(), "seq", H5T_NATIVE_UINT64, 0, rows * kWideChunk, z, ck);
        recv_ = Dataset(g.get(), "recv_ns", H5T_NATIVE_INT64, 0, rows * kWideChunk, z, ck);
        g.close();
        attr_str(data_.id(), "description", "each record's bytes as carried, zero past its length");
        attr_str(length_.id(), "units", "bytes");
        attr_str(seq_.id(), "description",
                 m.seq_from_writer ? "the writer's number of each record (0 = the stream's first); a jump is a gap"
                                   : "records counted by the recorder (the writer's numbering was not available)");
        attr_str(recv_.id(), "units", "ns");
        attr_str(recv_.id(), "clock", "CLOCK_MONOTONIC of the recording host (clock_anchors maps it to UTC)");
        attr_str(recv_.id(), "description",
                 "when the recorder's read that returned the record ended: records of one read share the value, "
                 "so it bounds each record's arrival from above and is not an acquisition time");
        // seq becomes dimension 0's scale for data, length and recv_ns, so readers index records
        // by sequence number.
        scale(seq_.id(), "seq");
        for (Dataset* d : {&data_, &length_, &recv_}) attach(d->id(), seq_.id(), 0);

        // The first parameter block's bin width decides whether block rows get a time axis.
        const int32_t bin_us = params_i32(m.params, offsetof(TADParams, BinWidthUs));
        if (channels_ > 0) {
            g = group("blocks");
            samples_ = Dataset(g.get(), "samples", H5T_NATIVE_INT32, hsize_t(channels_), rows, z, ck);
            header_ = Dataset(g.get(), "header", H5T_NATIVE_INT32, kBlockHeaderWords, rows, z, ck);
            timestamp_ = Dataset(g.get(), "timestamp_orig", H5T_NATIVE_INT32, 0, rows * kWideChunk, z, ck);
            valid_ = Dataset(g.get(), "valid", H5T_NATIVE_UINT8, 0, rows * kWideChunk, z, ck);
            attr_str(header_.id(), "fields",
                     "NMaxItems NItems ItemSize TimestampOrig TimestampDest TimeCorrection UserData[9] "
                     "IsBlockDevice MaskIs24[16]");
            attr_str(samples_.id(), "units", "counts");
            attr_str(samples_.id(), "description",
                     "raw converter codes, row = one block (one bin of every channel), column = channel; "
                     "rows of records that are not blocks are zero (valid 0)");
            attr_i64(samples_.id(), "ad_range_index", params_i32(m.params, offsetof(TADParams, AdRangeIndex)));
            attr_str(timestamp_.id(), "units", "ms");
            attr_str(timestamp_.id(), "clock", "the producer's millisecond clock (TimestampOrig), wrapping at 2^32");
            attr_str(valid_.id(), "description", "1: the record is a TDataArray block, decoded in this row");
            // Channels: their labels as published, and their numbers.
            std::vector<char> labels(size_t(channels_) * sizeof(TParLabel), '\0');
            std::vector<int32_t> numbers(static_cast<size_t>(channels_));
            for (int j = 0; j < channels_; ++j) {
                numbers[size_t(j)] = j;
                const size_t at = offsetof(TADParams, Labels) + size_t(j) * sizeof(TParLabel);
                if (m.params.size() >= at + sizeof(TParLabel))
                    std::memcpy(&labels[size_t(j) * sizeof(TParLabel)], m.params.data() + at, sizeof(TParLabel));
            }
            // The channel numbers and labels both become scales of the samples' dimension 1.
            const H5Data label = fixed_dataset(g.get(), "channel_label", fixed_text(sizeof(TParLabel)).get(),
                                               labels.data(), hsize_t(channels_));
            const H5Data number =
                fixed_dataset(g.get(), "channel", H5T_NATIVE_INT32, numbers.data(), hsize_t(channels_));
            scale(label.get(), "channel label");
            scale(number.get(), "channel");
            attach(samples_.id(), number.get(), 1);
            attach(samples_.id(), label.get(), 1);
            H5DSset_label(samples_.id(), 1, "channel");
            if (bin_us > 0) {
                // For example, a BinWidthUs of 100 gives bin_s_ = 1e-4 s and a sample rate of
                // 10000 Hz.
                bin_s_ = bin_us * 1e-6;
                time_seq_ = m.time_seq;
                time_s_ = m.time_s;
                time_ = Dataset(g.get(), "time_s", H5T_NATIVE_DOUBLE, 0, rows * kWideChunk, z, ck);
                attr_str(time_.id(), "units", "s");
                attr_str(time_.id(), "description",
                         "acquisition time of each block: its sequence number times the bin width (BinWidthUs) "
                         "in force, from record 0 of the stream; a gap in the records is a gap in this time");
                const double rate = 1e6 / bin_us;
                attr_f64(samples_.id(), "sample_rate_hz", rate);
                attr_f64(root, "sample_rate_hz", rate);
                scale(time_.id(), "time");
                for (Dataset* d : {&samples_, &header_, &timestamp_, &valid_}) attach(d->id(), time_.id(), 0);
                H5DSset_label(samples_.id(), 0, "time");
            }
            g.close();
        }
        g = group("params");
        // Parameter rows are rare, so they use small uncompressed chunks of 64 rows.
        params_seq_ = Dataset(g.get(), "seq", H5T_NATIVE_UINT64, 0, 64, nullptr, ck);
        params_block_ = Dataset(g.get(), "block", H5T_NATIVE_UINT8, sizeof(TADParams), 64, nullptr, ck);
        params_bin_ = Dataset(g.get(), "bin_width_us", H5T_NATIVE_INT32, 0, 64, nullptr, ck);
        attr_str(params_seq_.id(), "description",
                 "first record each parameter block holds for: the first record read after it was seen published "
                 "(records of that same read may predate it)");
        attr_str(params_block_.id(), "description", "the TADParams block as published (3177 bytes, little-endian)");
        attr_str(params_bin_.id(), "units", "us");
        g.close();
        // The block published before recording is logged at params_seq, but only when its size is
        // exact.
        if (m.params.size() == sizeof(TADParams)) add_params(m.params_seq, m.params);
        // One row per gap: first_seq, count and the GapWhy number.
        gaps_ = Dataset(file_.get(), "gaps", H5T_NATIVE_UINT64, 3, 256, nullptr, ck);
        attr_str(gaps_.id(), "columns", "first_seq count why");
        anchors_ = Dataset(file_.get(), "clock_anchors", H5T_NATIVE_INT64, 2, 256, nullptr, ck);
        attr_str(anchors_.id(), "columns", "monotonic_ns unix_ns");
        g = group("annotations");
        // text_type_ stays open, because every write to note_text_ uses it.
        text_type_ = fixed_text(kTextSize);
        note_seq_ = Dataset(g.get(), "seq", H5T_NATIVE_UINT64, 0, 64, nullptr, ck);
        note_time_ = Dataset(g.get(), "recv_ns", H5T_NATIVE_INT64, 0, 64, nullptr, ck);
        note_text_ = Dataset(g.get(), "text", text_type_.get(), 0, 64, nullptr, ck);
        g.close();
        hsize_t fields = kSummaryFields;
        const H5Space sp(H5Screate_simple(1, &fields, nullptr));
        // The summary is a fixed-size, contiguous array that set_summary rewrites in place.
        summary_ = H5Data(
            H5Dcreate2(file_.get(), "summary", H5T_NATIVE_UINT64, sp.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        if (!summary_.valid()) fail(path, "cannot create the summary");
        attr_str(summary_.get(), "fields", "received lapped torn next_seq file_records file_first_seq");
        // A new file starts with zero counts, and both next_seq and file_first_seq equal
        // claim_seq.
        set_summary(Summary{.next_seq = m.claim_seq, .file_first_seq = m.claim_seq});
        // Every dataset and attribute is created before this call, because SWMR writing allows no
        // new objects after it.
        check(H5Fstart_swmr_write(file_.get()), path, "cannot start single-writer mode");
        void* handle = nullptr;
        // fd_ stays -1 if the driver hands out no descriptor, and then sync does nothing.
        if (H5Fget_vfd_handle(file_.get(), H5P_DEFAULT, &handle) >= 0 && handle) fd_ = *static_cast<int*>(handle);
    } catch (const RecordError& e) {
        // Closing first releases HDF5's hold on the file, and the partly built file is then
        // removed.
        close();
        ::unlink(path.c_str());  // half a file helps nobody
        throw RecordError(fmt::format("'{}': {}", path, e.what()));
    }
}

RecordingFile::~RecordingFile() {
    try {
        // A destructor must not throw, so a close failure here is dropped.
        close();
    } catch (...) {
        // Already reported by whoever closed it first; nothing else to do here.
    }
}

void RecordingFile::append(const uint8_t* cells, const uint32_t* lengths, const uint64_t* seq,
                           const int64_t* recv_ns, uint32_t n, const Blocks* blocks) {
    // All four record datasets take the same n rows, which keeps them row-aligned.
    named([&] {
        data_.append(cells, n);
        length_.append(lengths, n);
        seq_.append(seq, n);
        recv_.append(recv_ns, n);
        if (channels_ > 0) {
            if (!blocks) throw RecordError("records without their decoded blocks");
            // A stream that carries no blocks gets no decoded rows: decided
            // on the first records of each file.
            if (decoding_ < 0) decoding_ = blocks->blocks > 0;
            if (decoding_) append_blocks(seq, n, *blocks);
        }
    });
}

void RecordingFile::append_blocks(const uint64_t* seq, uint32_t n, const Blocks& b) {
    // With no blocks in this batch, rows of zeros keep the block datasets aligned with the
    // records.
    if (b.blocks == 0) {  // rows of zeros, valid 0
        Blocks zero;
        zero.samples.assign(size_t(n) * size_t(channels_), 0);
        zero.header.assign(size_t(n) * kBlockHeaderWords, 0);
        zero.timestamp.assign(n, 0);
        zero.valid.assign(n, 0);
        zero.blocks = n;
        append_blocks(seq, n, zero);
        return;
    }
    samples_.append(b.samples.data(), n);
    header_.append(b.header.data(), n);
    timestamp_.append(b.timestamp.data(), n);
    valid_.append(b.valid.data(), n);
    if (bin_s_ > 0) {
        time_rows_.resize(n);
        // Example with time_s_ 1.0, time_seq_ 200 and bin 1e-4: seq 250 gives 1.005 s. The cast to
        // int64 makes a seq below time_seq_ yield an earlier time.
        for (uint32_t i = 0; i < n; ++i) time_rows_[i] = time_s_ + double(int64_t(seq[i] - time_seq_)) * bin_s_;
        time_.append(time_rows_.data(), n);
    }
}

void RecordingFile::add_params(uint64_t seq, const std::vector<uint8_t>& block) {
    // A block of any other size is ignored and changes nothing.
    if (block.size() != sizeof(TADParams)) return;
    const int32_t bin_us = params_i32(block, offsetof(TADParams, BinWidthUs));
    named([&] {
        params_seq_.append(&seq, 1);
        params_block_.append(block.data(), 1);
        params_bin_.append(&bin_us, 1);
    });
    // The time scale goes on from where the old bin width brought it.
    if (bin_s_ > 0 && bin_us > 0) {
        // Example: a new block at seq 300 moves time_s_ from 1.0 to 1.01 at the old 1e-4 s bin.
        // The next rows then use the new bin width.
        time_s_ += double(int64_t(seq - time_seq_)) * bin_s_;
        time_seq_ = seq;
        bin_s_ = bin_us * 1e-6;
    }
}

void RecordingFile::add_gap(uint64_t first, uint64_t count, GapWhy why) {
    // GapWhy is stored as its number, matching the gap_why attribute.
    uint64_t row[3] = {first, count, uint64_t(why)};
    named([&] { gaps_.append(row, 1); });
}

void RecordingFile::add_anchor(int64_t mono_ns, int64_t wall_ns) {
    int64_t row[2] = {mono_ns, wall_ns};
    named([&] { anchors_.append(row, 1); });
}

void RecordingFile::add_note(uint64_t seq, int64_t mono_ns, const std::string& text) {
    // The text is cut at kTextSize bytes and NUL-padded. Text of exactly that length carries no
    // NUL.
    char buf[kTextSize] = {};
    std::memcpy(buf, text.data(), std::min(text.size(), kTextSize));
    named([&] {
        note_seq_.append(&seq, 1);
        note_time_.append(&mono_ns, 1);
        note_text_.append(buf, 1);
    });
}

void RecordingFile::set_summary(const Summary& s) {
    // Field order follows the "fields" attribute. The torn field is always written as 0.
    uint64_t v[kSummaryFields] = {s.received, s.lapped, 0, s.next_seq, s.file_records, s.file_first_seq};
    check(H5Dwrite(summary_.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, v), path_, "cannot write the summary");
}

void RecordingFile::flush() {
    // Raw data before the index that makes it visible, then one sync.
    named([&] {
        // Datasets never created, such as the block datasets when channels_ is 0, are listed too.
        // Their flush returns at once.
        for (Dataset* d : {&data_, &length_, &seq_, &recv_, &samples_, &header_, &timestamp_, &valid_, &time_,
                           &gaps_, &anchors_, &note_seq_, &note_time_, &note_text_, &params_seq_, &params_block_,
                           &params_bin_})
            d->flush();
    });
    // H5F_SCOPE_LOCAL flushes this file only.
    check(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), path_, "cannot flush");
}

void RecordingFile::sync() const {
    if (fd_ < 0) return;
    if (::fsync(fd_) != 0)
        throw RecordError(fmt::format("'{}': cannot sync to disk: {}", path_, std::strerror(errno)));
    // The recorder never reads back what is on disk: handing those pages
    // back lets the next writes reuse them, where growing the cache with
    // fresh pages made the copy into it three times slower.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

void RecordingFile::sync_folder() const {
    // The file's name is durable once its folder is: a power cut after a
    // rotation must not leave synced data in a file that has no name.
    const auto slash = path_.rfind('/');
    // Folder of the path: "f.h5" gives ".", and "/f.h5" gives "/".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw RecordError(fmt::format("'{}': cannot open its folder to sync it: {}", path_, std::strerror(errno)));
    const int rc = ::fsync(fd);
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw RecordError(fmt::format("'{}': cannot sync its folder: {}", path_, std::strerror(err)));
}

// The larger of HDF5's file size and the datasets' stored bytes is returned, because rows still
// buffered or being compressed are not yet in the file.
uint64_t RecordingFile::file_bytes() const {
    hsize_t size = 0;
    if (!file_.valid() || H5Fget_filesize(file_.get(), &size) < 0) size = 0;
    uint64_t rows = 0;
    for (const Dataset* d : {&data_, &length_, &seq_, &recv_, &samples_, &header_, &timestamp_, &valid_, &time_})
        rows += d->stored_bytes();
    return std::max<uint64_t>(size, rows);
}

void RecordingFile::close() {
    // A second call does nothing, so the destructor after an explicit close is harmless.
    if (!file_.valid()) return;
    // Moving a default Dataset in swaps the live one out. The temporary's destructor then waits
    // for its pending compressions.
    data_ = Dataset();
    length_ = Dataset();
    seq_ = Dataset();
    recv_ = Dataset();
    samples_ = Dataset();
    header_ = Dataset();
    timestamp_ = Dataset();
    valid_ = Dataset();
    gaps_ = Dataset();
    anchors_ = Dataset();
    note_seq_ = Dataset();
    note_time_ = Dataset();
    note_text_ = Dataset();
    params_seq_ = Dataset();
    params_block_ = Dataset();
    params_bin_ = Dataset();
    time_ = Dataset();
    summary_.close();
    text_type_.close();  // after note_text_, which writes with it
    // With fd_ at -1, sync cannot touch a descriptor that belongs to a closed file.
    fd_ = -1;
    if (file_.close() < 0) fail(path_, "cannot close");
}

}  // namespace tolvane::record
