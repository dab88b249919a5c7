/* Prints, as Pascal constants, every size and offset of the record
 * formats and the stream layout as the C compiler sees tolvane.h, so that
 * the Pascal unit is checked against the header itself at compile time. */
#include <stdio.h>

#include "tolvane.h"

#define SIZE(t) printf("  C_Size_%s = %u;\n", #t, (unsigned)sizeof(t))
#define OFS(t, f) printf("  C_%s_%s = %u;\n", #t, #f, (unsigned)offsetof(t, f))
#define VAL(n) printf("  C_%s = %lu;\n", #n, (unsigned long)(n))

int main(void)
{
    printf("{ Generated from tolvane.h by layout_gen. }\nconst\n");
    SIZE(TParLabel);
    SIZE(TADParams);
    SIZE(TDataArray);
    SIZE(TDataPack);
    SIZE(TArrayDA);
    OFS(TADParams, BinWidthUs);
    OFS(TADParams, UsedChanNumber);
    OFS(TADParams, MaxChanNumber);
    OFS(TADParams, AdRangeIndex);
    OFS(TADParams, CalChannel);
    OFS(TADParams, CalThreshold);
    OFS(TADParams, CalCode);
    OFS(TADParams, IntCode);
    OFS(TADParams, ChBuffer);
    OFS(TADParams, Labels);
    OFS(TADParams, Reserved);
    OFS(TDataArray, NMaxItems);
    OFS(TDataArray, NItems);
    OFS(TDataArray, ItemSize);
    OFS(TDataArray, TimestampOrig);
    OFS(TDataArray, TimestampDest);
    OFS(TDataArray, TimeCorrection);
    OFS(TDataArray, UserData);
    OFS(TDataArray, IsBlockDevice);
    OFS(TDataArray, MaskIs24);
    OFS(TDataArray, Buf);
    OFS(TDataArray, Reserved);
    OFS(TDataPack, N);
    OFS(TDataPack, Buf);
    OFS(TDataPack, Reserved);
    VAL(MAXITEMS);
    VAL(KX_WRITE_REJECTED);
    VAL(KX_HDR_HEAD);
    VAL(KX_HDR_DATA_OFFSET);
    VAL(KX_HDR_ITEMS);
    VAL(KX_HDR_TAIL);
    VAL(KX_HDR_TAIL_MAP);
    VAL(KX_HDR_ITEM_SIZE);
    VAL(KX_HDR_EV_IS_ON);
    VAL(KX_HDR_PERIOD);
    VAL(KX_HDR_INIT_CLOCK);
    VAL(KX_HDR_CLOCK);
    VAL(KX_HDR_ELAPSED);
    VAL(KX_HDR_SIZE);
    VAL(KX_USER_AREA);
    VAL(KX_USER_AREA_SIZE);
    VAL(KX_HEADER_PAGE);
    VAL(KX_SLOTS);
    VAL(KX_DEFAULT_ITEMS);
    VAL(KX_DEFAULT_ITEM_SIZE);
    VAL(KX_LENGTH_WORD);
    return 0;
}
