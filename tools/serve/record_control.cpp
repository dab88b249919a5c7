#include "record_control.h"

namespace tolvane::serve {

namespace {

// Built without a recorder: every call says so plainly.
class NoRecorder final : public RecordControl {
public:
    ControlReply start(const RecordStart&) override { return missing(); }
    ControlReply stop() override { return missing(); }
    ControlReply annotate(const std::string&) override { return missing(); }
    ControlReply status() override { return {200, R"({"available": false, "recording": false})"}; }

private:
    static ControlReply missing() {
        return {503, R"({"error": "this build of tolvane has no recorder"})"};
    }
};

}  // namespace

std::unique_ptr<RecordControl> make_record_control() { return std::make_unique<NoRecorder>(); }

}  // namespace tolvane::serve
