// Three threads per recording (and the compressor's own, see chunk_pool.h):
// the reader drains the ring into batches as fast as records come, so that
// a slow disk or a long flush never makes the writer lap it; the storer
// appends batches to the current file, flushes, rotates and writes clock
// anchors; the syncer makes flushed data durable off the storer's path.
#include "recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "h5file.h"
#include "lib/lap.h"
#include "lib/records.h"
#include "lib/stream.h"

#include <hdf5.h>
#include "tolvane.h"

namespace tolvane::record {

namespace {

constexpr uint32_t kBatchRecords = 2048;  // four chunks of the files' datasets
constexpr double kAnchorEvery = 5.0;

int64_t clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }

struct Gap {
    uint64_t first, count;
    GapWhy why;
};

// A parameter block seen published, and the first record read after it.
struct ParamChange {
    uint64_t seq;
    std::vector<uint8_t> block;
};

struct Batch {
    uint32_t n = 0;
    // Left uninitialised: pages are touched when records arrive, so an idle
    // recorder holds little and nothing is zero-filled at the start.
    std::unique_ptr<uint8_t[]> cells;
    uint32_t lengths[kBatchRecords];
    uint64_t seq[kBatchRecords];
    int64_t recv[kBatchRecords];
    std::vector<Gap> gaps;
    uint64_t next_seq = 0;  // writer's number of the next record after this batch
    Blocks blocks;          // the records decoded, when the file keeps them so
    std::vector<ParamChange> params;
};

struct Note {
    uint64_t seq;
    int64_t mono;
    std::string text;
};

// Numbered file names: a.h5, a.0001.h5, a.0002.h5 ...
std::string numbered(const std::string& out, uint32_t index) {
    if (index == 0) return out;
    auto dot = out.rfind('.');
    auto slash = out.rfind('/');
    std::string stem = out, ext;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stem = out.substr(0, dot);
        ext = out.substr(dot);
    }
    return fmt::format("{}.{:04}{}", stem, index, ext);
}

}  // namespace

const char* codec_name(Codec c) { return c == Codec::lz4 ? "lz4" : "deflate"; }

namespace {

std::string host_name() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

}  // namespace

struct Recorder::Impl {
    Options opt;
    FileMeta meta;
    void* reader = nullptr;
    std::unique_ptr<ChunkPool> compressor;  // shared by the files of a compressed recording, outlives them
    std::unique_ptr<RecordingFile> file;
    std::thread read_thread, store_thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reader_done{false};
    std::atomic<bool> reached{false};  // the reader took the last of opt.count, or the stream ended
    StreamEnd ended_as = StreamEnd::no;  // set by the reader before it marks reader_done (under qm)
    int64_t ended_pid = 0;
    // With until_end a recording takes one run: that of the writer writing
    // when the slot was claimed, or else of the next writer to open the
    // stream (a recorder is commonly started ahead of the acquisition).
    bool run_seen = false;   // the reader's
    uint64_t run_opens = 0;  // writer opens counted at the claim
    bool running = false;  // guarded by control

    std::mutex control;  // start/stop

    std::mutex qm;  // queue of batches and notes
    std::condition_variable qcv;
    std::deque<Batch*> free_q, full_q;
    std::vector<std::unique_ptr<Batch>> pool;
    std::vector<Note> notes;

    mutable std::mutex sm;  // status
    Status st;
    Status st_claimed;  // st as begin_reading left it
    std::atomic<uint64_t> next_seq{0};
    int64_t t0 = 0;
    // Rate over the last second or so.
    int64_t rate_t = 0;
    uint64_t rate_records = 0, rate_bytes = 0;

    Summary sum;
    uint64_t param_changes = 0;  // storer's
    uint32_t pool_item = 0;      // item size the batches were made for; guarded by qm

    // The syncer makes flushed data durable while the storer goes on
    // appending: an fsync of a second's worth would stall it otherwise.
    std::thread sync_thread;
    std::mutex sync_m;
    std::condition_variable sync_cv;
    const RecordingFile* sync_file = nullptr;  // set while a sync is asked for or running
    uint64_t sync_records = 0;
    bool sync_quit = false;
    std::string sync_error;
    void sync_loop();
    void wait_synced();

