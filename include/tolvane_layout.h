/* tolvane_layout.h - the stream file format, declared once.
 *
 * A stream file is: a 128-byte stream header, a 3968-byte user area (the
 * two form the 4096-byte header page), then a ring of Items nodes, each a
 * 32-bit length word followed by ItemSize payload bytes. All values are
 * little-endian; all stored offsets count from byte 0 of the file.
 *
 * The library reaches every field through these constants; tools and
 * bindings that inspect a stream (kx_HeaderPtr) use the same ones.
 */
#ifndef TOLVANE_LAYOUT_H
#define TOLVANE_LAYOUT_H

enum {
    KX_HDR_HEAD = 0,            /* u32: offset of the node the writer fills next */
    KX_HDR_DATA_OFFSET = 4,     /* u32: offset of the first node, always 4096 */
    KX_HDR_ITEMS = 8,           /* u32: number of nodes */
    KX_HDR_TAIL = 12,           /* u32 x 8: offset each reader slot reads next */
    KX_HDR_TAIL_MAP = 44,       /* u8: bit i set while slot i is claimed */
    KX_HDR_ITEM_SIZE = 48,      /* u32: payload capacity of a node */
    KX_HDR_EV_IS_ON = 52,       /* u8 x 8: 1 while slot i holds its event */
    KX_HDR_PERIOD = 60,         /* u16 x 8: cleared on release */
    KX_HDR_INIT_CLOCK = 78,     /* u32 x 8, unaligned, never touched */
    KX_HDR_CLOCK = 110,         /* u32, unaligned, never touched */
    KX_HDR_ELAPSED = 114,       /* u32, unaligned, never touched */
    KX_HDR_SIZE = 128,          /* stream header bytes */

    KX_USER_AREA = 128,         /* user area: parameter block at its start */
    KX_USER_AREA_SIZE = 3968,
    KX_HEADER_PAGE = 4096,      /* header + user area; DataOffset */

    KX_SLOTS = 8,               /* reader slots per stream */
    KX_DEFAULT_ITEMS = 4096,    /* node count of a new stream, unless kx_OpenWriteNodes asks more */
    KX_DEFAULT_ITEM_SIZE = 1496,/* one TDataArray (1492) + 4 */
    KX_LENGTH_WORD = 4          /* bytes of a node's length word */
};

/* Small helpers over a header (at least KX_HDR_SIZE bytes, for example a
 * copy of kx_HeaderPtr's), so that tools and bindings never re-derive the
 * ring arithmetic. They read plain little-endian bytes: take one copy of
 * the header first when the fields must come from one moment. */
#include <stdint.h>

static inline uint32_t kxl_u32(const void *header, unsigned off)
{
    const uint8_t *b = (const uint8_t *)header + off;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

static inline uint16_t kxl_u16(const void *header, unsigned off)
{
    const uint8_t *b = (const uint8_t *)header + off;
    return (uint16_t)(b[0] | (b[1] << 8));
}

/* Bytes of one node: the length word and the payload. */
static inline uint32_t kxl_node_size(const void *header)
{
    return kxl_u32(header, KX_HDR_ITEM_SIZE) + KX_LENGTH_WORD;
}

/* Index (0 to Items-1) of the node at position pos, or -1 when pos is not
 * the start of a node inside the ring. */
static inline int64_t kxl_node_of(const void *header, uint32_t pos)
{
    uint32_t first = kxl_u32(header, KX_HDR_DATA_OFFSET);
    uint32_t items = kxl_u32(header, KX_HDR_ITEMS);
    uint64_t node = (uint64_t)kxl_u32(header, KX_HDR_ITEM_SIZE) + KX_LENGTH_WORD; /* never 0 */
    if (items == 0 || pos < first || (pos - first) % node != 0) return -1;
    uint64_t i = (pos - first) / node;
    return i < items ? (int64_t)i : -1;
}

/* Records between a tail and the head: what that reader has pending. 0
 * when either position is not a node of the ring. */
static inline uint32_t kxl_pending(const void *header, uint32_t tail, uint32_t head)
{
    int64_t t = kxl_node_of(header, tail), h = kxl_node_of(header, head);
    int64_t items = (int64_t)kxl_u32(header, KX_HDR_ITEMS);
    if (t < 0 || h < 0) return 0;
    return (uint32_t)(((h - t) % items + items) % items);
}

/* Pending records of reader slot `slot` (0 to 7; 0 for any other). */
static inline uint32_t kxl_slot_pending(const void *header, int slot)
{
    if (slot < 0 || slot >= KX_SLOTS) return 0;
    return kxl_pending(header, kxl_u32(header, KX_HDR_TAIL + 4u * (unsigned)slot),
                       kxl_u32(header, KX_HDR_HEAD));
}

/* Non-zero while reader slot `slot` (0 to 7) is claimed. */
static inline int kxl_slot_claimed(const void *header, int slot)
{
    if (slot < 0 || slot >= KX_SLOTS) return 0;
    return (((const uint8_t *)header)[KX_HDR_TAIL_MAP] >> slot) & 1;
}

/* Writes the writer can make before it overwrites a record that reader
 * slot `slot` has not read yet (Items when nothing is pending). */
static inline uint32_t kxl_slot_headroom(const void *header, int slot)
{
    return kxl_u32(header, KX_HDR_ITEMS) - kxl_slot_pending(header, slot);
}

/* kxl_slot_headroom of the slowest claimed reader; Items when no slot is
 * claimed. */
static inline uint32_t kxl_headroom(const void *header)
{
    uint32_t least = kxl_u32(header, KX_HDR_ITEMS);
    for (int s = 0; s < KX_SLOTS; ++s) {
        if (!kxl_slot_claimed(header, s)) continue;
        uint32_t h = kxl_slot_headroom(header, s);
        if (h < least) least = h;
    }
    return least;
}

#endif
