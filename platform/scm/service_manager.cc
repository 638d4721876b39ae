#include "platform/scm/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/proc/process.h"
#include "platform/registry/registry.h"
#include "platform/scm/internal/control_wire.h"
#include "platform/scm/internal/manager_internal.h"
#include "platform/scm/internal/status_block.h"
#include "platform/scm/registry_tree.h"

namespace nfx::scm {

namespace {

using platform::Status;

constexpr std::uint32_t kControlTimeoutMs = 30'000;
constexpr std::uint32_t kStartTimeoutMs = 30'000;
constexpr std::uint32_t kDetachTimeoutMs = 10'000;

std::string ServiceKeyPath(std::string_view name) {
    return std::string(kServicesKey) + "\\" + std::string(name);
}

// Reads a service's database entry. 1060 when there is no such service.
// One above the highest tag of the other services in group.
std::uint32_t NextTag(std::string_view group, std::string_view except) {
    reg::Key services;
    std::uint32_t highest = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kServicesKey, reg::Access::kRead, services) !=
        0) {
        return 1;
    }
    std::string name;
    for (std::uint32_t i = 0; services.EnumSubKey(i, name) == 0; i++) {
        reg::Key service;
        std::string service_group;
        std::uint32_t tag = 0;
        if (platform::EqualsNoCase(name, except) ||
            services.OpenSubKey(name, reg::Access::kRead, service) != 0 ||
            service.GetString("Group", service_group) != 0 ||
            !platform::EqualsNoCase(service_group, group) || service.GetDword("Tag", tag) != 0) {
            continue;
        }
        if (tag > highest) highest = tag;
    }
    return highest + 1;
}

Status ReadConfig(std::string_view name, ServiceConfig& out, bool& marked_for_delete) {
    reg::Key key;
    if (const Status s = reg::Key::Open(reg::RootKey::kLocalMachine, ServiceKeyPath(name),
                                        reg::Access::kRead, key);
        s != 0) {
        return s == platform::kErrorFileNotFound ? platform::kErrorServiceDoesNotExist : s;
    }
    ServiceConfig c;
    if (key.GetDword("Type", c.service_type) != 0) return platform::kErrorServiceDoesNotExist;
    // A driver needs no image path: the system loads "System32\Drivers\<name>.sys" then.
    if (key.GetString("ImagePath", c.binary_path) != 0 && !IsDriverType(c.service_type)) {
        return platform::kErrorServiceDoesNotExist;
    }
    (void)key.GetDword("Start", c.start_type);
    (void)key.GetDword("ErrorControl", c.error_control);
    (void)key.GetString("Group", c.load_order_group);
    (void)key.GetMultiString("DependOnService", c.dependencies);
    (void)key.GetString("ObjectName", c.service_start_name);
    (void)key.GetString("DisplayName", c.display_name);
    (void)key.GetDword("Tag", c.tag);
    std::uint32_t flag = 0;
    marked_for_delete = key.GetDword("DeleteFlag", flag) == 0 && flag != 0;
    out = std::move(c);
    return platform::kSuccess;
}

// Serialises starters of one service across processes: <name>.status.start in the scm folder, open
// to the starters' user only (mode 0600): a file that another user may open, that user could lock
// and so hold every start back.
class StartLock {
public:
    explicit StartLock(std::string_view name)
        : fd_(internal::OpenPrivateLockFile(internal::StatusFilePath(name) + ".start")) {}
    ~StartLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    [[nodiscard]] bool Acquire() { return fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0; }

