// Recorder: stores every record of a stream in HDF5 files that stay
// readable while written (single-writer/multiple-reader) and after a crash
// up to the last flush. Shared by `tolvane record` and any other consumer
// that controls a recording (an HTTP endpoint, for one).
//
// A Recorder owns a reading thread that claims a reader slot and reads in
// batches, a storing thread that appends them to the current file and a
// syncing thread that makes it durable. Every public member may be
// called from any thread; none of them throws once start() has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::record {

// Why start() refused, as one line a person can act on.
struct RecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How compressed datasets are stored. deflate: HDF5's own shuffle and
// deflate filters, read by every HDF5. lz4: Blosc (HDF5 filter 32001) with
// bit shuffle and LZ4 inside, many times faster at about the same ratio on
// sampled data; readers need the Blosc filter plugin.
enum class Codec { deflate, lz4 };
const char* codec_name(Codec c);
inline constexpr int kLz4Level = 5;  // Blosc's level for --compress lz4
inline constexpr size_t kMaxNoteBytes = 256;  // a marker's text as the file keeps it

struct Options {
    std::string stream;            // stream name as kx_OpenRead takes it
    std::string out;               // FILE.h5; rotation inserts ".0001" etc. before ".h5"
    double rotate_mb = 0;          // start the next file past this size (0: never)
    double rotate_s = 0;           // ... or after this many seconds (0: never)
    double flush_interval_s = 1.0; // longest time between two flushes to disk
    int compression = 0;           // level of the codec for the record datasets, 0 = none
    Codec codec = Codec::deflate;  // what compression > 0 uses
    unsigned compress_threads = 0; // threads compressing chunks; 0: one fewer than the processors usable
    bool checksum = false;         // a Fletcher32 sum in every chunk: damage fails the read
    bool decode_blocks = true;     // also store TDataArray records decoded
    bool overwrite = false;        // replace an existing output file
    // The next `count` records of the stream after the claim, stored or
    // counted lost, then the recording finishes by itself (0: no end).
    // Records past them are never stored.
    uint64_t count = 0;
    // Finish by itself once the writer has closed the stream (or vanished
    // without closing it) and every record it wrote was stored or counted
    // lost: the writer writing at the claim, or else the next one to open.
    bool until_end = false;
    double buffer_mb = 192;        // bound of the records read but not yet stored
};

struct Status {
    bool running = false;          // worker alive
    uint64_t records = 0;          // records stored since start
    uint64_t bytes = 0;            // payload bytes stored since start
    uint64_t flushed_records = 0;  // records known to be on disk (last flush)
    uint64_t lost = 0;             // records lost to laps since the claim
    uint64_t next_seq = 0;         // writer's number of the next record expected
    double rate = 0;               // records per second, recent
    double byte_rate = 0;          // payload bytes per second, recent
    double elapsed_s = 0;          // since start
    uint32_t file_index = 0;       // 0 for the first file, then 1, 2 ...
    std::string file;              // file being written (last written after stop)
    std::string error;             // why the worker stopped early; "" otherwise
    bool finished = false;         // ended by itself: the count or the end of the stream was reached
    std::string writer_end;        // with until_end, once reached: "closed", or "gone" (it never closed)
    int64_t writer_pid = 0;        // ... and that writer's pid
    uint64_t param_changes = 0;    // parameter blocks recorded after the first
};

class Recorder {
public:
    Recorder();
    ~Recorder();  // stops as stop() does
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates the first file, claims a slot and starts the worker. Throws
    // RecordError (nothing left running, nothing half-created) when the
    // stream does not exist, the file cannot be created, or already running.
    void start(const Options& options);

    // Stops the worker after storing what is pending and a final flush;
    // releases the slot and closes the file. Does nothing when not running.
    void stop();

    // Stores a text marker with the sequence number of the next record to
    // be stored (the record it falls on) and the time; returns that number.
    // Throws RecordError when not running or the text is longer than
    // kMaxNoteBytes (the file keeps no more).
    uint64_t annotate(std::string_view text);

    // A consistent snapshot; cheap enough to poll several times a second.
    Status status() const;
    // The status as it stood at the slot claim of start(): where the
    // recording begins, whatever the worker has stored since.
    Status claimed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::record