    void read_loop();
    // Batches for records of `item` bytes, within opt.buffer_mb; made before
    // the slot is claimed, so that nothing delays the first read after it.
    void make_batches(uint32_t item, double buffer_mb, bool decode);
    // A stable copy of the published parameter block (read twice, equal).
    bool read_params(std::vector<uint8_t>& out) const;
    void store_loop();
    void store(Batch& b, double& last_flush, double& last_anchor, double& file_start);
    // Closes the file and starts the next one, taking the batch's parameter
    // blocks that hold from before its first record (applied counts them).
    void rotate(const Batch& b, size_t& applied);
    void flush_now(bool durable_now);
    // Elapsed time and the rates of the last second; caller holds sm.
    void update_rate(int64_t now) {
        st.elapsed_s = double(now - t0) / 1e9;
        if (now - rate_t < 1000000000) return;
        double dt = double(now - rate_t) / 1e9;
        st.rate = double(st.records - rate_records) / dt;
        st.byte_rate = double(st.bytes - rate_bytes) / dt;
        rate_t = now;
        rate_records = st.records;
        rate_bytes = st.bytes;
    }

    void fail(const std::string& why);
    Batch* next_full(bool& ended);
    // Takes over the claimed reader, resets the state and starts reading at once; caller holds control.
    void begin_reading(const Options& options, const FileMeta& file_meta, void* r, std::unique_ptr<ChunkPool> z);
    // Then the first file: storing starts; or it could not be made: reading ends, the slot is released.
    void begin_storing(std::unique_ptr<RecordingFile> f);
    void abort_reading();
};

Recorder::Recorder() : impl_(std::make_unique<Impl>()) {}

Recorder::~Recorder() { stop(); }

namespace {

// A recorder never creates the stream it was asked to record.
void* open_stream_reader(const std::string& stream) {
    const std::string sfile = stream_file_of(stream);
    void* r = kx_OpenReadExisting(stream.c_str());
    if (!r) {
        if (::access(sfile.c_str(), F_OK) != 0) throw RecordError(fmt::format("'{}': no such stream file", sfile));
        throw RecordError(kx_LastError());
    }
    if (kx_TailIs(r) < 0) {
        kx_CloseRead(r);
        throw RecordError(fmt::format("'{}': all eight reader slots are claimed", sfile));
    }
    return r;
}

// The stream's item size without claiming a slot; 0 when it cannot be
// attached (opening the reader then says why).
uint32_t probe_item_size(const std::string& stream) {
    void* a = kx_AttachReadOnly(stream.c_str());
    if (!a) return 0;
    const uint32_t item = kx_ItemSize(a);
    kx_CloseWrite(a);
    return item;
}

}  // namespace

// Rows per chunk of a compressed file's record datasets. A chunk that a
// flush writes before it is full is written again, elsewhere, once full:
// in single-writer mode HDF5 keeps the first copy's space (a reader may
// still be looking at it). Chunks of a thirty-second of what arrives
// between two flushes keep that waste near 2%; uncompressed chunks are
// rewritten in place, at no cost, and stay large.
uint32_t chunk_rows_for(double records_per_s, double flush_interval_s, int compression) {
    if (compression <= 0 || records_per_s <= 0) return kMaxChunkRows;
    const double rows = records_per_s * flush_interval_s / 32;
    uint32_t r = kMinChunkRows;
    while (r < kMaxChunkRows && 2.0 * r <= rows) r *= 2;
    return r;
}

