#include "service/host/runtime/policy_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "common/platform_tests.h"
#include "platform/base/clock.h"
#include "platform/base/computer_name.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/nfxsdk/nfxsdk.h"
#include "platform/registry/registry.h"
#include "platform/winsock/catalog.h"
#include "service/appcontrol/app_control.h"
#include "service/appcontrol/application_data.h"
#include "service/engine/adapter_table.h"
#include "service/engine/dispatcher/dispatcher.h"
#include "service/engine/firewall_registration/security_center.h"
#include "service/engine/loader/loader_services.h"
#include "service/engine/named_objects.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/core/log_limits.h"
#include "service/host/core/service_messages.h"
#include "service/host/reports/timer_host.h"
#include "service/host/runtime/internal/service_hooks.h"
#include "service/host/runtime/internal/service_platform.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/service_flags.h"
#include "service/host/runtime/thread_join.h"
#include "service/host/stores/adapter_commands.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {

namespace internal {

Family CurrentFamily() {
    const platform::PlatformProfile p = platform::CurrentPlatformProfile();
    if (p.platform_id == platform::PlatformId::kWin9x)
        return p.minor == 0 ? Family::k95 : Family::k9x;
    if (p.major == 4) return Family::kNt4;
    return p.minor == 0 ? Family::kW2k : Family::kXp;
}

bool Win9xFamily() {
    const Family f = CurrentFamily();
    return f == Family::k95 || f == Family::k9x;
}

void AdapterLogToServiceLog(std::string_view source, std::string_view function,
                            std::string_view level, const std::string& text) {
    ServiceLog(text, source, 0, function, level);
}

}  // namespace internal

namespace {

using internal::AdapterLogToServiceLog;
using internal::CurrentFamily;
using internal::Family;
using internal::Win9xFamily;

constexpr std::uint32_t kLoopWaitMs = 5000;
// The loop's wait while a daemon's socket that appeared does not take connections yet.
constexpr std::uint32_t kRetryWaitMs = 100;
// Each line is a connection that carried frames since the last save: a connection that stays
// busy all day writes one line a minute.
constexpr std::uint64_t kActivityCheckpointMs = 60'000;
constexpr std::uint32_t kStopReportMs = 15000;
// A stopper reports each 30 s it has waited, and gives up after four minutes: the controller's
// own wait ended long before.
constexpr std::uint32_t kStopperReportMs = 30000;
constexpr int kStopperRounds = 8;

std::chrono::milliseconds Scaled(std::uint32_t ms) {
    return std::chrono::milliseconds(platform::ScaleTimeout(ms));
}

// NFX_STOP_GATE names an event the shut-down waits for (at most a minute, scaled) before it takes
// the threads down, so a test can watch the stop-pending reports from another process. Unset (as
// on every real run) it costs nothing.
void WaitForStopGate() {
    const char* name = std::getenv("NFX_STOP_GATE");
    if (name == nullptr || *name == '\0') return;
    kobj::Event gate;
    if (const platform::Status s = kobj::Event::Open(name, kobj::kSynchronize, gate); s != 0) {
        NFX_SERVICE_LOG("E", "ShutDown", "Cannot open the stop gate %s (%u)", name, s);
        return;
    }
    NFX_SERVICE_LOG("I", "ShutDown", "Shut-down held until %s is set", name);
    (void)gate.WaitFor(60000);  // (waits scale their own time-outs)
}

// A session of a person at this computer: a local login of class "user".
bool IsLocalUserSession(const proc::LoginSession& session) {
    return !session.remote && session.type == "user";
}

// The platform as the service log names it: the first family that holds, then the product role.
std::string WindowsVersionText() {
    const platform::PlatformProfile p = platform::CurrentPlatformProfile();
    const char* family = "Windows";
    if (p.platform_id == platform::PlatformId::kWin9x) {
        family = p.minor == 90 ? "Windows ME" : p.minor == 10 ? "Windows 98" : "Windows 95";
    } else if (p.major == 5) {
        family = p.minor != 0 ? "Windows XP" : "Windows 2000";
    } else if (p.major == 4) {
        family = "Windows NT";
    }
    return std::string(family) + (common::IsServerProduct() ? " Server" : " Workstation");
}

}  // namespace

PolicyService::PolicyService(ServiceComponents components)
    : ServiceBase(kServiceName), components_(std::move(components)) {
    if (!components_.sessions) components_.sessions = std::make_shared<proc::SystemSessionSource>();
    PrepareServiceTempDir();
}

