/* A C99 client of the public header: compiles with the header's own
 * compile-time layout checks, opens a stream, writes and reads back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvane.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *w = kx_OpenWrite(argv[1], 0, 1000);
    void *r = kx_OpenRead(argv[1]);
    if (!w || !r) {
        fprintf(stderr, "open failed: %s\n", kx_LastError());
        return 1;
    }
    /* The parameter block is reached through the reader's tail slot; the checks below expect it to
       carry the writer's 1000 bin width and MAXITEMS channels. */
    PADParams par = (PADParams)kx_GetParamPtr(kx_HandleIs(r));
    TDataArray block;
    memset(&block, 0, sizeof block);
    block.NItems = MAXITEMS;
    block.Buf[MAXITEMS - 1] = 1234567;
    /* Only the last item is nonzero, so a read-back that cuts short or shifts the block fails on
       it. */
    uint32_t pos = kx_Write(w, &block, (int32_t)sizeof block);
    TDataArray got;
    void *borrowed = NULL;
    /* The order matters: the peek borrows the pending block without consuming it, so the first
       read still returns the whole block and the second finds nothing. */
    int ok = pos == 2 && par->MaxChanNumber == MAXITEMS && par->BinWidthUs == 1000 &&
             kx_NodesToRead(r) == 1 && kx_PeekPtr(r, &borrowed) == sizeof block &&
             ((PDataArray)borrowed)->Buf[MAXITEMS - 1] == 1234567 &&
             kx_Read(r, &got) == sizeof block && got.Buf[MAXITEMS - 1] == 1234567 &&
             kx_Read(r, &got) == 0 && kx_TailIs(r) == 0;
    kx_CloseRead(r);
    kx_CloseWrite(w);
    kx_RemoveStream(argv[1]);
    printf("%s\n", ok ? "ok" : "mismatch");
    return ok ? 0 : 1;
}