namespace {

FileMeta describe_recording(void* r, const Options& options) {
    const uint32_t item = kx_ItemSize(r);
    FileMeta meta;
    meta.stream = options.stream;
    meta.item_size = item;
    meta.params = published_param_bytes(r);
    const int32_t used = decode_params(meta.params.data()).UsedChanNumber;
    if (options.decode_blocks && item >= sizeof(TDataArray)) meta.channels = (used >= 1 && used <= MAXITEMS) ? used : MAXITEMS;
    meta.compression = options.compression;
    meta.codec = options.codec;
    meta.checksum = options.checksum;
    meta.flush_interval_s = options.flush_interval_s;
    uint64_t seq0 = kx_ReadSeq(r);
    meta.seq_from_writer = seq0 != KX_LOST_UNKNOWN;
    meta.claim_seq = meta.seq_from_writer ? seq0 : 0;
    meta.params_seq = meta.claim_seq;
    meta.host = host_name();
    meta.file_index = 0;
    // A stream of blocks runs at its published sampling rate, one block a bin.
    const int32_t bin_us = decode_params(meta.params.data(), meta.params.size()).BinWidthUs;
    const double rate = meta.channels > 0 && bin_us > 0 ? 1e6 / bin_us : 0;
    meta.chunk_rows = chunk_rows_for(rate, options.flush_interval_s, options.compression);
    return meta;
}

}  // namespace

void Recorder::Impl::make_batches(uint32_t item, double buffer_mb, bool decode) {
    const size_t batch_bytes = size_t(std::max<uint32_t>(item, 4)) * kBatchRecords;
    // The bound counts all that a batch holds once full: the records, their
    // index words and, when blocks are decoded, a decoded row of up to
    // MAXITEMS channels each (the channel count is read after the claim).
    size_t per_record = std::max<uint32_t>(item, 4) + sizeof(uint32_t) + sizeof(uint64_t) + sizeof(int64_t);
    if (decode && item >= sizeof(TDataArray))
        per_record += (MAXITEMS + kBlockHeaderWords + 1) * sizeof(int32_t) + 1 + sizeof(double);
    const double want = buffer_mb > 0 ? buffer_mb * 1e6 / double(per_record * kBatchRecords) : 64;
    const size_t n = size_t(std::clamp(want, 2.0, 4096.0));
    std::lock_guard q(qm);
    free_q.clear();
    full_q.clear();
    if (pool.size() != n || pool_item != item) {
        pool.clear();
        for (size_t i = 0; i < n; ++i) {
            auto b = std::make_unique<Batch>();
            b->cells.reset(new uint8_t[batch_bytes]);
            pool.push_back(std::move(b));
        }
        pool_item = item;
    }
    for (auto& b : pool) free_q.push_back(b.get());
}

bool Recorder::Impl::read_params(std::vector<uint8_t>& out) const {
    // The block is published without a lock: a copy taken while the
    // producer rewrites it differs from the next one; try again later.
    std::vector<uint8_t> a = published_param_bytes(reader);
    if (a != published_param_bytes(reader)) return false;
    out = std::move(a);
    return true;
}

void Recorder::Impl::begin_reading(const Options& options, const FileMeta& file_meta, void* r,
                                   std::unique_ptr<ChunkPool> z) {
    opt = options;
    if (opt.flush_interval_s <= 0) opt.flush_interval_s = 1.0;
    meta = file_meta;
    reader = r;
    compressor = std::move(z);
    stopping = false;
    reader_done = false;
    reached = false;
    sum = Summary{.next_seq = meta.claim_seq, .file_first_seq = meta.claim_seq};
    param_changes = 0;
    next_seq = meta.claim_seq;
    t0 = rate_t = mono_ns();
    rate_records = rate_bytes = 0;
    {
        std::lock_guard q(qm);
        notes.clear();
    }
    {
        std::lock_guard s(sm);
        st = Status{};
        st.running = true;
        st.file = options.out;
        st.next_seq = meta.claim_seq;
        st_claimed = st;
    }
    read_thread = std::thread([this] { read_loop(); });
}

void Recorder::Impl::abort_reading() {
    stopping = true;
    qcv.notify_all();
    read_thread.join();
    kx_CloseRead(reader);
    reader = nullptr;
    compressor.reset();
    std::lock_guard s(sm);
    st.running = false;
}

