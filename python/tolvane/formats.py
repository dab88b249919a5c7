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
HDR_SIZE = 128
USER_AREA = 128
USER_AREA_SIZE = 3968
HEADER_PAGE = 4096
SLOTS = 8
DEFAULT_ITEMS = 4096
DEFAULT_ITEM_SIZE = 1496
LENGTH_WORD = 4

_i4 = "<i4"


# The header decoded as tolvane_layout.h's kxl_ helpers decode it, over a copy
# of the header (bytes-like, at least HDR_SIZE long); the layout test holds
# each against the C helpers.

def hdr_u32(header, off):
    """The little-endian 32-bit word at byte `off` of the header."""
    return int.from_bytes(bytes(header[off:off + 4]), "little")


def node_size(header):
    """Bytes of one node: the length word and the payload."""
    return (hdr_u32(header, HDR_ITEM_SIZE) + LENGTH_WORD) & 0xFFFFFFFF


def node_of(header, pos):
    """Index of the node at position `pos` (0 to Items-1), or -1 when `pos` is
    not the start of a node inside the ring."""
    first, items = hdr_u32(header, HDR_DATA_OFFSET), hdr_u32(header, HDR_ITEMS)
    node = hdr_u32(header, HDR_ITEM_SIZE) + LENGTH_WORD
    if items == 0 or pos < first or (pos - first) % node:
        return -1
    i = (pos - first) // node
    return i if i < items else -1


def pending(header, tail, head):
    """Records between a tail and the head; 0 when either is not a node of the ring."""
    t, h = node_of(header, tail), node_of(header, head)
    if t < 0 or h < 0:
        return 0
    return (h - t) % hdr_u32(header, HDR_ITEMS)


def slot_pending(header, slot):
    """Pending records of reader slot `slot` (0 to 7; 0 for any other)."""
    if not 0 <= slot < SLOTS:
        return 0
    return pending(header, hdr_u32(header, HDR_TAIL + 4 * slot), hdr_u32(header, HDR_HEAD))


def slot_claimed(header, slot):
    """True while reader slot `slot` is claimed."""
    return 0 <= slot < SLOTS and bool(header[HDR_TAIL_MAP] >> slot & 1)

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