PolicyService::~PolicyService() = default;

PolicyService::EngineState::EngineState()
    : factory(std::make_unique<engine::Factory>()),
      appcontrol(std::make_unique<appcontrol::AppControlState>()) {
    engine::Factory::Install(*factory);
    appcontrol::AppControlState::Install(*appcontrol);
}

PolicyService::EngineState::~EngineState() {
    if (engine::TasksLeftRunning()) {
        // Still installed: the threads left running use them.
        (void)factory.release();
        (void)appcontrol.release();
        return;
    }
    appcontrol::AppControlState::Remove(*appcontrol);
    engine::Factory::Remove(*factory);
}

bool PolicyService::stop_requested() const { return flags_.stop_requested.load(); }

void PolicyService::SaveSettings() {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kServiceKey, reg::Access::kReadWrite, key) ==
        0) {
        (void)key.Flush();
    }
}

// The service's temporary folder, "<state root>/zt_temp": root's (the service user's) alone. A
// folder found at that name that is a link, or not ours, or open to others, is never emptied: it
// is moved aside and made anew by the state root's rules. Only regular files in it are deleted,
// through the folder's descriptor, so no link inside leads the deletion elsewhere.
void PolicyService::PrepareServiceTempDir() {
    const std::string folder = platform::CurrentStatePaths().root + "/zt_temp";
    const platform::FolderOutcome outcome = platform::PrepareFolder(folder, 0700);
    if (outcome.state == platform::FolderState::kRefused) return;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        ::close(dir);
        return;
    }
    const int listing_fd = ::dup(dir);
    if (DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr; listing != nullptr) {
        while (const dirent* e = ::readdir(listing)) {
            struct stat entry {};
            if (::fstatat(dir, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(entry.st_mode)) {
                (void)::unlinkat(dir, e->d_name, 0);
            }
        }
        ::closedir(listing);
    } else if (listing_fd >= 0) {
        ::close(listing_fd);
    }
    ::close(dir);
    ::setenv("TMP", (folder + "/").c_str(), 1);
}

void PolicyService::Run() {
    if (kobj::Event::Create("", true, false, nullptr, termination_event_) != 0) {
        Terminate();
        return;
    }
    std::thread work([this] { WorkThread(kLoopWaitMs); });
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return termination_ || work_ended_; });
    }
    for (;;) {
        SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, Scaled(kStopReportMs), [this] { return work_ended_; })) break;
    }
    work.join();
    Terminate();
}

bool PolicyService::NFXConsoleCtrlHandler(std::uint32_t control_type) {
    constexpr std::uint32_t kCtrlLogoffEvent = 5;
    constexpr std::uint32_t kCtrlShutdownEvent = 6;
    if (control_type == kCtrlLogoffEvent) {
        NFX_SERVICE_LOG("I", "NFXConsoleCtrlHandler", "CTRL_LOGOFF_EVENT");
        std::lock_guard lock(mutex_);
        if (user_ && !work_ended_) user_->NFXHandleUserLogoff();
    } else if (control_type == kCtrlShutdownEvent) {
        NFX_SERVICE_LOG("I", "NFXConsoleCtrlHandler", "CTRL_SHUTDOWN_EVENT");
    }
    return false;
}

void PolicyService::WaitWorkThreadEnded() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return work_ended_ || !work_started_; });
}

void PolicyService::RunWorkThreadForTesting(std::uint32_t wait_ms) {
    if (!termination_event_.IsValid() &&
        kobj::Event::Create("", true, false, nullptr, termination_event_) != 0) {
        return;
    }
    SetRunning(true);
    WorkThread(wait_ms);
    Terminate();
}

std::vector<AdapterPtr> PolicyService::AdaptersForTesting() const {
    return table_ ? table_->Records() : std::vector<AdapterPtr>{};
}

std::string PolicyService::LoggedOnUserForTesting() const {
    return user_ ? user_->CurrentUserName() : std::string();
}

namespace {

// TaskMask: a set bit switches one thread off; absent means 0.
std::uint32_t ReadTaskMask(const reg::Key& key) {
    std::uint32_t mask = 0;
    return key.GetDword("TaskMask", mask) == 0 ? mask : 0;
}

}  // namespace

