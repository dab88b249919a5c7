// The spool of `bridge out` on disk (--spool-dir): every message handed to
// the publisher is appended to a segment file, and a segment goes once
// JetStream has stored all its messages. What a relay that was killed, or
// stopped before JetStream came back, left there is relayed first by the
// next run, straight from those files: they are adopted, never copied, and
// go once stored like the run's own. A thread of its own puts them on the
// disk: a finished segment at once, the one being written every kSyncMs,
// the folder after names came or went; so a crash of the machine loses
// about the last kSyncMs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace tolvane::bridge {

class SpoolFiles {
public:
    static constexpr std::chrono::milliseconds kSyncMs{200};

    // Throws Fatal(1) when the folder cannot be made or written.
    SpoolFiles(std::string dir, const std::string& subject, uint64_t segment_bytes);
    ~SpoolFiles();
    SpoolFiles(const SpoolFiles&) = delete;
    SpoolFiles& operator=(const SpoolFiles&) = delete;

    // Where a message stands: its segment's number and offset. Not filed:
    // kept in memory only (the disk was full of an earlier run's files).
    struct Where {
        uint64_t segment = 0, offset = 0;
        bool filed = true;
    };

    // Each message earlier runs left, oldest first: where it stands, its
    // size and its first head_bytes bytes (fewer when it is shorter). A
    // message cut short by a kill ends its segment.
    void scan_left(size_t head_bytes,
                   const std::function<void(const Where&, uint32_t size, std::span<const uint8_t> head)>& each) const;
    // A segment of an earlier run whose messages are sent from it: it goes
    // once the message numbered last_chain in this run is stored.
    void adopt_left(uint64_t segment, uint64_t last_chain);
    // Removes what earlier runs left and was not adopted.
    void drop_left();
    // Any thread: one message, written through to the file. Throws Fatal(1)
    // when it cannot be written, or an earlier one could not be synced;
    // while adopted segments fill the disk, the message is not filed.
    Where append(uint64_t chain, std::span<const uint8_t> bytes);
    // Reads back a message of this run not yet stored; false when it cannot.
    bool read(const Where& w, size_t size, Bytes& out) const;
    // Throws Fatal(1) once a file could not be synced (the relay then stops).
    void check() const;
    // Every message up to this chain number is stored: segments holding only those go.
    void stored_upto(uint64_t chain);
    // A clean stop with everything stored: no segment is left.
    void remove_all();

private:
    struct Segment {
        std::string path;
        uint64_t number = 0, last_chain = 0;
    };
    std::string path_of(uint64_t number) const;
    void open_next();
    void sync_loop();

    std::string dir_, key_;
    uint64_t segment_bytes_;
    struct Left {
        uint64_t number;
        std::string path;
        bool adopted = false;
    };
    std::vector<Left> left_;  // earlier runs' segments, oldest first
    std::deque<Segment> adopted_;  // under m_: last_chain in this run's numbering
    mutable std::mutex m_;
    std::deque<Segment> segs_;  // this run's, oldest first; the last is written
    std::FILE* f_ = nullptr;
    uint64_t bytes_ = 0, next_number_ = 0;
    // What the syncer owes the disk, under m_.
    struct Finished {
        std::FILE* f;
        std::string path;
    };
    std::vector<Finished> finished_;  // segments written to the end, to sync and close
    bool data_dirty_ = false, folder_dirty_ = false, quit_ = false;
    bool disk_full_ = false;  // until an adopted segment goes, messages are kept in memory only
    std::string sync_error_;
    std::atomic<bool> sync_failed_{false};  // sync_error_ is set: read without the lock
    std::condition_variable cv_;
    std::thread syncer_;
};

}  // namespace tolvane::bridge
