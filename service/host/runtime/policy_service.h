#pragma once
// PolicyService: the service class of nfxsvc. Run starts the work thread and waits for it. The
// work thread brings the service up in a fixed order (the adapter list, the stores and the service
// log, the driver unload event, the catalog audit and monitor, the logged-on user, the adapter
// sessions, the logon socket, the hidden window, the configuration manager, the engine with
// application control), runs its message loop until it is told to stop, and takes everything
// down in the reverse order. The hidden window receives the system's end-of-session and power
// messages and the stop-pending checkpoint timer.
//
// The service's runtime state has this object as its one owner: the engine's and application
// control's state (engine::Factory, appcontrol::AppControlState), the settings read at start-up,
// the adapter table and sessions, the logged-on user, the threads; they are built in start-up order
// and torn down in reverse.
//
// Threads: Run and Terminate on the service thread; OnStop, OnShutdown and OnUserControl on the
// dispatcher thread (on Windows 9x there is none: the halt value stops the service); the work
// thread (start-up, message loop, the window procedure, shut-down) is started and joined by Run;
// the configuration manager thread, the logon server, the catalog monitor and the engine are
// started and stopped by the work thread only. The process-wide flags (service_flags.h) are the
// only state the other threads read.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/kobj/objects.h"
#include "platform/nfxsdk/device_backend.h"
#include "platform/proc/sessions.h"
#include "platform/window/system_events.h"
#include "platform/window/window.h"
#include "service/appcontrol/app_control.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/host_tdi_device.h"
#include "service/engine/engine.h"
#include "service/engine/executor.h"
#include "service/engine/firewall_registration/security_center.h"
#include "service/engine/named_objects.h"
#include "service/engine/timer_srv/timer_srv.h"
#include "service/host/adapters/adapter_sessions.h"
#include "service/host/adapters/adapters.h"
#include "service/host/adapters/driver_events.h"
#include "service/host/adapters/logged_on_user.h"
#include "service/host/core/log_limits.h"
#include "service/host/features/features.h"
#include "service/host/runtime/address_watch.h"
#include "service/host/runtime/catalog_monitor.h"
#include "service/host/runtime/logon_server.h"
#include "service/host/runtime/service_reports.h"
#include "service/host/runtime/socket_watch.h"
#include "service/host/stores/service_base.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {

inline constexpr std::uint32_t kCheckpointTimer = 0xBEEF;
// The user control that stops the service (-x sends it; SIGTERM and SIGINT take its path).
inline constexpr std::uint32_t kStopUserControl = 128;
inline constexpr std::uint32_t kTaskUserInit = 0x04;
inline constexpr std::uint32_t kTaskCatalogMonitor = 0x08;
inline constexpr std::uint32_t kTaskEngine = 0x10;
inline constexpr std::uint32_t kTaskConfigManager = 0x20;

// What the service plugs into its engine; the defaults are the product's own parts.
struct ServiceComponents {
    // The command handlers of the configuration task; empty: the dispatcher over the host's
    // adapters.
    std::function<std::unique_ptr<engine::CommandHandlers>()> make_handlers;
    // The session source of the logged-on user and the logon socket; null: the system's.
    std::shared_ptr<proc::SessionSource> sessions;
    // The message bus logind's events come from; empty: the system bus.
    std::string system_bus_address;
};

class PolicyService final : public ServiceBase {
public:
    explicit PolicyService(ServiceComponents components = {});
    ~PolicyService() override;

    void Run() override;
    bool OnInit() override { return true; }
    void OnStop() override;
    void OnShutdown() override;
    void OnPause() override;
    void OnContinue() override;
    bool OnUserControl(std::uint32_t code) override;
    void OnSessionLogon(std::uint32_t session_id) override;
    void OnSessionLogoff(std::uint32_t session_id) override;
    void SaveSettings() override;

    [[nodiscard]] bool stop_requested() const;
    [[nodiscard]] bool forced_shutdown() const { return forced_shutdown_.load(); }
    // Windows 9x: how the held-up session is to end (GetShutdownFlags at the end-session request).
    [[nodiscard]] std::uint32_t exit_windows_mode() const { return exit_windows_mode_.load(); }
    // The console control handler of the Windows NT 4.0 and 2000 profiles: 5 (the console's
    // user logs off) logs "CTRL_LOGOFF_EVENT" and runs the logoff handling, 6 (shut-down) logs
    // "CTRL_SHUTDOWN_EVENT"; false in every case, so that the next handler runs. Any thread.
    bool NFXConsoleCtrlHandler(std::uint32_t control_type);
    // Blocks until the work thread has ended (at once when it never ran or has ended). Any thread
    // but the work thread.
    void WaitWorkThreadEnded();
    // The title of the hidden window (the display name), for system messages aimed at it.
    [[nodiscard]] static std::string WindowTitle() { return std::string(kDisplayName); }

