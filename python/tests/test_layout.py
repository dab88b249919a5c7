import ctypes
import random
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
    "KX_HDR_ITEM_SIZE": formats.HDR_ITEM_SIZE, "KX_HDR_SIZE": formats.HDR_SIZE,
    "KX_USER_AREA": formats.USER_AREA,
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


def _header(head, tails, tail_map, items=4096, item_size=1496, first=4096):
    h = bytearray(formats.HDR_SIZE)
    for off, v in ((formats.HDR_HEAD, head), (formats.HDR_DATA_OFFSET, first),
                   (formats.HDR_ITEMS, items), (formats.HDR_ITEM_SIZE, item_size)):
        h[off:off + 4] = v.to_bytes(4, "little")
    for s, t in enumerate(tails):
        h[formats.HDR_TAIL + 4 * s:formats.HDR_TAIL + 4 * s + 4] = t.to_bytes(4, "little")
    h[formats.HDR_TAIL_MAP] = tail_map
    return bytes(h)


def _header_cases(stream):
    """Headers of a real ring in several states, then made-up and damaged ones."""
    cases = []
    with tolvane.Writer(stream, item_size=60) as w, tolvane.Reader(stream) as r0, \
            tolvane.Reader(stream) as r1:
        live = lambda: ctypes.string_at(w._map.base, formats.HDR_SIZE)  # noqa: E731
        cases.append(live())  # empty
        for i in range(100):
            w.write(i.to_bytes(8, "little"))
        for _ in range(60):
            r0.read()
        cases.append(live())  # partly read
        for i in range(4096):
            w.write(i.to_bytes(8, "little"))
        cases.append(live())  # Head wrapped, reader 1 lapped
        r1.close()
        cases.append(live())  # a slot given back
    node, first = 1500, 4096
    last = first + 4095 * node
    odd = [0, 1, first - 1, first + 1, first + node // 2, last + node, last + 4, 2**32 - 1]
    rng = random.Random(5)
    for _ in range(40):
        pos = [first + node * rng.randrange(4096) for _ in range(9)]
        cases.append(_header(pos[0], pos[1:], rng.randrange(256)))
    for bad in odd:
        cases.append(_header(bad, [first, bad, last] + [first] * 5, 0xFF))
        cases.append(_header(first, [bad, first + node, last] + [first] * 5, 0x07))
    cases.append(_header(last, [first] * 8, 0x01))  # full
    cases.append(_header(first, [first] * 8, 0xFF, items=0))
    cases.append(_header(first, [first] * 8, 0xFF, item_size=2**32 - 4))  # node size wraps to 0
    cases.append(_header(first, [first + 4] * 8, 0xFF, item_size=2**32 - 1))
    return cases


def test_the_header_decoder_matches_the_c_helpers(helpers, stream):
    probe = helpers("layout_probe", "layout_probe.c", "TOLVANE_LAYOUT_PROBE", "cc")
    queries, expected = [], []
    for h in _header_cases(stream):
        for slot in range(-1, formats.SLOTS + 1):
            tail = formats.hdr_u32(h, formats.HDR_TAIL + 4 * slot) if 0 <= slot < formats.SLOTS \
                else formats.hdr_u32(h, formats.HDR_DATA_OFFSET)
            head = formats.hdr_u32(h, formats.HDR_HEAD)
            queries.append("%s %d %d %d" % (h.hex(), tail, head, slot))
            expected.append("%d %d %d %d %d %d" % (
                formats.node_size(h), formats.node_of(h, tail), formats.node_of(h, head),
                formats.pending(h, tail, head), formats.slot_pending(h, slot),
                formats.slot_claimed(h, slot)))
    out = subprocess.run([probe, "helpers"], input="\n".join(queries) + "\n", check=True,
                         capture_output=True, text=True).stdout.splitlines()
    assert len(out) == len(expected)
    for q, got, want in zip(queries, out, expected):
        assert got == want, q
    # The cases reach every branch: wrapped, empty, full, bad, claimed and not.
    pend = [int(e.split()[3]) for e in expected]
    assert 0 in pend and 4095 in pend and any(0 < p < 4095 for p in pend)
    assert any(e.split()[1] == "-1" for e in expected)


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


def test_copy_header_is_the_live_header_page(stream):
    with tolvane.Writer(stream, freq=2000) as w, tolvane.Reader(stream) as r:
        for i in range(10):
            w.write(np.array([i, ~i], np.int32))
        page = r.copy_header()
        assert len(page) == formats.HEADER_PAGE
        assert formats.hdr_u32(page, formats.HDR_ITEMS) == formats.DEFAULT_ITEMS
        assert formats.slot_pending(page, r.slot) == 10
        assert formats.slot_claimed(page, r.slot)
        params = np.frombuffer(page, formats.AD_PARAMS, count=1, offset=formats.USER_AREA)[0]
        assert params["BinWidthUs"] == 500
    with pytest.raises(ValueError):
        r.copy_header()
