// The exported kx_ functions: a thin layer over the ring buffer object that
// adds the interface's defaults (4096 nodes, item size 1496), the writer's
// parameter block, the reader handle, and the checks that keep a null,
// closed or wrong-kind handle from ever crashing the caller.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dataformat/dataformat.h"
#include "tolvane.h"
#include "uadmmf/names.h"
#include "uadmmf/uadmmf.h"

namespace tolvane {
namespace {

constexpr uint32_t kRingMagic = 0x474E4952;    // "RING"
constexpr uint32_t kReaderMagic = 0x44414552;  // "READ"
constexpr uint32_t kDeadMagic = 0x44414544;    // "DEAD"

// A writer handle; kx_HandleIs hands out the one a reader owns.
struct RingHandle {
    uint32_t magic = 0;
    bool ownedByReader = false;
    TUseMMapRingBuf ring;
};

struct TMMFHandle {
    uint32_t magic = 0;
    RingHandle* H = nullptr;
    int32_t TailN = -1;
    ReadCursor cursor;
};

// Closed handles are kept and reused by later opens, never freed, so that
// a stale pointer still finds a magic word to check rather than freed memory.
template <typename T>
class Pool {
public:
    T* Take() {
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                T* h = free_.back();
                free_.pop_back();
                return h;
            }
        }
        return new T;
    }
    void Give(T* h) noexcept {
        std::lock_guard guard(lock_);
        try {
            free_.push_back(h);
        } catch (...) {
            // Not reusable then; it stays dead and allocated.
        }
    }

private:
    std::mutex lock_;
    std::vector<T*> free_;
};

// Never destroyed: a handle closed from a static destructor or an atexit
// handler still has a pool, and pooled handles stay reachable.
template <typename T>
Pool<T>& PoolOf() {
    static auto* pool = new Pool<T>;
    return *pool;
}

// A plain array, not a std::string: it has no destructor, so kx_ calls made
// from atexit handlers or static destructors (after thread-local objects
// are destroyed) still find it valid.
thread_local char lastError[1024];

void SetError(const std::string& why) noexcept {
    size_t n = std::min(why.size(), sizeof lastError - 1);
    std::memcpy(lastError, why.data(), n);
    lastError[n] = 0;
}

uint32_t MagicOf(const void* h) {
    uint32_t m;
    std::memcpy(&m, h, sizeof m);  // the magic word is the first member of both kinds
    return m;
}

TUseMMapRingBuf* Writer(void* h) {
    if (h == nullptr || MagicOf(h) != kRingMagic) return nullptr;
    return &static_cast<RingHandle*>(h)->ring;
}

TMMFHandle* Reader(void* h) {
    if (h == nullptr || MagicOf(h) != kReaderMagic) return nullptr;
    return static_cast<TMMFHandle*>(h);
}

// The ring of either kind of handle.
TUseMMapRingBuf* AnyRing(void* h) {
    if (TUseMMapRingBuf* w = Writer(h)) return w;
    if (TMMFHandle* r = Reader(h)) return &r->H->ring;
    return nullptr;
}

// What an open that succeeded says about a stream that runs without its
// companion ("" when it has one): readers cannot count losses then.
std::string CompanionNote(const TUseMMapRingBuf& ring, const char* name) {
    if (ring.CompanionError().empty()) return {};
    return "'" + StreamNames(name).File() + "' runs without its companion object (" + ring.CompanionError() +
           "): losses are unknown";
}

void GiveRing(RingHandle* h) noexcept {
    h->ring.Destroy();
    h->magic = kDeadMagic;
    h->ownedByReader = false;
    PoolOf<RingHandle>().Give(h);
}

// Opens a ring handle (a new stream gets `nodes` nodes); null (with
// lastError set) on failure.
RingHandle* OpenRing(const char* name, int32_t itemSize, bool mayCreate, uint32_t nodes = KX_DEFAULT_ITEMS) {
    RingHandle* h = PoolOf<RingHandle>().Take();
    std::string err;
    if (!h->ring.Init(name, int32_t(nodes), itemSize, err, mayCreate)) {
        SetError(std::move(err));
        GiveRing(h);
        return nullptr;
    }
    h->magic = kRingMagic;
    SetError(CompanionNote(h->ring, name));
    return h;
}