void Recorder::Impl::begin_storing(std::unique_ptr<RecordingFile> f) {
    file = std::move(f);
    running = true;
    sync_file = nullptr;
    sync_quit = false;
    sync_error.clear();
    sync_thread = std::thread([this] { sync_loop(); });
    store_thread = std::thread([this] { store_loop(); });
}

void Recorder::start(const Options& options) {
    Impl& m = *impl_;
    std::lock_guard lock(m.control);
    if (m.running) throw RecordError("a recording is already running");
    if (options.stream.empty()) throw RecordError("no stream named");
    if (options.out.empty()) throw RecordError("no output file named");
    if (options.compression < 0 || options.compression > 9) throw RecordError("compression level must be 0 to 9");
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures come back as one line, not a stack print

    // Everything that takes time comes before the claim: from the claim on,
    // the writer may lap a reader that is not reading yet.
    std::unique_ptr<ChunkPool> z;
    if (options.compression > 0)
        z = std::make_unique<ChunkPool>(options.codec, options.compression, options.compress_threads);
    if (const uint32_t item = probe_item_size(options.stream))
        m.make_batches(item, options.buffer_mb, options.decode_blocks);
    void* r = open_stream_reader(options.stream);
    if (kx_ItemSize(r) != m.pool_item) m.make_batches(kx_ItemSize(r), options.buffer_mb, options.decode_blocks);
    FileMeta meta = describe_recording(r, options);
    TKxWriterInfo wi{};
    m.run_seen = kx_WriterState(r, &wi) == KX_WRITER_WRITING;
    m.run_opens = wi.Opens;
    m.begin_reading(options, meta, r, std::move(z));
    // The first file, with its first clock anchor on disk, while the reader drains the ring.
    std::unique_ptr<RecordingFile> f;
    try {
        f = std::make_unique<RecordingFile>(options.out, meta, options.overwrite, m.compressor.get());
        f->add_anchor(mono_ns(), clock_ns(CLOCK_REALTIME));
        f->flush();
        f->sync();
        f->sync_folder();
    } catch (...) {
        f.reset();
        m.abort_reading();
        throw;
    }
    m.begin_storing(std::move(f));
}
void Recorder::stop() {
    Impl& m = *impl_;
    std::lock_guard lock(m.control);
    if (!m.running) return;
    m.stopping = true;
    m.qcv.notify_all();
    m.read_thread.join();
    m.store_thread.join();
    m.sync_thread.join();
    kx_CloseRead(m.reader);
    m.reader = nullptr;
    if (m.file) {
        try {
            m.file->close();
        } catch (const RecordError& e) {
            m.fail(e.what());
        }
        m.file.reset();
    }
    m.compressor.reset();
    m.running = false;
    std::lock_guard s(m.sm);
    m.st.running = false;
}

uint64_t Recorder::annotate(std::string_view text) {
    Impl& m = *impl_;
    std::lock_guard lock(m.control);
    if (!m.running) throw RecordError("no recording is running");
    if (text.size() > kMaxNoteBytes)
        throw RecordError(fmt::format("a marker is at most {} bytes; this one has {}", kMaxNoteBytes, text.size()));
    std::lock_guard q(m.qm);
    uint64_t seq = m.next_seq.load(std::memory_order_relaxed);
    m.notes.push_back(Note{seq, mono_ns(), std::string(text)});
    return seq;
}

Status Recorder::status() const {
    std::lock_guard s(impl_->sm);
    return impl_->st;
}

Status Recorder::claimed() const {
    std::lock_guard s(impl_->sm);
    return impl_->st_claimed;
}

void Recorder::Impl::fail(const std::string& why) {
    std::lock_guard s(sm);
    if (st.error.empty()) st.error = why;
    st.running = false;
}

