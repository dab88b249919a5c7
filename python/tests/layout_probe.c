/* Prints the record layouts and stream constants as the C header defines
 * them, one "name offset size" line each, for the numpy dtypes to be checked against. */
#include <stdio.h>
#include <tolvane.h>

#define FIELD(T, f) printf("%s.%s %zu %zu\n", #T, #f, offsetof(T, f), sizeof(((T *)0)->f))
#define SIZE(T) printf("%s %d %zu\n", #T, 0, sizeof(T))
#define CONST(c) printf("%s %ld 0\n", #c, (long)(c))

int main(void) {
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
    CONST(KX_USER_AREA);
    CONST(KX_USER_AREA_SIZE);
    CONST(KX_HEADER_PAGE);
    CONST(KX_SLOTS);
    CONST(KX_DEFAULT_ITEMS);
    CONST(KX_DEFAULT_ITEM_SIZE);
    CONST(KX_LENGTH_WORD);
    return 0;
}
