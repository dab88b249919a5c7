/* rmstream NAME...: deletes streams and their shared-memory objects, for
 * the serve tests' clean-up (a separate process, so that it works whatever
 * the library was built with). */
#include <stdio.h>

#include "tolvane.h"

int main(int argc, char **argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (kx_RemoveStream(argv[i]) != 1) {
            fprintf(stderr, "rmstream: %s: %s\n", argv[i], kx_LastError());
            status = 1;
        }
    }
    return status;
}
