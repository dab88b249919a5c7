// A running recording's control socket: a Unix stream socket through which
// another process (`tolvane annotate`) adds markers. One request a
// connection, one line each way:
//   -> "annotate TEXT\n"
//   <- "ok SEQ\n" (the record the marker falls on) or "error WHY\n"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "recorder.h"

namespace tolvane::record {

// Where a recording's control socket lies unless named: beside its first file.
std::string default_control_path(const std::string& out);

// The place is taken: a live recorder listens there, or it is another kind of file.
struct ControlTaken : RecordError {
    using RecordError::RecordError;
};

class ControlSocket {
public:
    // Listens at path. A socket left there by a recorder that died is
    // replaced; a live recorder's socket or any other file is not
    // (ControlTaken). Throws RecordError naming the path and the cause.
    explicit ControlSocket(std::string path);
    ~ControlSocket();  // stops listening and removes the socket
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::string& path() const { return path_; }

    // Waits up to timeout_ms for a client (returns early on a signal) and
    // answers it: handle gets the request's text after "annotate " and
    // returns the record's number, or throws RecordError whose text is
    // sent back. Never throws itself.
    void serve(int timeout_ms, const std::function<uint64_t(std::string_view)>& handle);

private:
    std::string path_;
    int fd_ = -1;
};

// Sends one marker to the recorder listening at path and returns the number
// of the record it falls on. Throws RecordError with one line: no recorder
// there, or what the recorder answered.
uint64_t send_annotation(const std::string& path, std::string_view text);

}  // namespace tolvane::record
