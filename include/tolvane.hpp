// tolvane.hpp - thin C++ owners over the C functions of tolvane.h.
// The C functions remain the interface; these only close what they open
// and hand records out as spans.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "tolvane.h"

namespace tolvane {

class Writer {
public:
    // Throws std::runtime_error with the library's reason when the open
    // fails, and when an existing stream's item size is smaller than
    // itemSize (its writes would refuse such records). nodes: 0 (4096) or a
    // multiple of 4096 for a new stream; an existing one keeps its own.
    Writer(const std::string& name, int32_t itemSize, int32_t freq, uint32_t nodes = 0)
        : h_(kx_OpenWriteNodes(name.c_str(), itemSize, freq, nodes)) {
        if (h_ == nullptr) throw std::runtime_error(kx_LastError());
        if (kx_ItemSize(h_) < uint32_t(itemSize != 0 ? itemSize : KX_DEFAULT_ITEM_SIZE)) {
            std::string why = kx_LastError();
            kx_CloseWrite(h_);
            throw std::runtime_error(why);
        }
    }
    // Header-only addition: owns a handle a kx_OpenWrite* call returned, for
    // a caller that checks the stream its own way; a null one throws with
    // the library's reason.
    static Writer Adopt(void* h) {
        if (h == nullptr) throw std::runtime_error(kx_LastError());
        return Writer(h);
    }
    ~Writer() { kx_CloseWrite(h_); }
    Writer(Writer&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Writer& operator=(Writer&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Position of the node written, or KX_WRITE_REJECTED.
    uint32_t Write(std::span<const std::byte> record) noexcept {
        return kx_Write(h_, record.data(), int32_t(record.size()));
    }
    uint32_t WritePos() const noexcept { return kx_WritePos(h_); }
    uint32_t ItemSize() const noexcept { return kx_ItemSize(h_); }
    // Nodes in the ring, from the header.
    uint32_t Nodes() const noexcept { return kxl_u32(kx_HeaderPtr(h_), KX_HDR_ITEMS); }
    TADParams* Params() const noexcept { return static_cast<TADParams*>(kx_GetParamPtr(h_)); }
    void* handle() const noexcept { return h_; }

private:
    explicit Writer(void* h) noexcept : h_(h) {}
    void* h_;
};

class Reader {
public:
    // Throws when the stream cannot be opened or when all eight slots are taken.
    explicit Reader(const std::string& name) : Reader(name, kx_OpenRead(name.c_str())) {}
    // The same for a stream that must exist already: a missing one throws.
    static Reader Existing(const std::string& name) { return Reader(name, kx_OpenReadExisting(name.c_str())); }
    ~Reader() { kx_CloseRead(h_); }
    Reader(Reader&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Reader& operator=(Reader&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Copies the next record into buf (at least ItemSize() bytes); the
    // record's length word, 0 when nothing intact is pending. A record the
    // writer reached during the copy is skipped and counted in Lost().
    uint32_t Read(std::span<std::byte> buf) noexcept { return kx_Read(h_, buf.data()); }
    // The next record in place; empty when nothing is pending. Valid until
    // the writer reuses the node.
    std::span<const std::byte> Borrow() noexcept {
        void* p = nullptr;
        uint32_t n = kx_ReadPtr(h_, &p);
        return {static_cast<const std::byte*>(p), n};
    }
    uint32_t ReadBatch(std::span<std::byte> cells, std::span<uint32_t> lengths) noexcept {
        uint32_t cell = ItemSize();
        uint32_t max = cell == 0 ? 0 : uint32_t(std::min<size_t>(cells.size() / cell, lengths.size()));
        return kx_ReadBatch(h_, cells.data(), max, lengths.data());
    }
    uint32_t WaitForData(int32_t timeoutMs) noexcept { return kx_WaitForData(h_, timeoutMs); }
    uint64_t Lost() const noexcept { return kx_LostRecords(h_); }
    // This reader's account as monitors see it (kx_ReaderAccount); false when unpublished.
    bool Account(TKxReaderAccount& out) const noexcept { return kx_ReaderAccount(h_, Slot(), &out) == 1; }
    // Moves back over up to n records still in the ring; how many it did.
    uint32_t Rewind(uint32_t n) noexcept { return kx_RewindTail(h_, n); }
    uint32_t Pending() const noexcept { return kx_NodesToRead(h_); }
    uint32_t ItemSize() const noexcept { return kx_ItemSize(h_); }
    // Nodes in the ring, from the header.
    uint32_t Nodes() const noexcept { return kxl_u32(kx_HeaderPtr(kx_HandleIs(h_)), KX_HDR_ITEMS); }
    int32_t Slot() const noexcept { return kx_TailIs(h_); }
    void Reset() noexcept { kx_ResetTail(h_); }
    const TADParams* Params() const noexcept {
        return static_cast<const TADParams*>(kx_GetParamPtr(kx_HandleIs(h_)));
    }
    // The stream's writer (kx_WriterState): KX_WRITER_*, with its pid and
    // the count of writer opens in *info when given.
    int32_t WriterState(TKxWriterInfo* info = nullptr) const noexcept { return kx_WriterState(h_, info); }
    // The end of the stream for this reader: KX_WRITER_CLOSED or
    // KX_WRITER_GONE once that writer's every record was read or counted
    // lost, else KX_WRITER_WRITING (also while nothing was ever written).
    // The state is taken before the count: a close comes after the last record.
    int32_t End() const noexcept {
        const int32_t st = kx_WriterState(h_, nullptr);
        if (st != KX_WRITER_CLOSED && st != KX_WRITER_GONE) return KX_WRITER_WRITING;
        const uint64_t written = kx_WrittenCount(h_), at = kx_ReadSeq(h_);
        if (written == KX_LOST_UNKNOWN || at == KX_LOST_UNKNOWN || at < written) return KX_WRITER_WRITING;
        return st;
    }
    void* handle() const noexcept { return h_; }

private:
    Reader(const std::string& name, void* h) : h_(h) {
        if (h_ == nullptr) throw std::runtime_error(kx_LastError());
        if (kx_TailIs(h_) < 0) {
            kx_CloseRead(h_);
            throw std::runtime_error("all eight reader slots of '" + name + ".#' are claimed");
        }
    }
    void* h_;
};

}  // namespace tolvane
