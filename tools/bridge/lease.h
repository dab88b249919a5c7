// One source per subject: `bridge out` holds a lease on its subject in a
// JetStream key-value bucket and renews it from a thread of its own; a
// crashed holder's lease lapses after the bucket's age limit, or at once
// when the holder was a process of this host that no longer exists.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bridge.h"
#include "natsutil.h"

namespace tolvane::bridge {

class Lease {
public:
    // Throws Fatal when another live relay holds the subject.
    Lease(natsConnection* nc, const std::string& subject, const std::string& what, double ttl_s, int replicas);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Non-empty once the lease went to another holder.
    std::string lost() const;
    // Gives the lease up (a clean stop).
    void release();
    // Stops renewing it, without a word to the server (which may be away):
    // it lapses, or goes at once to the next run on this host once this
    // process has ended.
    void stop_renewing();

private:
    bool take(std::string& holder);
    void renew_loop();

    Own<jsCtx> js_;
    Own<kvStore> kv_;
    std::string key_, value_;
    double ttl_s_;
    uint64_t rev_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::string lost_;
    std::thread renewer_;
};

}  // namespace tolvane::bridge
