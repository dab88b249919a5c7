/* tolvane.h - one producer, up to eight consumers, one memory-mapped ring.
 *
 * A stream is a file (the stream name plus ".#") that every participating
 * process maps. The producer opens it with kx_OpenWrite and writes records
 * with kx_Write; it never waits for anybody and overwrites the oldest
 * record when the ring is full. Each consumer opens it with kx_OpenRead,
 * which claims one of eight reader slots, and polls kx_Read: 0 means
 * "nothing pending now".
 *
 * Usable from C99 and C++. Every argument and result is a pointer or a
 * fixed-width integer, so Pascal and Python (ctypes) callers can declare
 * the functions one for one. Each exported name also exists with a leading
 * underscore (_kx_OpenRead, ...) for clients that look those spellings up.
 * On 32-bit Windows every function uses the C calling convention (cdecl,
 * the compilers' default), with undecorated names in tolvane.dll.
 *
 * Handles are opaque pointers. Passing a null handle, a handle of the
 * other kind, or a handle already closed never crashes: the function does
 * nothing and returns 0 (null for pointer results, KX_WRITE_REJECTED for
 * kx_Write). A closed handle's memory is kept for the life of the process
 * so that this check stays safe; the mapping and file behind it are freed
 * at close. No function throws, prints or logs anything; kx_LastError
 * tells a person why an open failed.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stddef.h>
#include <stdint.h>

#include "tolvane_layout.h"

#if defined(TOLVANE_BUILDING) && defined(_WIN32)
#define KX_API /* tolvane.dll exports through its module-definition file */
#elif defined(TOLVANE_BUILDING)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

/* No function ever throws; C++ callers see that in the type. */
#ifdef __cplusplus
#define KX_NOEXCEPT noexcept
#else
#define KX_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Record formats. Little-endian; every offset is checked below.      */
/* ------------------------------------------------------------------ */

#define MAXITEMS 340

typedef char TParLabel[9];
typedef TParLabel *PParLabel;

#pragma pack(push, 1)
/* Acquisition parameter block: 3177 bytes, no alignment gaps. Each
 * kx_OpenWrite publishes one at the start of the stream's user area. */
typedef struct TADParams {
    int32_t BinWidthUs;            /* bin width in microseconds */
    int32_t UsedChanNumber;
    int32_t MaxChanNumber;
    int32_t AdRangeIndex;
    int32_t CalChannel;
    int32_t CalThreshold;
    int32_t CalCode;
    int32_t IntCode;
    char ChBuffer[81];
    TParLabel Labels[MAXITEMS];    /* label j at offset 113 + 9 j */
    uint8_t Reserved[4];
} TADParams;
#pragma pack(pop)
typedef TADParams *PADParams;

/* One block of acquisition data: 1492 bytes, fits a default node. */
typedef struct TDataArray {
    int32_t NMaxItems;
    int32_t NItems;
    int32_t ItemSize;              /* the producer's, not the stream header's */
    int32_t TimestampOrig;
    int32_t TimestampDest;
    int32_t TimeCorrection;
    int32_t UserData[9];
    int32_t IsBlockDevice;
    int32_t MaskIs24[16];
    int32_t Buf[MAXITEMS];         /* 32-bit samples */
    uint8_t Reserved[4];
} TDataArray;
typedef TDataArray *PDataArray;

/* A counted byte buffer: 65544 bytes. */
typedef struct TDataPack {
    int32_t N;
    char Buf[65537];
    uint8_t Reserved[3];
} TDataPack;

/* 1000 consecutive TDataArray records. Pascal indexes them 1 to 1000;
 * in C element j of that numbering is [j - 1]. */
typedef TDataArray TArrayDA[1000];
typedef TDataArray (*PArrayDA)[1000];

/* Out-parameter type of kx_ReadPtr and kx_PeekPtr. */
typedef void **PHandle;

/* kx_Write's result when nothing was written (bad handle, Size below 1
 * or above the stream's item size). Never a valid position. */
#define KX_WRITE_REJECTED 0xFFFFFFFFu

