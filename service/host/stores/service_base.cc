#include "service/host/stores/service_base.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/adapters/adapters.h"
#include "service/host/core/service_messages.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {

namespace {

std::string QuotedProgramPath() {
    const std::string path = platform::ProgramPath();
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

ServiceBase::ServiceBase(std::string_view name)
    : name_(name.substr(0, 63)), display_name_(kDisplayName), version_(CurrentProductVersion()) {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    win9x_ = platform::IsWin9xFamily(profile);
    xp_ = !win9x_ && profile.major == 5 && profile.minor != 0;
    status_.wait_hint = kDefaultWaitHint;
    accept_stop_ = reg::ReadDword(reg::RootKey::kLocalMachine, kInstallOptionsKey, "SCMAcceptStop")
                       .value_or(0) != 0;
}

ServiceBase::~ServiceBase() = default;

void ServiceBase::Run() {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(5000));
}

scm::ServiceStatus ServiceBase::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::uint32_t ServiceBase::ControlsAccepted(std::uint32_t state) const {
    if (state == scm::kServiceStartPending) return 0;
    return scm::kAcceptShutdown | (xp_ ? scm::kAcceptSessionChange : 0u) |
           (accept_stop_ ? scm::kAcceptStop : 0u);
}

namespace {

// The adapter modules' lines in the service log.
AdapterLog ServiceAdapterLog() {
    return [](std::string_view source, std::string_view function, std::string_view level,
              const std::string& text) { ServiceLog(text, source, 0, function, level); };
}

}  // namespace

bool ServiceBase::IsInstalled() const {
    if (win9x_) {
        return reg::ReadString(reg::RootKey::kLocalMachine, kRunServicesKey, name_).has_value();
    }
    // A question that changes nothing needs no administrator.
    scm::ServiceManager manager;
    scm::Service service;
    return scm::ServiceManager::Open(scm::kScManagerConnect, manager) == 0 &&
           manager.OpenService(name_, scm::kServiceQueryConfig, service) == 0;
}

bool ServiceBase::Install(std::string_view directory, bool use_scm, platform::Status& error) {
    const std::string program = QuotedProgramPath();
    if (win9x_) {
        if (IsInstalled()) return true;
        reg::Key key;
        error = reg::Key::Create(reg::RootKey::kLocalMachine, kRunServicesKey,
                                 reg::Access::kReadWrite, key);
        if (error == 0) error = key.SetString(name_, program);
        if (error != 0) return false;
    } else if (use_scm) {
        scm::ServiceManager manager;
        error = scm::ServiceManager::Open(scm::kScManagerAllAccess, manager);
        if (error != 0) return false;
        scm::ServiceConfig config;
        config.binary_path = program;
        config.display_name = display_name_;
        scm::Service service;
        error = manager.CreateService(name_, config, scm::kServiceAllAccess, service);
        if (error != 0) return false;
        SaveSettings();
        reg::Key source;
        error = reg::Key::Create(reg::RootKey::kLocalMachine, kEventSourceKey,
                                 reg::Access::kReadWrite, source);
        if (error != 0) return false;
        // The source works without its values: a failed write leaves the entry as far as written.
        if (source.SetExpandString("EventMessageFile", platform::ProgramPath()) == 0) {
            (void)source.SetDword("TypesSupported", 7);
        }
        LogEvent(scm::EventType::kInformation, kMsgInstalled, name_);
    }
    // The configuration folder, when none is set yet, is the state root's home folder: the
    // installation folder defaults to the current one, which may be any folder at all.
    if (WriteServiceParameters(directory) != 0 ||
        WriteProductValues(platform::CurrentStatePaths().home_dir) != 0) {
        error = platform::kErrorAccessDenied;
        return false;
    }
    // The adapters the drivers serve get their parameter keys with the defaults.
    AdapterTable adapters(ServiceAdapterLog());
    (void)adapters.InitApplication(false);
    const std::uint32_t adapter_result = WriteAdapterParameters(adapters);
    adapters.DeinitApplication();
    if (adapter_result != 0) {
        error = platform::kErrorAccessDenied;
        return false;
    }
    // Without its protected settings the service would run on built-in defaults nobody can change
    // (the protected hive refused, e.g. a file planted by another user): a failure.
    error = WriteProtectedDefaults();
    if (error != 0) {
        LogEvent(scm::EventType::kError, kMsgText,
                 "The protected settings cannot be written (error " + std::to_string(error) +
                     "); the service is not installed completely");
        return false;
    }
    return true;
}

bool ServiceBase::Uninstall(bool use_scm, platform::Status& error) {
    if (win9x_) {
        reg::Key key;
        error = reg::Key::Open(reg::RootKey::kLocalMachine, kRunServicesKey,
                               reg::Access::kReadWrite, key);
        if (error != 0) return false;
        (void)key.DeleteValue(name_);
    } else if (use_scm) {
        scm::ServiceManager manager;
        error = scm::ServiceManager::Open(scm::kScManagerAllAccess, manager);
        if (error != 0) return false;
        scm::Service service;
        error = manager.OpenService(name_, scm::kServiceDelete, service);
        if (error == 0) error = service.Delete();
        LogEvent(error == 0 ? scm::EventType::kInformation : scm::EventType::kError,
                 error == 0 ? kMsgRemoved : kMsgNotRemoved, name_);
        if (error != 0) return false;
    }
    {
        // Failures to remove an adapter's keys are counted, not reported.
        AdapterTable adapters(ServiceAdapterLog());
        (void)adapters.InitApplication(false);
        (void)DeleteAdapterParametersAll(adapters);
        adapters.DeinitApplication();
    }
    if (DeleteServiceParameters(win9x_) != 0) {
        error = platform::kErrorAccessDenied;
        return false;
    }
    error = platform::kSuccess;
    return true;
}

void ServiceBase::LogEvent(scm::EventType type, std::uint32_t id, std::string_view insert1,
                           std::string_view insert2, std::string_view insert3) {
    if (win9x_) return;
    std::vector<std::string> inserts;
    for (const std::string_view s : {insert1, insert2, insert3}) {
        if (!s.empty()) inserts.emplace_back(s);
    }
    std::lock_guard lock(event_mutex_);
    if (!event_source_) event_source_.emplace(name_, ServiceMessageTable());
    (void)event_source_->Report(type, id, inserts);
}

void ServiceBase::SetStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t checkpoint,
                            std::uint32_t wait_hint, std::uint32_t specific_code) {
    if (win9x_) return;
    std::lock_guard lock(status_mutex_);
    status_.service_type = scm::kServiceWin32OwnProcess;
    status_.current_state = state;
    status_.controls_accepted = ControlsAccepted(state);
    status_.service_specific_exit_code = specific_code;
    status_.win32_exit_code = specific_code != 0 ? platform::kErrorServiceSpecificError : exit_code;
    status_.checkpoint = checkpoint == 0 ? status_.checkpoint + 1 : checkpoint;
    status_.wait_hint = wait_hint;
    if (handle_ != 0) scm::SetServiceStatus(handle_, status_);
}