// The table, its sessions and its features live for the whole run; a suspend frees the list and
// a resume builds it again in the same table.
bool PolicyService::StartAdapters(bool keep_settings) {
    if (!table_) {
        table_ = std::make_unique<AdapterTable>(AdapterLogToServiceLog);
        sessions_ = std::make_unique<AdapterSessions>(*table_, *hooks_);
    }
    if (table_->InitApplication(keep_settings) != 0) return false;
    adapters_built_ = true;
    return true;
}

void PolicyService::ReleaseAdapters() {
    if (!adapters_built_) return;
    table_->DeinitApplication();
    adapters_built_ = false;
}

// The service speaks to the engine's daemon unless a back end is installed already (a test's):
// a daemon that is not there, or does not answer within the back end's reply limit, leaves the
// service running without adapters.
void PolicyService::InstallEngineDevice() {
    if (engine_device_.backend || nfxsdk::CurrentBackend() != nullptr) return;
    engine_device_.backend = std::make_unique<nfxsdk::DeviceBackend>();
    engine_device_.previous = nfxsdk::InstallBackend(engine_device_.backend.get());
}

// One line at start: whether the engine's device was found and whether it answered.
void PolicyService::LogEngineDevice() {
    if (!engine_device_.backend) return;
    const std::string path = nfxsdk::device::SocketPath();
    struct stat status {};
    if (table_->agent().driver_handle != 0) {
        NFX_SERVICE_LOG("I", "nfxSvcWorkThread", "Packet filter engine device at %s", path.c_str());
    } else if (::stat(path.c_str(), &status) == 0) {
        NFX_SERVICE_LOG("W", "nfxSvcWorkThread",
                        "Packet filter engine device at %s did not answer: no adapters",
                        path.c_str());
        engine_socket_.MarkTried(path);  // the watch waits for another one
    } else {
        NFX_SERVICE_LOG("I", "nfxSvcWorkThread", "No packet filter engine device at %s",
                        path.c_str());
    }
}

bool PolicyService::StartUp() {
    constexpr const char* kFunction = "nfxSvcWorkThread";
    const auto fail = [&](const char* text) {
        if (text != nullptr) LogServiceError(__FILE__, __LINE__, kFunction, "E", text);
        return false;
    };
    hooks_ = std::make_unique<Hooks>(*this);
    const Family family = CurrentFamily();
    if (Win9xFamily()) {
        (void)winsock::SeedCatalog();  // the system's catalog, on a machine that has none yet
        lsp_present_ = IsOurLspPresent() == 1;
    }
    reg::Key parameters;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead,
                       parameters) != 0) {
        return fail("Failed to open service registry path");
    }
    task_mask_ = ReadTaskMask(parameters);
    InstallEngineDevice();
    if (!StartAdapters(false)) return fail("Failed to initialize application");
    // The address service answers non-zero when ready. It serves the driver's adapters: without
    // a driver (none reachable) there is nothing to ask it, and the service runs on without.
    if (InitSnmpInetMib() == 0 && table_->agent().driver_handle != 0) {
        return fail("Failed to initialize SNMP INET MIB");
    }
    parameters_ = ReadServiceParameters();
    SetServiceHomeDirectory(parameters_.home_directory);
    const DflSetupResult stores =
        StartDflManager(parameters_.home_directory, ServiceLogHooks(parameters_.trace_limit));
    if (stores != DflSetupResult::kStarted) {
        char text[300];
        std::snprintf(text, sizeof text, "Failed to open the service stores in %s (%u)",
                      parameters_.home_directory.c_str(), static_cast<std::uint32_t>(stores));
        return fail(text);
    }
    const ProductVersion v = version();
    NFX_SERVICE_LOG("I", kFunction,
                    "Service log for host %s (File Version: %u.%u.%u.%u, Platform: %s)",
                    platform::ComputerName().substr(0, 32).c_str(), v.ms >> 16, v.ms & 0xFFFFu,
                    v.ls >> 16, v.ls & 0xFFFFu, WindowsVersionText().c_str());
    LogEngineDevice();
    features_ = std::make_unique<AdapterFeatures>(*table_, config_store_, ReadCrcKeys(), [this] {
        return user_ ? user_->CurrentUserName() : std::string();
    });
    features_->LoadProfiles();
    if (!reports_) {
        ServiceReportHooks report_hooks;
        report_hooks.user_name = [this] {
            return user_ ? user_->CurrentUserName() : std::string();
        };
        report_hooks.console_user = [sessions = components_.sessions] {
            return appcontrol::ConsoleUser(*sessions);
        };
        report_hooks.engine_running = [this] { return engine_running_.load(); };
        report_hooks.monitor_suspend = [this] { (void)monitor_suspend_event_->Set(); };
        report_hooks.start_unbind = [this](const AdapterPtr& record) {
            if (sessions_) sessions_->StartUnbindThread(record);
        };
        report_hooks.lsp_ready = [this] {
            if (sessions_) sessions_->NfxLSPReady();
        };
        reports_ = std::make_unique<ServiceReports>(*table_, parameters_.limits, ReadCrcKeys(),
                                                    std::move(report_hooks));
        loader_services_ = std::make_unique<HostLoaderServices>(*table_, reports_->reports());
    }
    driver_events_ = std::make_unique<DriverEvents>(table_->agent(), AdapterLogToServiceLog);
    if (driver_events_->NFXInitUnloadEvent() != 0) {
        return fail("Failed to initialize unload event");
    }
    NFX_SERVICE_LOG("I", kFunction, "NFX service work thread created (0x%08x)",
                    platform::CurrentThreadId());
    // Without a registered driver there is no filter limit to ask for: the service runs without
    // adapters until a driver appears.
    if (table_->agent().driver_handle != 0) {
        std::uint32_t maximum = 0;
        if (queryMaxFilters(table_->agent().driver_handle, &maximum) != 0) {
            return fail("Failed to get maximum filters");
        }
    }
    if (lsp_present_) {
        AuditWS2ProtocolCatalog(1);
        if (family != Family::k95) StartPCCMThread();
    }
    (void)setSessionLimit(static_cast<std::uint32_t>(table_->count()));
    user_ = std::make_unique<LoggedOnUser>(*components_.sessions, *hooks_, AdapterLogToServiceLog);
    user_->InitLoggedOnUser();
    sessions_->StartSessionThreads();
    if (!Win9xFamily()) StartUserInitThread();
    if (!RegisterWindow()) {
        NFX_SERVICE_LOG("E", "RegisterWindow", "Failed to register window");
        SetRunning(false);
    } else {
        StartSystemEvents();
    }
    StartICMThread();
    AuditLoggedOnUser();
    last_poll_minute_ = platform::LocalTime().minute;
    if (!Win9xFamily()) WatchRunFolder();
    if (!StartICHThread()) return fail(nullptr);
    if (family == Family::kW2k || family == Family::kXp) ArmAddressChange();
    return true;
}

