// Fuzz target: the names of a stream's shared-memory objects (slot events,
// companion) are built from arbitrary stream-name bytes. Each must be one
// entry directly in the shared-memory folder: a leading slash and no
// other, no NUL, at most NAME_MAX bytes, never "." or "..", and two
// different stream names never share an object.
#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

void Check(const std::string& object) {
    bool ok = object.size() >= 2 && object.size() <= NAME_MAX && object[0] == '/' &&
              object.find('/', 1) == std::string::npos && object.find('\0') == std::string::npos &&
              object != "/." && object != "/..";
    if (!ok) {
        fprintf(stderr, "object name escapes its folder: '%s'\n", object.c_str());
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two names from one input: the bytes before and after the first 0xFF.
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\xFF');
    std::string a = all.substr(0, cut), b = cut == std::string::npos ? a + "0" : all.substr(cut + 1);
    for (const char* prefix : {"tolvane.ev", "tolvane.cmp"}) {
        std::string oa = tolvane::platform::SharedObjectName(prefix, a);
        std::string ob = tolvane::platform::SharedObjectName(prefix, b);
        Check(oa);
        Check(ob);
        if (a != b && oa == ob) {
            fprintf(stderr, "two stream names share the object '%s'\n", oa.c_str());
            abort();
        }
    }
    return 0;
}