/* ------------------------------------------------------------------ */
/* Reader functions. A reader handle is used by one thread at a time. */
/* None blocks, locks or allocates but kx_OpenRead, kx_OpenReadExisting */
/* and kx_CloseRead (which take a process lock and free the handle).   */
/* ------------------------------------------------------------------ */

/* Attaches to stream MmfId (created with 4096 nodes of 1496 bytes when it
 * does not exist yet) and claims the lowest free reader slot. The reader
 * sees only records written after this call. Null when the stream cannot
 * be created, opened or mapped (see kx_LastError). When all eight slots
 * are claimed the handle is still returned, with kx_TailIs -1, and reads
 * nothing. A null MmfId means the empty name (file ".#").
 * Extension of behaviour: each claim records its owner (pid, start time,
 * pid namespace, boot) beside the stream, and holds a mark tied to this
 * handle (shared with a child made by fork). When all eight slots are
 * claimed, a slot whose owner is provably dead (its mark no longer held,
 * or, where marks fail, same boot and pid namespace and that process gone)
 * is taken over instead of failing. A slot whose owner cannot be proven
 * dead (its handle open in any process, running, stopped, another pid
 * namespace without a mark, or no owner recorded) is never taken. */
KX_API void *kx_OpenRead(const char *MmfId) KX_NOEXCEPT;

/* Slot of a reader handle: 0 to 7, or -1 when it has none. */
KX_API int32_t kx_TailIs(void *HR) KX_NOEXCEPT;

/* Releases the reader's slot, so another reader can claim it, and frees
 * the handle's mapping. The slot's tail keeps its value. The handle is
 * dead afterwards. A handle without a slot changes nothing in the file. */
KX_API void kx_CloseRead(void *HD) KX_NOEXCEPT;

/* Copies the next pending record into Buf, which must hold the stream's
 * item size (kx_ItemSize; 1496 by default), and moves on. Returns the
 * record's length word, or 0 when nothing is pending. Whole 32-bit words
 * are carried: for a length not a multiple of 4 the last (length mod 4)
 * bytes are not copied, and Buf beyond 4 x (length div 4) is untouched.
 * A length word above the item size (a damaged file) is clamped to the
 * item size, both in what is copied and in what is returned.
 * Extension of behaviour: while losses are counted (kx_LostRecords not
 * KX_LOST_UNKNOWN), a record the writer reached while it was being copied
 * is never delivered: it is counted lost and the read goes on to the next
 * record, so 0 means that nothing intact is pending, and received + lost =
 * written. Buf may then hold bytes of the dropped copy. */
KX_API uint32_t kx_Read(void *HD, void *Buf) KX_NOEXCEPT;

/* Like kx_Read, but stores at BufAddr the address of the record inside
 * this process's mapping instead of copying it. The record stays intact
 * until the writer reuses that node. On 0 the variable is not written.
 * The record is the caller's until its next call on this handle: if by
 * then the writer has reached its node again (published Items - 1 more
 * records), that call counts it in kx_LostRecords, as possibly torn. */
KX_API uint32_t kx_ReadPtr(void *HD, PHandle BufAddr) KX_NOEXCEPT;

/* kx_Read and kx_ReadPtr without moving on: the next read delivers the
 * same record again. Like every call on the handle they end the loan of a
 * record lent by kx_ReadPtr (counting it lost if the writer has reached
 * its node by then), found pending or not. */
KX_API uint32_t kx_Peek(void *HD, void *Buf) KX_NOEXCEPT;
KX_API uint32_t kx_PeekPtr(void *HD, PHandle BufAddr) KX_NOEXCEPT;

/* Records pending for this reader, 0 to 4095 on a stream of 4096 nodes.
 * Taken modulo the stream's node count (Items in the header): a reader
 * lapped by exactly that many records sees 0. 0 for a handle without a
 * slot. */
KX_API uint32_t kx_NodesToRead(void *HD) KX_NOEXCEPT;