void PolicyService::ArmAddressChange() {
    if (const platform::Status s = address_watch_.Start(); s != 0) {
        NFX_SERVICE_LOG("E", "ArmAddressChange", "Failed to follow address changes (%u)", s);
    }
}

void PolicyService::WatchRunFolder() {
    const std::string control = appcontrol::HostTdiControlPath();
    const std::size_t slash = control.rfind('/');
    if (const platform::Status s =
            run_folder_watch_.Start(control.substr(0, slash), {control.substr(slash + 1)});
        s != 0) {
        NFX_SERVICE_LOG("E", "WatchRunFolder",
                        "Failed to watch the run folder (%u): the TDI filter host is looked for on "
                        "each pass of the message loop only",
                        s);
    }
}

void PolicyService::CheckDailyLogSizes() {
    if (!adapters_built_) return;
    for (const AdapterPtr& record : table_->Records()) {
        if (!record->provisioned || record->removing) continue;
        hooks_->MeasureLogs(*record, LogInfoKind::kAlert);
        hooks_->MeasureLogs(*record, LogInfoKind::kActivity);
    }
}

void PolicyService::ArchiveActivityCheckpoint() {
    const std::uint64_t now = platform::TickCount64();
    if (last_activity_checkpoint_ == 0) last_activity_checkpoint_ = now;
    if (now - last_activity_checkpoint_ < kActivityCheckpointMs) return;
    last_activity_checkpoint_ = now;
    if (!adapters_built_ || !reports_) return;
    for (const AdapterPtr& record : table_->Records()) {
        if (!record->provisioned || record->removing || record->session.session_handle == 0) {
            continue;
        }
        reports_->reports().ArchiveNFXCRMeters(*record);
    }
}

