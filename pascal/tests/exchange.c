/* The C side of the Pascal exchange tests; exchange.pas is its twin and
 * fills and checks exactly the same values.
 *   exchange_c produce STREAM N   waits for a line on stdin (the consumer's
 *                                 "ready"), publishes the parameter block,
 *                                 writes N TDataArray blocks
 *   exchange_c consume STREAM N   claims a slot, prints "ready", reads N
 *                                 blocks, checks them and the parameter
 *                                 block, removes the stream
 *   exchange_c remove STREAM      removes a stream and its shared objects
 * Exit status 0 only when everything arrived intact. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvane.h"

enum { kWaitMs = 60000 };  /* only a hung peer ever reaches it */

static void FillBlock(TDataArray *b, int32_t k)
{
    memset(b, 0xEE, sizeof *b); /* the reserved tail keeps 0xEE; consumers ignore it */
    b->NMaxItems = MAXITEMS;
    b->NItems = 1 + k % MAXITEMS;
    b->ItemSize = 4;
    b->TimestampOrig = 7 * k;
    b->TimestampDest = -k - 1;
    b->TimeCorrection = k ^ 0x5A5A;
    for (int32_t i = 0; i < 9; ++i) b->UserData[i] = 100 * k + i;
    b->IsBlockDevice = k & 1;
    for (int32_t i = 0; i < 16; ++i) b->MaskIs24[i] = 16 * k + i;
    for (int32_t i = 0; i < MAXITEMS; ++i) b->Buf[i] = (1000 * k + i) * (i % 2 ? -1 : 1);
}

static void FillParams(TADParams *p)
{
    memset(p, 0, offsetof(TADParams, Reserved));
    p->BinWidthUs = 250;
    p->UsedChanNumber = 16;
    p->MaxChanNumber = MAXITEMS;
    p->AdRangeIndex = 3;
    p->CalChannel = 5;
    p->CalThreshold = -100;
    p->CalCode = -7;
    p->IntCode = 1234567;
    for (int i = 0; i < 81; ++i) p->ChBuffer[i] = (char)(32 + (i * 7) % 95);
    /* label j holds j mod 10 letters: empty, partly filled and full (9
     * chars, no terminator) labels all occur */
    for (int j = 0; j < MAXITEMS; ++j)
        for (int c = 0; c < j % 10; ++c) p->Labels[j][c] = (char)('A' + (j + c) % 26);
}

static int Produce(const char *stream, int32_t n)
{
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) {
        fprintf(stderr, "producer: no ready line from the consumer\n");
        return 1;
    }
    void *w = kx_OpenWrite(stream, 0, 4000);
    if (w == NULL) {
        fprintf(stderr, "producer: %s\n", kx_LastError());
        return 1;
    }
    TADParams params;
    FillParams(&params);
    memcpy(kx_GetParamPtr(w), &params, offsetof(TADParams, Reserved));
    TDataArray block;
    for (int32_t k = 0; k < n; ++k) {
        FillBlock(&block, k);
        if (kx_Write(w, &block, (int32_t)sizeof block) == KX_WRITE_REJECTED) {
            fprintf(stderr, "producer: block %d rejected\n", (int)k);
            return 1;
        }
    }
    kx_CloseWrite(w);
    return 0;
}

/* Compares everything but the reserved tail; prints the first difference. */
static int SameBytes(const void *got, const void *want, size_t n, const char *what, int32_t k)
{
    const unsigned char *g = got, *w = want;
    for (size_t i = 0; i < n; ++i)
        if (g[i] != w[i]) {
            fprintf(stderr, "consumer: %s %d differs at byte %zu: %u, expected %u\n", what, (int)k, i, g[i], w[i]);
            return 0;
        }
    return 1;
}

static int Consume(const char *stream, int32_t n)
{
    void *r = kx_OpenRead(stream);
    if (r == NULL || kx_TailIs(r) < 0) {
        fprintf(stderr, "consumer: no reader slot: %s\n", kx_LastError());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int ok = 1;
    unsigned char cell[KX_DEFAULT_ITEM_SIZE];
    TDataArray want;
    for (int32_t k = 0; k < n && ok; ++k) {
        if (kx_WaitForData(r, kWaitMs) == 0) {
            fprintf(stderr, "consumer: block %d never came\n", (int)k);
            return 1;
        }
        uint32_t len = kx_Read(r, cell);
        FillBlock(&want, k);
        if (len != sizeof(TDataArray)) {
            fprintf(stderr, "consumer: block %d has length %u\n", (int)k, len);
            ok = 0;
        }
        ok = ok && SameBytes(cell, &want, offsetof(TDataArray, Reserved), "block", k);
    }
    TADParams params;
    FillParams(&params);
    ok = ok && SameBytes(kx_GetParamPtr(kx_HandleIs(r)), &params, offsetof(TADParams, Reserved), "parameter block", 0);
    if (ok && kx_LostRecords(r) != 0) {
        fprintf(stderr, "consumer: %llu records lost\n", (unsigned long long)kx_LostRecords(r));
        ok = 0;
    }
    kx_CloseRead(r);
    kx_RemoveStream(stream);
    if (ok) fprintf(stderr, "consumer: %d blocks and the parameter block with all %d labels intact\n", (int)n, MAXITEMS);
    return ok ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return kx_RemoveStream(argv[2]) == 1 ? 0 : 1;
    if (argc != 4 || (strcmp(argv[1], "produce") != 0 && strcmp(argv[1], "consume") != 0)) {
        fprintf(stderr, "usage: exchange_c produce|consume STREAM N | remove STREAM\n");
        return 2;
    }
    int32_t n = (int32_t)atoi(argv[3]);
    if (n < 1 || n >= KX_DEFAULT_ITEMS) { /* more would lap the reader */
        fprintf(stderr, "exchange_c: N must be 1 to %d\n", KX_DEFAULT_ITEMS - 1);
        return 2;
    }
    return strcmp(argv[1], "produce") == 0 ? Produce(argv[2], n) : Consume(argv[2], n);
}