/* Position of this reader's tail / of the head. A position is a node's
 * file offset divided by the node size: 2 to 4097 for a default stream.
 * A handle without a slot reports the head position as its tail. */
KX_API uint32_t kx_TailPos(void *HD) KX_NOEXCEPT;
KX_API uint32_t kx_HeadPos(void *HD) KX_NOEXCEPT;

/* Skips everything pending: the next record read is the next written.
 * Records already overwritten are counted in kx_LostRecords first; the
 * skipped ones are neither received nor lost (kx_ReadSeq jumps past them). */
KX_API void kx_ResetTail(void *HD) KX_NOEXCEPT;

/* The reader's ring object, a handle of the writer kind that the reader
 * keeps owning: kx_GetParamPtr on it reaches the parameter block,
 * kx_WritePos the head. kx_CloseWrite on it does nothing. */
KX_API void *kx_HandleIs(void *HR) KX_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Writer functions. One process writes a given stream at a time.     */
/* ------------------------------------------------------------------ */

/* Opens stream Name for writing, creating it with 4096 nodes of NodeSize
 * payload bytes (0 means 1496) when it does not exist; an existing stream
 * keeps its own geometry, head, tails and records. Publishes a fresh
 * parameter block (340 channels, bin width 1000000 / Freq microseconds) at
 * the start of the user area. Null when the stream cannot be created,
 * opened or mapped, when NodeSize is negative and when Freq is 0 or
 * negative (no bin width follows from it); nothing is touched then.
 * Extension of behaviour: when the open succeeds, kx_LastError is "" or,
 * for an existing stream with a smaller item size than asked, one line
 * saying so (its kx_Write refuses records above that size). */
KX_API void *kx_OpenWrite(const char *Name, int32_t NodeSize, int32_t Freq) KX_NOEXCEPT;

/* Ends the writer handle and frees its mapping. The stream file and its
 * contents stay as they are; readers go on reading. */
KX_API void kx_CloseWrite(void *H) KX_NOEXCEPT;

/* Stores one record of Size bytes (1 to the stream's item size) in the
 * node at the head and publishes it; returns that node's position. Never
 * waits for readers: the oldest record is overwritten when the ring is
 * full. Whole 32-bit words are carried (see kx_Read). Size outside 1 to
 * the item size writes nothing and returns KX_WRITE_REJECTED. Writes of
 * all streams in one process are serialised by one process-wide lock. */
KX_API uint32_t kx_Write(void *H, const void *Data, int32_t Size) KX_NOEXCEPT;

/* Position of the head: the position that the next kx_Write returns. */
KX_API uint32_t kx_WritePos(void *HD) KX_NOEXCEPT;

/* Address of the user area (3968 bytes) in this handle's mapping; the
 * parameter block (TADParams) lies at its start. Shared without a lock. */
KX_API void *kx_GetParamPtr(void *H) KX_NOEXCEPT;

/* Milliseconds of a monotonic clock, wrapping modulo 2^32. Subtract two
 * readings in unsigned 32-bit arithmetic to get the elapsed time. */
KX_API uint32_t kx_TimestampMs(void) KX_NOEXCEPT;

/* ------------------------------------------------------------------ */
/* Extensions beyond the eighteen functions.                           */
/* ------------------------------------------------------------------ */

/* Extension. Waits until at least one record is pending for this reader
 * or TimeoutMs milliseconds pass, sleeping rather than spinning. Returns
 * the number pending (kx_NodesToRead), or 0 on timeout. TimeoutMs 0 only
 * checks; a negative TimeoutMs waits without limit. */
KX_API uint32_t kx_WaitForData(void *HD, int32_t TimeoutMs) KX_NOEXCEPT;

/* Extension. Copies up to MaxRecords pending records, in order, into
 * consecutive cells of kx_ItemSize bytes in Buf, and their length words
 * into Lengths[0..n-1]; moves the tail once past all of them. Returns n,
 * the number copied. Delivers exactly what n kx_Read calls would: records
 * the writer reached during the copy are dropped, counted lost, and the
 * ones after them are moved down to the first cells. */
