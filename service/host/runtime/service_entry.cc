#include "service/host/runtime/service_entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/kobj/objects.h"
#include "platform/proc/process.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "protocol/reports/text_fields.h"
#include "service/engine/firewall_registration/security_center.h"
#include "service/host/adapters/adapter_log.h"
#include "service/host/core/command_line.h"
#include "service/host/core/service_messages.h"
#include "service/host/runtime/policy_service.h"

namespace nfx::host {

namespace {

// How long install and uninstall wait for their Security Center write before the program ends.
constexpr std::uint32_t kSecurityCenterExitWaitMs = 30000;

// -x and the halt request give up after this long (scaled): a service that never ends must not
// hold its caller for ever.
constexpr std::uint32_t kStopWaitMs = 120'000;
constexpr std::uint32_t kPollMs = 1000;
constexpr const char* kInstanceMutexName = "{00F70460-4746-11d6-8B28-00400559E7EC}";

std::string VersionText(const ServiceBase& service) {
    const ProductVersion v = service.version();
    return FormatText("%u.%u.%u.%u", v.ms >> 16, v.ms & 0xFFFFu, v.ls >> 16, v.ls & 0xFFFFu);
}

void Wait(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::ScaleTimeout(ms)));
}

// Waits until at most one nfxsvc process (the caller) runs; false when the bound passed first.
bool WaitForOtherServiceProcesses() {
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(kStopWaitMs);
    while (CountServiceProcesses() > 1) {
        if (platform::TickCount64() > deadline) return false;
        Wait(kPollMs);
    }
    return true;
}

enum class HaltResult { kStopped, kNotRunning, kFailed };

// Asks the Windows 9x service process to end through the halt value and waits for it. The value
// never outlives the request: a value left behind would stop the next start of the service.
// kFailed when the value cannot be written or the process has not ended within the bound.
HaltResult RequestHalt9xService() {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key) !=
        0) {
        return HaltResult::kFailed;
    }
    if (CountServiceProcesses() <= 1) {
        (void)key.DeleteValue("Halt9xService");  // one left by an earlier request
        return HaltResult::kNotRunning;
    }
    if (key.SetDword("Halt9xService", ReadHaltValue()) != 0) return HaltResult::kFailed;
    Wait(kPollMs);
    const bool ended = WaitForOtherServiceProcesses();
    // The service deletes the value when it sees it; one that was not seen goes now.
    (void)key.DeleteValue("Halt9xService");
    return ended ? HaltResult::kStopped : HaltResult::kFailed;
}

std::string NotRunningText(const PolicyService& service) {
    return FormatText("%s is not running.", service.name().c_str());
}

std::string StopService(PolicyService& service) {
    if (service.win9x()) {
        switch (RequestHalt9xService()) {
            case HaltResult::kStopped:
                return "Service stopped.";
            case HaltResult::kNotRunning:
                return NotRunningText(service);
            case HaltResult::kFailed:
                break;
        }
        return "Failed to stop the service.";
    }
    scm::ServiceManager manager;
    if (scm::ServiceManager::Open(scm::kScManagerAllAccess, manager) != 0) {
        return "Failed to stop the service (OpenSCManager).";
    }
    scm::Service handle;
    if (manager.OpenService(service.name(),
                            scm::kServiceQueryStatus | scm::kServiceUserDefinedControl,
                            handle) != 0) {
        return "Failed to stop the service (OpenService).";
    }
    scm::ServiceStatus status;
    const platform::Status sent = handle.Control(kStopUserControl, status);
    if (sent == platform::kErrorServiceNotActive) return NotRunningText(service);
    // A refused control (wrong caller, no answer) would leave the wait below polling a service
    // that never stops.
    if (sent != 0 && sent != platform::kErrorServiceCannotAcceptCtrl) {
        return "Failed to stop the service (ControlService).";
    }
    bool queried = handle.QueryStatus(status) == 0;
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(kStopWaitMs);
    while (queried && status.current_state != scm::kServiceStopped &&
           platform::TickCount64() < deadline) {
        const platform::Status w =
            handle.WaitForStatusChange(platform::ScaleTimeout(kPollMs), status);
        queried = w == 0 || (w == platform::kWaitTimeout && handle.QueryStatus(status) == 0);
    }
    queried = queried && status.current_state == scm::kServiceStopped;
    (void)WaitForOtherServiceProcesses();
    return queried ? "Service stopped." : "Failed to stop the service (ControlService).";
}