    // True while some starter holds the lock; taken as held by a user who may not open it.
    static bool Held(std::string_view name) {
        const int fd = ::open((internal::StatusFilePath(name) + ".start").c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == EACCES;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

private:
    int fd_;
};

std::uint32_t RequiredAccess(std::uint32_t control) {
    switch (control) {
        case kControlStop:
            return kServiceStop;
        case kControlPause:
        case kControlContinue:
        case kControlParamChange:
            return kServicePauseContinue;
        case kControlInterrogate:
            return kServiceInterrogate;
        default:
            break;
    }
    if (control >= kFirstUserControl && control <= kLastUserControl) {
        return kServiceUserDefinedControl;
    }
    return kServiceAllAccess;  // shutdown and session change: the system's own controls
}

}  // namespace

std::vector<std::string> SplitImagePath(std::string_view image_path) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    bool in_part = false;
    for (const char c : image_path) {
        if (c == '"') {
            quoted = !quoted;
            in_part = true;
        } else if (c == ' ' && !quoted) {
            if (in_part) parts.push_back(current);
            current.clear();
            in_part = false;
        } else {
            current.push_back(c);
            in_part = true;
        }
    }
    if (in_part) parts.push_back(current);
    return parts;
}

Status ServiceManager::Open(std::uint32_t access, ServiceManager& out) {
    if ((access & ~kScManagerConnect) != 0) {
        // Creating services writes the machine hive: the registry decides who may.
        reg::Key key;
        if (const Status s = reg::Key::Create(reg::RootKey::kLocalMachine, kServicesKey,
                                              reg::Access::kReadWrite, key);
            s != 0) {
            return s;
        }
    }
    out.access_ = access;
    out.open_ = true;
    return platform::kSuccess;
}

Status ServiceManager::CreateService(std::string_view name, const ServiceConfig& config,
                                     std::uint32_t access, Service& out) const {
    if (!open_) return platform::kErrorInvalidHandle;
    if ((access_ & kScManagerCreateService) == 0) return platform::kErrorAccessDenied;
    if (name.empty() || name.find('\\') != std::string_view::npos ||
        name.find('/') != std::string_view::npos || config.binary_path.empty()) {
        return platform::kErrorInvalidParameter;
    }
    ServiceConfig existing;
    bool marked = false;
    const Status found = ReadConfig(name, existing, marked);
    if (found == platform::kSuccess) {
        return marked ? platform::kErrorServiceMarkedForDelete : platform::kErrorServiceExists;
    }
    reg::Key key;
    if (const Status s = reg::Key::Create(reg::RootKey::kLocalMachine, ServiceKeyPath(name),
                                          reg::Access::kReadWrite, key);
        s != 0) {
        return s;
    }
    Status s = key.SetDword("Type", config.service_type);
    if (s == 0) s = key.SetDword("Start", config.start_type);
    if (s == 0) s = key.SetDword("ErrorControl", config.error_control);
    if (s == 0) s = key.SetExpandString("ImagePath", config.binary_path);
    if (s == 0)
        s = key.SetString("DisplayName", config.display_name.empty() ? name : config.display_name);
    if (s == 0) s = key.SetString("ObjectName", config.service_start_name);
    if (s == 0 && !config.load_order_group.empty())
        s = key.SetString("Group", config.load_order_group);
    if (s == 0 && !config.dependencies.empty()) {
        s = key.SetMultiString("DependOnService", config.dependencies);
    }
    if (s == 0 && config.request_tag && !config.load_order_group.empty()) {
        s = key.SetDword("Tag", NextTag(config.load_order_group, name));
    }
    if (s != 0) return s;
    out.name_ = std::string(name);
    out.access_ = access;
    out.seen_sequence_ = 0;
    return platform::kSuccess;
}

Status ServiceManager::OpenService(std::string_view name, std::uint32_t access,
                                   Service& out) const {
    if (!open_) return platform::kErrorInvalidHandle;
    ServiceConfig config;
    bool marked = false;
    if (const Status s = ReadConfig(name, config, marked); s != 0) return s;
    out.name_ = std::string(name);
    out.access_ = access;
    out.seen_sequence_ = 0;
    return platform::kSuccess;
}