KX_API uint32_t kx_ReadBatch(void *HD, void *Buf, uint32_t MaxRecords, uint32_t *Lengths) KX_NOEXCEPT;

/* Extension. The first half of a write without a copy: takes the write
 * lock and returns the address of the payload of the node at the head, for
 * the caller to fill with up to Size bytes (1 to the stream's item size)
 * in place. Nothing is visible to readers until kx_WriteCommit. The lock
 * stays held until then: other threads' writes wait, and this thread must
 * not write to, or open for writing, any other stream meanwhile. Null for a bad handle, a Size
 * out of range, or when this handle already has a claim open (which stays
 * open). kx_CloseWrite with a claim open ends it, publishing nothing. */
KX_API void *kx_WriteClaim(void *H, int32_t Size) KX_NOEXCEPT;

/* Extension. The second half: publishes the claimed node as a record of
 * Size bytes (1 to the Size claimed) and frees the write lock; returns the
 * node's position, as kx_Write does. Whole 32-bit words are carried, as by
 * kx_Write. A Size out of range ends the claim publishing nothing and
 * returns KX_WRITE_REJECTED, as does a handle without an open claim. */
KX_API uint32_t kx_WriteCommit(void *H, int32_t Size) KX_NOEXCEPT;

/* kx_LostRecords' result when losses cannot be known: the stream's
 * companion object (see README) was unavailable to this reader, a writer
 * that does not count (no companion, or none it may write) wrote the
 * stream while this reader was attached, or Head was damaged from outside. */
#define KX_LOST_UNKNOWN UINT64_MAX

/* Extension. Records this reader lost because the writer lapped it (or
 * reached a record while it was being copied, which is then not
 * delivered, or reached a record lent by kx_ReadPtr before the reader's
 * next call) since it claimed its slot. Exact while the stream is written
 * by this library; see README. Settled by the reading calls (kx_Read,
 * kx_ReadPtr, kx_ReadBatch, kx_Peek, kx_PeekPtr, kx_WaitForData,
 * kx_ResetTail), also when they find nothing pending: a reader lapped by whole rings learns it there. */
KX_API uint64_t kx_LostRecords(void *HD) KX_NOEXCEPT;

/* Extension. The writer's number of the next record this reader reads:
 * records are numbered from 0 in the order written since the stream's
 * companion object was created, so the record a kx_Read just delivered
 * is kx_ReadSeq - 1 (a batch of n: kx_ReadSeq - n to kx_ReadSeq - 1).
 * For relays that must carry the source's own numbering across laps.
 * KX_LOST_UNKNOWN when the numbering cannot be known (see kx_LostRecords);
 * 0 for a bad handle. */
KX_API uint64_t kx_ReadSeq(void *HD) KX_NOEXCEPT;

/* Extension. The stream's item size (payload capacity of a node) for a
 * reader or writer handle; 0 for a bad handle. */
KX_API uint32_t kx_ItemSize(void *H) KX_NOEXCEPT;

/* Extension. Attaches to an existing stream without creating it, without
 * claiming a slot and without publishing a parameter block: for tools
 * that inspect a stream. Close it with kx_CloseWrite. Null on failure. */
KX_API void *kx_Attach(const char *Name) KX_NOEXCEPT;

/* Extension. Like kx_Attach, but needs only read permission on the stream
 * file: the view is mapped read-only. kx_HeaderPtr, kx_ItemSize and
 * kx_WritePos work on it; kx_Write rejects it, kx_GetParamPtr gives null
 * (read the user area at kx_HeaderPtr + KX_USER_AREA) and kx_ReleaseSlot
 * gives -1. Close it with kx_CloseWrite. Null on failure. */
KX_API void *kx_AttachReadOnly(const char *Name) KX_NOEXCEPT;

/* Extension. Address of byte 0 of the stream header in this handle's
 * mapping (offsets in tolvane_layout.h). Read-only by contract. */
KX_API const void *kx_HeaderPtr(void *H) KX_NOEXCEPT;