void Recorder::Impl::read_loop() {
    const uint32_t item = meta.item_size;
    const size_t cell_bytes = size_t(std::max<uint32_t>(item, 4));
    uint64_t expected = meta.claim_seq;
    bool numbered = meta.seq_from_writer;
    const uint64_t end = opt.count ? meta.claim_seq + opt.count : UINT64_MAX;
    std::vector<uint8_t> params = meta.params, seen;
    bool draining = false;
    while (!reader_done) {
        Batch* b = nullptr;
        {
            std::unique_lock q(qm);
            // A full queue means the storer is behind: waiting here lets the
            // ring lap us, which is counted, rather than growing without end.
            qcv.wait_for(q, std::chrono::milliseconds(50), [&] { return !free_q.empty() || stopping; });
            if (free_q.empty()) {
                if (stopping) break;
                continue;
            }
            // The batch freed last is still in the caches.
            b = free_q.back();
            free_q.pop_back();
        }
        b->n = 0;
        b->gaps.clear();
        b->params.clear();
        // The last batch is queued before the storer hears that reading ended.
        bool last = false;
        const int64_t started = mono_ns();
        while (b->n < kBatchRecords) {
            if (expected >= end) {
                reached = true;
                last = true;
                break;
            }
            const uint32_t room = uint32_t(std::min<uint64_t>(kBatchRecords - b->n, end - expected));
            // After a lap the tail stands where the writer came round to,
            // past records still intact behind it: back over them to the
            // oldest intact one, so that only what was overwritten is lost.
            if (numbered) back_over_lap(reader, expected);
            const uint64_t lost0 = kx_LostRecords(reader);
            uint32_t k = kx_ReadBatch(reader, b->cells.get() + size_t(b->n) * cell_bytes, room, b->lengths + b->n);
            if (k == 0) {
                if (draining) {
                    last = true;
                    break;
                }
                if (opt.until_end && !stopping) {
                    if (!run_seen) {
                        TKxWriterInfo wi{};
                        run_seen = kx_WriterState(reader, &wi) == KX_WRITER_WRITING || wi.Opens > run_opens;
                    }
                    int64_t pid = 0;
                    if (const StreamEnd e = run_seen ? stream_end(reader, pid) : StreamEnd::no; e != StreamEnd::no) {
                        std::lock_guard q(qm);
                        ended_as = e;
                        ended_pid = pid;
                        reached = true;
                        last = true;
                        break;
                    }
                }
                if (stopping) {
                    draining = true;  // one more pass takes what arrived meanwhile
                    continue;
                }
                if (b->n > 0 && mono_ns() - started > 20000000) break;
                kx_WaitForData(reader, 20);  // also settles the account: a lap shows in kx_ReadSeq
                continue;
            }
            const int64_t now = mono_ns();
            const uint64_t after = kx_ReadSeq(reader), lost = kx_LostRecords(reader);
            uint64_t first = expected;
            if (numbered && after != KX_LOST_UNKNOWN && lost != KX_LOST_UNKNOWN && lost0 != KX_LOST_UNKNOWN &&
                lost >= lost0 && after >= k && after - k >= expected) {
                // Every record counted lost lies before the first one read: the
                // library drops a copy the writer reached, as it skips one overwritten.
                first = after - k;
                uint64_t jump = first - expected;
                // The count may end inside the jump or inside this read: what lies past it is not ours.
                if (first >= end) {
                    jump = end - expected;
                    k = 0;
                } else if (first + k > end) {
                    k = uint32_t(end - first);
                }
                if (jump) b->gaps.push_back(Gap{expected, jump, kGapLapped});
                expected += jump + k;
            } else {
                numbered = false;  // the recorder numbers from here on, and cannot see losses
                expected += k;
            }
            for (uint32_t i = 0; i < k; ++i) {
                b->seq[b->n + i] = first + i;
                b->recv[b->n + i] = now;
                uint32_t len = std::min(b->lengths[b->n + i], item);
                uint8_t* cell = b->cells.get() + size_t(b->n + i) * cell_bytes;
                std::memset(cell + len / 4 * 4, 0, item - len / 4 * 4);  // bytes the library does not carry
            }
            // A parameter block published since the last read holds from
            // this read on (records before it in this read may predate it).
            if (k && read_params(seen) && seen != params) {
                params = seen;
                b->params.push_back(ParamChange{first, seen});
            }
            b->n += k;
        }
        b->next_seq = expected;
        if (meta.channels > 0) decode_blocks(b->cells.get(), uint32_t(cell_bytes), b->lengths, b->n, meta.channels, b->blocks);
        {
            std::lock_guard q(qm);
            full_q.push_back(b);
            if (last) reader_done = true;
        }
        qcv.notify_all();
    }
    reader_done = true;
    qcv.notify_all();
}
Batch* Recorder::Impl::next_full(bool& ended) {
    std::unique_lock q(qm);
    qcv.wait_for(q, std::chrono::milliseconds(100), [&] { return !full_q.empty() || reader_done; });
    // Read under the same lock as the queue: the reader queues its last batch and ends together.
    ended = full_q.empty() && reader_done;
    if (full_q.empty()) return nullptr;
    Batch* b = full_q.front();
    full_q.pop_front();
    return b;
}

