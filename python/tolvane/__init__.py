"""Python access to Tolvane streams: one producer, up to eight consumers, one
memory-mapped ring per stream. Records come out as bytes or as numpy arrays,
copied or viewed in place.

    with tolvane.Reader("/tmp/adc") as r:
        for block in r.iter_arrays(timeout=1.0):
            print(block["NItems"], block["Buf"][:4])
"""

from ._lib import ENV_VAR, LibraryNotFoundError, load_library
from .formats import (AD_PARAMS, DATA_ARRAY, DATA_PACK, MAXITEMS, TADParams, TDataArray,
                      TDataPack, label, set_label)
from .stream import (NoReaderSlotError, OpenError, Reader, RecordTooLargeError, TolvaneError,
                     Writer, WriterGoneError, release_slot, remove_stream, timestamp_ms)

__version__ = "1.0.0"

__all__ = [
    "AD_PARAMS", "DATA_ARRAY", "DATA_PACK", "ENV_VAR", "LibraryNotFoundError", "MAXITEMS",
    "NoReaderSlotError", "OpenError", "Reader", "RecordTooLargeError", "TADParams",
    "TDataArray", "TDataPack", "TolvaneError", "Writer", "WriterGoneError", "label", "load_library",
    "release_slot", "remove_stream", "set_label", "timestamp_ms",
]
