// Fuzz target: a stream file built from the input (header, length words,
// file length), opened by readers, a writer and an inspector, then driven
// through every read, peek, batch, position, write and wait function, with
// hostile stores into the shared header between calls. Besides the
// sanitizers, every result is checked against what the file holds: the
// bytes a read copies must be those of the node at the reader's tail, and
// every address handed out must lie inside the ring.
//
// Input layout (little-endian; missing bytes read as 0; fuzz/make_corpus.py
// writes the seeds):
//   u8   flags: bits 0-1 file length (0 the ring's, 1 ring - delta,
//        2 ring + delta, 3 delta itself), bit 2 the writer opens before the
//        reader, bit 3 no file: the library creates it, bit 4 a second reader
//   u32  delta;  i32 kx_OpenWrite's NodeSize;  i32 its Freq
//   128  header bytes
//   u8   count of planted length words (up to 32), each u32 node, u32 value
//   then operations: one byte (low 4 bits the operation, bit 7 the second
//        reader) and its arguments; see the switch below
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane.h"
#include "uadmmf/companion.h"

namespace {

constexpr uint64_t kMaxFile = 8ull * 1024 * 1024 + 4096;  // keeps each run fast
std::string gDir;
std::string gName;

struct Input {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint8_t U8() { return at < n ? p[at++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(U8()) << (8 * i);
        return v;
    }
    bool Done() const { return at >= n; }
};

[[noreturn]] void Fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
    fprintf(stderr, "contract broken: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
    abort();
}
#define CHECK(c, ...) \
    do {              \
        if (!(c)) Fail(#c, ##__VA_ARGS__); \
    } while (0)

uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The ring as one opened handle sees it: geometry fixed at open.
struct View {
    uint8_t* base = nullptr;
    uint32_t items = 0, itemSize = 0, nodeSize = 0;
    uint64_t end = 0;  // end of the node area

    explicit View(void* handle) {
        base = const_cast<uint8_t*>(static_cast<const uint8_t*>(kx_HeaderPtr(handle)));
        if (base == nullptr) return;
        items = Le32(base + KX_HDR_ITEMS);
        itemSize = Le32(base + KX_HDR_ITEM_SIZE);
        nodeSize = itemSize + 4;
        end = uint64_t(Le32(base + KX_HDR_DATA_OFFSET)) + uint64_t(items) * nodeSize;
        CHECK(kx_ItemSize(handle) == itemSize, kx_ItemSize(handle), itemSize);
        CHECK(end <= 0xFFFFFFFFull, end);
    }
    bool InRing(const void* p, uint64_t n) const {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= base + KX_HEADER_PAGE && uint64_t(b - base) + n <= end;
    }
    // True while the live Head word is one of the ring's node offsets (a
    // damaging store from outside may have changed it since the open).
    bool HeadIsNode() const {
        uint32_t head = Le32(base + KX_HDR_HEAD);
        return head >= KX_HEADER_PAGE && head < end && (head - KX_HEADER_PAGE) % nodeSize == 0;
    }
    uint32_t MinPos() const { return KX_HEADER_PAGE / nodeSize; }
    uint32_t MaxPos() const { return uint32_t((end - nodeSize) / nodeSize); }
};

struct Reader {
    void* h = nullptr;
    View v{nullptr};
    std::vector<uint8_t> buf, batch;
    std::vector<uint32_t> lengths;
};

// Checks one copying read: what it returns and copies follows from the
// node at the tail the reader had before the call.
void CopyingRead(Reader& r, bool consume) {
    int32_t slot = kx_TailIs(r.h);
    uint32_t tail = slot >= 0 ? Le32(r.v.base + KX_HDR_TAIL + 4 * slot) : 0;
    memset(r.buf.data(), 0xA5, r.buf.size());
    uint32_t n = consume ? kx_Read(r.h, r.buf.data()) : kx_Peek(r.h, r.buf.data());
    CHECK(n <= r.v.itemSize, n, r.v.itemSize);
    if (n == 0) {
        for (uint8_t b : r.buf) CHECK(b == 0xA5);
        return;
    }
    CHECK(slot >= 0);
    const uint8_t* node = r.v.base + tail;
    CHECK(r.v.InRing(node, r.v.nodeSize), tail);
    uint32_t word = Le32(node);
    CHECK(n == (word < r.v.itemSize ? word : r.v.itemSize), n, word);
    uint32_t copied = n & ~3u;
    CHECK(memcmp(r.buf.data(), node + 4, copied) == 0);
    for (size_t i = copied; i < r.buf.size(); ++i) CHECK(r.buf[i] == 0xA5, i);
    uint32_t after = Le32(r.v.base + KX_HDR_TAIL + 4 * slot);
    CHECK(consume ? after != tail || r.v.items == 1 : after == tail, after, tail);
}

void PointerRead(Reader& r, bool consume) {
    void* p = &r;  // a sentinel the call must not overwrite on 0
    uint32_t n = consume ? kx_ReadPtr(r.h, &p) : kx_PeekPtr(r.h, &p);
    CHECK(n <= r.v.itemSize, n);
    if (n == 0) {
        CHECK(p == &r);
        return;
    }
    CHECK(r.v.InRing(static_cast<uint8_t*>(p) - 4, uint64_t(n) + 4));
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < n; ++i) sink = sink ^ static_cast<uint8_t*>(p)[i];
}

void Positions(Reader& r) {
    uint32_t pending = kx_NodesToRead(r.h);
    uint32_t tailPos = kx_TailPos(r.h), headPos = kx_HeadPos(r.h);
    CHECK(kx_WritePos(kx_HandleIs(r.h)) == headPos);
    if (kx_TailIs(r.h) < 0) {
        CHECK(pending == 0 && tailPos == headPos, pending);
        return;
    }
    // Live Head and Tail words may have been damaged from outside; the
    // positions of the ring's own nodes are bounded.
    if (r.v.items == KX_DEFAULT_ITEMS && tailPos >= r.v.MinPos() && tailPos <= r.v.MaxPos() &&
        headPos >= r.v.MinPos() && headPos <= r.v.MaxPos())
        CHECK(pending < KX_DEFAULT_ITEMS, pending);
    uint32_t waited = kx_WaitForData(r.h, 0);
    if (waited != 0) CHECK(waited == kx_NodesToRead(r.h), waited);
    (void)kx_LostRecords(r.h);
}

void Batch(Reader& r, uint32_t max) {
    size_t cell = r.v.itemSize;
    max = max % 9;
    if (r.batch.size() < cell * 8) r.batch.assign(cell * 8, 0);
    r.lengths.assign(9, 0xDEADBEEF);
    uint32_t got = kx_ReadBatch(r.h, r.batch.data(), max, r.lengths.data());
    CHECK(got <= max, got, max);
    for (uint32_t i = 0; i < got; ++i) CHECK(r.lengths[i] != 0 && r.lengths[i] <= r.v.itemSize, r.lengths[i]);
    CHECK(r.lengths[got] == 0xDEADBEEF, got);
}

void Write(void* w, const View& v, uint32_t size, uint8_t fill, std::vector<uint8_t>& data) {
    if (data.size() < v.itemSize + 8) data.resize(v.itemSize + 8);
    memset(data.data(), fill, data.size());
    uint32_t pos = kx_Write(w, data.data(), int32_t(size));
    bool fits = int32_t(size) >= 1 && size <= v.itemSize;
    if (!fits) {
        CHECK(pos == KX_WRITE_REJECTED, pos, size);
        return;
    }
    CHECK(pos != KX_WRITE_REJECTED, size);
    CHECK(pos >= v.MinPos() && pos <= v.MaxPos(), pos);
    const uint8_t* node = v.base + uint64_t(pos) * v.nodeSize;
    // Head may have been set off the node grid from outside; the write then
    // still lands inside the ring, at or just after this position's start.
    const uint8_t* last = v.base + v.end - v.nodeSize;
    bool found = false;
    for (const uint8_t* n = node; n < node + v.nodeSize && n <= last; ++n)
        if (Le32(n) == size && memcmp(n + 4, data.data(), size & ~3u) == 0) found = true;
    CHECK(found, pos, size);
}

// Builds the stream file; false when the input asks for none.
bool BuildFile(Input& in, uint8_t flags, uint32_t delta) {
    uint8_t header[KX_HDR_SIZE];
    for (auto& b : header) b = in.U8();
    uint32_t plants = in.U8() % 33;
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (uint32_t i = 0; i < plants; ++i) {
        uint32_t node = in.U32();
        words.emplace_back(node, in.U32());
    }
    if (flags & 8) return false;
    uint64_t items = Le32(header + KX_HDR_ITEMS), nodeSize = uint64_t(Le32(header + KX_HDR_ITEM_SIZE)) + 4;
    uint64_t ring = uint64_t(Le32(header + KX_HDR_DATA_OFFSET)) + items * nodeSize;
    uint64_t length;
    switch (flags & 3) {
        case 0: length = ring; break;
        case 1: length = ring - std::min<uint64_t>(ring, delta % 65536); break;
        case 2: length = ring + delta % 65536; break;
        default: length = delta; break;
    }
    if (length > kMaxFile) length = kMaxFile;
    std::string file = gName + ".#";
    int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create the input file");
    if (ftruncate(fd, off_t(length)) != 0) Fail("cannot size the input file");
    if (pwrite(fd, header, std::min<uint64_t>(length, sizeof header), 0) < 0) Fail("cannot write the header");
    uint32_t dataOffset = Le32(header + KX_HDR_DATA_OFFSET);
    for (auto [node, value] : words) {
        if (items == 0) break;
        uint64_t off = dataOffset + (node % items) * nodeSize;
        if (off + 4 <= length && pwrite(fd, &value, 4, off_t(off)) != 4) Fail("cannot plant a length word");
    }
    close(fd);
    return true;
}

// Another process stores into the stream's companion object (record count,
// epoch, sleeper mask, full-fence words, wake word).
void DamageCompanion(uint8_t which, uint32_t value) {
    using L = tolvane::CompanionLayout;
    std::string object = tolvane::Companion::ObjectName(gName + ".#");
    if (object.empty()) return;
    int fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* m = mmap(nullptr, L::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return;
    const size_t offsets[] = {L::kCountOff,     L::kCountOff + 4, L::kEpochOff, L::kWaitMaskOff,
                              L::kFullFenceOff, L::kFenceAckOff,  L::kWakeOff};
    size_t off = offsets[which % 7];
    memcpy(static_cast<uint8_t*>(m) + off, &value, 4);
    munmap(m, L::kSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tolvane-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) Fail("cannot make a temporary folder");
    gDir = buf.data();
    gName = gDir + "/s";
    atexit([] {
        kx_RemoveStream(gName.c_str());
        rmdir(gDir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t flags = in.U8();
    uint32_t delta = in.U32();
    int32_t writerItemSize = int32_t(in.U32());
    int32_t freq = int32_t(in.U32());
    bool built = BuildFile(in, flags, delta);
    if (!built) {
        // The library creates the file: keep what it would allocate small,
        // but let sizes past the 4 GiB limit through to their checks.
        int64_t ring = 4096 + 4096 * (int64_t(writerItemSize) + 4);
        if (ring > int64_t(kMaxFile) && ring <= 0xFFFFFFFFll) writerItemSize %= 2044;
    }

    Reader r1, r2;
    void* w = nullptr;
    auto openWriter = [&] {
        w = kx_OpenWrite(gName.c_str(), writerItemSize, freq);
        if (freq <= 0 || writerItemSize < 0) CHECK(w == nullptr, freq, writerItemSize);
        if (w == nullptr) CHECK(kx_LastError()[0] != 0);
    };
    auto openReader = [&](Reader& r) {
        r.h = kx_OpenRead(gName.c_str());
        if (r.h == nullptr) {
            CHECK(kx_LastError()[0] != 0);
            return;
        }
        r.v = View(kx_HandleIs(r.h));
        CHECK(kx_TailIs(r.h) >= -1 && kx_TailIs(r.h) < KX_SLOTS);
        r.buf.assign(r.v.itemSize + 16, 0);
    };
    if (flags & 4) openWriter();
    openReader(r1);
    if (!(flags & 4)) openWriter();
    if (flags & 16) openReader(r2);
    void* a = kx_Attach(gName.c_str());
    // Every opener sees one geometry, or fails.
    if (w != nullptr && r1.h != nullptr) CHECK(View(w).end == r1.v.end);
    if (a != nullptr && r1.h != nullptr) CHECK(View(a).end == r1.v.end);
    View wv(w != nullptr ? w : nullptr);
    std::vector<uint8_t> scratch;

    for (int ops = 0; ops < 64 && !in.Done(); ++ops) {
        uint8_t op = in.U8();
        Reader& r = (op & 0x80) && r2.h != nullptr ? r2 : r1;
        switch (op & 0x0F) {
            case 0: if (r.h) CopyingRead(r, true); break;
            case 1: if (r.h) CopyingRead(r, false); break;
            case 2: if (r.h) PointerRead(r, true); break;
            case 3: if (r.h) PointerRead(r, false); break;
            case 4: if (r.h) Batch(r, in.U8()); break;
            case 5: if (r.h) Positions(r); break;
            case 6: if (r.h) kx_ResetTail(r.h); break;
            case 7: {
                uint32_t n = in.U32();
                uint8_t fill = in.U8();
                if (w) Write(w, wv, n % (wv.itemSize + 8), fill, scratch);
                break;
            }
            case 8: {  // a write seen by a caught-up reader comes back whole
                if (!w || !r.h || kx_TailIs(r.h) < 0 || r.v.items < 2 || r.v.end != wv.end ||
                    r.v.itemSize != wv.itemSize)
                    break;
                // Only promised while Head is a node of the ring, not after a damaging store.
                if (!wv.HeadIsNode()) break;
                uint32_t n = 1 + in.U32() % wv.itemSize;
                kx_ResetTail(r.h);
                Write(w, wv, n, in.U8(), scratch);
                memset(r.buf.data(), 0, r.buf.size());
                CHECK(kx_Read(r.h, r.buf.data()) == n, n);
                CHECK(memcmp(r.buf.data(), scratch.data(), n & ~3u) == 0);
                break;
            }
            case 9: {  // another process stores into the header
                uint32_t off = in.U8() % (KX_HDR_SIZE - 3), value = in.U32();
                if (a) memcpy(const_cast<uint8_t*>(static_cast<const uint8_t*>(kx_HeaderPtr(a))) + off, &value, 4);
                break;
            }
            case 10: {  // ... or into a node's length word
                uint32_t node = in.U32(), value = in.U32();
                if (r.h && r.v.items) memcpy(r.v.base + KX_HEADER_PAGE + uint64_t(node % r.v.items) * r.v.nodeSize, &value, 4);
                break;
            }
            case 11: {
                int32_t slot = int32_t(in.U8()) - 4;
                int32_t got = kx_ReleaseSlot(a, slot);
                if (a) CHECK(slot < 0 || slot >= KX_SLOTS ? got == -1 : got == 0 || got == 1, got);
                break;
            }
            case 12: {
                void* p = kx_GetParamPtr(w != nullptr ? w : kx_HandleIs(r.h));
                if (p) CHECK(p == (w ? wv.base : r.v.base) + KX_USER_AREA);
                break;
            }
            case 13: {  // reopen the reader: a fresh claim on the damaged header
                if (!r.h) break;
                kx_CloseRead(r.h);
                openReader(r);
                break;
            }
            case 14: {
                uint8_t which = in.U8();
                DamageCompanion(which, in.U32());
                break;
            }
            default: {
                uint32_t pos = kx_WritePos(w);
                if (w && wv.HeadIsNode()) CHECK(pos >= wv.MinPos() && pos <= wv.MaxPos(), pos);
                break;
            }
        }
    }

    kx_CloseRead(r1.h);
    kx_CloseRead(r2.h);
    kx_CloseWrite(w);
    kx_CloseWrite(a);
    kx_RemoveStream(gName.c_str());
    return 0;
}
