#pragma once
// The engine thread's named objects and the Factory that holds the engine's state. The objects'
// names and what each one says are the door of protocol/service (named_objects.h there); here is
// who creates and holds them.
//
// Threads: IchNamedObjects belongs to the engine thread. Factory members are created under their
// own locks and then used from every engine thread; the shared block's fields follow the block's
// own rules (protocol/service/shared_block.h). Factory::Install only while no engine of the
// factories it swaps runs (before the engine starts and after it stopped).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/kobj/objects.h"
#include "protocol/service/named_objects.h"
#include "protocol/service/shared_block.h"
#include "service/engine/adapter_table.h"
#include "service/engine/alert_helpers.h"
#include "service/engine/command_channel.h"

namespace nfx::common {
class SharedMemoryView;
}

namespace nfx::engine {

class ObjectRegistry;
class NameRefIndex;
class DnsManager;
class RateControlTable;

// The engine thread's named objects, held from Init until Close (or destruction).
class IchNamedObjects {
public:
    // Creates the shared block (Factory), the events and the semaphore, and records this
    // process as the block's service instance. A missing object is logged ("Init: Unable to
    // create event(s) [%s]") and start-up goes on. 0 when the block is available, else 1.
    [[nodiscard]] std::uint32_t Init();
    void Close();

    kobj::Event configure_event;
    kobj::Event timer_wake_event;
    kobj::Event config_changed_event;
    kobj::Event app_view_ready_event;
    kobj::Event app_view_request_event;
    kobj::Semaphore configure_semaphore;
    kobj::Event command_done_event;
};

// The engine's state, all of it: the shared block, the object registry, the host-name index and
// the DNS cache, what the host plugged in (adapter_table.h, alert_helpers.h), the engine's two
// flags and the configuration task's readiness. Its owner is the service (PolicyService), which
// installs its own for its lifetime; the engine's code reaches the installed one through Instance.
class Factory {
public:
    Factory();
    ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // The factory installed last and not removed yet; without one, the process's own, made on
    // first use. The process's own is never destroyed by static destruction: task threads that
    // outlived the engine's stop may still use it while the process ends.
    [[nodiscard]] static Factory& Instance();
    // Install makes factory the one Instance returns until Remove(factory); installs nest, and
    // removal in any order leaves the latest one still installed. The caller keeps factory alive
    // while it is installed, and past that while task threads left running may still use it.
    static void Install(Factory& factory);
    static void Remove(Factory& factory);

    // The shared block, created (or opened, when it exists) on first use. Invalid when creation
    // failed: logged "Factory: Error creating shared memory [%s]", and the next call tries again.
    // An existing block smaller than the layout or of another owner is refused that way.
    [[nodiscard]] SharedBlockView GetSharedBlock();
    // True when the block exists (without trying to create it).
    [[nodiscard]] bool HasSharedBlock();

    // The object registry and the host-name index, created on first use.
    [[nodiscard]] ObjectRegistry& GetObjectRegistry();
    [[nodiscard]] NameRefIndex& GetNameRefIndex();
    // The DNS cache, created with its settings on first use. It lives until the process ends
    // (Cleanup leaves it): the drivers' alert threads hand it records as long as sessions run.
    [[nodiscard]] DnsManager& GetDnsManager();

    // Destroys the members ("Factory: Cleaned up factory" at level 4). Refused, and logged, while
    // task threads that did not stop may still use them (tasks_stopped false): the process then
    // ends without tearing them down.
    bool Cleanup(bool tasks_stopped);

    // What the host plugged into the adapter table (SetEngineHost, SetFilteredRecordLoader); lock
    // also serialises the table's writers.
    struct HostPlugs {
        std::mutex lock;  // guards host, loader
        EngineHost host;
        std::function<bool(const NfxDnsARecord&)> loader;
    };
    [[nodiscard]] HostPlugs& host_plugs() { return host_plugs_; }
    // The host's alert handler (SetEngineAlertSink).
    struct AlertSink {
        std::mutex lock;  // guards sink
        EngineAlertSink sink;
    };
    [[nodiscard]] AlertSink& alert_sink() { return alert_sink_; }
    // Set while the adapters are disabled (executor.h, EngineSuspended); written by the
    // configuration task.
    [[nodiscard]] std::atomic<bool>& suspended() { return suspended_; }
    // Set once the configuration task loaded the filter priorities (object_registry.h).
    [[nodiscard]] std::atomic<bool>& priorities_loaded() { return priorities_loaded_; }
    // The rate-control table shared by the loads that hold a reference (GetRateControlTable,
    // rate_control.h); null while none does. Configuration task.
    [[nodiscard]] RateControlTable*& shared_rate_control() { return shared_rate_control_; }
    // The configuration task's readiness (command_channel.h).
    [[nodiscard]] ConfiguratorReady& configurator_ready() { return configurator_ready_; }

private:
    std::mutex registry_lock_;  // guards registry_
    std::unique_ptr<ObjectRegistry> registry_;
    std::mutex shared_lock_;  // guards names_, block_; taken after the engine lock
    std::unique_ptr<NameRefIndex> names_;
    std::unique_ptr<common::SharedMemoryView> block_;
    std::mutex dns_lock_;  // guards dns_
    std::unique_ptr<DnsManager> dns_;
    SharedBlockView block_view_;
    bool block_created_ = false;
    HostPlugs host_plugs_;
    AlertSink alert_sink_;
    std::atomic<bool> suspended_{false};
    std::atomic<bool> priorities_loaded_{false};
    ConfiguratorReady configurator_ready_;
    RateControlTable* shared_rate_control_ = nullptr;
};

}  // namespace nfx::engine