// The Windows 9x instance mutex, created owned and held for the process's life. False when
// another instance holds it (an existing mutex, or one this user may not open). Any other
// failure to create it lets the service run, as the system would.
bool AcquireInstanceMutex(kobj::Mutex& mutex) {
    const platform::Status s = kobj::Mutex::Create(kInstanceMutexName, true, nullptr, mutex);
    if (s == platform::kErrorAlreadyExists || s == platform::kErrorAccessDenied) {
        mutex.Close();
        return false;
    }
    return true;
}

}  // namespace

int CountServiceProcesses() {
    // The state root is the machine the product sees: service processes of other state roots (or
    // whose environment this caller may not read) are not this machine's.
    const char* own = std::getenv("NFX_STATE_ROOT");
    const std::string own_root = own != nullptr ? own : "";
    int count = 0;
    for (const proc::RunningProcess& p : proc::ListRunningProcesses()) {
        if (platform::EqualsNoCase(p.name, kServiceName) &&
            proc::ReadProcessEnvironmentVariable(p.pid, "NFX_STATE_ROOT") == own_root) {
            ++count;
        }
    }
    return count;
}

int ExecuteCommandLine(PolicyService& service, const std::vector<std::string>& args,
                       MessageSink& sink) {
    const ParsedCommand command = ParseCommandLine(args);
    if (command.kind == CommandKind::kRun) return 0;
    const auto show = [&](const std::string& text) {
        if (!command.quiet) sink.Show(text);
    };
    const char* name = service.name().c_str();
    switch (command.kind) {
        case CommandKind::kVersion:
            sink.Show(FormatText("%s Version %s is %s.", name, VersionText(service).c_str(),
                                 service.IsInstalled() ? "installed" : "not installed"));
            break;
        case CommandKind::kInstall: {
            if (command.exact_case && service.IsInstalled()) {
                show("The service is already installed.");
                break;
            }
            const std::string folder = command.operand.value_or(platform::CurrentDirectory());
            platform::Status error = 0;
            if (!service.Install(folder, command.exact_case || service.win9x(), error)) {
                show(FormatText("Installation failed (%u).", error));
            } else {
                service.security_center().SetFirewallState(true);
                // The request waits 2 s at most; this program must not end before the write does.
                (void)service.security_center().WaitIdle(kSecurityCenterExitWaitMs);
                show(FormatText("%s Version %s installed.", name, VersionText(service).c_str()));
            }
            break;
        }
        case CommandKind::kUninstall: {
            if (!IsAuthorized(command.operand, ReadAuthorizationCode())) {
                show("Request denied.");
                break;
            }
            if (command.exact_case && !service.IsInstalled()) {
                show(FormatText("%s is not installed.", name));
                break;
            }
            platform::Status error = 0;
            if (!service.Uninstall(command.exact_case || service.win9x(), error)) {
                show(FormatText("Uninstall failed (%u).", error));
            } else {
                service.security_center().RemoveFirewall();
                (void)service.security_center().WaitIdle(kSecurityCenterExitWaitMs);
                show(FormatText("%s uninstalled. You must delete the file %s yourself.", name,
                                platform::ProgramPath().c_str()));
            }
            break;
        }
        case CommandKind::kStop:
            if (!IsAuthorized(command.operand, ReadAuthorizationCode())) {
                show("Request denied.");
                break;
            }
            show(StopService(service));
            break;
        case CommandKind::kRun:
        case CommandKind::kNone:
            break;
    }
    return 1;
}

int RunService(const std::vector<std::string>& args, MessageSink& sink) {
    PolicyService service;
    kobj::Mutex instance;
    if (ExecuteCommandLine(service, args, sink) == 0) {
        if (service.win9x() && !AcquireInstanceMutex(instance)) return 0;  // a second instance
        if (service.StartDispatcher(kStopUserControl) == 0) return 1;
        // Where the console control handler serves (NT 4.0 and 2000), its logoff handling may
        // still use the work thread's objects: the clean-up waits for the thread's end.
        const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
        if (profile.platform_id == platform::PlatformId::kNt && profile.major <= 5 &&
            profile.minor == 0) {
            service.WaitWorkThreadEnded();
        }
    }
    if (service.forced_shutdown()) {
        // The session end is emulated: the request is recorded, no real process is ended.
        service.LogEvent(scm::EventType::kInformation, kMsgText,
                         "Forced end of the session requested (exit mode " +
                             std::to_string(service.exit_windows_mode()) + ")");
    }
    return static_cast<int>(service.status().win32_exit_code);
}

}  // namespace nfx::host
