/* Creates (create NAME NODES) or removes (remove NAME) a stream, for the
 * tests of clients that do not use the extensions themselves. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvane.h"

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "create") == 0) {
        void *w = kx_OpenWriteNodes(argv[2], 0, 1000, (uint32_t)strtoul(argv[3], NULL, 10));
        if (!w) {
            fprintf(stderr, "deep_create: %s\n", kx_LastError());
            return 1;
        }
        kx_CloseWrite(w);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return kx_RemoveStream(argv[2]) ? 0 : 1;
    fprintf(stderr, "usage: deep_create create NAME NODES | remove NAME\n");
    return 2;
}
