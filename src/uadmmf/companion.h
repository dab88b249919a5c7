// The companion of a stream: a small shared-memory object beside the
// stream file (never inside it) that lets readers sleep until data arrives
// and count exactly what the writer overwrote before they read it. Its
// name follows from the stream file's device and inode; it also records
// the file's birth identity, so a later file that gets the same inode
// replaces it instead of adopting its counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "uadmmf/layout.h"

namespace tolvane {

struct CompanionLayout {
    static constexpr uint64_t kMagic = 0x31504D43564C4F54ull;  // "TOLVCMP1"
    static constexpr uint32_t kVersion = 2;
    static constexpr size_t kSize = 4096;

    static constexpr size_t kMagicOff = 0;      // u64
    static constexpr size_t kVersionOff = 8;    // u32
    static constexpr size_t kDevOff = 16;       // u64
    static constexpr size_t kInoOff = 24;       // u64
    static constexpr size_t kItemsOff = 32;     // u32
    static constexpr size_t kItemSizeOff = 36;  // u32
    static constexpr size_t kBirthOff = 40;     // u64, platform::FileId::birth of the stream file
    // The writer's line, stored at every record.
    static constexpr size_t kCountOff = 64;     // u64, records published: stored after each Head store
    static constexpr size_t kEpochOff = 72;     // u32, bumped when records went uncounted
    static constexpr size_t kAnnounceOff = 80;  // u64, number of the record being published: stored
                                                // before its Head store (all ones in a new object)
    // Written by readers only when they go to sleep, read by the writer at every record.
    static constexpr size_t kWaitMaskOff = 128;   // u32, bit i: reader of slot i sleeps
    static constexpr size_t kFullFenceOff = 132;  // u32, 1: a reader has slept, writers are asked for full fences
    static constexpr size_t kFenceAckOff = 136;   // u32, 1: a writer publishes with a full fence since
    static constexpr size_t kWakeOff = 192;       // u32 wake word (a futex on Linux), bumped at each wake-up
    // Owner of each reader slot, one line per slot, written only by claims,
    // releases and take-overs. Each entry is a little sequence lock: odd
    // while someone rewrites it; pid 0 means no owner recorded.
    static constexpr size_t kOwnersOff = 256;
    static constexpr size_t kOwnerStride = 64;
    static constexpr size_t kOwnerSeq = 0;      // u32
    static constexpr size_t kOwnerPid = 4;      // u32, in the owner's pid namespace
    static constexpr size_t kOwnerStart = 8;    // u64, clock ticks after boot
    static constexpr size_t kOwnerNsDev = 16;   // u64 \ the owner's pid namespace
    static constexpr size_t kOwnerNsIno = 24;   // u64 /
    static constexpr size_t kOwnerBoot = 32;    // u64 x 2, boot id
    static constexpr size_t kOwnerMarked = 48;  // u32, 1: the owner holds the slot's mark on the stream
                                                // file (0 in objects made before marks existed)
    // The stream file's absolute path at creation ("" when longer), so that a
    // companion whose file is gone can be found and removed.
    static constexpr size_t kPathOff = 768;
    static constexpr size_t kPathSize = 256;
    static constexpr size_t kOwnersEnd = 1024;  // offsets 256 to here: owners and path
    static constexpr size_t Owner(int slot) { return kOwnersOff + kOwnerStride * size_t(slot); }
    // Each counting reader's own account, one line per slot, written only by
    // the reader holding the slot, at the calls that settle it; read by
    // monitors. A sequence word, odd while the line is rewritten. The line
    // is that reader's only while kAccountClaim equals the owner entry's
    // sequence: a later claim or release of the slot changes that sequence.
    // Objects made before these lines existed hold zeros there: nothing published.
    static constexpr size_t kAccountsOff = 1024;
    static constexpr size_t kAccountStride = 64;
    static constexpr size_t kAccountSeq = 0;       // u32
    static constexpr size_t kAccountClaim = 4;     // u32, the owner entry's sequence after the claim
    static constexpr size_t kAccountFlags = 8;     // u32, kAccountPublished | kAccountExact
    static constexpr size_t kAccountReceived = 16; // u64, records delivered since the claim
    static constexpr size_t kAccountLost = 24;     // u64, records lost since the claim (when exact)
    static constexpr size_t kAccountNext = 32;     // u64, number of the next record it reads (when exact)
    static constexpr size_t kAccountsEnd = 1536;
    static constexpr uint32_t kAccountPublished = 1, kAccountExact = 2;
    static constexpr size_t Account(int slot) { return kAccountsOff + kAccountStride * size_t(slot); }
    // The writer's record, written only by writer opens and closes: the
    // process that opened the stream last (its words at the owner entries'
    // offsets, under the same kind of sequence lock), whether it closed, and
    // how many writer opens there were.
    static constexpr size_t kWriterOff = 1536;
    static constexpr size_t kWriterState = 48;    // u32, a WriterState: 0 none recorded, 1 writing, 2 closed
    static constexpr size_t kWriterHandles = 52;  // u32, writer handles the recorded process has open
    static constexpr size_t kWriterOpens = 56;    // u64, writer opens since the object was made
    static constexpr size_t kWriterEnd = 1664;
};
static_assert(CompanionLayout::kCountOff % 64 == 0 && CompanionLayout::kWaitMaskOff % 64 == 0 &&
                  CompanionLayout::kWakeOff % 64 == 0,
              "the writer's, the sleepers' and the wake word's lines are apart");
static_assert(CompanionLayout::kCountOff % 8 == 0 && CompanionLayout::kBirthOff % 8 == 0, "aligned 64-bit words");
static_assert(CompanionLayout::kEpochOff + 4 <= CompanionLayout::kAnnounceOff &&
                  CompanionLayout::kAnnounceOff % 8 == 0 &&
                  CompanionLayout::kAnnounceOff + 8 <= CompanionLayout::kWaitMaskOff,
              "the writer's line holds its words");
static_assert(CompanionLayout::kFenceAckOff + 4 <= CompanionLayout::kWakeOff, "the sleepers' line holds its words");
static_assert(CompanionLayout::kWakeOff + 4 <= CompanionLayout::kOwnersOff, "the owner table follows the wake word");
static_assert(CompanionLayout::kOwnerBoot + 16 <= CompanionLayout::kOwnerMarked &&
                  CompanionLayout::kOwnerMarked + 4 <= CompanionLayout::kOwnerStride,
              "an owner entry fits its line");
static_assert(CompanionLayout::kOwnerStart % 8 == 0 && CompanionLayout::kOwnerStride % 8 == 0,
              "owner entries hold aligned 64-bit words");
static_assert(CompanionLayout::Owner(KX_SLOTS) <= CompanionLayout::kPathOff &&
                  CompanionLayout::kPathOff + CompanionLayout::kPathSize <= CompanionLayout::kOwnersEnd,
              "the path follows the owner table");
static_assert(CompanionLayout::kAccountsOff == CompanionLayout::kOwnersEnd &&
                  CompanionLayout::Account(KX_SLOTS) == CompanionLayout::kAccountsEnd &&
                  CompanionLayout::kAccountNext + 8 <= CompanionLayout::kAccountStride &&
                  CompanionLayout::kAccountReceived % 8 == 0 && CompanionLayout::kAccountsOff % 64 == 0,
              "one aligned line per reader's account, after the path");
static_assert(CompanionLayout::kAccountsEnd <= CompanionLayout::kSize, "the object holds every part");
static_assert(CompanionLayout::kOwnersEnd <= CompanionLayout::kSize, "the object holds every part");
static_assert(CompanionLayout::kWriterOff % 64 == 0 && CompanionLayout::kOwnerBoot + 16 <= CompanionLayout::kWriterState &&
                  CompanionLayout::kWriterOpens % 8 == 0 &&
                  CompanionLayout::kWriterOff + CompanionLayout::kWriterOpens + 8 <= CompanionLayout::kWriterEnd &&
                  CompanionLayout::kWriterEnd <= CompanionLayout::kSize,
              "the writer's record holds its words within its lines");
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "the record count must be lock-free");

