#pragma once
// ServiceBase: the service program's binding to service control. It holds the service's names,
// version and status block, installs and removes the service (service database entry, event
// source, parameters; on Windows 9x the "RunServices" entry), reports status, runs the control
// dispatcher and turns controls into calls of its virtual operations.
//
// Threads: the dispatcher thread (the program's main thread) calls Handler/HandlerEx and so
// OnStop, OnShutdown, OnPause, OnContinue, OnInterrogate and OnUserControl; the service thread
// runs ServiceMain and Run. Both write the status block; status_mutex_ makes each report one
// update in a defined order (lock order: status_mutex_, then the dispatcher's own lock).
// On the Windows 9x profiles there is no service control: StartDispatcher calls ServiceMain on
// the calling thread and status reports and event-log entries are skipped.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/event_log.h"
#include "platform/scm/service_types.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {

inline constexpr std::uint32_t kDefaultWaitHint = 60'000;

class ServiceBase {
public:
    explicit ServiceBase(std::string_view name);
    virtual ~ServiceBase();
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    virtual void SaveSettings() {}
    // Runs the service until it stops. The base sleeps in 5-second steps while running.
    virtual void Run();
    virtual bool OnInit() { return true; }
    virtual void OnStop() {}
    virtual void OnInterrogate() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}
    // True when the code was handled.
    virtual bool OnUserControl(std::uint32_t /*code*/) { return false; }
    // Session-change notifications (XP profile): logon 5 / console connect 1 and logoff 6 /
    // console disconnect 2.
    virtual void OnSessionLogon(std::uint32_t /*session_id*/) {}
    virtual void OnSessionLogoff(std::uint32_t /*session_id*/) {}

    // NT family: the service is in the service database. Windows 9x: the "RunServices" value
    // exists.
    [[nodiscard]] bool IsInstalled() const;
    // Installs for the store folder directory. use_scm false (NT family) writes only the
    // parameters. False with error set on failure; what was done so far stays.
    [[nodiscard]] bool Install(std::string_view directory, bool use_scm, platform::Status& error);
    // Removes the service; use_scm false leaves the service database untouched. The parameters go
    // only on success; the event source key stays.
    [[nodiscard]] bool Uninstall(bool use_scm, platform::Status& error);

    // NT family only: one entry of the service's event source (category 0, the non-empty inserts).
    void LogEvent(scm::EventType type, std::uint32_t id, std::string_view insert1 = {},
                  std::string_view insert2 = {}, std::string_view insert3 = {});
    // NT family only: reports state with the controls accepted in force; a checkpoint of 0 means
    // the previous one plus one; a service-specific code makes the exit code 1066.
    void SetStatus(std::uint32_t state, std::uint32_t exit_code = 0, std::uint32_t checkpoint = 0,
                   std::uint32_t wait_hint = kDefaultWaitHint, std::uint32_t specific_code = 0);
    // NT family: runs the dispatcher until the service has stopped; 1 on success, 0 when the
    // dispatcher could not run. SIGTERM and SIGINT then deliver termination_control (0: the
    // signals are left alone). Windows 9x: ServiceMain on this thread; 1.
    [[nodiscard]] int StartDispatcher(std::uint32_t termination_control = 0);

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] ProductVersion version() const { return version_; }
    [[nodiscard]] scm::ServiceStatus status() const;
    [[nodiscard]] bool running() const { return running_.load(); }
    [[nodiscard]] bool win9x() const { return win9x_; }

protected:
    void SetRunning(bool running) { running_.store(running); }
    [[nodiscard]] bool xp() const { return xp_; }

private:
    void ServiceMain();
    bool Initialize();
    void Handler(std::uint32_t control);
    std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t event_type, const void* data);
    std::uint32_t ControlsAccepted(std::uint32_t state) const;

    std::string name_;
    std::string display_name_;
    ProductVersion version_;
    bool win9x_ = false;
    bool xp_ = false;
    bool accept_stop_ = false;
    std::atomic<bool> running_{false};
    mutable std::mutex status_mutex_;  // guards status_ and handle_
    scm::ServiceStatus status_;
    scm::StatusHandle handle_ = 0;
    std::mutex event_mutex_;  // guards event_source_
    std::optional<scm::EventSource> event_source_;
};

}  // namespace nfx::host
