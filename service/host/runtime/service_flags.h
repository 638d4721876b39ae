#pragma once
// The service's stop flags: each is written by the side that decides and read by every service
// thread as the order to leave (see policy_service.h for who sets which). One set per service:
// PolicyService owns it and hands a const reference to the threads it starts (the catalog
// monitor, the logon server), which must not outlive it. Any thread may read them.

#include <atomic>

namespace nfx::host {

struct ServiceFlags {
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> power_suspended{false};
    // True when any of the three tells a thread to leave.
    [[nodiscard]] bool AnySet() const {
        return stop_requested.load() || shutdown_requested.load() || power_suspended.load();
    }
    void Clear() {
        stop_requested = false;
        shutdown_requested = false;
        power_suspended = false;
    }
};

}  // namespace nfx::host
