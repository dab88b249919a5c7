// bridge_gen STREAM FIRST COUNT RATE [FIXED_LEN]: writes records FIRST to
// FIRST+COUNT-1 (see records.h) at RATE per second (0: flat out), after
// publishing a parameter block tagged with FIRST.
#include <tolvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "records.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bridge_gen STREAM FIRST COUNT RATE [FIXED_LEN]\n");
        return 2;
    }
    // Unparsable arguments read as 0; a missing FIXED_LEN is also 0 and goes to length_of as is.
    const uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const double rate = std::atof(argv[4]);
    const uint32_t fixed = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 0;
    void* h = kx_OpenWrite(argv[1], 0, 1000);
    if (!h) {
        std::fprintf(stderr, "bridge_gen: %s\n", kx_LastError());
        return 1;
    }
    auto* params = static_cast<TADParams*>(kx_GetParamPtr(h));
    std::snprintf(params->ChBuffer, sizeof params->ChBuffer, "generator run from %llu",
                  static_cast<unsigned long long>(first));
    // The tag lets a test tell which run's parameters arrived: FIRST 12345 gives label "L345" and
    // range index 12345 % 7 = 4.
    std::snprintf(params->Labels[339], sizeof params->Labels[339], "L%llu", static_cast<unsigned long long>(first % 1000));
    params->AdRangeIndex = static_cast<int32_t>(first % 7);
    std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE + 8);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        // Each record is due at start + i/rate seconds (rate 1000: record 5 at 5 ms), so late
        // wakeups don't accumulate; a generator behind schedule writes without sleeping until it
        // catches up.
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate)));
        uint64_t c = first + i;
        uint32_t len = bridge_test::length_of(c, fixed);
        uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
        bridge_test::fill(buf.data(), c, now, len);
        // Only a rejected write ends the run, with status 1 and without closing the writer; other
        // results go on to the next record.
        if (kx_Write(h, buf.data(), static_cast<int32_t>(len)) == KX_WRITE_REJECTED) return 1;
    }
    kx_CloseWrite(h);
    return 0;
}
