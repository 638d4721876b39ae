#pragma once
// The controller side of service control: the service database and the operations of the
// console, the installers and the service program's own commands.
//
// Database: each service is the key HKLM "SYSTEM\CurrentControlSet\Services\<name>" with the
// values "Type", "Start", "ErrorControl" (DWORD), "ImagePath" (expandable string: the program's
// full path, quoted when it holds a blank, optionally followed by arguments), "DisplayName",
// "ObjectName" (string) and, when given, "Group" (string) and "DependOnService" (multi-string).
// A key without "Type" and "ImagePath" (for example one holding only a service's "Parameters")
// is no service. Writing the database needs write access to the machine hive (root), which the
// registry enforces.
//
// Running services: StartService spawns the program detached (its own session, no shell, standard
// streams on /dev/null, the caller's environment) and waits until its dispatcher has attached.
// Status comes from the service's status block in shared memory (internal/status_block.h); a
// service whose process has gone without reporting stopped reads stopped with exit code 1067.
// Controls go over the service's control socket, where the service process checks the caller's
// credentials (dispatcher.h).
//
// Objects are used by one thread at a time; distinct objects may be used from different threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/scm/service_types.h"

namespace nfx::scm {

// Manager access rights.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;

// Service access rights.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceConfig {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t start_type = kServiceAutoStart;
    std::uint32_t error_control = kServiceErrorNormal;
    std::string binary_path;
    std::string load_order_group;
    std::vector<std::string> dependencies;
    std::string service_start_name = "LocalSystem";
    std::string display_name;
    // A tag within the load-order group ("Tag"): asked for at creation, one above the highest
    // tag of the group's services; 0 for none.
    bool request_tag = false;
    std::uint32_t tag = 0;
};

// The program and arguments of an "ImagePath" text: a leading double-quoted path or the text up to
// the first blank, then blank-separated arguments (double quotes group blanks). Empty for an empty
// text.
[[nodiscard]] std::vector<std::string> SplitImagePath(std::string_view image_path);

class Service;

class ServiceManager {
public:
    // Opens the manager. Create access (kScManagerCreateService, kScManagerAllAccess) needs write
    // access to the machine hive: 5 otherwise.
    [[nodiscard]] static platform::Status Open(std::uint32_t access, ServiceManager& out);

    // Adds a service to the database. 1073 when it exists, 1072 when a service of that name is
    // marked for deletion, 87 for an empty name or path, 5 without create access.
    [[nodiscard]] platform::Status CreateService(std::string_view name, const ServiceConfig& config,
                                                 std::uint32_t access, Service& out) const;
    // 1060 when no such service exists.
    [[nodiscard]] platform::Status OpenService(std::string_view name, std::uint32_t access,
                                               Service& out) const;

    [[nodiscard]] bool is_open() const { return open_; }

private:
    std::uint32_t access_ = 0;
    bool open_ = false;
};

class Service {
public:
    // Removes the service from the database with its whole key. A running service is marked and
    // removed when its process stops (1072 when already marked). 5 without delete access.
    [[nodiscard]] platform::Status Delete() const;
    [[nodiscard]] platform::Status QueryConfig(ServiceConfig& out) const;

    // Starts the service's program and waits (30 s, scaled) until it has attached. 1056 when it
    // runs already, 1058 when disabled, 1072 when marked for deletion, 1067 when the process ended
    // before attaching, 1053 on time-out, or the status of a failed spawn.
    [[nodiscard]] platform::Status Start() const;

    // Sends a control and returns the service's status after its handler ran. 1062 when the
    // service does not run, 1053 when it did not answer within 30 s (scaled), 5 without the right
    // (this handle's access, or the service's check of the caller), 1052 for a control outside
    // the accepted set, 1061 while the service cannot take controls.
    [[nodiscard]] platform::Status Control(std::uint32_t control, ServiceStatus& out) const;

    // The status block; a never-started service reads stopped.
    [[nodiscard]] platform::Status QueryStatus(ServiceStatus& out) const;
    // Waits up to timeout_ms for the status to change from the report seen by the last
    // QueryStatus or WaitForStatusChange of this object (at once when it already has), then reads
    // it. kWaitTimeout (258) when nothing changed.
    [[nodiscard]] platform::Status WaitForStatusChange(std::uint32_t timeout_ms,
                                                       ServiceStatus& out) const;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] bool is_open() const { return !name_.empty(); }

private:
    friend class ServiceManager;
    std::string name_;
    std::uint32_t access_ = 0;
    mutable std::uint32_t seen_sequence_ = 0;
};

}  // namespace nfx::scm
