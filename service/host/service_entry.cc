#include "service/host/service_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/state_root.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "service/host/command_line.h"
#include "service/host/policy_service.h"
#include "service/host/service_messages.h"

namespace nfx::host {

namespace {

// -x and the halt request give up after this long (scaled); the Part leaves the bound open.
constexpr std::uint32_t kStopWaitMs = 120'000;
constexpr std::uint32_t kPollMs = 1000;
constexpr const char* kInstanceMutexName = "{00F70460-4746-11d6-8B28-00400559E7EC}";

[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string VersionText(const ServiceBase& service) {
    const ProductVersion v = service.version();
    return Format("%u.%u.%u.%u", v.ms >> 16, v.ms & 0xFFFFu, v.ls >> 16, v.ls & 0xFFFFu);
}

std::string CurrentDirectory() {
    char buffer[129];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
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

// 1 after the Windows 9x service process has ended; 0 when the halt value cannot be written or
// the process has not ended within the bound.
int RequestHalt9xService() {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key) !=
            0 ||
        key.SetDword("Halt9xService", ReadHaltValue()) != 0) {
        return 0;
    }
    Wait(kPollMs);
    return WaitForOtherServiceProcesses() ? 1 : 0;
}

std::string StopService(PolicyService& service) {
    if (service.win9x()) {
        return RequestHalt9xService() != 0 ? "Service stopped." : "Failed to stop the service.";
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
    const platform::Status sent = handle.Control(128, status);
    // A refused control (wrong caller, no answer) would leave the wait below polling a service
    // that never stops.
    if (sent != 0 && sent != platform::kErrorServiceCannotAcceptCtrl &&
        sent != platform::kErrorServiceNotActive) {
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

// The Windows 9x single-instance mutex: a lock file of the run folder held for the process's
// life.
class InstanceLock {
public:
    bool Acquire() {
        const std::string path = platform::CurrentStatePaths().run_dir + "/" + kInstanceMutexName;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~InstanceLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// The state root a process runs on (its NFX_STATE_ROOT; empty for the installed locations), or
// "?" when its environment cannot be read. The state root is the machine the product sees, so
// service processes of other state roots are not this machine's.
std::string StateRootOf(const char* pid) {
    std::ifstream in(std::string("/proc/") + pid + "/environ", std::ios::binary);
    if (!in) return "?";
    constexpr std::string_view kVariable = "NFX_STATE_ROOT=";
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.compare(0, kVariable.size(), kVariable) == 0)
            return entry.substr(kVariable.size());
    }
    return in.eof() ? "" : "?";
}

}  // namespace

int CountServiceProcesses() {
    int count = 0;
    const char* own = std::getenv("NFX_STATE_ROOT");
    const std::string own_root = own != nullptr ? own : "";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        // "pid (name) state ...": an ended process that nobody has reaped yet does not run.
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X') {
            continue;
        }
        const std::string name = line.substr(open + 1, close - open - 1);
        if (name.size() != kServiceName.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            same = same && std::tolower(static_cast<unsigned char>(name[i])) == kServiceName[i];
        }
        if (same && StateRootOf(entry->d_name) == own_root) ++count;
    }
    ::closedir(proc);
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
            sink.Show(Format("%s Version %s is %s.", name, VersionText(service).c_str(),
                             service.IsInstalled() ? "installed" : "not installed"));
            break;
        case CommandKind::kInstall: {
            if (command.exact_case && service.IsInstalled()) {
                show("The service is already installed.");
                break;
            }
            const std::string folder = command.operand.value_or(CurrentDirectory());
            platform::Status error = 0;
            if (!service.Install(folder, command.exact_case || service.win9x(), error)) {
                show(Format("Installation failed (%u).", error));
            } else {
                show(Format("%s Version %s installed.", name, VersionText(service).c_str()));
            }
            break;
        }
        case CommandKind::kUninstall: {
            if (!IsAuthorized(command.operand, ReadAuthorizationCode())) {
                show("Request denied.");
                break;
            }
            if (command.exact_case && !service.IsInstalled()) {
                show(Format("%s is not installed.", name));
                break;
            }
            platform::Status error = 0;
            if (!service.Uninstall(command.exact_case || service.win9x(), error)) {
                show(Format("Uninstall failed (%u).", error));
            } else {
                show(Format("%s uninstalled. You must delete the file %s yourself.", name,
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
    InstanceLock instance;
    if (ExecuteCommandLine(service, args, sink) == 0) {
        if (service.win9x() && !instance.Acquire()) return 0;  // a second instance
        if (service.StartDispatcher() == 0) return 1;
    }
    if (service.forced_shutdown()) {
        // The session end is emulated: the request is recorded, no real process is ended.
        service.LogEvent(scm::EventType::kInformation, kMsgText,
                         "Forced end of the session requested");
    }
    return static_cast<int>(service.status().win32_exit_code);
}

}  // namespace nfx::host
