/* A client built on the eighteen original functions alone (no extension),
 * on a stream that another program created with 65,536 nodes: it writes
 * and reads through kx_OpenWrite and kx_OpenRead, which attach to the
 * stream as it is, and finds every count and position following the
 * header's node count, not 4096. */
#include <stdio.h>
#include <string.h>

#include "tolvane.h"

#define NODES 65536u

static int failures = 0;
#define CHECK(c)                                                       \
    do {                                                               \
        if (!(c)) {                                                    \
            fprintf(stderr, "deep_reader:%d: %s\n", __LINE__, #c);     \
            ++failures;                                                \
        }                                                              \
    } while (0)

static uint32_t next_seq = 0;

/* Writes n blocks numbered from next_seq; the positions seen stay those
 * of the 65,536 nodes (2 to 65537 for nodes of 1500 bytes). */
static void write_blocks(void *w, uint32_t n) {
    static TDataArray block;
    uint32_t i;
    for (i = 0; i < n; ++i, ++next_seq) {
        uint32_t pos;
        block.UserData[0] = (int32_t)next_seq;
        pos = kx_Write(w, &block, (int32_t)sizeof block);
        if (pos < 2 || pos > NODES + 1) {
            CHECK(pos >= 2 && pos <= NODES + 1);
            return;
        }
    }
}

/* Reads until nothing is pending, checking the numbers follow from
 * `first`; how many were read. */
static uint32_t read_from(void *r, uint32_t first) {
    static TDataArray got;
    uint32_t n = 0;
    while (kx_Read(r, &got) == sizeof got) {
        if ((uint32_t)got.UserData[0] != first + n) {
            CHECK((uint32_t)got.UserData[0] == first + n);
            return n;
        }
        ++n;
    }
    return n;
}

int main(int argc, char **argv) {
    void *w, *r, *p = NULL;
    static TDataArray peeked;
    if (argc < 2) return 2;
    r = kx_OpenRead(argv[1]);
    w = kx_OpenWrite(argv[1], 0, 1000);
    if (!r || !w) {
        fprintf(stderr, "deep_reader: cannot open %s\n", argv[1]);
        return 1;
    }
    CHECK(kx_TailIs(r) == 0);

    /* Every node but one pending: far more than 4096. */
    write_blocks(w, NODES - 1);
    CHECK(kx_NodesToRead(r) == NODES - 1);
    CHECK(kx_Peek(r, &peeked) == sizeof peeked && peeked.UserData[0] == 0);
    CHECK(kx_PeekPtr(r, &p) == sizeof peeked && ((PDataArray)p)->UserData[0] == 0);
    CHECK(kx_ReadPtr(r, &p) == sizeof peeked && ((PDataArray)p)->UserData[0] == 0);
    CHECK(read_from(r, 1) == NODES - 2);
    CHECK(kx_NodesToRead(r) == 0 && kx_TailPos(r) == kx_HeadPos(r));

    /* Lapped by exactly one ring: the ring looks empty; one more shows. */
    write_blocks(w, NODES);
    CHECK(kx_NodesToRead(r) == 0);
    CHECK(read_from(r, 0) == 0);
    write_blocks(w, 1);
    CHECK(kx_NodesToRead(r) == 1);
    CHECK(read_from(r, next_seq - 1) == 1);

    /* A reset skips what is pending. */
    write_blocks(w, 5000);
    CHECK(kx_NodesToRead(r) == 5000);
    kx_ResetTail(r);
    CHECK(kx_NodesToRead(r) == 0);
    write_blocks(w, 3);
    CHECK(read_from(r, next_seq - 3) == 3);

    kx_CloseRead(r);
    kx_CloseWrite(w);
    printf("%s: %u blocks through a ring of %u nodes\n", failures ? "mismatch" : "ok", next_seq, NODES);
    return failures ? 1 : 0;
}
