import subprocess

import numpy as np
import pytest

import tolvane
from tolvane import formats

DTYPES = {"TADParams": tolvane.AD_PARAMS, "TDataArray": tolvane.DATA_ARRAY,
          "TDataPack": tolvane.DATA_PACK}
CONSTANTS = {
    "MAXITEMS": formats.MAXITEMS, "KX_HDR_HEAD": formats.HDR_HEAD,
    "KX_HDR_DATA_OFFSET": formats.HDR_DATA_OFFSET, "KX_HDR_ITEMS": formats.HDR_ITEMS,
    "KX_HDR_TAIL": formats.HDR_TAIL, "KX_HDR_TAIL_MAP": formats.HDR_TAIL_MAP,
    "KX_HDR_ITEM_SIZE": formats.HDR_ITEM_SIZE, "KX_USER_AREA": formats.USER_AREA,
    "KX_USER_AREA_SIZE": formats.USER_AREA_SIZE, "KX_HEADER_PAGE": formats.HEADER_PAGE,
    "KX_SLOTS": formats.SLOTS, "KX_DEFAULT_ITEMS": formats.DEFAULT_ITEMS,
    "KX_DEFAULT_ITEM_SIZE": formats.DEFAULT_ITEM_SIZE, "KX_LENGTH_WORD": formats.LENGTH_WORD,
}


def test_dtypes_and_constants_match_the_c_header(helpers):
    probe = helpers("layout_probe", "layout_probe.c", "TOLVANE_LAYOUT_PROBE", "cc")
    lines = subprocess.run([probe], check=True, capture_output=True, text=True).stdout.split("\n")
    seen_fields = {t: set() for t in DTYPES}
    seen_consts = set()
    for line in filter(None, lines):
        name, a, b = line.split()
        a, b = int(a), int(b)
        if name in DTYPES:
            assert DTYPES[name].itemsize == b, name
        elif "." in name:
            t, field = name.split(".")
            dt, offset = DTYPES[t].fields[field]
            assert (offset, dt.itemsize) == (a, b), name
            seen_fields[t].add(field)
        else:
            assert CONSTANTS[name] == a, name
            seen_consts.add(name)
    for t, dt in DTYPES.items():
        assert seen_fields[t] == set(dt.names), "fields the probe does not check: %s" % t
    assert seen_consts == set(CONSTANTS)
    assert tolvane.AD_PARAMS.fields["Labels"][1] == 113


def test_labels_are_nine_chars_at_odd_offsets():
    p = np.zeros((), tolvane.AD_PARAMS)
    tolvane.set_label(p, 0, "ch0")
    tolvane.set_label(p, 339, "abcdefghi")
    raw = p.tobytes()
    assert raw[113:122] == b"ch0" + bytes(6)
    assert raw[3164:3173] == b"abcdefghi" and raw[3173:] == bytes(4)
    assert (tolvane.label(p, 0), tolvane.label(p, 339), tolvane.label(p, 1)) == ("ch0", "abcdefghi", "")
    with pytest.raises(ValueError):
        tolvane.set_label(p, 1, "ten chars!")