// A reader handle with a claimed slot (or slot -1); null on failure.
void* OpenReader(const char* MmfId, bool mayCreate) noexcept {
    try {
        TMMFHandle* r = PoolOf<TMMFHandle>().Take();
        RingHandle* ring = OpenRing(MmfId, KX_DEFAULT_ITEM_SIZE, mayCreate);
        if (ring == nullptr) {
            PoolOf<TMMFHandle>().Give(r);
            return nullptr;
        }
        ring->ownedByReader = true;
        r->H = ring;
        r->cursor = ReadCursor{};
        r->TailN = ring->ring.AcquireTail(&r->cursor);
        r->magic = kReaderMagic;
        return r;
    } catch (...) {
        SetError("out of memory");
        return nullptr;
    }
}

// Why a new stream may not have `nodes` nodes of `itemSize` bytes ("" when
// it may): whole multiples of 4096, so that the file ends on a whole block
// for every item size, and no further than 32-bit offsets reach.
std::string CheckNodes(uint32_t nodes, uint32_t itemSize) {
    constexpr uint32_t kStep = KX_DEFAULT_ITEMS;
    const uint64_t node = uint64_t(itemSize) + KX_LENGTH_WORD;
    const uint64_t most = (UINT32_MAX - uint64_t(KX_HEADER_PAGE)) / node / kStep * kStep;
    if (nodes % kStep != 0 || nodes > most) {
        if (most == 0)
            return "node count " + std::to_string(nodes) + ": no stream of item size " + std::to_string(itemSize) +
                   " holds 4096 nodes within 4 GiB";
        return "node count " + std::to_string(nodes) + ": must be a multiple of 4096 from 4096 to " +
               std::to_string(most) + " (for item size " + std::to_string(itemSize) + ")";
    }
    return {};
}

// kx_OpenWrite with a node count for a new stream. An existing stream
// keeps its geometry; what differs from the request is said in lastError
// ("" otherwise), since the open stands.
void* OpenWriter(const char* Name, int32_t NodeSize, int32_t Freq, uint32_t Nodes) noexcept {
    try {
        if (Freq <= 0) {
            SetError("frequency " + std::to_string(Freq) + " Hz: must be at least 1");
            return nullptr;
        }
        if (NodeSize < 0) {
            SetError("item size " + std::to_string(NodeSize) + ": must be 0 (default) or positive");
            return nullptr;
        }
        const uint32_t asked = NodeSize == 0 ? uint32_t(KX_DEFAULT_ITEM_SIZE) : uint32_t(NodeSize);
        const uint32_t nodes = Nodes == 0 ? uint32_t(KX_DEFAULT_ITEMS) : Nodes;
        if (std::string why = CheckNodes(nodes, asked); !why.empty()) {
            SetError(why);
            return nullptr;
        }
        RingHandle* h = OpenRing(Name, int32_t(asked), true, nodes);
        if (h == nullptr) return nullptr;
        h->ring.EnableLightPublish();
        // A block of this call's own: concurrent opens never publish a mix.
        TADParams params;
        InitADParams(params, MAXITEMS, 1000000 / Freq);
        h->ring.PublishUserArea(&params, sizeof params);
        h->ring.RecordWriter();
        const std::string file = StreamNames(Name).File();
        std::string note;
        if (h->ring.ItemSize() < asked)
            note = "'" + file + "' exists with item size " + std::to_string(h->ring.ItemSize()) +
                   ": records above that are refused (item size " + std::to_string(asked) + " was asked)";
        else if (Nodes != 0 && h->ring.Items() != nodes)
            note = "'" + file + "' exists with " + std::to_string(h->ring.Items()) + " nodes, not the " +
                   std::to_string(nodes) + " asked";
        if (std::string c = CompanionNote(h->ring, Name); !c.empty()) note += (note.empty() ? "" : "; ") + c;
        SetError(note);
        return h;
    } catch (...) {
        SetError("out of memory");
        return nullptr;
    }
}

}  // namespace
}  // namespace tolvane

using namespace tolvane;

extern "C" {

// ---- readers ------------------------------------------------------------------

KX_API void* kx_OpenRead(const char* MmfId) noexcept { return OpenReader(MmfId, true); }

KX_API int32_t kx_TailIs(void* HR) noexcept {
    TMMFHandle* r = Reader(HR);
    return r != nullptr ? r->TailN : -1;
}

KX_API void kx_CloseRead(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr) return;
    r->magic = kDeadMagic;
    r->H->ring.ReleaseTail(r->TailN);
    GiveRing(r->H);
    r->H = nullptr;
    PoolOf<TMMFHandle>().Give(r);
}

