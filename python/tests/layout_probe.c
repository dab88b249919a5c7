/* Prints the record layouts and stream constants as the C header defines
 * them, one "name offset size" line each, for the numpy dtypes to be checked against.
 * With "helpers": for each input line "HEADER-HEX TAIL HEAD SLOT", prints what
 * tolvane_layout.h's helpers make of that header, for the Python decoder. */
#include <stdio.h>
#include <string.h>
#include <tolvane.h>
#include <tolvane_layout.h>

#define FIELD(T, f) printf("%s.%s %zu %zu\n", #T, #f, offsetof(T, f), sizeof(((T *)0)->f))
#define SIZE(T) printf("%s %d %zu\n", #T, 0, sizeof(T))
#define CONST(c) printf("%s %ld 0\n", #c, (long)(c))

static int helpers(void) {
    char hex[2 * KX_HDR_SIZE + 1];
    unsigned long tail, head;
    int slot;
    while (scanf("%256s %lu %lu %d", hex, &tail, &head, &slot) == 4) {
        unsigned char h[KX_HDR_SIZE];
        for (int i = 0; i < KX_HDR_SIZE; ++i) {
            unsigned v;
            if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 1;
            h[i] = (unsigned char)v;
        }
        printf("%lu %lld %lld %lu %lu %d\n", (unsigned long)kxl_node_size(h),
               (long long)kxl_node_of(h, (uint32_t)tail), (long long)kxl_node_of(h, (uint32_t)head),
               (unsigned long)kxl_pending(h, (uint32_t)tail, (uint32_t)head),
               (unsigned long)kxl_slot_pending(h, slot), kxl_slot_claimed(h, slot) != 0);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "helpers") == 0) return helpers();
    SIZE(TADParams);
    FIELD(TADParams, BinWidthUs);
    FIELD(TADParams, UsedChanNumber);
    FIELD(TADParams, MaxChanNumber);
    FIELD(TADParams, AdRangeIndex);
    FIELD(TADParams, CalChannel);
    FIELD(TADParams, CalThreshold);
    FIELD(TADParams, CalCode);
    FIELD(TADParams, IntCode);
    FIELD(TADParams, ChBuffer);
    FIELD(TADParams, Labels);
    FIELD(TADParams, Reserved);
    SIZE(TDataArray);
    FIELD(TDataArray, NMaxItems);
    FIELD(TDataArray, NItems);
    FIELD(TDataArray, ItemSize);
    FIELD(TDataArray, TimestampOrig);
    FIELD(TDataArray, TimestampDest);
    FIELD(TDataArray, TimeCorrection);
    FIELD(TDataArray, UserData);
    FIELD(TDataArray, IsBlockDevice);
    FIELD(TDataArray, MaskIs24);
    FIELD(TDataArray, Buf);
    FIELD(TDataArray, Reserved);
    SIZE(TDataPack);
    FIELD(TDataPack, N);
    FIELD(TDataPack, Buf);
    FIELD(TDataPack, Reserved);
    CONST(MAXITEMS);
    CONST(KX_HDR_HEAD);
    CONST(KX_HDR_DATA_OFFSET);
    CONST(KX_HDR_ITEMS);
    CONST(KX_HDR_TAIL);
    CONST(KX_HDR_TAIL_MAP);
    CONST(KX_HDR_ITEM_SIZE);
    CONST(KX_HDR_SIZE);
    CONST(KX_USER_AREA);
    CONST(KX_USER_AREA_SIZE);
    CONST(KX_HEADER_PAGE);
    CONST(KX_SLOTS);
    CONST(KX_DEFAULT_ITEMS);
    CONST(KX_DEFAULT_ITEM_SIZE);
    CONST(KX_LENGTH_WORD);
    return 0;
}
