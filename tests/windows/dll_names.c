/* tolvane.dll as a program that loads it by name sees it: every function
 * under its plain name and with a leading underscore (one function, two
 * names), and the load step's folder \tmp\ on the current drive. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvane.h"

typedef void *(*OpenWriteFn)(const char *, int32_t, int32_t);
typedef uint32_t (*WriteFn)(void *, const void *, int32_t);
typedef void *(*OpenReadFn)(const char *);
typedef uint32_t (*ReadFn)(void *, void *);

static int fail(const char *what) {
    fprintf(stderr, "dll_names: %s\n", what);
    return 1;
}

int main(void) {
    static const char *names[] = {"kx_OpenWrite", "kx_Write", "kx_OpenRead", "kx_Read", "kx_CloseRead",
                                  "kx_CloseWrite", "kx_TimestampMs", "kx_HandleIs"};
    HMODULE dll = LoadLibraryA("tolvane.dll");
    if (dll == NULL) return fail("tolvane.dll not found");
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char under[64] = "_";
        strcat(under, names[i]);
        FARPROC plain = GetProcAddress(dll, names[i]), lead = GetProcAddress(dll, under);
        if (plain == NULL || lead == NULL || plain != lead) {
            fprintf(stderr, "dll_names: %s and %s are not one function\n", names[i], under);
            return 1;
        }
    }
    DWORD tmp = GetFileAttributesA("\\tmp");
    if (tmp == INVALID_FILE_ATTRIBUTES || !(tmp & FILE_ATTRIBUTE_DIRECTORY)) return fail("no \\tmp\\ after loading");

    /* One record through the underscore names, as a Pascal unit may bind them. */
    OpenWriteFn openWrite = (OpenWriteFn)(void (*)(void))GetProcAddress(dll, "_kx_OpenWrite");
    WriteFn write = (WriteFn)(void (*)(void))GetProcAddress(dll, "_kx_Write");
    OpenReadFn openRead = (OpenReadFn)(void (*)(void))GetProcAddress(dll, "_kx_OpenRead");
    ReadFn read = (ReadFn)(void (*)(void))GetProcAddress(dll, "_kx_Read");
    void *w = openWrite("dll_names_stream", 0, 1000);
    void *r = openRead("dll_names_stream");
    if (w == NULL || r == NULL) return fail("cannot open dll_names_stream");
    uint32_t rec[3] = {1, 2, 3}, got[KX_DEFAULT_ITEM_SIZE / 4];
    write(w, rec, sizeof rec);
    if (read(r, got) != sizeof rec || memcmp(rec, got, sizeof rec) != 0) return fail("the record did not come back");
    kx_CloseRead(r);
    kx_CloseWrite(w);
    kx_RemoveStream("dll_names_stream");
    printf("dll_names: plain and underscore names are one function each\n");
    return 0;
}