    // Runs the work thread on the calling thread (wait_ms the loop's wait), then Terminate: the
    // whole run of the service without service control. For tests and the Windows 9x mode.
    void RunWorkThreadForTesting(std::uint32_t wait_ms);
    // The adapter records while the service runs (from any thread, once the hidden window
    // exists; read a record's profile under its profile_lock). Empty before start-up.
    [[nodiscard]] std::vector<AdapterPtr> AdaptersForTesting() const;
    // True once start-up is done and the message loop runs (until the service ends).
    [[nodiscard]] bool InMessageLoopForTesting() const { return in_message_loop_.load(); }
    // The logged-on user's name while the service runs; empty before start-up.
    [[nodiscard]] std::string LoggedOnUserForTesting() const;

    // The service's Security Center registration (the engine's firewall state, the install and
    // uninstall commands). Any thread; it lives as long as this object.
    [[nodiscard]] engine::SecurityCenter& security_center() { return security_center_; }
    // The service's stop flags (service_flags.h). Any thread.
    [[nodiscard]] const ServiceFlags& flags() const { return flags_; }
    // The engine's and application control's state of this service; installed
    // (engine::Factory::Install, appcontrol::AppControlState::Install) while this object lives.
    // Any thread.
    [[nodiscard]] engine::Factory& engine_state() { return *engine_state_.factory; }
    [[nodiscard]] appcontrol::AppControlState& appcontrol_state() {
        return *engine_state_.appcontrol;
    }

private:
    class Hooks;
    class EngineAdapters;

    void Stop(bool shutdown);
    void WorkThread(std::uint32_t wait_ms);
    bool StartUp();
    void MessageLoop(std::uint32_t wait_ms);
    void ShutDown();
    void Terminate();
    std::intptr_t WndProc(window::Window& window, const window::Message& message);
    bool RegisterWindow();
    void UnregisterWindow();
    bool Detect9xHaltRequest();
    // logind's events, when a system bus is there: power and shutdown reach every window as the
    // system's messages, session changes go where the platform sends them. Said once in the log.
    void StartSystemEvents();
    void OnSystemEvent(const window::SystemEvent& event);
    // Windows 2000 and later: follows the system's address changes for the message loop.
    void ArmAddressChange();
    // The NT family: has the message loop woken when the TDI filter host's socket is made in the
    // run folder or its connection hangs up (one line in the log when it cannot).
    void WatchRunFolder();
    // The loop's daily check: alert and activity log sizes of every provisioned adapter.
    void CheckDailyLogSizes();
    // The loop's activity checkpoint, once per kActivityCheckpointMs: what every open session's
    // activity table holds that is not in the day's activity log yet is written there, so a
    // service killed or a daemon that ended loses at most one interval of it.
    void ArchiveActivityCheckpoint();

    void StartICMThread();
    void StopICMThread();
    void NfxCfgMgr(std::promise<void>* begun);
    bool StartICHThread();
    void TerminateICHThread();
    // Registers nfxtdid's control device for application control when its socket exists and was
    // not tried yet, and has the run folder's watch report its connection's hang-up. A socket
    // that refuses the connection soon after it appeared is tried again on the loop's next short
    // wait (tdi_host_retry_); its first refusal is one line. `at` names the caller in the log.
    void ConnectTdiFilterHost(const char* at);
    // The work thread's watch of the TDI filter host while the engine runs (the NT family), at
    // once when the run folder's watch reports the host's socket made or its connection hung up,
    // and on each pass of the message loop: a host whose control connection fails is removed (one
    // line in the log), and a host whose control socket appears (or reappears) is registered (one
    // line); application control's handler follows the registration
    // (AppHandlerOptions::follow_device): it drops the driver that ended and sets up the new one,
    // while the engine and its other tasks run on.
    void WatchTdiFilterHost();
    // The timer task's view of the host: its events, the logged-on user, the adapters' recording
    // state, the archive move in the store folder and the reports program.
    engine::TimerServices MakeTimerServices();
    void StartPCCMThread();
    void StopPCCMThread();
    void StartUserInitThread();
    void StopUserInitThread();
    void AuditLoggedOnUser();
    void SuspendService();
    void NFXResumeService();
    bool StartAdapters(bool keep_settings);
    void ReleaseAdapters();
    void PrepareServiceTempDir();
    void InstallEngineDevice();
    void LogEngineDevice();
    // The work thread's watch of the engine's daemon (its device back end only): once the daemon
    // has ended (the ICM thread's unload event), the adapters are unbound by a suspend and the
    // service runs on without them; whenever a daemon's socket appears in the run folder, a
    // suspend and resume bind the adapters it serves, as plug-and-play arrivals would.
    void WatchEngineDevice();