KX_API uint32_t kx_Read(void* HD, void* Buf) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || Buf == nullptr) return 0;
    return r->H->ring.Pop(Buf, r->TailN, &r->cursor);
}

KX_API uint32_t kx_ReadPtr(void* HD, PHandle BufAddr) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || BufAddr == nullptr) return 0;
    return r->H->ring.PopPtr(BufAddr, r->TailN, &r->cursor);
}

KX_API uint32_t kx_Peek(void* HD, void* Buf) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || Buf == nullptr) return 0;
    return r->H->ring.Peek(Buf, r->TailN, &r->cursor);
}

KX_API uint32_t kx_PeekPtr(void* HD, PHandle BufAddr) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || BufAddr == nullptr) return 0;
    return r->H->ring.PeekPtr(BufAddr, r->TailN, &r->cursor);
}

KX_API uint32_t kx_NodesToRead(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    return r != nullptr ? r->H->ring.NodesToRead(r->TailN) : 0;
}

KX_API uint32_t kx_TailPos(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    return r != nullptr ? r->H->ring.NodeCount(r->TailN) : 0;
}

KX_API uint32_t kx_HeadPos(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    return r != nullptr ? r->H->ring.NodeCount(-1) : 0;
}

KX_API void kx_ResetTail(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r != nullptr) r->H->ring.ResetTail(r->TailN, &r->cursor);
}

KX_API void* kx_HandleIs(void* HR) noexcept {
    TMMFHandle* r = Reader(HR);
    return r != nullptr ? r->H : nullptr;
}

// ---- writers ------------------------------------------------------------------

KX_API void* kx_OpenWrite(const char* Name, int32_t NodeSize, int32_t Freq) noexcept {
    return OpenWriter(Name, NodeSize, Freq, 0);
}

KX_API void* kx_OpenWriteNodes(const char* Name, int32_t NodeSize, int32_t Freq, uint32_t Nodes) noexcept {
    return OpenWriter(Name, NodeSize, Freq, Nodes);
}

KX_API void kx_CloseWrite(void* H) noexcept {
    if (Writer(H) == nullptr) return;
    auto* h = static_cast<RingHandle*>(H);
    if (h->ownedByReader) return;  // the reader handle goes on owning it
    GiveRing(h);
}

KX_API uint32_t kx_Write(void* H, const void* Data, int32_t Size) noexcept {
    TUseMMapRingBuf* w = Writer(H);
    return w != nullptr ? w->PushNoFlag(Data, Size) : KX_WRITE_REJECTED;
}

KX_API uint32_t kx_WritePos(void* HD) noexcept {
    TUseMMapRingBuf* w = Writer(HD);
    return w != nullptr ? w->NodeCount(-1) : 0;
}

KX_API void* kx_GetParamPtr(void* H) noexcept {
    TUseMMapRingBuf* w = Writer(H);
    return w != nullptr && !w->ReadOnly() ? w->GetUserDataPtr() : nullptr;
}

KX_API uint32_t kx_TimestampMs(void) noexcept { return TimestampMs(); }

// ---- extensions ---------------------------------------------------------------

KX_API uint32_t kx_WaitForData(void* HD, int32_t TimeoutMs) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr) return 0;
    if (r->H->ring.WaitForData(r->TailN, TimeoutMs) == 0) {
        r->H->ring.Settle(r->TailN, &r->cursor);
        return 0;
    }
    return kx_NodesToRead(HD);
}

KX_API uint32_t kx_ReadBatch(void* HD, void* Buf, uint32_t MaxRecords, uint32_t* Lengths) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || Buf == nullptr || Lengths == nullptr) return 0;
    return r->H->ring.PopBatch(Buf, MaxRecords, Lengths, r->TailN, &r->cursor);
}

KX_API void* kx_WriteClaim(void* H, int32_t Size) noexcept {
    TUseMMapRingBuf* w = Writer(H);
    return w != nullptr ? w->Claim(Size) : nullptr;
}

KX_API uint32_t kx_WriteCommit(void* H, int32_t Size) noexcept {
    TUseMMapRingBuf* w = Writer(H);
    return w != nullptr ? w->Commit(Size) : KX_WRITE_REJECTED;
}

