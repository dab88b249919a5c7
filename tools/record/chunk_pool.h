// Compresses chunks on a few threads of its own, each with its own
// compressor (one compressor is never shared between threads). Callers keep
// the futures in their order and write the results in that order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder.h"

namespace tolvane::record {

class ChunkPool {
public:
    // threads 0: one fewer than the processors this process may run on
    // (at least one): the recorder's reading and storing threads need one.
    ChunkPool(Codec codec, int level, unsigned threads);
    // Compresses what is queued, then ends the threads.
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // deflate: HDF5's shuffle filter (byte j of every elem-byte element
    // together), then its deflate filter, a zlib stream. lz4: one Blosc
    // buffer, bit-shuffled in elem-byte units, LZ4 inside (HDF5 filter
    // 32001). An empty result means the chunk could not be compressed.
    std::future<std::vector<uint8_t>> submit(std::vector<uint8_t> raw, size_t elem);
    Codec codec() const { return codec_; }
    int level() const { return level_; }
    unsigned threads() const { return unsigned(workers_.size()); }

private:
    struct Job {
        std::vector<uint8_t> raw;
        size_t elem = 1;
        std::promise<std::vector<uint8_t>> done;
    };
    void run();

    const Codec codec_;
    const int level_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tolvane::record
