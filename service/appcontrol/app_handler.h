#pragma once
// AppHandler: the first engine task. It takes every per-process network event the TDI filter
// driver reports, keeps the live application and connection tables, and gives each held
// connection attempt its verdict: allow, block, or a question to the person at the PC.
//
// Decision order for a held pre-operation connect, datagram or listen event (not to 127.0.0.1 or
// an own address): the program's trust state; its loaded components (with component trust on);
// its ancestors; the policy's blocked list; then, while only trusted programs may connect, a
// remembered answer or a prompt. TimeoutAction decides when no notifier can be asked.
//
// A program's events wait, in the order they came, while its image's digest (or an ancestor's,
// or, with component trust on, a component's it maps) is computed on the process table's digest
// workers; other programs' events are decided
// meanwhile. The events of a process whose digest is awaited are kept (at most
// kMaxEventsAwaitingDigest; a held call past that is refused, another event released unrecorded)
// and handled once the digest is there. A held call kept that long is still bound by the
// driver's verdict time-out.
//
// Threads: Run is the task's thread; ProcessEvents, and the following of the driver's endpoint,
// run only there. It shares the repository,
// the process table and the device lock with TrustSrv, AppWaitSrv and the configuration thread.
// The process table's digest workers only set digest_ready_.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/library.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"
#include "service/engine/task.h"

namespace nfx::appcontrol {

struct AppTrustSettings;

inline constexpr std::uint32_t kMaxEventsPerBatch = 1024;
inline constexpr std::size_t kMaxEventsAwaitingDigest = 1024;  // per process
inline constexpr std::uint32_t kOptionsRunning = 0x1C7;
inline constexpr std::uint32_t kOptionsStopped = 0x1C6;
inline constexpr std::uint32_t kProviderOptionsRunning = 0x1CF;
inline constexpr std::uint32_t kProviderOptionsStopped = 0x1CE;
inline constexpr std::uint32_t kMaskAll = 0xFFFFFFFF;
inline constexpr std::uint32_t kMaskWithoutImages = 0xFFFBFFFF;
inline constexpr std::uint32_t kProviderMask = 0x6001FFDF;

// The layered provider (Windows 9x): the library "nfxlsp.dll" of the system folder, its export
// "ProcessMessage" (one DriverMessage in and out; 0 success, for MSG_GET_NEXT_EVENT non-zero
// when no event is left), and the semaphore it releases when it queues events.
inline constexpr std::string_view kLspLibrary = "nfxlsp.dll";
inline constexpr char kLspEntry[] = "ProcessMessage";
inline constexpr std::string_view kLspSemaphoreName = "{7281CC84-F0C8-4eac-B355-7F8258FC16AE}";
using ProcessMessageFunction = int (*)(DriverMessage*);
// <the emulated Windows folder>/system/nfxlsp.dll (names matched without regard to case).
[[nodiscard]] std::string LspLibraryPath();
// The longest single wait for the configuration task; the rounds double up to it.
inline constexpr std::uint32_t kConfiguratorWaitCapMs = 5000;

struct AppHandlerOptions {
    // Waits for the configuration task before opening the queue (the service); tests without a
    // configuration task turn it off.
    bool wait_for_configurator = true;
    // Posts command 51 (apply application filters) and returns when it ran; empty: PostConfig
    // with the task's stop event as the quit event.
    std::function<void()> apply_app_filters;
    // Attempts to open the device before giving up (500 ms apart).
    std::uint32_t open_attempts = 50;
    // The driver's endpoint may come, go and be replaced while the task runs (a driver host that
    // starts late, or ends and is started again): the task then follows the endpoint registered
    // under kTdiDevicePath (TdiDeviceRegistrationEvent). A driver whose endpoint was removed is
    // dropped without a word to it, with every request still pending on its events; a new one is
    // set up as at start (its queue opened with the event mask, the process scan, a first batch,
    // the options and the verdict time-out). With no driver at start the task waits for one
    // instead of ending. Off: the task ends when it finds no driver at start.
    bool follow_device = false;
};

class AppHandler : public engine::ServiceTask {
public:
    AppHandler(engine::StopEvent stop_event, AppHandlerOptions options = {});
    ~AppHandler() override;

