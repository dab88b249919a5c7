// Built against the installed package only: header, library, CMake config.
#include <tolvane.hpp>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    try {
        tolvane::Writer w(argv[1], 0, 1000);
        tolvane::Reader r(argv[1]);
        // buf takes the reader's item size, so Read has room for any record the stream holds.
        std::vector<std::byte> rec(100, std::byte{7}), buf(r.ItemSize());
        w.Write(rec);
        // Read returns the record's length (100), its last byte still holds 7, and the reader's
        // Params show the writer's bin width of 1000.
        bool ok = r.Read(buf) == 100 && buf[99] == std::byte{7} && r.Params()->BinWidthUs == 1000;
        std::puts(ok ? "ok" : "mismatch");
        // Only this path removes the stream; a throw skips it.
        kx_RemoveStream(argv[1]);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
