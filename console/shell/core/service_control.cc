#include "console/shell/core/service_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/trace_log.h"
#include "console/shell/core/service_link.h"
#include "console/shell/core/utilities.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "protocol/settings/protected_settings.h"

extern char** environ;

namespace nfx::console {
namespace {

constexpr std::string_view kParametersKey =
    "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters";

void Sleep(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::ScaleTimeout(ms)));
}

// Waits while the service stays in `pending`, as the manager's wait hints and checkpoints say.
// Returns the last state read.
std::uint32_t WaitWhilePending(const scm::Service& service, scm::ServiceStatus status,
                               std::uint32_t pending) {
    auto last_progress = std::chrono::steady_clock::now();
    std::uint32_t checkpoint = status.checkpoint;
    while (status.current_state == pending) {
        Sleep(std::clamp<std::uint32_t>(status.wait_hint / 10, 1000, 10000));
        if (service.QueryStatus(status) != 0) break;
        if (status.checkpoint > checkpoint) {
            checkpoint = status.checkpoint;
            last_progress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_progress >
                   std::chrono::milliseconds(platform::ScaleTimeout(status.wait_hint))) {
            break;
        }
    }
    return status.current_state;
}

// The shell's number for a failed start, for its error text.
std::uint32_t ShellCodeOf(int error) {
    switch (error) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EACCES:
        case EPERM:
            return 5;
        case ENOMEM:
            return 8;
        case ENOEXEC:
            return 11;
        default:
            return 0;
    }
}

}  // namespace

std::string GetModuleFolder() { return common::ProgramFolder(); }

namespace {

// The state root a process was started with ("" for the default one); nullopt when its
// environment cannot be read.
std::optional<std::string> StateRootOf(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t kMaxEnvironment = 1 << 20;
    std::string env;
    std::vector<char> chunk(16384);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        env.append(chunk.data(), static_cast<std::size_t>(n));
        if (env.size() >= kMaxEnvironment) break;
    }
    ::close(fd);
    constexpr std::string_view kName = "NFX_STATE_ROOT=";
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        const std::string_view entry(env.data() + at, end - at);
        if (entry.starts_with(kName)) {
            std::string root(entry.substr(kName.size()));
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            return root;
        }
        at = end + 1;
    }
    return std::string();
}

std::string OwnStateRoot() {
    const char* env = std::getenv("NFX_STATE_ROOT");
    std::string root = env != nullptr ? env : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

std::uint32_t FindServiceProcess() {
    const std::string own_root = OwnStateRoot();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    std::uint32_t count = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::vector<char> target(4096);
        const std::string link = "/proc/" + name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (n <= 0) continue;
        std::string path(target.data(), static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        const std::size_t slash = path.rfind('/');
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) != kServiceName) continue;
        const std::optional<std::string> root = StateRootOf(name);
        if (!root || *root == own_root) ++count;
    }
    ::closedir(proc);
    return count;
}

std::uint32_t StartService(Prompter& prompter, const std::string& program_folder) {
    if (ServiceLink::IsServiceActive()) return 0;
    if (platform::IsWin9xFamily()) {
        if (program_folder.empty()) {
            prompter.ShowMessage(
                "Unable to find the service program.\r Configuration information is corrupted.",
                "Service", BoxIcon::kError);
            common::TraceLog(common::kTraceError,
                             "StartService: Unable to find the service program");
            return 1;
        }
        const std::string program = program_folder + std::string(kServiceName);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addchdir_np(&actions, program_folder.c_str());
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            const std::string reason(ShellExecuteErrorText(ShellCodeOf(rc)));
            char text[512];
            std::snprintf(text, sizeof text, "Error starting service [%s]", reason.c_str());
            prompter.ShowMessage(text, "Service", BoxIcon::kError);
            common::TraceLog(common::kTraceError,
                             "StartService: Error starting service [Path => %s, Dir => %s, Reason "
                             "=> %s]",
                             program.c_str(), program_folder.c_str(), reason.c_str());
            return 1;
        }
        for (int i = 0; i < 10 && !ServiceLink::IsServiceActive(); ++i) Sleep(1000);
        return 0;
    }
    scm::ServiceManager manager;
    if (scm::ServiceManager::Open(scm::kScManagerConnect, manager) != 0) return 1;
    scm::Service service;
    if (manager.OpenService(kServiceName, scm::kServiceStart | scm::kServiceQueryStatus, service) !=
        0) {
        return 1;
    }
    scm::ServiceStatus status;
    if (service.Start() != 0 || service.QueryStatus(status) != 0) return 1;
    if (WaitWhilePending(service, status, scm::kServiceStartPending) != scm::kServiceRunning) {
        return 1;
    }
    for (int i = 0; i < 30 && !ServiceLink::IsServiceActive(); ++i) Sleep(1000);
    return 0;
}

std::uint32_t StopService() {
    if (!ServiceLink::IsServiceActive()) return 0;
    if (platform::IsWin9xFamily()) {
        reg::Key key;
        if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kWrite, key) !=
                0 ||
            key.SetDword("Halt9xService", host::ReadHaltValue()) != 0) {
            return 1;
        }
        for (int i = 0; i < 120; ++i) {
            if (FindServiceProcess() == 0) return 0;
            Sleep(1000);
        }
        return FindServiceProcess() == 0 ? 0 : 1;
    }
    scm::ServiceManager manager;
    if (scm::ServiceManager::Open(scm::kScManagerConnect, manager) != 0) return 1;
    scm::Service service;
    if (manager.OpenService(kServiceName,
                            scm::kServiceQueryStatus | scm::kServiceUserDefinedControl,
                            service) != 0) {
        return 1;
    }
    scm::ServiceStatus status;
    if (service.Control(kServiceHaltControl, status) != 0 || service.QueryStatus(status) != 0) {
        return 1;
    }
    if (status.current_state == scm::kServiceStopped) return 0;
    return WaitWhilePending(service, status, scm::kServiceStopPending) == scm::kServiceStopped ? 0
                                                                                               : 1;
}

}  // namespace nfx::console