/* Extension. Copies the first Size bytes (at most KX_HEADER_PAGE: the
 * header and the user area with the parameter block) of the stream's live
 * header page into Out, each shared word loaded atomically, so that a copy
 * taken while the writer and readers run is free of data races (reading
 * kx_HeaderPtr's bytes directly is not). Each word is one value the stream
 * held; the words are not one moment together. Returns the bytes copied,
 * 0 for a bad handle or a null Out. */
KX_API uint32_t kx_CopyHeader(void *H, void *Out, uint32_t Size) KX_NOEXCEPT;

/* Extension. Clears the claim of reader slot Slot (0 to 7) through any
 * handle of the stream, for slots left claimed by readers that ended
 * without kx_CloseRead. It does not ask whether the owner is still alive
 * (kx_ReleaseDeadSlot does).
 * Returns 1 when the slot was claimed, 0 when it was free, -1 for a bad
 * handle or slot number. */
KX_API int32_t kx_ReleaseSlot(void *H, int32_t Slot) KX_NOEXCEPT;

/* Extension. Deletes the stream file NAME.# and the shared-memory objects
 * that belong to it (slot events, companion). For tools, tests and
 * demos that clean up after themselves; the other functions never delete
 * a stream. Handles still open on it keep working on the unlinked file.
 * Returns 1 when the file was removed, 0 otherwise (see kx_LastError). */
KX_API int32_t kx_RemoveStream(const char *Name) KX_NOEXCEPT;

/* Extension. Why the last failed open on this thread failed, as one line
 * naming the file and the problem; "" when nothing failed yet. After an
 * open that succeeded: "", or what its caller should know, "; "-separated:
 * for a writer open (kx_OpenWrite, kx_OpenWriteNodes) how the existing
 * stream differs from what was asked; for any open, that the stream runs
 * without its companion object and why (no space for it, not readable, or
 * made by a user other than the stream file's owner and the caller, so
 * not trusted): losses are then unknown (KX_LOST_UNKNOWN). */
KX_API const char *kx_LastError(void) KX_NOEXCEPT;

/* Extension. kx_OpenRead for a stream that must exist already: null (see
 * kx_LastError) instead of creating a missing stream. Otherwise the same,
 * slot -1 included. */
KX_API void *kx_OpenReadExisting(const char *MmfId) KX_NOEXCEPT;

/* Extension. Records the writer has written since the stream's companion
 * object was created, for any handle (reader, writer or kx_Attach), without
 * claiming a slot. KX_LOST_UNKNOWN when it cannot be known (see
 * kx_LostRecords); 0 for a bad handle. */
KX_API uint64_t kx_WrittenCount(void *H) KX_NOEXCEPT;

/* Extension. Moves this reader's tail back over up to Records records that
 * are still in the ring, so that they are read (again); UINT32_MAX reaches
 * the oldest. Returns how many it moved back over. The oldest record is
 * the next one the writer overwrites: read it quickly, or it counts lost.
 * Records a lap counted lost since the last read that a rewind goes back
 * over are read after all: kx_LostRecords drops by them. It drops by
 * nothing else: records read back may be ones already received, or
 * skipped by kx_ResetTail. */
KX_API uint32_t kx_RewindTail(void *HD, uint32_t Records) KX_NOEXCEPT;

/* kx_SlotOwner's results: what is known of the process holding a slot. */
#define KX_OWNER_FREE 0       /* the slot is not claimed */
#define KX_OWNER_ALIVE 1      /* its handle is open somewhere, or its recorded owner runs (stopped counts) */
#define KX_OWNER_DEAD 2       /* provably dead: handle closed in every process sharing it, or process gone */
#define KX_OWNER_FOREIGN 3    /* claimed on another boot or in another pid namespace */
#define KX_OWNER_UNRECORDED 4 /* claimed, owner unknown (no companion, or an older library) */

