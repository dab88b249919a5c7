/*
 * Runs the Blosc HDF5 filter in this process. The forward direction compresses a chunk with the
 * compressor, level and shuffle read from the filter's parameter slots. The reverse direction
 * validates a Blosc buffer before trusting its sizes, then decompresses it. register_blosc_filter
 * must run before any dataset using id 32001 is written or read, and add_blosc_filter stores the
 * parameters in the slot order the enum names. Every failure pushes its reason onto HDF5's error
 * stack and returns 0, which HDF5 takes as a failed filter.
 */
#include "blosc_filter.h"

#include <blosc.h>

#include <mutex>

#include "recorder.h"

namespace tolvane::record {

namespace {

// Slots of the filter's parameters, as the plugin lays them out.
enum : size_t { kRevision, kFormat, kTypeSize, kChunkBytes, kLevel, kShuffle, kCompressor, kSlots };
constexpr unsigned kFilterRevision = 2;  // the plugin's revision that names the compressor

// HDF5 treats a filter's zero return as failure. The pushed message lets the error stack name the
// cause.
size_t refuse(const char* why) {
    H5Epush2(H5E_DEFAULT, __FILE__, "blosc", __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CALLBACK, "%s", why);
    return 0;
}

size_t compress(const unsigned cd[], size_t nbytes, size_t* buf_size, void** buf) {
    const char* name = nullptr;
    if (blosc_compcode_to_compname(int(cd[kCompressor]), &name) < 0) return refuse("unknown Blosc compressor");
    // Blosc never needs more than the input plus BLOSC_MAX_OVERHEAD, so a buffer of cap bytes
    // always has room for the result.
    const size_t cap = nbytes + BLOSC_MAX_OVERHEAD;
    void* out = H5allocate_memory(cap, false);
    if (!out) return refuse("out of memory");
    const int n = blosc_compress_ctx(int(cd[kLevel]), int(cd[kShuffle]), cd[kTypeSize], nbytes, *buf, out, cap,
                                     name, 0, 1);
    if (n <= 0) {
        H5free_memory(out);
        return refuse("Blosc could not compress a chunk");
    }
    // Only on success is the caller's buffer freed and replaced. buf_size reports the allocated
    // capacity, while the return value reports the bytes actually used.
    H5free_memory(*buf);
    *buf = out;
    *buf_size = cap;
    return size_t(n);
}

// A damaged chunk must fail here, not read past its buffer: the sizes in
// its header are checked against the bytes read and the chunk's size.
size_t decompress(size_t cd_n, const unsigned cd[], size_t nbytes, size_t* buf_size, void** buf) {
    size_t size = 0;
    // Validation reads the uncompressed size from the buffer's header and checks it against the
    // nbytes actually read.
    if (blosc_cbuffer_validate(*buf, nbytes, &size) < 0) return refuse("damaged chunk: not a valid Blosc buffer");
    // Applies only when the parameters reach the chunk-size slot and it is nonzero; parameter
    // lists shorter than that skip the check.
    if (cd_n > kChunkBytes && cd[kChunkBytes] && size > cd[kChunkBytes])
        return refuse("damaged chunk: larger than a chunk");
    // An empty chunk still gets a one-byte buffer, so the allocation is never of zero bytes.
    void* out = H5allocate_memory(size ? size : 1, false);
    if (!out) return refuse("out of memory");
    // Anything other than exactly size bytes out counts as damage.
    if (blosc_decompress_ctx(*buf, out, size, 1) != int(size)) {
        H5free_memory(out);
        return refuse("damaged chunk: Blosc cannot decompress it");
    }
    H5free_memory(*buf);
    *buf = out;
    *buf_size = size ? size : 1;
    return size;
}

size_t filter(unsigned flags, size_t cd_n, const unsigned cd[], size_t nbytes, size_t* buf_size, void** buf) {
    // Reading relies only on the checks inside decompress, while writing needs all seven parameter
    // slots.
    if (flags & H5Z_FLAG_REVERSE) return decompress(cd_n, cd, nbytes, buf_size, buf);
    if (cd_n < kSlots) return refuse("Blosc parameters missing");
    return compress(cd, nbytes, buf_size, buf);
}

}  // namespace

void register_blosc_filter() {
    // call_once with a static rc means later calls repeat the first registration's outcome without
    // trying again.
    static std::once_flag once;
    static herr_t rc = 0;
    std::call_once(once, [] {
        // The fields are: struct version, filter id, encoder present, decoder present, name, and
        // no can_apply or set_local callbacks.
        const H5Z_class2_t cls = {H5Z_CLASS_T_VERS, kBloscFilter, 1, 1, "blosc", nullptr, nullptr, filter};
        rc = H5Zregister(&cls);
    });
    if (rc < 0) throw RecordError("cannot register the Blosc filter with HDF5");
}

herr_t add_blosc_filter(hid_t dcpl, size_t elem, size_t chunk_bytes, int level) {
    // Values follow the slot order of the enum: revision, format, type size, chunk bytes, level,
    // shuffle, compressor.
    const unsigned cd[kSlots] = {kFilterRevision, BLOSC_VERSION_FORMAT, unsigned(elem), unsigned(chunk_bytes),
                                 unsigned(level), BLOSC_BITSHUFFLE, BLOSC_LZ4};
    return H5Pset_filter(dcpl, kBloscFilter, H5Z_FLAG_MANDATORY, kSlots, cd);
}

}  // namespace tolvane::record
