/* A C program built against the installed package: tolvane.h and the
 * layout helpers, with the C compiler's default standard. */
#include <stdio.h>
#include <string.h>

#include <tolvane.h>
#include <tolvane_layout.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *w = kx_OpenWrite(argv[1], 0, 1000);
    void *r = kx_OpenRead(argv[1]);
    if (w == NULL || r == NULL) {
        fprintf(stderr, "%s\n", kx_LastError());
        return 1;
    }
    unsigned char rec[100], hdr[KX_HDR_SIZE];
    memset(rec, 7, sizeof rec);
    kx_Write(w, rec, (int32_t)sizeof rec);
    kx_Write(w, rec, (int32_t)sizeof rec);
    memcpy(hdr, kx_HeaderPtr(w), sizeof hdr);
    int slot = kx_TailIs(r);
    int ok = kxl_slot_claimed(hdr, slot) && kxl_slot_pending(hdr, slot) == 2 && kx_NodesToRead(r) == 2;
    kx_CloseRead(r);
    kx_CloseWrite(w);
    kx_RemoveStream(argv[1]);
    puts(ok ? "ok" : "mismatch");
    return ok ? 0 : 1;
}