// Whether a companion object owned by user `owner` may be used for a
// stream file owned by `fileOwner`, by a process acting as user `caller`.
// Its name is predictable and its folder writable by all: an object made
// first by anyone else could feed readers false counts or hold their
// sleeps, so the stream then runs without one.
constexpr bool TrustedCompanionOwner(uint32_t owner, uint32_t fileOwner, uint32_t caller) {
    return owner == fileOwner || owner == caller;
}

// What is known of a slot's recorded owner.
enum class OwnerState {
    None,     // no owner recorded (released, or claimed by a library that records none)
    Alive,    // running, or not provably gone
    Dead,     // same boot and pid namespace, and the process is gone
    Foreign,  // recorded on another boot or in another pid namespace: cannot be checked
};

// What is known of the writer that opened the stream last.
enum class WriterState {
    Unknown,  // none recorded (no writer opened it since the object was made)
    Writing,  // its recorded process has it open, or is not provably gone
    Closed,   // it closed its last handle
    Gone,     // same boot and pid namespace, and the process ended without closing
};

// What the stream file's mark of a slot showed the caller (see RingView):
// held by a live handle, taken free by the caller, or unknown (no marks).
enum class SlotMark { Held, Free, Unknown };

struct WriterRecord {
    WriterState state = WriterState::Unknown;
    uint32_t pid = 0;
    uint64_t opens = 0;
};

