// Small helpers around the NATS C client shared by both directions.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire.h"

namespace tolvane::bridge {

std::string status_text(natsStatus s, jsErrCode e = static_cast<jsErrCode>(0));

// Connects (retrying until connected or stopped) with reconnection without
// limit and immediate sends. Null when stopped first.
natsConnection* connect(const std::string& servers, const std::string& name);

struct LastMsg {
    uint64_t js_seq = 0;
    Decoded d;
    std::vector<uint8_t> bytes;
};

enum class Fetch { Found, Empty, Failed };
// The newest message of subject in JetStream stream js_stream, waiting up
// to wait_ms for the answer (0: the context's wait).
Fetch last_message(jsCtx* js, const std::string& js_stream, const std::string& subject, LastMsg& out,
                   std::string& err, int64_t wait_ms = 0);

uint64_t wall_ns();
uint64_t mono_ns();

// Prints a status line to stdout unless quiet.
void status_line(const std::string& s);

}  // namespace tolvane::bridge