int ServiceBase::StartDispatcher(std::uint32_t termination_control) {
    if (win9x_) {
        ServiceMain();
        return 1;
    }
    const scm::DispatcherOptions options{.termination_control = termination_control};
    return scm::StartServiceCtrlDispatcher(
               name_, [this] { ServiceMain(); }, options) == 0
               ? 1
               : 0;
}

void ServiceBase::ServiceMain() {
    if (!win9x_) {
        const scm::StatusHandle handle = scm::RegisterServiceCtrlHandlerEx(
            name_, [this](std::uint32_t control, std::uint32_t event_type, const void* data) {
                return HandlerEx(control, event_type, data);
            });
        if (handle == 0) {
            LogEvent(scm::EventType::kError, kMsgCtrlHandlerNotInstalled);
            return;
        }
        std::lock_guard lock(status_mutex_);
        handle_ = handle;
    }
    if (Initialize()) {
        SetRunning(true);
        {
            std::lock_guard lock(status_mutex_);
            status_.win32_exit_code = 0;
            status_.checkpoint = 0;
            status_.wait_hint = kDefaultWaitHint;
        }
        Run();
    }
    SetStatus(scm::kServiceStopped, status().win32_exit_code);
}

bool ServiceBase::Initialize() {
    SetStatus(scm::kServiceStartPending, 0, 0, kDefaultWaitHint);
    const bool ok = OnInit();
    {
        std::lock_guard lock(status_mutex_);
        status_.win32_exit_code = ok ? 0 : platform::kErrorServiceSpecificError;
        status_.checkpoint = 0;
        status_.wait_hint = kDefaultWaitHint;
    }
    if (!ok) {
        LogEvent(scm::EventType::kError, kMsgFailedInit);
        return false;
    }
    LogEvent(scm::EventType::kInformation, kMsgStarted);
    SetStatus(scm::kServiceRunning, 0, 0, kDefaultWaitHint);
    return true;
}