// The companion's shared words as a view over its bytes: what the writer
// stores at every record, how readers announce their sleeps, and each
// reader's own account. It makes no system call, so the same view works on
// a mapping of the object or on a plain array; Companion adds what needs the
// system (the object itself, wake-ups, barriers, and the owners, judged
// from the processes they name).
class CompanionView {
public:
    CompanionView() = default;
    explicit CompanionView(uint8_t* mem) : mem_(mem) {}

    // ---- writer side, under the write lock ----
    // Inline: each runs at every record.
    uint64_t Count() const {  // records published, as the last writer left it
        return Word<uint64_t>(CompanionLayout::kCountOff).load(std::memory_order_relaxed);
    }
    // After the Head store of record count-1. Release: pairs with the
    // readers' acquire of the count (Snapshot, CountNow), so the Head stored
    // before is seen with it.
    void Publish(uint64_t count) {
        Word<uint64_t>(CompanionLayout::kCountOff).store(count, std::memory_order_release);
    }
    void Recount(uint64_t count);   // records went uncounted: readers learn it from the epoch
    // Before the Head store of record n: only then is Head one node past
    // the count a writer between its two stores rather than Head moved by
    // someone who does not count. Release: a reader that acquires Head sees
    // it, and one that acquires a later announcement sees the count before it.
    void AnnounceRecord(uint64_t n) {
        Word<uint64_t>(CompanionLayout::kAnnounceOff).store(n, std::memory_order_release);
    }
    uint64_t Announced() const {  // writer side: only writers store it
        return Word<uint64_t>(CompanionLayout::kAnnounceOff).load(std::memory_order_relaxed);
    }
    // Bits of the slots whose readers sleep; the writer loads it after
    // publishing Head (the store-load order is kept by full fences or by
    // the readers' system-wide barrier, see RingView::Publish).
    uint32_t Sleepers() const {
        return Word<uint32_t>(CompanionLayout::kWaitMaskOff).load(std::memory_order_seq_cst);
    }
    // Whether a reader ever asked for full fences (it slept). Sticky: set
    // once, never cleared.
    bool FullFenceWanted(std::memory_order order) const {
        return Word<uint32_t>(CompanionLayout::kFullFenceOff).load(order) != 0;
    }
    void AckFullFence() { Word<uint32_t>(CompanionLayout::kFenceAckOff).store(1, std::memory_order_seq_cst); }
    // Takes the mask of sleepers, clearing it, and bumps the wake word
    // when anyone slept: the mask, whose readers the caller then wakes.
    uint32_t TakeSleepers();

    // ---- reader side ----
    // Record count, Head and epoch read consistently; false when the writer
    // moved on between the loads every time (a few tries, never a wait).
    // With them, the record last announced (acquire, after Head).
    bool Snapshot(const uint8_t* header, uint64_t& count, uint32_t& head, uint32_t& epoch,
                  uint64_t& announced) const;
    // The count alone, with its epoch (acquire).
    uint64_t CountNow(uint32_t& epoch) const;
    uint32_t WakeValue() const;
    // Sets this reader's sleeper bit. True when a writer has confirmed full
    // fences; else asks writers for them (the caller then needs a
    // system-wide barrier, or FencesConfirmed, to sleep long).
    bool AnnounceSleep(int slot);
    bool FencesConfirmed() const;
    void Withdraw(int slot);

    // The owner entry's sequence once even (a claim's tag); 1 when it stays odd.
    uint32_t OwnerSequence(int slot) const;

    // A reader's own account (see kAccountsOff): rewritten by the slot's
    // reader only, plain stores on its own line, never a system call.
    struct AccountWords {
        uint32_t flags = 0;
        uint64_t received = 0, lost = 0, next = 0;
    };
    void ShowAccount(int slot, uint32_t claim, const AccountWords& a);
    // The account of the slot's current claim; false when it publishes none.
    bool LoadAccount(int slot, AccountWords& a) const;

protected:
    // Only ever loaded through when mapped read-only: the const is dropped
    // for std::atomic_ref's sake.
    template <typename T>
    std::atomic_ref<T> Word(size_t off) const {
        return std::atomic_ref<T>(*reinterpret_cast<T*>(mem_ + off));
    }
    uint8_t* mem_ = nullptr;
};

