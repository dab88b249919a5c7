// What the HTTP recording endpoints ask of a recorder. The server knows
// only this interface; make_record_control() in record_control.cpp is the
// one place that binds it to the recorder component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::serve {

struct RecordStart {
    std::string stream;          // as listed by the server
    std::string kx_name;         // as the kx_ functions take it
    std::string path;            // file to write, inside the recordings folder
    double rotate_seconds = 0;   // 0: no rotation by time
    uint64_t rotate_bytes = 0;   // 0: no rotation by size
};

// An HTTP status and a JSON body.
struct ControlReply {
    int status = 200;
    std::string json;
};

class RecordControl {
public:
    virtual ~RecordControl() = default;
    virtual ControlReply start(const RecordStart& req) = 0;
    virtual ControlReply stop() = 0;
    // Stores text in the recording at the record number it falls on.
    virtual ControlReply annotate(const std::string& text) = 0;
    virtual ControlReply status() = 0;
};

std::unique_ptr<RecordControl> make_record_control();

}  // namespace tolvane::serve
