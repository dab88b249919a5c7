#!/usr/bin/env python3
"""Writes the starting inputs of fuzz_stream (corpus/) and fuzz_ring (corpus-ring/), each in the form
its target decodes."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
ring_out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "corpus-ring")
os.makedirs(out, exist_ok=True)
os.makedirs(ring_out, exist_ok=True)


def header(head=4096, data_offset=4096, items=4096, item_size=1496, tails=None, tail_map=0):
    h = bytearray(128)
    struct.pack_into("<III", h, 0, head, data_offset, items)
    for i, t in enumerate(tails or [head] * 8):
        struct.pack_into("<I", h, 12 + 4 * i, t)
    h[44] = tail_map
    struct.pack_into("<I", h, 48, item_size)
    return bytes(h)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# Operations.
READ, PEEK, READPTR, PEEKPTR, BATCH, POS, RESET, WRITE, ROUND, HDR, NODE, RELEASE, PARAM, REOPEN, COMP = range(15)


def ops(*seq):
    b = bytearray()
    for op in seq:
        if isinstance(op, tuple):
            code, *args = op
            b.append(code)
            for a in args:
                b += a if isinstance(a, bytes) else bytes([a])
        else:
            b.append(op)
    return bytes(b)


def case(name, hdr, flags=0, delta=0, item=0, freq=1000, plants=(), tail=b""):
    body = bytes([flags]) + u32(delta) + u32(item) + u32(freq) + hdr
    body += bytes([len(plants)]) + b"".join(u32(n) + u32(v) for n, v in plants)
    with open(os.path.join(out, name), "wb") as f:
        f.write(body + tail)


everything = ops(POS, (WRITE, u32(1492), 7), (WRITE, u32(13), 9), (WRITE, u32(2), 1), POS, PEEK, PEEKPTR,
                 READ, READPTR, (BATCH, 8), (ROUND, u32(100), 3), RESET, (WRITE, u32(1496), 5),
                 (WRITE, u32(1497), 5), (WRITE, u32(0), 5), (BATCH, 4), PARAM, (RELEASE, 4), (RELEASE, 20),
                 REOPEN, POS, 0x80 | READ, 0x80 | POS)
hostile = ops((WRITE, u32(400), 1), (WRITE, u32(400), 2), (HDR, 0, u32(4097)), (WRITE, u32(64), 3), POS,
              (HDR, 12, u32(0xFFFFFFF0)), READ, PEEK, (BATCH, 8), (HDR, 0, u32(1)), POS, READ,
              (NODE, u32(0), u32(0xFFFFFFFF)), (NODE, u32(1), u32(0)), RESET, (WRITE, u32(8), 4), READ,
              (HDR, 8, u32(1)), (HDR, 48, u32(0x7FFFFFFF)), REOPEN, POS, READ)

case("valid_default", header(), tail=everything)
case("valid_writer_first", header(), flags=4 | 16, tail=everything)
case("library_creates", header(), flags=8 | 16, item=0, tail=everything)
case("library_creates_odd_item", header(), flags=8 | 4, item=13, tail=everything)
case("library_creates_huge_item", header(), flags=8 | 4, item=0x7FFFFFF0, tail=everything)
case("negative_item_and_freq", header(), flags=8, item=-5, freq=-1, tail=everything)
case("zero_header", bytes(128), tail=everything)
case("short_file", header(), flags=3, delta=50, tail=everything)
case("header_page_only", header(), flags=3, delta=4096, tail=everything)
case("ring_minus_one", header(), flags=1, delta=1, tail=everything)
case("ring_plus_extra", header(), flags=2, delta=777, tail=everything)
case("huge_length_words", header(), plants=[(0, 0xFFFFFFFF), (1, 1497), (2, 0x80000000), (4095, 3)],
     tail=ops((WRITE, u32(8), 1), READ, READ, READ, RESET, (HDR, 16, u32(4096)), READ, READ, READPTR, PEEK,
              (BATCH, 8), POS) + everything)
case("small_ring", header(items=2, item_size=8), tail=everything + hostile)
case("one_node", header(items=1, item_size=4), tail=everything + hostile)
case("odd_item_size", header(items=5, item_size=13), plants=[(3, 13), (4, 99)], tail=everything + hostile)
case("absurd_geometry", header(items=0xFFFFFFFF, item_size=0xFFFFFFFF), tail=everything)
case("geometry_past_4gib", header(items=4096, item_size=1048573), tail=everything)
case("data_offset_zero", header(data_offset=0, head=0), tail=everything)
case("head_misaligned", header(head=4097), tail=everything)
case("head_past_end", header(head=6148096), tail=everything)
case("tails_wild_all_claimed", header(tails=[0, 1, 4095, 6148096, 0xFFFFFFFF, 4097, 5000, 4096], tail_map=0xFF),
     tail=everything)
case("tails_wild_some_free", header(tails=[0, 1, 4095, 6148096, 0xFFFFFFFF, 4097, 5000, 4096], tail_map=0x5A),
     tail=everything + hostile)
case("default_hostile", header(), flags=16, tail=hostile + everything)
case("companion_damaged", header(), flags=16,
     tail=ops((WRITE, u32(100), 1), (COMP, 1, u32(0xFFFFFFFF)), (COMP, 2, u32(7)), READ, POS, (COMP, 3, u32(0xFF)),
              (WRITE, u32(100), 2), (COMP, 0, u32(5)), REOPEN, READ, (BATCH, 8), (COMP, 4, u32(1)),
              (ROUND, u32(64), 9), POS) + everything)


# ---- fuzz_ring: the ring view in memory -------------------------------------

PUSH, R_POP, R_POPPTR, R_PEEK, R_PEEKPTR, R_BATCH, R_PENDING, R_RESET, R_SETTLE, R_REWIND = range(10)
CLAIM, RELEASE_SLOT, POKE_HEADER, POKE_LENGTH, POSITION, MOVE = range(10, 16)
CURSOR = 0x80


def ring_case(name, items, item_size, flags=1, count=0, epoch=0, wait=0, fence=0, ack=0, head=None, tails=None,
              tail_map=0, plants=(), tail=b""):
    node = item_size + 4
    hdr = bytearray(header(head=4096 if head is None else head, items=items, item_size=item_size, tails=tails,
                           tail_map=tail_map))
    # The target reduces Items to 1..64 and the item size to 1..256: store values that reduce to the wanted ones.
    struct.pack_into("<I", hdr, 8, items - 1)
    struct.pack_into("<I", hdr, 48, item_size - 1)
    body = bytes(hdr) + bytes([flags]) + struct.pack("<QIIII", count, epoch, wait, fence, ack)
    body += bytes([len(plants)]) + b"".join(bytes([n]) + u32(v) for n, v in plants)
    with open(os.path.join(ring_out, name), "wb") as f:
        f.write(body + tail)


def push(size, fill):
    return bytes([PUSH]) + struct.pack("<H", size) + bytes([fill])


def read(op, slot, cursor=True, *args):
    return bytes([op | (CURSOR if cursor else 0), slot & 0xFF]) + bytes(args)


claims = bytes([CLAIM | CURSOR, CLAIM | CURSOR, CLAIM])
writes = b"".join(push(s, f) for s, f in [(8, 1), (3, 2), (255, 3), (16, 4), (1, 5), (4, 6), (12, 7)])
reads = (read(R_POP, 0) + read(R_POPPTR, 0) + read(R_PEEK, 1) + read(R_PEEKPTR, 1) + read(R_BATCH, 1, True, 8) +
         read(R_PENDING, 2) + read(R_SETTLE, 0) + read(R_REWIND, 0, True, 3) + read(R_RESET, 1) +
         read(R_POP, 2, False) + read(R_BATCH, 0, True, 3) + bytes([POSITION, 0, POSITION, 0xFF]))
hostile_ring = (bytes([POKE_HEADER, 0]) + u32(4097) + writes + reads + bytes([POKE_HEADER, 12]) + u32(0xFFFFFFF0) +
                reads + bytes([POKE_LENGTH, 1]) + u32(0xFFFFFFFF) + reads + bytes([POKE_HEADER, 44]) + u32(0xFF) +
                claims + bytes([RELEASE_SLOT, 3, RELEASE_SLOT, 0xF7, MOVE, 0, MOVE, 0xFF]) + writes + reads)

ring_case("ring_counted", 8, 16, tail=claims + writes + reads + writes * 3 + reads)
ring_case("ring_uncounted", 8, 16, flags=0, tail=claims + writes + reads + writes * 3 + reads)
ring_case("ring_lapped", 4, 8, tail=claims + writes * 4 + reads + reads)
ring_case("ring_one_node", 1, 4, tail=claims + writes + reads + hostile_ring)
ring_case("ring_hostile", 5, 13, flags=3, plants=[(0, 0xFFFFFFFF), (2, 14), (4, 0)], tail=claims + hostile_ring)
ring_case("ring_companion_ahead", 8, 16, count=0xFFFFFFFFFFFFFFF0, epoch=7, wait=0xFF, fence=1,
          tail=claims + writes + reads + writes + reads)
ring_case("ring_wild_tails", 6, 20, head=4096 + 24 * 5, tails=[0, 1, 4095, 4096 + 24 * 6, 0xFFFFFFFF, 4097, 4120, 4096],
          tail_map=0x5A, tail=claims + reads + writes + reads + hostile_ring)
