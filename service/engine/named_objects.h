#pragma once
// The engine's named objects and the process-wide Factory that owns the engine's singletons.
//
// Named objects (each under common::GlobalObjectName of its text), created by the engine thread
// (IchNamedObjects::Init) and opened by the console, the notifier and the service's own posters:
//   ConfigureEvent      manual-reset  set by a poster, cleared by the configuration task
//   TimerWakeEvent      manual-reset  wakes the timer task
//   ConfigChangedEvent  manual-reset  adapters changed; the console tests and clears it
//   AppViewReadyEvent   manual-reset  connection rows written
//   AppViewRequestEvent manual-reset  the console's application view is open
//   ConfigureSemaphore  count 1 of 1  serialises posters
//   CommandDoneEvent    auto-reset    set after every stored result, so that posters in other
//                                     processes wake at once instead of polling each second
// Who may do what is carried by the objects' owners and modes: the command objects (configure
// event, semaphore, done event) are root's with mode 0660, so only administrators post; the
// other events let every local user read (0664), so the notifier's presence test works for any
// user (an open refused with "access denied" also means running). The shared block is root's and
// the administrators' alone (0660): its activity, connection and trust tables name every user's
// programs and peers.
//
// Threads: IchNamedObjects belongs to the engine thread. Factory members are created under their
// own locks and then used from every engine thread; the shared block's fields follow the block's
// own rules (shared_block.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/kobj/objects.h"
#include "service/engine/shared_block.h"

namespace nfx::common {
class SharedMemoryView;
}

namespace nfx::engine {

class ObjectRegistry;
class NameRefIndex;
class DnsManager;

inline constexpr std::string_view kConfigureEventName = "{A237126B-9C46-49db-B7B0-E6B1F17A9BBA}";
inline constexpr std::string_view kTimerWakeEventName = "{F49F6112-C092-44a2-B3B4-2F9D3404FAFD}";
inline constexpr std::string_view kConfigChangedEventName =
    "{B1E0272F-3571-4cf8-94B3-35959148C8B9}";
inline constexpr std::string_view kAppViewReadyEventName = "{C7794466-9B91-4359-B74D-4F6E18D7900E}";
inline constexpr std::string_view kAppViewRequestEventName =
    "{27C4C322-6B4F-45a0-8E24-9D1606FFA144}";
inline constexpr std::string_view kConfigureSemaphoreName =
    "{6AA5A06B-2810-470b-8D45-71C9DDEFFE9B}";
inline constexpr std::string_view kCommandDoneEventName = "{5E0D7C2B-41A9-4f3e-8B6D-2C95A1F0E7D4}";
inline constexpr std::string_view kIchStopEventName = "{885A2287-39C8-435c-9F26-BB1CC32A8164}";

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

// Opens ConfigChangedEvent by name, sets it and closes it; nothing when it does not exist.
void SetConfigChangedEvent();

class Factory {
public:
    // The process's factory, made on first use. It is never destroyed by static destruction:
    // task threads that outlived the engine's stop may still use it while the process ends.
    [[nodiscard]] static Factory& Instance();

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

private:
    Factory();
    ~Factory();

    std::mutex registry_lock_;  // guards registry_
    std::unique_ptr<ObjectRegistry> registry_;
    std::mutex shared_lock_;  // guards names_, block_; taken after the engine lock
    std::unique_ptr<NameRefIndex> names_;
    std::unique_ptr<common::SharedMemoryView> block_;
    std::mutex dns_lock_;  // guards dns_
    std::unique_ptr<DnsManager> dns_;
    SharedBlockView block_view_;
    bool block_created_ = false;
};

}  // namespace nfx::engine