void PolicyService::StartSystemEvents() {
    const std::string address = components_.system_bus_address.empty()
                                    ? window::SystemBusAddress()
                                    : components_.system_bus_address;
    local_sessions_.clear();
    for (const proc::LoginSession& session : components_.sessions->List()) {
        if (IsLocalUserSession(session)) local_sessions_.insert(session.id);
    }
    std::string error;
    if (system_events_.Start(
            address, [this](const window::SystemEvent& e) { OnSystemEvent(e); }, error)) {
        NFX_SERVICE_LOG("I", "StartSystemEvents", "System events from logind on %s",
                        address.c_str());
    } else {
        NFX_SERVICE_LOG("I", "StartSystemEvents",
                        "No system bus at %s (%s): system events come only from inside the service",
                        address.c_str(), error.c_str());
    }
}

// On the listener's thread. Only a local user session's start and end are a logon and a logoff:
// a remote login, a greeter or a service manager's session come and go beside the person at the
// console and change nothing. The session changes go where the platform sends them: the
// service's session-change handling on Windows XP, the window's user-change and log-off messages
// on Windows 9x; NT 4.0 and 2000 hear of logons through the logon socket only.
void PolicyService::OnSystemEvent(const window::SystemEvent& event) {
    for (const window::Message& m : window::SystemEventMessages(event)) {
        (void)window::BroadcastSystemMessage(m);
    }
    const bool logon = event.kind == window::SystemEvent::Kind::kSessionNew;
    if (!logon && event.kind != window::SystemEvent::Kind::kSessionRemoved) return;
    if (logon) {
        const auto session = proc::FindSession(*components_.sessions, event.session_id);
        if (!session || !IsLocalUserSession(*session)) return;
        local_sessions_.insert(event.session_id);
    } else if (local_sessions_.erase(event.session_id) == 0) {
        return;
    }
    switch (CurrentFamily()) {
        case Family::k95:
        case Family::k9x:
            (void)window::BroadcastSystemMessage(
                logon ? window::Message{window::kWmUserChanged, 0, 0}
                      : window::Message{window::kWmEndSession, 1, window::kEndSessionLogoff});
            break;
        case Family::kXp:
            NFX_SERVICE_LOG("I", "OnSystemEvent", "%s",
                            logon ? "A user has logged on to the session"
                                  : "A user has logged off the session");
            if (logon) {
                user_->HandleSessionLogon(event.session_id);
            } else {
                user_->HandleSessionLogoff(event.session_id);
            }
            break;
        case Family::kNt4:
        case Family::kW2k:
            break;
    }
}

void PolicyService::MessageLoop(std::uint32_t wait_ms) {
    ServiceFlags& flags = flags_;
    in_message_loop_.store(true);
    while (running()) {
        window::Message m;
        while (window_ && window_->PeekMessage(m)) {
            if (m.message == window::kWmQuit) SetRunning(false);
            (void)window_->Dispatch(m);
        }
        if (flags.power_suspended.load() && window_) {
            (void)window::MsgWaitForMultipleObjects({}, *window_, platform::kInfinite);
            continue;
        }
        if (!running()) break;
        // The run folder's watch only wakes the loop: its passes below look at the daemons.
        kobj::Waitable* objects[3] = {&termination_event_};
        std::size_t count = 1;
        const std::size_t address_index = address_watch_.running() ? count : 0;
        if (address_index != 0) objects[count++] = &address_watch_.event();
        if (run_folder_watch_.running()) objects[count++] = &run_folder_watch_.event();
        const std::span<kobj::Waitable* const> waited(objects, count);
        const std::uint32_t wait = tdi_host_retry_ ? std::min(wait_ms, kRetryWaitMs) : wait_ms;
        std::size_t woken = 0;
        if (window_) {
            woken = window::MsgWaitForMultipleObjects(waited, *window_, wait);
        } else {
            const kobj::WaitResult r = kobj::WaitForMultiple(waited, false, wait);
            woken = r.status == kobj::WaitStatus::kSignalled ? r.index : waited.size() + 1;
        }
        if (address_index != 0 && woken == address_index && adapters_built_)
            (void)table_->HandleAddressChange();
        const platform::SystemTime now = platform::LocalTime();
        if (daily_log_check_.Pass(now.hour)) CheckDailyLogSizes();
        if (Win9xFamily() && Detect9xHaltRequest()) break;
        if (CurrentFamily() == Family::k95 && user_ && now.minute != last_poll_minute_ &&
            user_->CurrentUserName().empty()) {
            last_poll_minute_ = now.minute;
            (void)user_->Poll9xUser();
        }
        if (termination_event_.WaitFor(0)) break;
        WatchEngineDevice();
        WatchTdiFilterHost();
        ArchiveActivityCheckpoint();
    }
}

