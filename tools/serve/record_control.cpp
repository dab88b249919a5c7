/*
 * Provides the single RecordControl implementation that make_record_control returns, chosen at
 * build time by TOLVANE_SERVE_HAVE_RECORDER. With the recorder, it wraps one record::Recorder,
 * turns RecordError into a 409 JSON error, and answers start and stop with the current status.
 * Without it, actions give a 503 error and status reports the recorder as unavailable.
 */
#include "record_control.h"

#ifdef TOLVANE_SERVE_HAVE_RECORDER
#include <nlohmann/json.hpp>

#include "recorder.h"
#endif

namespace tolvane::serve {

namespace {

#ifdef TOLVANE_SERVE_HAVE_RECORDER

using nlohmann::json;

// Error bodies take the form {"error": why}.
ControlReply error_reply(int status, const std::string& why) { return {status, json{{"error", why}}.dump()}; }

// The recorder component behind the HTTP endpoints: one recording at a time.
class RecorderControl final : public RecordControl {
public:
    ControlReply start(const RecordStart& req) override {
        record::Options o;
        o.stream = req.kx_name;
        o.out = req.path;
        o.rotate_s = req.rotate_seconds;
        // Bytes become decimal megabytes: 50000000 gives 50.
        o.rotate_mb = double(req.rotate_bytes) / 1e6;
        try {
            rec_.start(o);
        } catch (const record::RecordError& e) {
            // A failed start becomes a 409 carrying the recorder's message, and the stream name
            // from before the call is kept.
            return error_reply(409, e.what());
        }
        // stream_ is set only after a successful start, so status names the stream actually being
        // recorded.
        stream_ = req.stream;
        // The reply is the recorder's status, read after the start took effect.
        return status();
    }

    ControlReply stop() override {
        rec_.stop();
        return status();
    }

    ControlReply annotate(const std::string& text) override {
        try {
            uint64_t seq = rec_.annotate(text);
            // The reply echoes the text with the record number it was stored at.
            return {200, json{{"record", seq}, {"text", text}}.dump()};
        } catch (const record::RecordError& e) {
            return error_reply(409, e.what());
        }
    }

    ControlReply status() override {
        record::Status s = rec_.status();
        json j{{"available", true},   {"recording", s.running},   {"stream", stream_},
               {"file", s.file},      {"file_index", s.file_index}, {"records", s.records},
               {"bytes", s.bytes},    {"flushed_records", s.flushed_records}, {"lost", s.lost},
               {"rate", s.rate},      {"elapsed_s", s.elapsed_s}, {"error", s.error}};
        // The replace error handler swaps invalid UTF-8 in strings such as file or error for a
        // replacement character instead of throwing during dump.
        return {200, j.dump(-1, ' ', false, json::error_handler_t::replace)};
    }

private:
    record::Recorder rec_;
    std::string stream_;
};

#else

// Built without the recorder component: every call says so plainly.
class RecorderControl final : public RecordControl {
public:
    ControlReply start(const RecordStart&) override { return missing(); }
    ControlReply stop() override { return missing(); }
    ControlReply annotate(const std::string&) override { return missing(); }
    // Status still answers 200, with available false, so a client can tell a build without the
    // recorder from a failed call.
    ControlReply status() override { return {200, R"({"available": false, "recording": false})"}; }

private:
    static ControlReply missing() { return {503, R"({"error": "this build of tolvane has no recorder"})"}; }
};

#endif

}  // namespace

std::unique_ptr<RecordControl> make_record_control() { return std::make_unique<RecorderControl>(); }

}  // namespace tolvane::serve
