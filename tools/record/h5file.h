// One recording file: HDF5 datasets that grow by appending, opened for
// single-writer/multiple-reader access once every object exists (no object
// may be created after that). Owns every HDF5 call of the writing side.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <algorithm>
#include <string>
#include <vector>

#include <hdf5.h>

#include "chunk_pool.h"
#include "h5id.h"
#include "recorder.h"

namespace tolvane::record {

// What every file of one recording carries as attributes.
struct FileMeta {
    std::string stream;
    uint32_t item_size = 0;
    std::vector<uint8_t> params;   // the parameter block as published, may be empty
    int channels = 0;              // decoded channels per block; 0: no decoded datasets
    int compression = 0;           // codec's level, 0 = none
    Codec codec = Codec::deflate;
    bool checksum = false;         // every dataset's chunks carry a Fletcher32 sum
    double flush_interval_s = 1;
    bool seq_from_writer = true;   // false: numbers counted by the recorder
    uint64_t claim_seq = 0;        // writer's number of the first record after the claim
    uint64_t params_seq = 0;       // first record the parameter block holds for (the file's start)
    uint32_t chunk_rows = 512;     // rows per chunk of the record and block datasets (x8 for 1-D ones)
    // Acquisition time of record time_seq, for the time scale: later
    // records are time_s + (seq - time_seq) x the block's bin width.
    uint64_t time_seq = 0;
    double time_s = 0;
    std::string host;
    uint32_t file_index = 0;
};

// TDataArray records of a batch taken apart, row i for record i: a record
// that is not a block gets zeros and valid 0. Filled by decode_blocks on
// the reading side, where the records are still in the cache; a batch
// without any block leaves the rows empty (blocks 0).
struct Blocks {
    uint32_t blocks = 0;  // records that are blocks
    std::vector<int32_t> samples, header, timestamp;
    std::vector<uint8_t> valid;
};
inline constexpr uint32_t kMinChunkRows = 8, kMaxChunkRows = 512;
// Rows per chunk of the record datasets of a file written at this rate
// (0: unknown), flushed this often, compressed at this level (0: none).
uint32_t chunk_rows_for(double records_per_s, double flush_interval_s, int compression);
constexpr int kBlockHeaderWords = 32;  // the int32 words before a block's samples
void decode_blocks(const uint8_t* cells, uint32_t item, const uint32_t* lengths, uint32_t n, int channels,
                   Blocks& out);

// Gap reasons stored in the gaps dataset: records are missing only
// because the writer overwrote them first (a copy it reached is dropped
// too). Reason 2, "possibly torn", is found only in files of recorders
// from before reads dropped such copies.
enum GapWhy : uint64_t { kGapLapped = 1 };

// Totals since the claim, rewritten at every flush. The stored summary
// keeps its six fields, the third (torn) always 0, so that every
// recording has one layout for readers that index it.
inline constexpr size_t kSummaryFields = 6;
struct Summary {
    uint64_t received = 0;      // records stored, all files
    uint64_t lapped = 0;        // records never received (overwritten first)
    uint64_t next_seq = 0;      // writer's number of the next record
    uint64_t file_records = 0;  // records in this file
    uint64_t file_first_seq = 0;
};

// Rows are written a whole chunk at a time with H5Dwrite_chunk, past
// HDF5's chunk cache: whole chunks straight from the caller's rows when they
// line up, others gathered first. A compressed dataset's chunks are
// compressed on a ChunkPool's threads (HDF5's own filters run under its
// global lock, one at a time) and written in order. Rows short of a chunk go
// through HDF5's normal path at a flush and are written again once their
// chunk is full.
class Dataset {
public:
    Dataset() = default;
    // A 1-D (width 0) or 2-D [n, width] dataset of `type` that grows along n;
    // compressed with the pool's codec when a pool is given, shuffled in
    // units of `unit` bytes where the codec allows (0: the type's size);
    // with checksum, every chunk ends with its Fletcher32 sum (HDF5's filter).
    Dataset(hid_t parent, const char* name, hid_t type, hsize_t width, hsize_t chunk_rows, ChunkPool* pool,
            bool checksum, size_t unit = 0);
    ~Dataset();
    Dataset(Dataset&& o) noexcept;
    Dataset& operator=(Dataset&& o) noexcept;
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    void append(const void* rows, hsize_t count);
    void flush();
    hid_t id() const { return id_.get(); }
    hsize_t size() const { return n_; }
    // Bytes this dataset's rows take in the file (compressed ones once
    // compressed), known before HDF5 has allocated them.
    uint64_t stored_bytes() const;

private:
    void write_rows(const void* rows, hsize_t first, hsize_t count);
    void extend(hsize_t rows);
    size_t row_bytes() const { return size_t(std::max<hsize_t>(width_, 1)) * elem_; }
    void submit_chunk();
    void write_chunk(hsize_t first_row, const void* bytes, size_t size);
    void write_done(bool all);

