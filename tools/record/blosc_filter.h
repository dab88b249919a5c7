// Blosc as an HDF5 filter (registered id 32001), in this process: the
// recorder writes the rows short of a chunk through it, and the replayer
// reads Blosc chunks without the plugin, checking each buffer before
// trusting its sizes. The file is the same as the plugin's: any HDF5
// reader with the Blosc plugin opens it.
#pragma once

#include <cstddef>

#include <hdf5.h>

namespace tolvane::record {

inline constexpr H5Z_filter_t kBloscFilter = 32001;

// Once per process; throws RecordError when HDF5 refuses it.
void register_blosc_filter();

// Adds Blosc to a dataset's pipeline: LZ4 at level, bit shuffle in units
// of elem bytes, chunks of chunk_bytes, parameters as the plugin stores them.
// Negative when HDF5 refuses (its error stack says why).
herr_t add_blosc_filter(hid_t dcpl, size_t elem, size_t chunk_bytes, int level);

}  // namespace tolvane::record