Status Service::Delete() const {
    if ((access_ & kServiceDelete) == 0) return platform::kErrorAccessDenied;
    ServiceConfig config;
    bool marked = false;
    if (const Status s = ReadConfig(name_, config, marked); s != 0) return s;
    if (marked) return platform::kErrorServiceMarkedForDelete;
    reg::Key services;
    if (const Status s = reg::Key::Open(reg::RootKey::kLocalMachine, kServicesKey,
                                        reg::Access::kReadWrite, services);
        s != 0) {
        return s;
    }
    internal::StatusMapping mapping;
    if (mapping.Open(name_, false, false) == 0 && mapping.IsAttached()) {
        reg::Key key;
        Status s = services.OpenSubKey(name_, reg::Access::kReadWrite, key);
        if (s == 0) s = key.SetDword("DeleteFlag", 1);
        if (s != 0) return s;
        // The process may have detached between the check and the mark.
        if (mapping.IsAttached()) return platform::kSuccess;
    }
    return DeleteKeyTree(services, name_);
}

Status Service::QueryConfig(ServiceConfig& out) const {
    if ((access_ & kServiceQueryConfig) == 0) return platform::kErrorAccessDenied;
    bool marked = false;
    return ReadConfig(name_, out, marked);
}

Status Service::Start() const {
    if ((access_ & kServiceStart) == 0) return platform::kErrorAccessDenied;
    ServiceConfig config;
    bool marked = false;
    if (const Status s = ReadConfig(name_, config, marked); s != 0) return s;
    if (marked) return platform::kErrorServiceMarkedForDelete;
    if (config.start_type == kServiceDisabled) return platform::kErrorServiceDisabled;
    const std::vector<std::string> args = SplitImagePath(config.binary_path);
    if (args.empty()) return platform::kErrorFileNotFound;

    internal::StatusMapping mapping;
    if (const Status s = mapping.Open(name_, true, true); s != 0) return s;
    StartLock lock(name_);
    if (!lock.Acquire()) return platform::LastErrorStatus();
    // A dispatcher that has just reported stopped may still be detaching (joining its service
    // thread, closing its socket), which on a loaded machine can take a while.
    const std::uint64_t detach_deadline =
        platform::TickCount64() + platform::ScaleTimeout(kDetachTimeoutMs);
    while (mapping.IsAttached()) {
        if (mapping.Read().status.current_state != kServiceStopped ||
            platform::TickCount64() > detach_deadline) {
            return platform::kErrorServiceAlreadyRunning;
        }
        mapping.WaitForChange(mapping.Read().sequence, 10);
    }
    ServiceStatus starting;
    starting.current_state = kServiceStartPending;
    starting.wait_hint = kStartTimeoutMs;
    mapping.Write(starting, 0);

    pid_t pid = 0;
    if (const Status s = proc::SpawnDetached(args, pid); s != 0) {
        ServiceStatus failed;
        failed.win32_exit_code = s;
        mapping.Write(failed, 0);
        return s;
    }
    const std::uint64_t deadline =
        platform::TickCount64() + platform::ScaleTimeout(kStartTimeoutMs);
    for (;;) {
        const internal::StatusSnapshot snap = mapping.Read();
        if (mapping.IsAttached()) return platform::kSuccess;
        if (!proc::IsProcessRunning(pid)) {
            if (mapping.IsAttached()) return platform::kSuccess;
            ServiceStatus failed;
            failed.win32_exit_code = platform::kErrorProcessAborted;
            mapping.Write(failed, 0);
            return platform::kErrorProcessAborted;
        }
        if (platform::TickCount64() > deadline) return platform::kErrorServiceRequestTimeout;
        mapping.WaitForChange(snap.sequence, 50);
    }
}