    H5Data id_;
    hid_t type_ = -1;           // the caller's, who keeps it open as long as this
    hsize_t width_ = 0;
    hsize_t n_ = 0;        // rows appended
    hsize_t extent_ = 0;   // rows the file's dataset has
    ChunkPool* pool_ = nullptr;  // set: compressed on our side
    size_t elem_ = 0;      // bytes per element
    size_t unit_ = 0;      // bytes per shuffled unit
    hsize_t chunk_rows_ = 0;
    std::vector<uint8_t> partial_;  // rows of the chunk being filled
    hsize_t partial_first_ = 0;     // its first row
    struct Pending {
        hsize_t first;
        std::future<std::vector<uint8_t>> bytes;
    };
    std::deque<Pending> pending_;
    uint64_t compressed_bytes_ = 0;  // chunks written by write_done
    bool checksum_ = false;
    std::vector<uint8_t> summed_;   // a chunk and its sum, as written
};

// HDF5's Fletcher32 filter's sum of a chunk's bytes.
uint32_t fletcher32(const void* data, size_t size);

class RecordingFile {
public:
    // Creates path (failing when it exists unless overwrite) and starts
    // single-writer mode. Throws RecordError naming the file and the cause.
    // A compressed file (meta.compression > 0) needs a pool of that codec
    // and level, which outlives the file.
    RecordingFile(const std::string& path, const FileMeta& meta, bool overwrite, ChunkPool* pool = nullptr);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // n records in consecutive cells of item_size bytes; blocks: the same
    // records decoded (needed when the file has decoded datasets).
    void append(const uint8_t* cells, const uint32_t* lengths, const uint64_t* seq, const int64_t* recv_ns,
                uint32_t n, const Blocks* blocks);
    void add_gap(uint64_t first, uint64_t count, GapWhy why);
    void add_anchor(int64_t mono_ns, int64_t wall_ns);
    void add_note(uint64_t seq, int64_t mono_ns, const std::string& text);
    // A parameter block holding from record seq on.
    void add_params(uint64_t seq, const std::vector<uint8_t>& block);
    // Where the time scale stands: for the next file of the recording.
    void time_base(uint64_t& seq, double& s) const {
        seq = time_seq_;
        s = time_s_;
    }
    void set_summary(const Summary& s);
    // Everything appended so far reaches the operating system, in an order
    // that keeps the file readable; sync() then makes it durable. sync()
    // may run on another thread while appends go on (no HDF5 call in it).
    void flush();
    void sync() const;
    // Makes the file's entry in its folder durable (after it was created).
    void sync_folder() const;
    // Closes; throws on failure (the destructor swallows it).
    void close();

    const std::string& path() const { return path_; }
    uint64_t records() const { return length_.size(); }
    // Size of the file once everything appended is written, for rotation.
    uint64_t file_bytes() const;

private:
    void append_blocks(const uint64_t* seq, uint32_t n, const Blocks& b);

    // Runs f; a failure's message gets the file's name in front.
    template <class F>
    void named(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            throw RecordError("'" + path_ + "': " + e.what());
        }
    }

    std::string path_;
    uint32_t item_ = 0;
    int channels_ = 0;
    H5File file_;
    int fd_ = -1;
    Dataset data_, length_, seq_, recv_;
    Dataset samples_, header_, timestamp_, valid_;
    Dataset gaps_, anchors_, note_seq_, note_time_, note_text_;
    Dataset params_seq_, params_block_, params_bin_;
    Dataset time_;              // blocks/time_s, the acquisition time of each decoded row
    int decoding_ = -1;         // decoded rows kept: -1 not decided (no record yet), 0 no, 1 yes
    uint64_t time_seq_ = 0;     // time scale: record time_seq_ is at time_s_ ...
    double time_s_ = 0;
    double bin_s_ = 0;          // ... and each record takes this long (0: no time scale)
    std::vector<double> time_rows_;
    H5Data summary_;
    H5Type text_type_;
};

// The HDF5 library's innermost message for the last failure on this thread.
std::string h5_error_text();

}  // namespace tolvane::record