/* Extension. Who holds reader slot Slot (0 to 7) of the stream of handle H
 * (any kind): one of KX_OWNER_*, and the pid of the process that claimed
 * it, as its own pid namespace numbers it, in *Pid (0 when none is
 * recorded; Pid may be null). A claim is tied to the reader handle, which
 * a child made by fork shares: its slot stays alive while any process
 * holding the handle runs, though the claiming pid may be gone.
 * -1 for a bad handle or slot number. */
KX_API int32_t kx_SlotOwner(void *H, int32_t Slot, int64_t *Pid) KX_NOEXCEPT;

/* Extension. Frees reader slot Slot only when its recorded owner is
 * provably dead (KX_OWNER_DEAD), in a step that fails if the slot changed
 * hands since it was judged. Returns 1 when freed, 0 otherwise, -1 for a
 * bad handle or slot number. */
KX_API int32_t kx_ReleaseDeadSlot(void *H, int32_t Slot) KX_NOEXCEPT;

/* Extension. Finds the shared-memory objects left by streams whose file is
 * gone (removed with plain rm rather than kx_RemoveStream): companions whose
 * recorded file no longer exists, and slot events of absolute stream names
 * without a file. With Folder (not null or ""), only those of streams in
 * that folder. Removes them when Remove is not 0. Writes one line per
 * object, "object<TAB>stream file", into List (ListSize bytes, whole lines,
 * zero-terminated; List may be null). Returns the number found, -1 on
 * failure. A companion is never found while some process has it open (a
 * handle on an unlinked or renamed file) or while its file is still in its
 * folder under another name. */
KX_API int32_t kx_StaleObjects(const char *Folder, int32_t Remove, char *List, uint32_t ListSize) KX_NOEXCEPT;

/* kx_ReaderAccount's result: a reader's own account as it publishes it. */
typedef struct TKxReaderAccount {
    uint64_t Received; /* records delivered since the claim (kx_Read, kx_ReadBatch, kx_ReadPtr) */
    uint64_t Lost;     /* its kx_LostRecords, or KX_LOST_UNKNOWN */
    uint64_t NextSeq;  /* its kx_ReadSeq, or KX_LOST_UNKNOWN */
} TKxReaderAccount;

/* Extension. The account that the reader holding slot Slot (0 to 7) of the
 * stream of handle H (any kind, kx_AttachReadOnly included) publishes
 * beside the stream: exactly its own kx_LostRecords and kx_ReadSeq and the
 * records it received, as they stood after its last reading call
 * (kx_Read, kx_ReadPtr, kx_ReadBatch, kx_Peek, kx_PeekPtr, kx_WaitForData,
 * kx_ResetTail, kx_RewindTail). Readers publish it with a few stores and no system call.
 * Returns 1 with *Out filled; 0 when the slot publishes nothing (free, no
 * companion object, or claimed by a library that does not publish: show an
 * estimate, labelled so, if anything); -1 for a bad handle, slot or Out. */
KX_API int32_t kx_ReaderAccount(void *H, int32_t Slot, TKxReaderAccount *Out) KX_NOEXCEPT;
/* Extension. kx_OpenWrite for a stream of Nodes nodes: a deeper ring
 * gives slow readers more time before the writer laps them. Nodes is 0
 * (4096) or a multiple of 4096 such that 4096 + Nodes x (item size + 4)
 * stays below 4 GiB: up to 2,863,104 nodes of the default item size 1496.
 * Other counts are refused: null, with kx_LastError naming the largest
 * allowed. An existing stream keeps its own geometry whatever is asked:
 * the open succeeds on it, and kx_LastError then says how it differs (a
 * smaller item size, another node count), or is "". Readers of any kind,
 * the eighteen functions included, take the node count from the header. */
KX_API void *kx_OpenWriteNodes(const char *Name, int32_t NodeSize, int32_t Freq, uint32_t Nodes) KX_NOEXCEPT;

/* kx_WriterState's results: what is known of the writer that opened the
 * stream last. */
#define KX_WRITER_UNKNOWN 0 /* none recorded: no writer of this library opened it since its companion was made */
#define KX_WRITER_WRITING 1 /* it has the stream open (or runs where it cannot be checked) */
#define KX_WRITER_CLOSED 2  /* it closed its last handle with kx_CloseWrite */
#define KX_WRITER_GONE 3    /* it ended without closing: same boot and pid namespace, process gone */

