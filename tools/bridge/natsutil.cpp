#include "natsutil.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge.h"
#include "lib/signals.h"

namespace tolvane::bridge {

std::atomic<bool> g_stop{false};

bool stopping() { return g_stop.load(std::memory_order_relaxed) || tolvane::stop_requested(); }

std::string status_text(natsStatus s, jsErrCode e) {
    std::string t = natsStatus_GetText(s);
    if (e) t += fmt::format(" (JetStream error {})", static_cast<int>(e));
    const char* last = nats_GetLastError(nullptr);
    if (last && *last && t.find(last) == std::string::npos) t += fmt::format(": {}", last);
    return t;
}

natsConnection* connect(const std::string& servers, const std::string& name) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
    std::vector<std::string> urls;
    for (size_t a = 0; a <= servers.size();) {
        size_t b = servers.find(',', a);
        if (b == std::string::npos) b = servers.size();
        if (b > a) urls.push_back(servers.substr(a, b - a));
        a = b + 1;
    }
    std::vector<const char*> ptrs;
    for (auto& u : urls) ptrs.push_back(u.c_str());
    natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
    natsOptions_SetName(opts, name.c_str());
    natsOptions_SetSendAsap(opts, true);  // otherwise small writes wait about a millisecond
    natsOptions_SetTimeout(opts, 2000);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
    natsOptions_SetReconnectJitter(opts, 50, 100);
    natsOptions_SetReconnectBufSize(opts, 32 * 1024 * 1024);
    natsOptions_SetPingInterval(opts, 2000);
    natsOptions_SetMaxPingsOut(opts, 2);
    natsConnection* nc = nullptr;
    bool told = false;
    while (!stopping()) {
        natsStatus s = natsConnection_Connect(&nc, opts);
        if (s == NATS_OK) break;
        nc = nullptr;
        if (!told) {
            fmt::print(stderr, "bridge: cannot reach {} yet ({}); retrying\n", servers, status_text(s));
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    natsOptions_Destroy(opts);
    return nc;
}

Fetch last_message(jsCtx* js, const std::string& js_stream, const std::string& subject, LastMsg& out,
                   std::string& err, int64_t wait_ms) {
    natsMsg* m = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = wait_ms;
    natsStatus s = js_GetLastMsg(&m, js, js_stream.c_str(), subject.c_str(), wait_ms ? &jo : nullptr, &jerr);
    if (s == NATS_NOT_FOUND) return Fetch::Empty;
    if (s != NATS_OK) {
        err = status_text(s, jerr);
        return Fetch::Failed;
    }
    out.js_seq = natsMsg_GetSequence(m);
    const auto* p = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
    out.bytes.assign(p, p + natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
    if (!decode(out.bytes, out.d, &err)) {
        err = fmt::format("last message of {} is not a relay message: {}", subject, err);
        return Fetch::Failed;
    }
    return Fetch::Found;
}

uint64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void status_line(const std::string& s) {
    fmt::print("{}\n", s);
    std::fflush(stdout);
}

std::string default_js_stream(const std::string& subject) {
    std::string n = "TOLVANE_";
    for (char c : subject) n += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return n;
}

}  // namespace tolvane::bridge
