#pragma once
// The Winsock catalog audit and its monitor thread (Windows 9x profiles, where the service learns
// of programs' network use through its layered provider). The audit compares the live catalog
// counters with the copy saved when the provider was installed: at start a change reinstalls the
// provider, while the service runs a change makes the service stop itself through its halt value.
// The monitor watches the catalog key and audits each change that the provider installer did not
// frame with its edit events.
//
// Threads: the audit runs on the caller's thread; CatalogMonitor is started and stopped by the
// service's work thread, and its thread is the only one that runs the audit with reason 2.

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/kobj/objects.h"
#include "service/host/runtime/service_flags.h"

namespace nfx::host {

// True when both counter pairs could be read and a value differs; logs which pair is missing.
[[nodiscard]] bool WS2ProtocolCatalogChanged();
// reason 1: at service start (reinstalls the provider on a change); 2: on a change notice (asks
// the service to stop).
void AuditWS2ProtocolCatalog(int reason);
// Writes the system's halt value into "Halt9xService" (the running service stops at its next
// loop pass).
void SetHalt9xService();

class CatalogMonitor {
public:
    // flags (the service's stop flags) outlive this object.
    explicit CatalogMonitor(const ServiceFlags& flags) : flags_(flags) {}
    ~CatalogMonitor();  // stops a running monitor
    CatalogMonitor(const CatalogMonitor&) = delete;
    CatalogMonitor& operator=(const CatalogMonitor&) = delete;

    // Starts WS2CatalogChangeMonitor; false when no thread could be started.
    bool Start();
    // Wakes the thread and waits for it; nothing when it does not run.
    void Stop();
    [[nodiscard]] bool running() const { return thread_.joinable(); }

private:
    void Run(std::promise<void>* begun);

    const ServiceFlags& flags_;
    int wake_fd_ = -1;  // eventfd: set by Stop
    std::future<void> ended_;
    std::thread thread_;
};

}  // namespace nfx::host