void PolicyService::WatchEngineDevice() {
    if (!engine_device_.backend || flags_.power_suspended.load()) return;
    const std::string path = nfxsdk::device::SocketPath();
    if (engine_gone_.exchange(false)) {
        NFX_SERVICE_LOG("W", "WatchEngineDevice",
                        "The packet filter engine's daemon ended: adapters unbound until it "
                        "returns");
        LogEvent(scm::EventType::kWarning, kMsgText,
                 "The packet filter engine's daemon ended; the service runs without adapters "
                 "until it returns");
        SuspendService();
        NFXResumeService();
        // The socket found now may be the ended daemon's or already its successor's: the next
        // pass tries it either way.
        engine_socket_.Forget();
        return;
    }
    if (!adapters_built_ || table_->agent().driver_handle != 0) return;
    if (!engine_socket_.TakeNew(path)) return;
    SuspendService();
    NFXResumeService();
    if (table_->agent().driver_handle == 0) {
        NFX_SERVICE_LOG("W", "WatchEngineDevice",
                        "Packet filter engine device at %s did not answer: no adapters",
                        path.c_str());
        return;
    }
    NFX_SERVICE_LOG("I", "WatchEngineDevice", "Packet filter engine device at %s taken up",
                    path.c_str());
    LogEvent(scm::EventType::kInformation, kMsgText,
             "The packet filter engine's daemon was taken up");
}

void PolicyService::ShutDown() {
    WaitForStopGate();
    if (sessions_) sessions_->NfxLSPHalt();
    if (!Win9xFamily()) StopUserInitThread();
    StopICMThread();
    TerminateICHThread();
    if (sessions_) sessions_->TerminateAllSessions();
    // An open recording holds its store until it is closed: closed before the stores stop.
    if (reports_) {
        for (const AdapterPtr& record : table_->Records()) {
            reports_->reports().CloseMonitorLog(*record);
        }
    }
    if (lsp_present_ && CurrentFamily() != Family::k95) StopPCCMThread();
    if (Win9xFamily()) {
        // The monitor may have asked for a halt once more while the service was already stopping
        // (a foreign edit changes the catalog's counters one after the other); this stop serves
        // it, and a request left behind would halt the next start at once.
        reg::Key key;
        if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                           key) == 0) {
            (void)key.DeleteValue("Halt9xService");
        }
    }
    FreeSnmpInetMib();
    system_events_.Stop();
    UnregisterWindow();
    address_watch_.Stop();
    run_folder_watch_.Stop();
}

void PolicyService::WorkThread(std::uint32_t wait_ms) {
    {
        std::lock_guard lock(mutex_);
        work_started_ = true;
    }
    if (StartUp()) {
        MessageLoop(wait_ms);
    } else {
        SetRunning(false);
    }
    ShutDown();
    std::lock_guard lock(mutex_);
    work_ended_ = true;
    changed_.notify_all();
}

bool PolicyService::RegisterWindow() {
    const std::string name = WindowTitle();
    if (const platform::Status s = window::RegisterClass(
            name, [this](window::Window& w, const window::Message& m) { return WndProc(w, m); });
        s != 0) {
        NFX_SERVICE_LOG("E", "RegisterWindow", "RegisterClass error %u", s);
        return false;
    }
    std::shared_ptr<window::Window> created;
    if (const platform::Status s = window::Window::Create(name, name, created); s != 0) {
        NFX_SERVICE_LOG("E", "RegisterWindow", "CreateWindow error %u", s);
        (void)window::UnregisterClass(name);
        return false;
    }
    std::lock_guard lock(window_lock_);
    window_ = std::move(created);
    return true;
}

void PolicyService::UnregisterWindow() {
    std::shared_ptr<window::Window> w;
    {
        std::lock_guard lock(window_lock_);
        w = std::move(window_);
    }
    if (!w) return;
    if (w->TimerRunning(kCheckpointTimer) && !w->KillTimer(kCheckpointTimer)) {
        NFX_SERVICE_LOG("E", "UnregisterWindow", "Failed to kill checkpoint timer");
    }
    w->Destroy();
    w.reset();
    (void)window::UnregisterClass(WindowTitle());
}