KX_API uint64_t kx_LostRecords(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || r->TailN < 0) return 0;
    return r->cursor.exact ? r->cursor.lost : KX_LOST_UNKNOWN;
}

KX_API uint64_t kx_ReadSeq(void* HD) noexcept {
    TMMFHandle* r = Reader(HD);
    if (r == nullptr || r->TailN < 0) return 0;
    return r->cursor.exact ? r->cursor.readPos : KX_LOST_UNKNOWN;
}

KX_API uint32_t kx_ItemSize(void* H) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    return ring != nullptr ? ring->ItemSize() : 0;
}

KX_API void* kx_Attach(const char* Name) noexcept {
    try {
        return OpenRing(Name, KX_DEFAULT_ITEM_SIZE, false);
    } catch (...) {
        SetError("out of memory");
        return nullptr;
    }
}

KX_API void* kx_AttachReadOnly(const char* Name) noexcept {
    try {
        RingHandle* h = PoolOf<RingHandle>().Take();
        std::string err;
        if (!h->ring.InitReadOnly(Name, err)) {
            SetError(std::move(err));
            GiveRing(h);
            return nullptr;
        }
        h->magic = kRingMagic;
        SetError(CompanionNote(h->ring, Name));
        return h;
    } catch (...) {
        SetError("out of memory");
        return nullptr;
    }
}

KX_API const void* kx_HeaderPtr(void* H) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    return ring != nullptr ? ring->Header() : nullptr;
}

KX_API uint32_t kx_CopyHeader(void* H, void* Out, uint32_t Size) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring == nullptr || Out == nullptr) return 0;
    uint32_t n = std::min<uint32_t>(Size, KX_HEADER_PAGE);
    ring->CopyHeader(static_cast<uint8_t*>(Out), n);
    return n;
}

KX_API int32_t kx_ReleaseSlot(void* H, int32_t Slot) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring != nullptr && ring->ReadOnly()) {
        SetError("a read-only handle cannot release a slot");
        return -1;
    }
    return ring != nullptr ? ring->ReleaseForeignSlot(Slot) : -1;
}

KX_API int32_t kx_RemoveStream(const char* Name) noexcept {
    try {
        std::string err;
        if (!RemoveStream(StreamNames(Name), err)) {
            SetError(std::move(err));
            return 0;
        }
        return 1;
    } catch (...) {
        SetError("out of memory");
        return 0;
    }
}

KX_API const char* kx_LastError(void) noexcept { return lastError; }

KX_API void* kx_OpenReadExisting(const char* MmfId) noexcept { return OpenReader(MmfId, false); }

KX_API uint32_t kx_RewindTail(void* HD, uint32_t Records) noexcept {
    TMMFHandle* r = Reader(HD);
    return r != nullptr ? r->H->ring.RewindTail(r->TailN, Records, &r->cursor) : 0;
}

KX_API int32_t kx_SlotOwner(void* H, int32_t Slot, int64_t* Pid) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    uint32_t pid = 0;
    int32_t state = -1;
    try {
        state = ring != nullptr ? ring->SlotOwner(Slot, pid) : -1;
    } catch (const std::bad_alloc&) {
        // Judging the owner reads the system's process table: without the
        // memory for that, the owner is unknown, not the process's end.
        SetError("out of memory");
        state = Slot >= 0 && Slot < layout::kSlots ? KX_OWNER_UNRECORDED : -1;
        pid = 0;
    }
    if (Pid != nullptr) *Pid = pid;
    return state;
}

KX_API int32_t kx_ReleaseDeadSlot(void* H, int32_t Slot) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring == nullptr) return -1;
    try {
        return ring->ReleaseDeadSlot(Slot);
    } catch (const std::bad_alloc&) {
        SetError("out of memory");  // not judged dead: nothing freed
        return Slot >= 0 && Slot < layout::kSlots ? 0 : -1;
    }
}

