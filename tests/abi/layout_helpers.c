/* The header helpers of tolvane_layout.h against the library on real rings:
 * empty, partly read, wrapped Head, full, lapped to an empty-looking ring,
 * slots claimed and given back; then positions and headers that are not
 * the ring's. Compiled as C99 and, through layout_helpers.cpp, as C++. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvane.h"
#include "tolvane_layout.h"

static int failures;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

enum { ITEM = 60, READERS = 4 };

static uint32_t written;

/* Records of 8 bytes carrying their own number. */
static void write_records(void *w, uint32_t n) {
    uint32_t i;
    for (i = 0; i < n; ++i) {
        uint32_t rec[2];
        rec[0] = written++;
        rec[1] = ~rec[0];
        kx_Write(w, rec, (int32_t)sizeof rec);
    }
}

static uint32_t payload_word(const unsigned char *file, const unsigned char *hdr, int64_t node) {
    uint32_t v;
    memcpy(&v, file + kxl_u32(hdr, KX_HDR_DATA_OFFSET) + (uint64_t)node * kxl_node_size(hdr) + KX_LENGTH_WORD, 4);
    return v;
}

/* Decodes one copy of the header and holds it against what the library says. */
static void check_ring(const char *when, void *w, void *const *readers) {
    const unsigned char *file = (const unsigned char *)kx_HeaderPtr(w);
    unsigned char hdr[KX_HDR_SIZE], page[KX_HEADER_PAGE + 8];
    int slot, k, before = failures;
    uint32_t least = KX_DEFAULT_ITEMS;
    /* Nothing runs beside this thread: the library's copy is the mapping's bytes. */
    CHECK(kx_CopyHeader(w, hdr, sizeof hdr) == sizeof hdr);
    CHECK(memcmp(hdr, file, sizeof hdr) == 0);
    CHECK(kx_CopyHeader(w, page, sizeof page) == KX_HEADER_PAGE); /* never past the header page */
    CHECK(memcmp(page, file, KX_HEADER_PAGE) == 0);
    CHECK(kxl_node_size(hdr) == kx_ItemSize(w) + 4);
    CHECK(kxl_u32(hdr, KX_HDR_ITEMS) == KX_DEFAULT_ITEMS);
    int64_t head = kxl_node_of(hdr, kxl_u32(hdr, KX_HDR_HEAD));
    CHECK(head >= 0);
    if (written > 0) /* the node before Head holds the newest record */
        CHECK(payload_word(file, hdr, (head + KX_DEFAULT_ITEMS - 1) % KX_DEFAULT_ITEMS) == written - 1);
    for (slot = 0; slot < KX_SLOTS; ++slot) {
        void *owner = NULL;
        for (k = 0; k < READERS; ++k)
            if (readers[k] != NULL && kx_TailIs(readers[k]) == slot) owner = readers[k];
        CHECK(kxl_slot_claimed(hdr, slot) == (owner != NULL));
        if (owner == NULL) continue;
        uint32_t pending = kxl_slot_pending(hdr, slot);
        CHECK(pending == kx_NodesToRead(owner));
        CHECK(pending == kxl_pending(hdr, kxl_u32(hdr, KX_HDR_TAIL + 4 * slot), kxl_u32(hdr, KX_HDR_HEAD)));
        CHECK(kxl_slot_headroom(hdr, slot) == KX_DEFAULT_ITEMS - pending);
        if (KX_DEFAULT_ITEMS - pending < least) least = KX_DEFAULT_ITEMS - pending;
        if (pending > 0) { /* the node at the tail is what the reader gets next */
            uint32_t next[ITEM / 4];
            CHECK(kx_Peek(owner, next) == 8);
            CHECK(payload_word(file, hdr, kxl_node_of(hdr, kxl_u32(hdr, KX_HDR_TAIL + 4 * slot))) == next[0]);
        }
    }
    CHECK(kxl_headroom(hdr) == least);
    if (failures != before) fprintf(stderr, "  (ring %s)\n", when);
}

static void read_records(void *r, uint32_t n) {
    uint32_t buf[ITEM / 4];
    while (n-- > 0) CHECK(kx_Read(r, buf) == 8);
}

