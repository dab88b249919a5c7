// Small helpers around the NATS C client shared by both directions.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "wire.h"

namespace tolvane::bridge {

struct Common;

// A failure no retry can mend (bad arguments, refused credentials, a
// configuration the server rejects): the relay stops with this one line.
struct Fatal : std::runtime_error {
    int status;  // 2: the command line is wrong; 1: anything else
    Fatal(int st, const std::string& what) : std::runtime_error(what), status(st) {}
};

// Owners of the client's objects, so that no early return leaks one.
struct NatsFree {
    void operator()(natsConnection* c) const {
        natsConnection_Close(c);
        natsConnection_Destroy(c);
    }
    void operator()(jsCtx* j) const { jsCtx_Destroy(j); }
    void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
    void operator()(kvStore* k) const { kvStore_Destroy(k); }
    void operator()(kvEntry* e) const { kvEntry_Destroy(e); }
    void operator()(jsStreamInfo* i) const { jsStreamInfo_Destroy(i); }
};
template <class T>
using Own = std::unique_ptr<T, NatsFree>;

std::string status_text(natsStatus s, jsErrCode e = static_cast<jsErrCode>(0));

// Throws Fatal(2) for a subject that cannot carry a relay (empty tokens,
// wildcards, spaces) and for server URLs that do not parse.
void check_subject(const std::string& subject);
void check_servers(const std::string& servers);

// Connects (retrying while the server cannot be reached) with reconnection
// without limit and immediate sends. Null when stopped first; throws Fatal
// when the server refuses the credentials or TLS set-up.
Own<natsConnection> connect(const Common& o, const std::string& name);

// JetStream contexts: wait_ms for each request's answer.
Own<jsCtx> jetstream(natsConnection* nc, int64_t wait_ms, jsOptions* base = nullptr);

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

// Times the connection came back after a loss (pulls then in flight are gone).
uint64_t reconnections();
// Direct gets the server refused for want of permission.
uint64_t direct_gets_denied();

uint64_t wall_ns();
uint64_t mono_ns();

// Prints a status line to stdout unless quiet.
void status_line(const std::string& s);

// Messages of about 100 kB come and go thousands of times a second: keep
// freed heap for the next ones instead of handing it back and faulting it in again.
void keep_freed_heap();

// Prints a note to stderr at most once per period while a condition lasts.
class Nagger {
public:
    // grace_ns: a condition that passes sooner is never noted (one slow answer is no news).
    explicit Nagger(uint64_t period_ns = 5'000'000'000ull, uint64_t grace_ns = 0)
        : period_(period_ns), grace_(grace_ns) {}
    template <class F>
    void note(F&& print) {
        uint64_t t = mono_ns();
        if (!since_) since_ = t;
        if (t - since_ < grace_ || (last_ && t - last_ < period_)) return;
        last_ = t;
        print();
    }
    void clear() { last_ = since_ = 0; }
    bool active() const { return last_ != 0; }

private:
    uint64_t period_, grace_, last_ = 0, since_ = 0;
};

}  // namespace tolvane::bridge