Status Service::Control(std::uint32_t control, ServiceStatus& out) const {
    if (control == 0 || control > kLastUserControl) return platform::kErrorInvalidParameter;
    const std::uint32_t required = RequiredAccess(control);
    if ((access_ & required) != required) return platform::kErrorAccessDenied;
    internal::ControlRequest request{internal::kRequestMagic, control, 0, 0};
    internal::ControlReply reply{};
    if (const Status s = internal::SendControl(name_, request, reply); s != 0) return s;
    ServiceStatusWords words{};
    std::memcpy(words.data(), reply.status, sizeof reply.status);
    out = FromWords(words);
    return reply.result;
}

Status Service::QueryStatus(ServiceStatus& out) const {
    if ((access_ & kServiceQueryStatus) == 0) return platform::kErrorAccessDenied;
    internal::StatusMapping mapping;
    const Status opened = mapping.Open(name_, false, false);
    if (opened == platform::kErrorFileNotFound) {
        out = ServiceStatus{};
        return platform::kSuccess;
    }
    if (opened != 0) return opened;
    const internal::StatusSnapshot snap = mapping.Read();
    seen_sequence_ = snap.sequence;
    ServiceStatus status = snap.status;
    if (status.current_state != kServiceStopped && !mapping.IsAttached() &&
        !(status.current_state == kServiceStartPending && StartLock::Held(name_))) {
        // The service process has gone without reporting stopped.
        status.current_state = kServiceStopped;
        status.controls_accepted = 0;
        status.checkpoint = 0;
        status.wait_hint = 0;
        status.win32_exit_code = platform::kErrorProcessAborted;
    }
    out = status;
    return platform::kSuccess;
}

Status Service::WaitForStatusChange(std::uint32_t timeout_ms, ServiceStatus& out) const {
    if ((access_ & kServiceQueryStatus) == 0) return platform::kErrorAccessDenied;
    internal::StatusMapping mapping;
    if (const Status s = mapping.Open(name_, false, false); s != 0) return s;
    if (!mapping.WaitForChange(seen_sequence_, timeout_ms)) return platform::kWaitTimeout;
    return QueryStatus(out);
}

namespace internal {

Status SendControl(std::string_view name, const internal::ControlRequest& request,
                   internal::ControlReply& reply) {
    const std::string path = internal::ControlSocketPath(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return platform::kErrorFilenameExcedRange;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::LastErrorStatus();
    Status status = platform::kSuccess;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        status = (errno == ENOENT || errno == ECONNREFUSED) ? platform::kErrorServiceNotActive
                                                            : platform::LastErrorStatus();
    } else if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) !=
               static_cast<ssize_t>(sizeof request)) {
        status = platform::kErrorServiceNotActive;
    } else {
        pollfd p{fd, POLLIN, 0};
        const int timeout = static_cast<int>(platform::ScaleTimeout(kControlTimeoutMs));
        int ready = 0;
        do {
            ready = ::poll(&p, 1, timeout);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            status = platform::kErrorServiceRequestTimeout;
        } else {
            std::uint8_t buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
            std::optional<internal::ControlReply> decoded;
            if (n > 0 && static_cast<std::size_t>(n) <= sizeof buffer) {
                decoded = internal::DecodeRecord<internal::ControlReply>(
                    {buffer, static_cast<std::size_t>(n)}, internal::kReplyMagic);
            }
            if (decoded) {
                reply = *decoded;
            } else {
                // The service closed the connection without a reply: it ended meanwhile.
                status = platform::kErrorServiceNotActive;
            }
        }
    }
    ::close(fd);
    return status;
}

void OnServiceProcessDetached(std::string_view service_name) {
    std::uint32_t flag = 0;
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, ServiceKeyPath(service_name),
                       reg::Access::kRead, key) != 0 ||
        key.GetDword("DeleteFlag", flag) != 0 || flag == 0) {
        return;
    }
    key.Close();
    reg::Key services;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kServicesKey, reg::Access::kReadWrite,
                       services) == 0) {
        (void)DeleteKeyTree(services, service_name);
    }
}

}  // namespace internal

}  // namespace nfx::scm