std::intptr_t PolicyService::WndProc(window::Window& window, const window::Message& m) {
    ServiceFlags& flags = flags_;
    const bool logoff = (static_cast<std::uint32_t>(m.lparam) & 0x80000000u) != 0;
    switch (m.message) {
        case window::kWmClose:
        case window::kWmQuit:
            return 0;
        case window::kWmNcCreate:
            return 1;
        case window::kWmQueryEndSession:
            if (!logoff) {
                NFX_SERVICE_LOG("I", "WndProc",
                                "WM_QUERYENDSESSION: System is being shutdown (lParam:0x%08x)",
                                static_cast<std::uint32_t>(m.lparam));
                if (Win9xFamily() && running()) {
                    // The session end is emulated: the request is recorded, nothing is powered off.
                    exit_windows_mode_.store(GetShutdownFlags(user_ ? user_->UserHiveKey() : ""));
                    forced_shutdown_.store(true);
                    flags.shutdown_requested.store(true);
                    SetRunning(false);
                    (void)termination_event_.Set();
                }
            }
            return 1;
        case window::kWmEndSession:
            if (logoff) {
                if (Win9xFamily() && user_) user_->NFXHandleUserLogoff();
            } else if (CurrentFamily() == Family::k9x || CurrentFamily() == Family::k95 ||
                       CurrentFamily() == Family::kNt4 || m.lparam == 0) {
                NFX_SERVICE_LOG("I", "WndProc", "WM_ENDSESSION: System is shutting down");
            } else {
                NFX_SERVICE_LOG("I", "WndProc", "WM_ENDSESSION: System is not shutting down");
            }
            return 0;
        case window::kWmUserChanged:
            if (Win9xFamily()) {
                NFX_SERVICE_LOG("I", "WndProc", "WM_USERCHANGED");
                if (user_) {
                    user_->InitLoggedOnUser();
                    user_->NFXHandleUserLogon();
                }
            } else {
                NFX_SERVICE_LOG("E", "WndProc", "No WM_USERCHANGED event handler");
            }
            return 0;
        case window::kWmTimer:
            if (m.wparam == kCheckpointTimer && !Win9xFamily()) {
                SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
                if (!window.SetTimer(kCheckpointTimer, kStopReportMs)) {
                    NFX_SERVICE_LOG("E", "WndProc", "SetTimer error %u", 1400u);
                }
            }
            return 0;
        case window::kWmPowerBroadcast:
            switch (m.wparam) {
                case window::kPbtQuerySuspend:
                    return 1;
                case window::kPbtQuerySuspendFailed:
                    NFX_SERVICE_LOG("I", "WndProc", "Suspension request denied");
                    return 1;
                case window::kPbtSuspend:
                    NFX_SERVICE_LOG("I", "WndProc", "System is suspending operation");
                    flags.power_suspended.store(true);
                    SuspendService();
                    return 1;
                case window::kPbtResumeCritical:
                case window::kPbtResumeSuspend:
                case window::kPbtResumeAutomatic:
                    NFX_SERVICE_LOG("I", "WndProc", "%s",
                                    m.wparam == window::kPbtResumeCritical
                                        ? "Operation resuming after critical suspension"
                                    : m.wparam == window::kPbtResumeSuspend
                                        ? "Operation resuming after suspension"
                                        : "Operation resuming automatically after event");
                    if (flags.power_suspended.exchange(false)) {
                        NFXResumeService();
                    } else {
                        NFX_SERVICE_LOG("I", "WndProc", "Resume operation is already in progress");
                    }
                    return 1;
                default:
                    NFX_SERVICE_LOG(
                        "D", "WndProc", "WM_POWERBROADCAST: wParam:0x%04x, lParam:0x%04x",
                        static_cast<unsigned>(m.wparam), static_cast<unsigned>(m.lparam));
                    return 1;
            }
        default:
            return 0;
    }
}

void PolicyService::SuspendService() {
    if (!Win9xFamily()) StopUserInitThread();
    StopICMThread();
    TerminateICHThread();
    if (sessions_) sessions_->TerminateAllSessions();
    if (lsp_present_ && CurrentFamily() != Family::k95) StopPCCMThread();
    // The unload event belongs to the registration that ReleaseAdapters ends.
    if (driver_events_ && adapters_built_) (void)driver_events_->NFXDeinitUnloadEvent();
    ReleaseAdapters();
}

