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
    KX_DEFAULT_ITEMS = 4096,    /* node count of every stream the kx_ functions open */
    KX_DEFAULT_ITEM_SIZE = 1496,/* one TDataArray (1492) + 4 */
    KX_LENGTH_WORD = 4          /* bytes of a node's length word */
};

#endif
