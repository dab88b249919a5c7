#include "chunk_pool.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <blosc.h>
#include <libdeflate.h>

namespace tolvane::record {

namespace {

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// libdeflate makes zlib streams two to three times faster than zlib at the
// same level; the shuffle buffer is the worker's own, reused.
std::vector<uint8_t> shuffle_deflate(libdeflate_compressor* c, const std::vector<uint8_t>& raw, size_t elem,
                                     std::vector<uint8_t>& shuffled) {
    const std::vector<uint8_t>* in = &raw;
    if (elem > 1) {
        shuffled.resize(raw.size());
        const size_t n = raw.size() / elem;
        for (size_t j = 0; j < elem; ++j) {
            uint8_t* out = shuffled.data() + j * n;
            const uint8_t* src = raw.data() + j;
            for (size_t i = 0; i < n; ++i) out[i] = src[i * elem];
        }
        in = &shuffled;
    }
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, in->size()));
    out.resize(libdeflate_zlib_compress(c, in->data(), in->size(), out.data(), out.size()));
    return out;
}

// Blosc's context call keeps no state between calls, so workers need no
// compressor of their own; its shuffles use the processor's vector units.
std::vector<uint8_t> blosc_lz4(int level, const std::vector<uint8_t>& raw, size_t elem) {
    std::vector<uint8_t> out(raw.size() + BLOSC_MAX_OVERHEAD);
    const int n = blosc_compress_ctx(level, BLOSC_BITSHUFFLE, elem, raw.size(), raw.data(), out.data(), out.size(),
                                     BLOSC_LZ4_COMPNAME, 0, 1);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

}  // namespace

ChunkPool::ChunkPool(Codec codec, int level, unsigned threads) : codec_(codec), level_(level) {
    if (threads == 0) threads = std::max(1u, usable_processors() - 1);
    threads = std::min(threads, 64u);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ChunkPool::~ChunkPool() {
    {
        std::lock_guard l(m_);
        quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

std::future<std::vector<uint8_t>> ChunkPool::submit(std::vector<uint8_t> raw, size_t elem) {
    Job job;
    job.raw = std::move(raw);
    job.elem = elem;
    auto f = job.done.get_future();
    {
        std::lock_guard l(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return f;
}

void ChunkPool::run() {
    libdeflate_compressor* c = codec_ == Codec::deflate ? libdeflate_alloc_compressor(level_) : nullptr;
    std::vector<uint8_t> shuffled;
    for (;;) {
        Job job;
        {
            std::unique_lock l(m_);
            cv_.wait(l, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) break;  // quit_ and nothing left: every promise is kept
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::vector<uint8_t> out;  // empty: the storer reports the chunk as not compressed
        try {
            if (codec_ == Codec::lz4)
                out = blosc_lz4(level_, job.raw, job.elem);
            else if (c)
                out = shuffle_deflate(c, job.raw, job.elem, shuffled);
        } catch (const std::bad_alloc&) {
            out.clear();
        }
        job.done.set_value(std::move(out));
    }
    if (c) libdeflate_free_compressor(c);
}

}  // namespace tolvane::record