void PolicyService::NFXResumeService() {
    ServiceFlags& flags = flags_;
    int failure = 0;
    const char* text = nullptr;
    if (!StartAdapters(true)) {
        failure = 2;
        text = "Failed to start session threads on resume";
    } else {
        if (driver_events_ && driver_events_->NFXInitUnloadEvent() != 0) {
            NFX_SERVICE_LOG("E", "NFXResumeService", "Failed to initialize unload event");
        }
        for (const AdapterPtr& record : table_->Records())
            sessions_->RefreshAdapterSettings(*record);
        if (lsp_present_ && CurrentFamily() != Family::k95) StartPCCMThread();
        (void)setSessionLimit(static_cast<std::uint32_t>(table_->count()));
        sessions_->StartSessionThreads();
        if (!Win9xFamily()) StartUserInitThread();
        StartICMThread();
        if (!StartICHThread()) {
            failure = 3;
            text = "Failed to start VAZ thread on resume";
        }
    }
    if (failure != 0) {
        ServiceDebugOutput(__FILE__, __LINE__, "NFXResumeService exception #%d\n", failure);
        NFX_SERVICE_LOG("E", "NFXResumeService", "%s", text);
        SetRunning(false);
        flags.stop_requested.store(true);
    }
}
void PolicyService::OnSessionLogon(std::uint32_t session_id) {
    SweepUserFolders();
    if (user_) user_->HandleSessionLogon(std::to_string(session_id));
}

void PolicyService::OnSessionLogoff(std::uint32_t session_id) {
    if (user_) user_->HandleSessionLogoff(std::to_string(session_id));
}

bool PolicyService::Detect9xHaltRequest() {
    if (forced_shutdown()) return false;
    reg::Key key;
    std::uint32_t value = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key) !=
            0 ||
        key.GetDword("Halt9xService", value) != 0 || value != ReadHaltValue()) {
        return false;
    }
    (void)key.DeleteValue("Halt9xService");
    SetRunning(false);
    flags_.stop_requested.store(true);
    NFX_SERVICE_LOG("I", "Detect9xHaltRequest", "NFX(9x) service shutdown on user request");
    return true;
}

void PolicyService::Terminate() {
    SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
    NFX_SERVICE_LOG("I", "Terminate", "NFX service work thread terminated (0x%08x)",
                    platform::CurrentThreadId());
    if (driver_events_) (void)driver_events_->NFXDeinitUnloadEvent();
    ReleaseAdapters();
    StopDflManager();
    std::lock_guard lock(mutex_);
    terminated_ = true;
    changed_.notify_all();
}

void PolicyService::Stop(bool shutdown) {
    NFX_SERVICE_LOG("I", shutdown ? "OnShutdown" : "OnStop",
                    shutdown ? "SCM system shutdown event" : "SCM service termination event");
    ServiceFlags& flags = flags_;
    (shutdown ? flags.shutdown_requested : flags.stop_requested).store(true);
    SetRunning(false);
    SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
    {
        std::lock_guard lock(window_lock_);
        if (window_ && !window_->SetTimer(kCheckpointTimer, shutdown ? kStopReportMs : 0)) {
            NFX_SERVICE_LOG("E", shutdown ? "OnShutdown" : "OnStop", "SetTimer error %u", 1400u);
        }
    }
    std::unique_lock lock(mutex_);
    termination_ = true;
    if (termination_event_.IsValid()) (void)termination_event_.Set();
    changed_.notify_all();
    for (int round = 1; round <= kStopperRounds; ++round) {
        if (changed_.wait_for(lock, Scaled(kStopperReportMs), [this] { return terminated_; })) {
            return;
        }
        NFX_SERVICE_LOG("E", shutdown ? "OnShutdown" : "OnStop",
                        "Still waiting for the service to stop (%d s)", round * 30);
    }
}

void PolicyService::OnStop() { Stop(false); }

void PolicyService::OnShutdown() { Stop(true); }

// Pause is never accepted: suspending a thread that holds locks could stop the whole service.
void PolicyService::OnPause() { NFX_SERVICE_LOG("I", "OnPause", "Pause request ignored"); }

void PolicyService::OnContinue() { NFX_SERVICE_LOG("I", "OnContinue", "Continue request ignored"); }

bool PolicyService::OnUserControl(std::uint32_t code) {
    if (code == kStopUserControl) {
        OnStop();
        return true;
    }
    NFX_SERVICE_LOG("I", "OnUserControl", "Unsupported user control opcode (0x%08x)", code);
    return false;
}

}  // namespace nfx::host