KX_API int32_t kx_StaleObjects(const char* Folder, int32_t Remove, char* List, uint32_t ListSize) noexcept {
    try {
        auto stale = StaleObjects(Folder != nullptr ? Folder : "", Remove != 0);
        size_t used = 0;
        for (const auto& [object, file] : stale) {
            std::string line = object + "\t" + file + "\n";
            if (List == nullptr || used + line.size() >= ListSize) continue;  // whole lines only
            std::memcpy(List + used, line.data(), line.size());
            used += line.size();
        }
        if (List != nullptr && ListSize > 0) List[used] = 0;
        return int32_t(std::min<size_t>(stale.size(), INT32_MAX));
    } catch (...) {
        SetError("out of memory");
        return -1;
    }
}

KX_API uint64_t kx_WrittenCount(void* H) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring == nullptr) return 0;
    uint64_t n;
    return ring->RecordsWritten(n) ? n : KX_LOST_UNKNOWN;
}

KX_API int32_t kx_ReaderAccount(void* H, int32_t Slot, TKxReaderAccount* Out) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring == nullptr || Out == nullptr || Slot < 0 || Slot >= KX_SLOTS) return -1;
    Companion::AccountWords a;
    if (!ring->ReaderAccount(Slot, a)) return 0;
    const bool exact = (a.flags & CompanionLayout::kAccountExact) != 0;
    Out->Received = a.received;
    Out->Lost = exact ? a.lost : KX_LOST_UNKNOWN;
    Out->NextSeq = exact ? a.next : KX_LOST_UNKNOWN;
    return 1;
}

KX_API int32_t kx_WriterState(void* H, TKxWriterInfo* Out) noexcept {
    TUseMMapRingBuf* ring = AnyRing(H);
    if (ring == nullptr) return -1;
    const WriterRecord w = ring->Writer();
    int32_t state = KX_WRITER_UNKNOWN;
    switch (w.state) {
        case WriterState::Writing: state = KX_WRITER_WRITING; break;
        case WriterState::Closed: state = KX_WRITER_CLOSED; break;
        case WriterState::Gone: state = KX_WRITER_GONE; break;
        case WriterState::Unknown: break;
    }
    if (Out != nullptr) {
        Out->State = state;
        Out->Reserved = 0;
        Out->Pid = w.pid;
        Out->Opens = w.opens;
    }
    return state;
}

}  // extern "C"

// The export table's spellings, for clients that look those names up
// (tolvane.dll spells them in its module-definition file instead).
#if defined(_WIN32)
#define KX_ALIAS(name)
#else
#define KX_ALIAS(name) \
    extern "C" KX_API decltype(name) _##name __attribute__((alias(#name)));
#endif
KX_ALIAS(kx_OpenRead)
KX_ALIAS(kx_TailIs)
KX_ALIAS(kx_CloseRead)
KX_ALIAS(kx_Read)
KX_ALIAS(kx_ReadPtr)
KX_ALIAS(kx_Peek)
KX_ALIAS(kx_PeekPtr)
KX_ALIAS(kx_NodesToRead)
KX_ALIAS(kx_TailPos)
KX_ALIAS(kx_HeadPos)
KX_ALIAS(kx_ResetTail)
KX_ALIAS(kx_HandleIs)
KX_ALIAS(kx_OpenWrite)
KX_ALIAS(kx_CloseWrite)
KX_ALIAS(kx_Write)
KX_ALIAS(kx_WritePos)
KX_ALIAS(kx_GetParamPtr)
KX_ALIAS(kx_TimestampMs)
KX_ALIAS(kx_WaitForData)
KX_ALIAS(kx_ReadBatch)
KX_ALIAS(kx_WriteClaim)
KX_ALIAS(kx_WriteCommit)
KX_ALIAS(kx_LostRecords)
KX_ALIAS(kx_ReadSeq)
KX_ALIAS(kx_ItemSize)
KX_ALIAS(kx_Attach)
KX_ALIAS(kx_AttachReadOnly)
KX_ALIAS(kx_HeaderPtr)
KX_ALIAS(kx_CopyHeader)
KX_ALIAS(kx_ReleaseSlot)
KX_ALIAS(kx_RemoveStream)
KX_ALIAS(kx_LastError)
KX_ALIAS(kx_OpenReadExisting)
KX_ALIAS(kx_WrittenCount)
KX_ALIAS(kx_RewindTail)
KX_ALIAS(kx_SlotOwner)
KX_ALIAS(kx_ReleaseDeadSlot)
KX_ALIAS(kx_StaleObjects)
KX_ALIAS(kx_ReaderAccount)
KX_ALIAS(kx_OpenWriteNodes)
KX_ALIAS(kx_WriterState)