    // The task body: 1 after an orderly end, 0 when set-up failed.
    std::uint32_t Run() override;

    // Set-up and tear-down of the driver's queue, exposed for tests.
    [[nodiscard]] bool OpenTdiDriver();
    void CloseTdiDriver();
    // The same for the layered provider: LoadLsp puts the task on the provider path, loads the
    // provider, opens its queue and its semaphore (false, everything undone, on failure);
    // UnloadLsp closes the queue and frees it.
    [[nodiscard]] bool LoadLsp();
    void UnloadLsp();
    bool SetTimeout(std::uint32_t type, std::uint32_t milliseconds);
    bool SetOptions(std::uint32_t options);
    bool SetEventMask(std::uint32_t mask);
    // One batch of at most 1024 events.
    void ProcessEvents();

    [[nodiscard]] std::uint32_t verdict_timeout_ms() const { return timeout_ms_; }

private:
    // kAwaitDigest: an ancestor's image digest, or a component's, is still being computed;
    // nothing was done.
    enum class Outcome { kAllowed, kBlocked, kPending, kAwaitDigest };
    Outcome Decide(DriverMessage& event, bool& no_alert);
    // One event fetched from the driver; false, nothing done, while a digest it needs is awaited.
    bool HandleEvent(DriverMessage& event, const AppTrustSettings& settings);
    // Keeps event behind the process's others awaiting a digest (key: that process's id).
    void Await(std::uint32_t key, const DriverMessage& event);
    // Handles the kept events whose digests are there, each process's in order.
    void HandleAwaitedEvents(const AppTrustSettings& settings);
    void Allow(const DriverMessage& event, std::uint32_t kind);
    void FilterHold(const DriverMessage& event);
    void PlainRelease(const DriverMessage& event);
    void StartScan(bool modules);
    // One exchange with the event source: the device, or the provider's entry on its path.
    std::uint32_t Exchange(DriverMessage& message);
    // follow_device: sets up the driver registered now when it is not the one held.
    void FollowTdiDevice();
    // The driver's set-up once its queue is open: the options and the verdict time-out.
    void StartTdiDriver();
    bool InitLspQueue();
    void DeinitLspQueue();

    AppHandlerOptions options_;
    kobj::Event notification_;
    bool driver_open_ = false;  // the NT family: the driver's queue is open (OpenTdiDriver)
    std::uint32_t timeout_ms_ = 60000;
    std::uint32_t event_mask_ = kMaskAll;
    bool component_monitoring_ = false;
    // The batch's events of filtered applications, released after command 51.
    std::vector<std::uint32_t> deferred_;
    std::map<std::uint32_t, DriverMessage> deferred_events_;
    // The provider path (set at the start of Run): the library, its entry, whether its queue
    // is open, and the semaphore that stands for the driver's notification event.
    bool provider_ = false;
    platform::Library lsp_library_;
    ProcessMessageFunction process_message_ = nullptr;
    bool lsp_queue_open_ = false;
    kobj::Semaphore lsp_semaphore_;
    std::thread scan_thread_;  // the process scan; joined before the next one and at the end
    // Set by the process table's digest workers each time a digest was stored.
    kobj::Event digest_ready_;
    // Events kept until their process's digest is there, per process id, in the order fetched.
    std::map<std::uint32_t, std::deque<DriverMessage>> awaiting_;
};

// Clamps a verdict time-out to 5..120 s.
[[nodiscard]] std::uint32_t ClampVerdictTimeout(std::uint64_t milliseconds);

}  // namespace nfx::appcontrol
