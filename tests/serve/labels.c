/* labels NAME LABEL...: gives channels 0, 1, ... of a running stream the
 * labels ("name unit") a data-acquisition writer would publish, for the
 * page tests of channels with units. */
#include <stdio.h>
#include <string.h>

#include "tolvane.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: labels NAME LABEL...\n");
        return 2;
    }
    void *h = kx_Attach(argv[1]);
    TADParams *p = h ? (TADParams *)kx_GetParamPtr(h) : NULL;
    if (!p) {
        fprintf(stderr, "labels: %s: cannot attach: %s\n", argv[1], kx_LastError());
        return 1;
    }
    for (int i = 2; i < argc && i - 2 < MAXITEMS; ++i) {
        memset(p->Labels[i - 2], 0, sizeof(TParLabel));
        strncpy(p->Labels[i - 2], argv[i], sizeof(TParLabel) - 1);
    }
    kx_CloseWrite(h);
    return 0;
}
