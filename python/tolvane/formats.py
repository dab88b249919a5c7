"""The record formats as numpy structured dtypes (little-endian, fixed offsets)."""

import numpy as np

MAXITEMS = 340
LABEL_SIZE = 9

# Stream file layout: a 128-byte header, then the 3968-byte user area.
HDR_HEAD = 0
HDR_DATA_OFFSET = 4
HDR_ITEMS = 8
HDR_TAIL = 12
HDR_TAIL_MAP = 44
HDR_ITEM_SIZE = 48
USER_AREA = 128
USER_AREA_SIZE = 3968
HEADER_PAGE = 4096
SLOTS = 8
DEFAULT_ITEMS = 4096
DEFAULT_ITEM_SIZE = 1496
LENGTH_WORD = 4

_i4 = "<i4"

# Packed: Labels starts at the odd offset 113, so the offsets are spelled out.
AD_PARAMS = np.dtype({
    "names": ["BinWidthUs", "UsedChanNumber", "MaxChanNumber", "AdRangeIndex",
              "CalChannel", "CalThreshold", "CalCode", "IntCode",
              "ChBuffer", "Labels", "Reserved"],
    "formats": [_i4] * 8 + ["S81", ("S9", MAXITEMS), ("u1", 4)],
    "offsets": [0, 4, 8, 12, 16, 20, 24, 28, 32, 113, 3173],
    "itemsize": 3177,
})

DATA_ARRAY = np.dtype({
    "names": ["NMaxItems", "NItems", "ItemSize", "TimestampOrig", "TimestampDest",
              "TimeCorrection", "UserData", "IsBlockDevice", "MaskIs24", "Buf", "Reserved"],
    "formats": [_i4] * 6 + [(_i4, 9), _i4, (_i4, 16), (_i4, MAXITEMS), ("u1", 4)],
    "offsets": [0, 4, 8, 12, 16, 20, 24, 60, 64, 128, 1488],
    "itemsize": 1492,
})

DATA_PACK = np.dtype({
    "names": ["N", "Buf", "Reserved"],
    "formats": [_i4, ("S1", 65537), ("u1", 3)],
    "offsets": [0, 4, 65541],
    "itemsize": 65544,
})

# Aliases under the names C and Pascal callers know.
TADParams = AD_PARAMS
TDataArray = DATA_ARRAY
TDataPack = DATA_PACK


def label(params, j):
    """Label j of a parameter block as str (the 9 chars up to the first NUL)."""
    return bytes(params["Labels"][j]).split(b"\0", 1)[0].decode("latin-1")


def set_label(params, j, text):
    """Stores text (at most 9 chars, NUL-padded) as label j of a writable parameter block."""
    raw = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    if len(raw) > LABEL_SIZE:
        raise ValueError("a label holds at most %d chars, got %d" % (LABEL_SIZE, len(raw)))
    params["Labels"][j] = raw