typedef struct TKxWriterInfo {
    int32_t State;    /* KX_WRITER_* */
    int32_t Reserved; /* 0 */
    int64_t Pid;      /* the writer's pid as its pid namespace numbers it; 0 when none is recorded */
    uint64_t Opens;   /* writer opens (kx_OpenWrite, kx_OpenWriteNodes) since the companion was made */
} TKxWriterInfo;

/* Extension. The stream's writer, for any handle (reader, writer,
 * kx_Attach, kx_AttachReadOnly): each writer open records its process and
 * counts one open; kx_CloseWrite of the process's last writer handle
 * records the close. A reader that has read (or counted lost) every record
 * of kx_WrittenCount once the state is KX_WRITER_CLOSED or KX_WRITER_GONE
 * has reached the end of the stream, until another writer opens it.
 * Returns the state (KX_WRITER_*) and fills *Out when Out is not null;
 * -1 for a bad handle. KX_WRITER_UNKNOWN, Opens 0 when the stream has no
 * companion. */
KX_API int32_t kx_WriterState(void *H, TKxWriterInfo *Out) KX_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Compile-time checks of the record formats, in C and in C++. */
#if defined(__cplusplus)
#define KX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
KX_STATIC_ASSERT(sizeof(TParLabel) == 9, "a label is 9 chars");
KX_STATIC_ASSERT(sizeof(TADParams) == 3177, "parameter block is 3177 bytes");
KX_STATIC_ASSERT(offsetof(TADParams, AdRangeIndex) == 12, "AdRangeIndex at 12");
KX_STATIC_ASSERT(offsetof(TADParams, IntCode) == 28, "IntCode at 28");
KX_STATIC_ASSERT(offsetof(TADParams, ChBuffer) == 32, "ChBuffer at 32");
KX_STATIC_ASSERT(offsetof(TADParams, Labels) == 113, "Labels at odd offset 113");
KX_STATIC_ASSERT(offsetof(TADParams, Reserved) == 3173, "reserved tail at 3173");
KX_STATIC_ASSERT(sizeof(TDataArray) == 1492, "data block is 1492 bytes");
KX_STATIC_ASSERT(offsetof(TDataArray, TimestampOrig) == 12, "TimestampOrig at 12");
KX_STATIC_ASSERT(offsetof(TDataArray, UserData) == 24, "UserData at 24");
KX_STATIC_ASSERT(offsetof(TDataArray, IsBlockDevice) == 60, "IsBlockDevice at 60");
KX_STATIC_ASSERT(offsetof(TDataArray, MaskIs24) == 64, "MaskIs24 at 64");
KX_STATIC_ASSERT(offsetof(TDataArray, Buf) == 128, "Buf at 128");
KX_STATIC_ASSERT(offsetof(TDataArray, Reserved) == 1488, "reserved tail at 1488");
KX_STATIC_ASSERT(sizeof(TDataArray) + 4 == KX_DEFAULT_ITEM_SIZE, "one block fits a default node");
KX_STATIC_ASSERT(sizeof(TDataPack) == 65544, "data pack is 65544 bytes");
KX_STATIC_ASSERT(offsetof(TDataPack, Reserved) == 65541, "reserved tail at 65541");
KX_STATIC_ASSERT(sizeof(TArrayDA) == 1492000, "1000 blocks");
KX_STATIC_ASSERT(sizeof(TKxReaderAccount) == 24 && offsetof(TKxReaderAccount, NextSeq) == 16, "account is 3 words");
KX_STATIC_ASSERT(sizeof(TKxWriterInfo) == 24, "writer info is 24 bytes");
KX_STATIC_ASSERT(offsetof(TKxWriterInfo, Pid) == 8 && offsetof(TKxWriterInfo, Opens) == 16, "writer info offsets");
#undef KX_STATIC_ASSERT

#endif /* TOLVANE_H */