// durable_now: sync in this thread (before a close); otherwise the syncer
// takes it, unless it is still busy with the previous one.
void Recorder::Impl::flush_now(bool durable_now) {
    std::vector<Note> pending;
    {
        std::lock_guard q(qm);
        pending.swap(notes);
    }
    for (const Note& n : pending) file->add_note(n.seq, n.mono, n.text);
    sum.file_records = file->records();
    file->set_summary(sum);
    file->flush();
    if (durable_now) {
        wait_synced();
        file->sync();
        std::lock_guard s(sm);
        st.flushed_records = sum.received;
        return;
    }
    std::lock_guard l(sync_m);
    if (!sync_error.empty()) throw RecordError(sync_error);
    if (sync_file) return;
    sync_file = file.get();
    sync_records = sum.received;
    sync_cv.notify_all();
}

void Recorder::Impl::wait_synced() {
    std::unique_lock l(sync_m);
    sync_cv.wait(l, [&] { return sync_file == nullptr; });
    if (!sync_error.empty()) throw RecordError(sync_error);
}

void Recorder::Impl::sync_loop() {
    std::unique_lock l(sync_m);
    for (;;) {
        sync_cv.wait(l, [&] { return sync_file != nullptr || sync_quit; });
        if (!sync_file) return;
        const RecordingFile* f = sync_file;
        const uint64_t n = sync_records;
        l.unlock();
        std::string error;
        try {
            f->sync();
        } catch (const RecordError& e) {
            error = e.what();
        }
        if (error.empty()) {
            std::lock_guard s(sm);
            st.flushed_records = std::max(st.flushed_records, n);
        }
        l.lock();
        if (!error.empty()) sync_error = error;
        sync_file = nullptr;
        sync_cv.notify_all();
    }
}

void Recorder::Impl::rotate(const Batch& b, size_t& applied) {
    flush_now(true);
    file->time_base(meta.time_seq, meta.time_s);
    file->close();
    file.reset();
    meta.file_index++;
    meta.params_seq = sum.next_seq;
    // A block published before the batch's first record is the new file's
    // own: its attributes say what its records were taken with.
    for (; applied < b.params.size() && b.params[applied].seq <= b.seq[0]; ++applied) {
        const ParamChange& c = b.params[applied];
        const int32_t bin_us = decode_params(meta.params.data(), meta.params.size()).BinWidthUs;
        if (bin_us > 0 && c.seq >= meta.time_seq) {
            meta.time_s += double(c.seq - meta.time_seq) * bin_us * 1e-6;
            meta.time_seq = c.seq;
        }
        meta.params = c.block;
        meta.params_seq = c.seq;
        ++param_changes;
    }
    {
        std::lock_guard s(sm);
        if (meta.compression > 0 && st.rate > 0)
            meta.chunk_rows = chunk_rows_for(st.rate, opt.flush_interval_s, meta.compression);
    }
    std::string path = numbered(opt.out, meta.file_index);
    file = std::make_unique<RecordingFile>(path, meta, opt.overwrite, compressor.get());
    sum.file_first_seq = sum.next_seq;
    file->add_anchor(mono_ns(), clock_ns(CLOCK_REALTIME));
    file->flush();
    file->sync();
    file->sync_folder();
    std::lock_guard s(sm);
    st.file = path;
    st.file_index = meta.file_index;
}