class Companion : public CompanionView {
public:
    // Companion objects are named "/" kObjectPrefix "." device "." inode.
    static constexpr char kObjectPrefix[] = "tolvane.cmp";
    // Opens the companion of the open stream file `file` for a ring of that
    // geometry, creating it when missing and replacing one left by an
    // earlier file. A new one takes the stream file's permissions. Null when
    // it cannot be had; the stream works without it (readers then poll and
    // cannot count losses; err says why). A new one starts its count at
    // Head's node index and records path, so that it can be found once the
    // file is gone.
    static Companion* Open(const platform::FileId& file, const std::string& path, uint32_t items, uint32_t itemSize,
                           uint32_t headIndex, std::string& err);
    // The companion as it is, mapped read-only, for inspection: only the
    // reader side's loads may be used. Null when missing or not this file's.
    static Companion* OpenReadOnly(const platform::FileId& file, uint32_t items, uint32_t itemSize, std::string& err);
    // Name of the companion object of the file at path ("" if it has none).
    static std::string ObjectName(const std::string& path);
    static std::string ObjectName(uint64_t dev, uint64_t ino);
    // Companions of streams whose file is gone: their recorded file no
    // longer exists (or is another file now), no process has them open and
    // their file is not in that folder under another name. With folder not
    // empty, only those of streams in that folder. Each as object name and
    // the stream file it belonged to (the slot events: StaleObjects).
    static std::vector<std::pair<std::string, std::string>> Stale(const std::string& folder);

    // Over a plain buffer of CompanionLayout::kSize bytes, initialised by
    // the caller: no system object, and nobody is woken (fuzzers and tests
    // drive the ring and its companion on plain arrays this way).
    static Companion* OverMemory(uint8_t* mem);
    ~Companion() = default;

    // Clears the mask and wakes every sleeper with one call.
    void WakeAll();
    // Announces a sleep. False when the sleep must stay short: no writer
    // has confirmed full fences yet and this reader has no system-wide barrier.
    bool Announce(int slot);
    // Sleeps while the wake value is `seen`, at most timeoutMs; may return early.
    void Sleep(int slot, uint32_t seen, int32_t timeoutMs);

    // Owners of reader slots. The claimer records itself once its TailMap
    // bit is set (marked: it holds the slot's mark since before); a release
    // clears the entry before it clears the bit and drops the mark last, so
    // an entry is never older than the claim it describes. An owner that
    // recorded its mark is alive exactly while the mark is held, whatever
    // became of its process (a child made by fork may hold it on).
    void RecordOwner(int slot, bool marked);
    void ClearOwner(int slot);
    // probe(ctx, slot) looks at the slot's mark, between two looks at the entry.
    OwnerState Owner(int slot, uint32_t& pid, SlotMark (*probe)(const void*, int), const void* ctx) const;
    // When the recorded owner is provably dead, replaces the entry (with this
    // process, or with none; selfMarked: the caller keeps the mark it took)
    // in one step that fails if anyone changed it since it was judged. mark:
    // Free when the caller took the slot's mark, so no live owner holds it.
    // An entry left odd (its rewriter killed inside) is taken over after a
    // bounded wait. True when it replaced the entry.
    bool ReplaceDeadOwner(int slot, bool withSelf, SlotMark mark, bool selfMarked);

    // The writer's record. An open records this process (a further handle
    // of the same process is counted in) and counts one open; a close marks
    // the stream closed once the recorded process closed its last handle.
    void WriterOpened();
    void WriterClosed();
    WriterRecord Writer() const;

private:
    // inUse: the object kept open with its in-use mark for the mapping's life.
    Companion(platform::SharedMapping map, platform::UniqueFile inUse)
        : CompanionView(static_cast<uint8_t*>(const_cast<void*>(map.get()))),
          map_(std::move(map)),
          inUse_(std::move(inUse)) {}
    explicit Companion(uint8_t* mem) : CompanionView(mem) {}
    platform::SharedMapping map_;
    platform::UniqueFile inUse_;
    platform::Wakers wakers_;  // opened for a writable companion only
};

}  // namespace tolvane