void ServiceBase::Handler(std::uint32_t control) {
    switch (control) {
        case scm::kControlStop:
            SetStatus(scm::kServiceStopPending);
            OnStop();
            LogEvent(scm::EventType::kInformation, kMsgStopped);
            return;
        case scm::kControlPause:
            SetStatus(scm::kServicePausePending);
            OnPause();
            {
                std::lock_guard lock(status_mutex_);
                status_.current_state = scm::kServicePaused;
            }
            return;
        case scm::kControlContinue:
            SetStatus(scm::kServiceContinuePending);
            OnContinue();
            {
                std::lock_guard lock(status_mutex_);
                status_.current_state = scm::kServiceRunning;
            }
            return;
        case scm::kControlInterrogate:
            OnInterrogate();
            return;
        case scm::kControlShutdown:
            SetStatus(scm::kServiceStopPending);
            OnShutdown();
            LogEvent(scm::EventType::kInformation, kMsgStopped);
            return;
        default:
            break;
    }
    if (control >= scm::kFirstUserControl && control <= scm::kLastUserControl &&
        OnUserControl(control)) {
        return;
    }
    LogEvent(scm::EventType::kError, kMsgBadRequest);
}

std::uint32_t ServiceBase::HandlerEx(std::uint32_t control, std::uint32_t event_type,
                                     const void* data) {
    if (!xp_ || control != scm::kControlSessionChange) {
        Handler(control);
        return 0;
    }
    const auto* session = static_cast<const scm::SessionNotification*>(data);
    const char* text = nullptr;
    switch (event_type) {
        case scm::kWtsConsoleConnect:
            text = "A session was connected to the console session";
            break;
        case scm::kWtsConsoleDisconnect:
            text = "A session was disconnected from the console session";
            break;
        case scm::kWtsSessionLogon:
            text = "A user has logged on to the session";
            break;
        case scm::kWtsSessionLogoff:
            text = "A user has logged off the session";
            break;
        default:
            break;
    }
    if (text != nullptr) {
        NFX_SERVICE_LOG("I", "HandlerEx", "%s", text);
        if (session != nullptr) {
            if (event_type == scm::kWtsConsoleConnect || event_type == scm::kWtsSessionLogon) {
                OnSessionLogon(session->session_id);
            } else {
                OnSessionLogoff(session->session_id);
            }
        }
    }
    const scm::ServiceStatus current = status();
    std::lock_guard lock(status_mutex_);
    if (handle_ != 0) scm::SetServiceStatus(handle_, current);
    return 0;
}

}  // namespace nfx::host