void Recorder::Impl::store(Batch& b, double& last_flush, double& last_anchor, double& file_start) {
    for (const Gap& g : b.gaps) {
        file->add_gap(g.first, g.count, g.why);
        sum.lapped += g.count;
    }
    size_t applied = 0;
    if (b.n) {
        // Rotation waits for a record, so that no file ends up empty.
        const double t = double(mono_ns() - t0) / 1e9;
        const bool by_size = opt.rotate_mb > 0 && double(file->file_bytes()) >= opt.rotate_mb * 1e6;
        const bool by_time = opt.rotate_s > 0 && t - file_start >= opt.rotate_s;
        if ((by_size || by_time) && file->records() > 0) {
            rotate(b, applied);
            file_start = last_flush = last_anchor = t;
        }
        if (file->records() == 0) sum.file_first_seq = b.seq[0];
    }
    // Later files start with the block in force; this one records the change.
    for (size_t i = applied; i < b.params.size(); ++i) {
        const ParamChange& c = b.params[i];
        meta.params = c.block;
        file->add_params(c.seq, c.block);
        ++param_changes;
    }
    if (b.n) file->append(b.cells.get(), b.lengths, b.seq, b.recv, b.n, &b.blocks);
    sum.received += b.n;
    sum.next_seq = b.next_seq;
    next_seq.store(b.next_seq, std::memory_order_relaxed);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < b.n; ++i) bytes += std::min(b.lengths[i], meta.item_size);

    const int64_t now = mono_ns();
    const double t = double(now - t0) / 1e9;
    if (t - last_anchor >= kAnchorEvery) {
        file->add_anchor(now, clock_ns(CLOCK_REALTIME));
        last_anchor = t;
    }
    {
        std::lock_guard s(sm);
        st.records = sum.received;
        st.bytes += bytes;
        st.lost = sum.lapped;
        st.next_seq = sum.next_seq;
        st.param_changes = param_changes;
        update_rate(now);
    }
    if (t - last_flush >= opt.flush_interval_s) {
        flush_now(false);
        last_flush = t;
    }
}

void Recorder::Impl::store_loop() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // per thread in a thread-safe HDF5
    double last_flush = 0, last_anchor = 0, file_start = 0;
    bool failed = false;
    for (;;) {
        bool ended = false;
        Batch* b = next_full(ended);
        if (ended) break;
        try {
            if (!failed) {
                if (b) {
                    store(*b, last_flush, last_anchor, file_start);
                } else {
                    {
                        std::lock_guard s(sm);
                        update_rate(mono_ns());  // an idle stream shows rate 0, not the last busy second
                    }
                    if (double(mono_ns() - t0) / 1e9 - last_flush >= opt.flush_interval_s) {
                        flush_now(false);
                        last_flush = double(mono_ns() - t0) / 1e9;
                    }
                }
            }
        } catch (const std::exception& e) {
            failed = true;
            fail(e.what());
            stopping = true;  // the reader ends; what was flushed stays readable
        }
        if (b) {
            std::lock_guard q(qm);
            free_q.push_back(b);
        }
        qcv.notify_all();
    }
    if (!failed) {
        try {
            flush_now(true);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    if (reached) {
        StreamEnd e;
        int64_t pid;
        {
            std::lock_guard q(qm);
            e = ended_as;
            pid = ended_pid;
        }
        std::lock_guard s(sm);
        st.finished = true;
        if (e != StreamEnd::no) {
            st.writer_end = e == StreamEnd::closed ? "closed" : "gone";
            st.writer_pid = pid;
        }
    }
    {
        std::unique_lock l(sync_m);
        sync_cv.wait(l, [&] { return sync_file == nullptr; });  // the file closes next
        sync_quit = true;
        sync_cv.notify_all();
    }
}

}  // namespace tolvane::record

