// Test producer: writes Count TDataArray blocks to a stream, record i carrying
// i in UserData[0] and NItems, and Buf[c] = i * 1000 + c. It never runs more
// than the ring can hold ahead of reader slot Slot, so that reader loses nothing.
#include <tolvane.h>
#include <tolvane_layout.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Copies one live header word into copy with an acquire load.
static void take_u32(unsigned char *copy, const void *base, unsigned offset) {
    uint32_t v = __atomic_load_n(reinterpret_cast<const uint32_t *>(static_cast<const char *>(base) + offset),
                                 __ATOMIC_ACQUIRE);
    std::memcpy(copy + offset, &v, 4);
}

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s name count slot freq\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[2]);
    const int slot = std::atoi(argv[3]);
    void *w = kx_OpenWrite(argv[1], 0, std::atoi(argv[4]));
    if (!w) {
        std::fprintf(stderr, "open failed: %s\n", kx_LastError());
        return 1;
    }
    const void *hdr = kx_HeaderPtr(w);
    unsigned char copy[KX_HDR_SIZE];
    std::memcpy(copy, hdr, sizeof copy);  // the geometry never changes
    const uint32_t items = kxl_u32(copy, KX_HDR_ITEMS);
    TDataArray rec;
    std::memset(&rec, 0, sizeof rec);
    rec.NMaxItems = MAXITEMS;
    rec.ItemSize = 4;
    for (long i = 0; i < count; i++) {
        for (;;) {
            take_u32(copy, hdr, KX_HDR_HEAD);
            take_u32(copy, hdr, KX_HDR_TAIL + 4 * slot);
            if (kxl_slot_pending(copy, slot) < items - 2) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        rec.NItems = static_cast<int32_t>(i % (MAXITEMS + 1));
        rec.UserData[0] = static_cast<int32_t>(i);
        rec.TimestampOrig = static_cast<int32_t>(kx_TimestampMs());
        for (int c = 0; c < MAXITEMS; c++) rec.Buf[c] = static_cast<int32_t>(i * 1000 + c);
        if (kx_Write(w, &rec, sizeof rec) == KX_WRITE_REJECTED) {
            std::fprintf(stderr, "write %ld rejected\n", i);
            return 1;
        }
    }
    kx_CloseWrite(w);
    return 0;
}