    // The engine's and application control's state, installed from the first member's
    // construction to the last member's destruction, so that every part of the service reaches
    // these. When the engine stopped with task threads still running they stay installed and are
    // never freed: those threads may use them until the process ends (nfxsvc then leaves with
    // std::_Exit).
    struct EngineState {
        EngineState();
        ~EngineState();
        std::unique_ptr<engine::Factory> factory;
        std::unique_ptr<appcontrol::AppControlState> appcontrol;
    };
    EngineState engine_state_;
    // Built before and destroyed after everything that requests a state; its destruction waits
    // for a write still running.
    engine::FirewallRegistration firewall_registration_;
    engine::SecurityCenter security_center_{firewall_registration_};
    // Read by every thread the service starts; outlives them all.
    ServiceFlags flags_;
    ServiceComponents components_;
    std::atomic<bool> forced_shutdown_{false};
    std::atomic<std::uint32_t> exit_windows_mode_{1};
    std::atomic<bool> in_message_loop_{false};
    std::mutex mutex_;  // guards the four flags below
    std::condition_variable changed_;
    bool termination_ = false;       // asks the work thread to stop
    bool work_ended_ = false;        // set by the work thread as its last act
    bool work_started_ = false;      // set by the work thread as its first act
    bool terminated_ = false;        // set by Terminate when the service is fully down
    kobj::Event termination_event_;  // set with termination_, for the message loop's wait
    // The timer task's events (manual-reset, unnamed): the logged-on user changed; a recording
    // stopped because it is full. Set by the host's threads, cleared by the timer task.
    std::shared_ptr<kobj::Event> user_changed_event_ = std::make_shared<kobj::Event>();
    std::shared_ptr<kobj::Event> monitor_suspend_event_ = std::make_shared<kobj::Event>();

    // The packet filter engine's device, when its daemon's socket is in the run folder at start
    // and no other back end is installed; installed by the work thread before the adapter table
    // is built, removed when the service object goes (after the table and its sessions).
    struct EngineDevice {
        std::unique_ptr<nfxsdk::DeviceBackend> backend;
        nfxsdk::Backend* previous = nullptr;
        ~EngineDevice() {
            if (backend) nfxsdk::InstallBackend(previous);
        }
    };
    EngineDevice engine_device_;
    // Set by the ICM thread when the engine's daemon ended; taken by the work thread.
    std::atomic<bool> engine_gone_{false};

    // Owned by the work thread from here on.
    std::uint32_t task_mask_ = 0;
    bool lsp_present_ = false;
    bool adapters_built_ = false;
    // The daemon's socket as last tried: a socket left by a daemon that ended is tried once, a
    // new one as soon as it appears.
    SocketWatch engine_socket_;
    // The TDI filter host's control socket as last tried, and its control device while it is
    // application control's (registered under the driver's device path).
    SocketWatch tdi_host_socket_;
    std::shared_ptr<appcontrol::HostTdiDevice> tdi_host_;
    bool tdi_host_retry_ = false;  // the host's socket refused a take-up and is tried again soon
    ServiceParameters parameters_;
    DailyLogCheck daily_log_check_;
    std::uint64_t last_activity_checkpoint_ = 0;  // tick count of the last activity checkpoint
    int last_poll_minute_ = -1;  // Windows 95: the minute of the last ask for the user
    std::unique_ptr<Hooks> hooks_;
    std::unique_ptr<AdapterTable> table_;
    DflConfigStore config_store_;
    std::unique_ptr<AdapterFeatures> features_;
    std::unique_ptr<DriverEvents> driver_events_;
    std::unique_ptr<AdapterSessions> sessions_;
    // The alert, activity and recording writers; made once the stores run, kept to the end (the
    // sessions' callbacks reach them), their recordings closed at shut-down.
    std::unique_ptr<ServiceReports> reports_;
    std::unique_ptr<HostLoaderServices> loader_services_;
    std::atomic<bool> engine_running_{false};  // the engine's tasks may be asked (alert threads)
    std::unique_ptr<LoggedOnUser> user_;
    std::unique_ptr<LogonServer> logon_;
    std::shared_ptr<window::Window> window_;  // touched by the dispatcher only to post to it
    std::mutex window_lock_;                  // guards window_
    std::unique_ptr<EngineAdapters> adapter_services_;
    // The dispatcher's application control and the engine's handlers when there are none; both
    // outlive handlers_ and the engine's tasks, which refer to them.
    appcontrol::AppControlCommands app_commands_;
    engine::UnavailableHandlers unavailable_handlers_;
    std::unique_ptr<engine::CommandHandlers> handlers_;
    kobj::Event icm_wake_;
    std::future<void> icm_ended_;
    std::thread icm_thread_;
    CatalogMonitor pccm_{flags_};
    AddressChangeWatch address_watch_;  // started and stopped by the work thread
    // The TDI filter host's socket and connection (the NT family); started and stopped by the
    // work thread.
    RunFolderWatch run_folder_watch_;
    // logind's local user sessions (the console's, not remote ones nor greeters): only their
    // starts and ends are logons and logoffs. Filled from the session source before the
    // listener starts, then the listener's alone.
    std::set<std::string> local_sessions_;
    window::LogindEvents system_events_;  // started and stopped by the work thread
    engine::EngineThread engine_;         // started and stopped by the work thread
};

}  // namespace nfx::host