/* Positions that are not a node of the ring, and headers no ring has. */
static void check_bad_input(void *w) {
    unsigned char hdr[KX_HDR_SIZE];
    memcpy(hdr, kx_HeaderPtr(w), sizeof hdr);
    const uint32_t first = kxl_u32(hdr, KX_HDR_DATA_OFFSET), node = kxl_node_size(hdr);
    const uint32_t last = first + (KX_DEFAULT_ITEMS - 1) * node;
    const uint32_t bad[] = {0, 1, first - node, first - 1, first + 1, first + node / 2, last + 4,
                            last + node, 0x7FFFFFFFu, 0xFFFFFFFFu};
    size_t i;
    CHECK(kxl_node_of(hdr, first) == 0);
    CHECK(kxl_node_of(hdr, last) == KX_DEFAULT_ITEMS - 1);
    CHECK(kxl_pending(hdr, last, first) == 1);
    CHECK(kxl_pending(hdr, first, last) == KX_DEFAULT_ITEMS - 1);
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        CHECK(kxl_node_of(hdr, bad[i]) == -1);
        CHECK(kxl_pending(hdr, bad[i], first) == 0);
        CHECK(kxl_pending(hdr, first + node, bad[i]) == 0);
    }
    CHECK(kxl_slot_claimed(hdr, -1) == 0 && kxl_slot_claimed(hdr, KX_SLOTS) == 0);
    CHECK(kxl_slot_pending(hdr, -1) == 0 && kxl_slot_pending(hdr, KX_SLOTS) == 0);
    CHECK(kx_CopyHeader(NULL, hdr, sizeof hdr) == 0 && kx_CopyHeader(w, NULL, sizeof hdr) == 0);

    unsigned char damaged[KX_HDR_SIZE];
    memcpy(damaged, hdr, sizeof damaged);
    memset(damaged + KX_HDR_ITEMS, 0, 4); /* no nodes at all */
    CHECK(kxl_node_of(damaged, first) == -1 && kxl_pending(damaged, first, first) == 0);
    memcpy(damaged, hdr, sizeof damaged);
    memset(damaged + KX_HDR_ITEM_SIZE, 0xFF, 4); /* a node size past 32 bits */
    CHECK(kxl_node_of(damaged, first) == 0 && kxl_node_of(damaged, first + node) == -1);
    damaged[KX_HDR_ITEM_SIZE] = 0xFC; /* item size + length word wraps to 0 */
    CHECK(kxl_node_of(damaged, first) == 0 && kxl_node_of(damaged, first + 4) == -1);
}

int main(int argc, char **argv) {
    void *readers[READERS] = {NULL, NULL, NULL, NULL};
    if (argc < 2) return 2;
    kx_RemoveStream(argv[1]);
    void *w = kx_OpenWrite(argv[1], ITEM, 1000);
    readers[0] = kx_OpenRead(argv[1]);
    readers[1] = kx_OpenRead(argv[1]);
    if (w == NULL || readers[0] == NULL || readers[1] == NULL) {
        fprintf(stderr, "open failed: %s\n", kx_LastError());
        return 1;
    }
    check_ring("empty", w, readers);
    write_records(w, 100);
    read_records(readers[0], 60);
    check_ring("partly read", w, readers);
    write_records(w, KX_DEFAULT_ITEMS - 100 + 50); /* Head wraps to node 50; reader 1 is lapped */
    check_ring("wrapped", w, readers);
    readers[2] = kx_OpenRead(argv[1]);
    write_records(w, KX_DEFAULT_ITEMS - 1);
    check_ring("full for the third reader", w, readers);
    readers[3] = kx_OpenRead(argv[1]);
    read_records(readers[0], 17);
    write_records(w, KX_DEFAULT_ITEMS);
    check_ring("a whole lap past the fourth reader", w, readers);
    kx_CloseRead(readers[1]);
    readers[1] = NULL;
    check_ring("one slot given back", w, readers);
    check_bad_input(w);

    for (int k = 0; k < READERS; ++k)
        if (readers[k] != NULL) kx_CloseRead(readers[k]);
    kx_CloseWrite(w);
    kx_RemoveStream(argv[1]);
    printf("%s\n", failures == 0 ? "ok" : "mismatch");
    return failures == 0 ? 0 : 1;
}
