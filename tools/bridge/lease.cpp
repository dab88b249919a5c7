/*
 * Keeps one relay per subject by holding the key for that subject in a JetStream key-value bucket
 * whose value is "host pid what". The constructor opens or creates the bucket, retrying every 200
 * ms until it is reachable or a stop is requested. It then takes the key, throwing Fatal when a
 * live holder has it, and starts a thread that rewrites the key every quarter of the TTL, each
 * write conditioned on the last revision. When renewal fails and the key cannot be taken back, the
 * thread records the holder it saw in lost_, which lost() reads under the same mutex. release
 * stops that thread and deletes the key.
 */
#include "lease.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace tolvane::bridge {

namespace {

constexpr const char* kBucket = "tolvane_bridge_leases";

std::string host_name() {
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even if
    // gethostname truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Keys take letters, digits and - _ = / . only.
std::string key_of(const std::string& subject) {
    std::string k;
    // For example "a.b c" becomes "a.b_c"; dots are kept, unlike in default_js_stream.
    for (char c : subject) k += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return k;
}

// "host pid what": a holder on this host whose process is gone holds nothing.
bool holder_dead(const std::string& v) {
    std::istringstream in(v);
    std::string host;
    long pid = 0;
    in >> host >> pid;
    // Signal 0 only probes. ESRCH means there is no such process, whereas EPERM, a live process of
    // another user, counts as alive. A holder on another host, or a value without a positive pid,
    // is never called dead.
    return host == host_name() && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

Lease::Lease(natsConnection* nc, const std::string& subject, const std::string& what, double ttl_s, int replicas)
    : js_(jetstream(nc, 2000)), key_(key_of(subject)),
      value_(fmt::format("{} {} {}", host_name(), ::getpid(), what)), ttl_s_(ttl_s) {
    kvStore* raw = nullptr;
    Nagger nag;
    for (;;) {
        natsStatus s = js_KeyValue(&raw, js_.get(), kBucket);
        if (s == NATS_NOT_FOUND) {
            kvConfig cfg;
            kvConfig_Init(&cfg);
            cfg.Bucket = kBucket;
            cfg.History = 1;
            // These settings apply only when this process creates the bucket; an existing bucket
            // keeps its own TTL and replicas. History 1 keeps only the latest value, and the TTL
            // is in nanoseconds, so a 10 s lease gives 10000000000.
            cfg.TTL = static_cast<int64_t>(ttl_s * 1e9);
            cfg.Replicas = replicas;
            s = js_CreateKeyValue(&raw, js_.get(), &cfg);
        }
        if (s == NATS_OK) break;
        if (stopping()) throw Fatal(0, "stopped");
        nag.note([&] { fmt::print(stderr, "bridge out: cannot reach the lease bucket yet ({}); retrying\n",
                                  status_text(s)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kv_.reset(raw);
    std::string holder;
    if (!take(holder))
        throw Fatal(1, fmt::format("{} is relayed already, by {} (a crashed relay's hold lapses {} s after it "
                                   "stopped)", subject, holder, ttl_s));
    // Started only after take succeeded and set rev_, which every renewal is conditioned on.
    renewer_ = std::thread([this] { renew_loop(); });
}

Lease::~Lease() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (renewer_.joinable()) renewer_.join();
}

bool Lease::take(std::string& holder) {
    uint64_t rev = 0;
    if (kvStore_Create(&rev, kv_.get(), key_.c_str(), value_.data(), static_cast<int>(value_.size())) == NATS_OK) {
        rev_ = rev;
        return true;
    }
    kvEntry* raw = nullptr;
    if (kvStore_Get(&raw, kv_.get(), key_.c_str()) != NATS_OK) return false;
    Own<kvEntry> e(raw);
    holder = std::string(static_cast<const char*>(kvEntry_Value(raw)), kvEntry_ValueLen(raw));
    if (holder != value_ && !holder_dead(holder)) return false;
    // The update names the revision just read, so if another relay wrote the key in between, this
    // fails instead of overwriting it.
    if (kvStore_Update(&rev, kv_.get(), key_.c_str(), value_.data(), static_cast<int>(value_.size()),
                       kvEntry_Revision(raw)) != NATS_OK)
        return false;
    rev_ = rev;
    return true;
}

void Lease::renew_loop() {
    // A quarter of the TTL: with 8 s the key is rewritten every 2 s, so several renewals can fail
    // before it lapses.
    const auto period = std::chrono::duration<double>(ttl_s_ / 4);
    std::unique_lock lk(m_);
    while (!cv_.wait_for(lk, period, [&] { return stop_; })) {
        lk.unlock();
        uint64_t rev = 0;
        natsStatus s = kvStore_Update(&rev, kv_.get(), key_.c_str(), value_.data(), static_cast<int>(value_.size()),
                                      rev_);
        std::string holder;
        // Transport errors leave ok false with holder empty, so lost_ is cleared and the next
        // round retries with the same rev_. A take that cannot even read the key also leaves
        // holder empty, and the lease counts as still held.
        bool ok = s == NATS_OK;
        if (ok) rev_ = rev;
        // Lapsed during an outage, or taken: ours again only if nobody else holds it.
        else if (s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS && s != NATS_CONNECTION_DISCONNECTED)
            ok = take(holder) || holder.empty();
        lk.lock();
        if (!ok) lost_ = holder;
    }
}

std::string Lease::lost() const {
    std::lock_guard lk(m_);
    return lost_;
}

void Lease::stop_renewing() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (renewer_.joinable()) renewer_.join();
}

void Lease::release() {
    stop_renewing();
    // The delete's result is ignored. After it, a next run takes the key through kvStore_Create at
    // once rather than waiting for the TTL.
    kvStore_Delete(kv_.get(), key_.c_str());
}

}  // namespace tolvane::bridge
