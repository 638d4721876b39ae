// The threads the work thread starts and stops: the configuration manager NfxCfgMgr, the engine
// with application control (and the timer task's view of the host), the catalog monitor, the
// logon socket; and the audit of the logged-on user.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "service/appcontrol/app_control.h"
#include "service/appcontrol/host_tdi_device.h"
#include "service/engine/adapter_table.h"
#include "service/engine/dispatcher/dispatcher.h"
#include "service/engine/firewall_registration/security_center.h"
#include "service/engine/loader/loader_services.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/reports/timer_host.h"
#include "service/host/runtime/internal/service_hooks.h"
#include "service/host/runtime/internal/service_platform.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/runtime/service_flags.h"
#include "service/host/runtime/thread_join.h"
#include "service/host/stores/adapter_commands.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {

namespace {

using internal::AdapterLogToServiceLog;
using internal::Win9xFamily;

// A task of the engine that says in the service log when it starts and when it has ended (its
// object destroyed), on its own thread.
class LoggedTask final : public engine::ServiceTask {
public:
    LoggedTask(engine::StopEvent stop_event, std::unique_ptr<engine::ServiceTask> task,
               std::string name)
        : ServiceTask(std::move(stop_event)), task_(std::move(task)), name_(std::move(name)) {}
    ~LoggedTask() override {
        task_.reset();
        if (started_) NFX_SERVICE_LOG("I", name_.c_str(), "%s task stopped", name_.c_str());
    }
    bool IsRunning() override { return task_->IsRunning(); }
    bool RequestStop() override { return task_->RequestStop(); }
    bool Wait(std::uint32_t timeout_ms) override { return task_->Wait(timeout_ms); }
    std::uint32_t Run() override {
        started_ = true;
        NFX_SERVICE_LOG("I", name_.c_str(), "%s task started (0x%08x)", name_.c_str(),
                        platform::CurrentThreadId());
        return task_->Run();
    }

private:
    std::unique_ptr<engine::ServiceTask> task_;
    std::string name_;
    bool started_ = false;
};

engine::TaskDefinition Logged(engine::TaskDefinition task) {
    auto make = std::move(task.make);
    task.make = [make = std::move(make), name = task.name](engine::StopEvent stop) {
        return std::unique_ptr<engine::ServiceTask>(
            std::make_unique<LoggedTask>(stop, make(stop), name));
    };
    return task;
}

// The engine's view of the adapter table: the shared block's copy of the records and each
// provisioned adapter's group.
engine::EngineHost EngineHostOf(const AdapterTable& table, engine::SecurityCenter& center) {
    engine::EngineHost host;
    host.copy_adapter_table = [&table](std::vector<storage::SharedAdapterEntry>& out) {
        std::vector<std::uint8_t> area(255 * kSharedAdapterEntrySize);
        std::uint8_t count = 0;
        if (!table.CopyAdapterTable(area, count)) return false;
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(&out[i], area.data() + i * kSharedAdapterEntrySize,
                        kSharedAdapterEntrySize);
        }
        return true;
    };
    host.adapter_info = [&table](std::uint32_t instance) -> std::optional<std::uint32_t> {
        if (instance > 0xFF) return std::nullopt;
        return GetAdapterInfo(table, static_cast<std::uint8_t>(instance));
    };
    host.set_firewall_state = [&center](bool on) { center.SetFirewallState(on); };
    return host;
}

}  // namespace

void PolicyService::StartICMThread() {
    if ((task_mask_ & kTaskConfigManager) != 0) {
        NFX_SERVICE_LOG("I", "StartICMThread", "ICM task disabled");
        return;
    }
    if (!running() || icm_thread_.joinable()) return;
    if (!icm_wake_.IsValid() && kobj::Event::Create("", false, false, nullptr, icm_wake_) != 0) {
        NFX_SERVICE_LOG("E", "StartICMThread", "Failed to create ICM thread (%u)", 8u);
        return;
    }
    (void)driver_events_->NFXInitPnPEvent();
    try {
        StartThreadAndWaitBegun([this](std::promise<void>* begun) { NfxCfgMgr(begun); },
                                icm_thread_, icm_ended_);
    } catch (const std::system_error& e) {
        NFX_SERVICE_LOG("E", "StartICMThread", "Failed to create ICM thread (%u)",
                        static_cast<unsigned>(e.code().value()));
    }
}

void PolicyService::StopICMThread() {
    if (!icm_thread_.joinable()) return;
    (void)icm_wake_.Set();
    JoinReporting(icm_thread_, icm_ended_, "StopICMThread");
    (void)driver_events_->NFXDeinitPnPEvent();
}

void PolicyService::NfxCfgMgr(std::promise<void>* begun) {
    NFX_SERVICE_LOG("I", "NfxCfgMgr", "ICM thread created (0x%08x)", platform::CurrentThreadId());
    begun->set_value();
    ServiceFlags& flags = flags_;
    while (!flags.stop_requested.load() && !flags.shutdown_requested.load()) {
        std::vector<kobj::Waitable*> objects{&icm_wake_};
        kobj::Event* unload = driver_events_->unload_event();
        kobj::Event* pnp = driver_events_->pnp_event();
        if (unload != nullptr) objects.push_back(unload);
        if (pnp != nullptr) objects.push_back(pnp);
        const kobj::WaitResult r = kobj::WaitForMultiple(objects, false, platform::kInfinite);
        if (r.status != kobj::WaitStatus::kSignalled) break;
        if (objects[r.index] == unload) {
            NFX_SERVICE_LOG("I", "NfxCfgMgr", "Driver unload event");
            if (engine_device_.backend) {
                // The engine's daemon ended: the work thread unbinds the adapters and takes the
                // daemon up again when it returns; the service keeps running.
                engine_gone_.store(true);
                continue;
            }
            flags.stop_requested.store(true);
            SetRunning(false);
            (void)termination_event_.Set();
            break;
        }
        if (flags.AnySet() || objects[r.index] == &icm_wake_) break;
        for (;;) {  // plug and play: bind what came, unbind what went, one at a time
            const std::vector<std::uint8_t> before = table_->DriverAdapterIds();
            if (!table_->QueryDriverAdapterIds()) {
                NFX_SERVICE_LOG("E", "NfxCfgMgr", "Failed to query adapter bindings");
                break;
            }
            const std::vector<std::uint8_t> now = table_->DriverAdapterIds();
            const auto missing = [](const std::vector<std::uint8_t>& in, std::uint8_t id) {
                return std::find(in.begin(), in.end(), id) == in.end();
            };
            bool changed = false;
            for (const std::uint8_t id : now) {
                if (missing(before, id)) {
                    (void)sessions_->NfxBindAdapter(id);
                    changed = true;
                    break;
                }
            }
            if (!changed) {
                for (const std::uint8_t id : before) {
                    if (missing(now, id)) {
                        (void)sessions_->NfxUnbindAdapter(id);
                        changed = true;
                        break;
                    }
                }
            }
            if (!changed) break;
        }
    }
    NFX_SERVICE_LOG("I", "NfxCfgMgr", "ICM thread terminated");
}

bool PolicyService::StartICHThread() {
    if ((task_mask_ & kTaskEngine) != 0) {
        NFX_SERVICE_LOG("I", "StartICHThread", "VAZ task disabled");
        return true;
    }
    // Windows 9x: the engine starts once every open session has its profile applied.
    while (Win9xFamily() && running() && features_ && !features_->AllProfilesApplied()) {
        (void)termination_event_.WaitFor(1000);
    }
    if (!running()) return true;
    if (!handlers_ && components_.make_handlers) handlers_ = components_.make_handlers();
    if (!handlers_) {
        // The product's dispatcher over the host's adapters, the policy loader and application
        // control.
        auto adapters = std::make_unique<EngineAdapters>(*this, *table_, parameters_.limits);
        adapters->set_activity_lookups(EngineActivityLookups());
        adapter_services_ = std::move(adapters);
        engine::DispatchServices services;
        services.adapters = adapter_services_.get();
        // The stored configuration's loader and the process's schedule table serve by default.
        services.application = &app_commands_;
        services.logged_on_user = [this] {
            return user_ ? user_->CurrentUserName() : std::string();
        };
        handlers_ = std::make_unique<engine::ConfigDispatcher>(std::move(services));
    }
    engine::EngineOptions options;
    options.handlers = handlers_.get();
    options.logged_on_user = [this] { return user_ ? user_->CurrentUserName() : std::string(); };
    // The engine's five tasks, with application control's own three in their places.
    options.tasks = engine::DefaultEngineTasks(handlers_ ? *handlers_ : unavailable_handlers_);
    for (engine::TaskDefinition& task : options.tasks) {
        if (task.name == "TimerSrv") task = engine::TimerSrvTask(MakeTimerServices());
        if (task.name == "AppHandler") {
            // The TDI filter host may start after the service, end and be started again: the
            // handler follows its registration (WatchTdiFilterHost).
            appcontrol::AppHandlerOptions handler;
            handler.follow_device = true;
            task = appcontrol::AppHandlerTask(handler);
        }
        if (task.name == "AppWaitSrv") task = appcontrol::AppWaitSrvTask();
        if (task.name == "TrustSrv") task = appcontrol::TrustSrvTask();
        task = Logged(std::move(task));
    }
    engine::SetEngineHost(EngineHostOf(*table_, security_center_));
    appcontrol::InstallRepositoryHooks();
    engine::SetFilteredRecordLoader([this](const NfxDnsARecord& record) {
        return LoadFilteredRecord(table_->agent(), record, AdapterLogToServiceLog);
    });
    tdi_host_socket_.Forget();  // a host that served the engine before is connected anew
    ConnectTdiFilterHost("StartICHThread");
    reports_->InstallEngineHooks();
    engine::SetLoaderServices(loader_services_.get());
    const platform::Status status = engine_.Start(std::move(options));
    if (status != 0) {
        engine::SetLoaderServices(nullptr);
        reports_->UninstallEngineHooks();
        NFX_SERVICE_LOG("E", "StartICHThread", "Failed to create VAZ thread (%u)", status);
        return false;
    }
    engine_running_.store(true);
    NFX_SERVICE_LOG("I", "StartICHThread", "VAZ thread created (0x%08x)", engine_.thread_id());
    return true;
}

engine::TimerServices PolicyService::MakeTimerServices() {
    if (!user_changed_event_->IsValid()) {
        (void)kobj::Event::Create("", true, false, nullptr, *user_changed_event_);
    }
    if (!monitor_suspend_event_->IsValid()) {
        (void)kobj::Event::Create("", true, false, nullptr, *monitor_suspend_event_);
    }
    engine::TimerServices services;
    services.user_changed = user_changed_event_;
    services.monitor_suspend = monitor_suspend_event_;
    services.logged_on_user = [this] { return user_ ? user_->CurrentUserName() : std::string(); };
    services.recording_full = [this] {
        if (!table_) return false;
        for (const AdapterPtr& record : table_->Records()) {
            if ((record->status.load() & kStatusRecordingLogFull) != 0) return true;
        }
        return false;
    };
    services.archive_reports = [folder = parameters_.home_directory](const std::string& move,
                                                                     const std::string& purge) {
        ArchiveReportStreams(folder, move, purge);
    };
    services.start_reports = [this](const std::string& command_line) {
        return StartReportsProgram(command_line, user_ ? user_->CurrentUserName() : std::string());
    };
    return services;
}

void PolicyService::ConnectTdiFilterHost(const char* at) {
    // The host nfxtdid runs the TDI filter driver; application control's handler opens its device
    // when its task starts or when it is registered later. No host running: the handler finds no
    // driver, says so itself and waits for one.
    tdi_host_retry_ = false;
    if (!tdi_host_socket_.TakeNew(appcontrol::HostTdiControlPath())) return;
    int error = appcontrol::RegisterHostTdiDevice(&tdi_host_);
    // A host makes its socket a moment before it listens on it, and the run folder's watch wakes
    // this thread at once: a brief wait lets the usual case pass without a line.
    for (const int wait_ms : {2, 8, 30}) {
        if (error != ECONNREFUSED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        error = appcontrol::RegisterHostTdiDevice(&tdi_host_);
    }
    if (error != 0) {
        if (!tdi_host_socket_.given_again()) {
            NFX_SERVICE_LOG("E", at, "Failed to connect to the TDI filter host (%d)", error);
        }
        tdi_host_retry_ = tdi_host_socket_.Refused();
        return;
    }
    if (const platform::Status s = run_folder_watch_.WatchHangUp(tdi_host_->connection());
        s != 0 && run_folder_watch_.running()) {
        NFX_SERVICE_LOG("E", at, "Failed to watch the TDI filter host's connection (%u)", s);
    }
    NFX_SERVICE_LOG("I", at, "Connected to the TDI filter host");
}

void PolicyService::WatchTdiFilterHost() {
    if (Win9xFamily() || !engine_running_.load()) {
        tdi_host_retry_ = false;
        return;
    }
    if (tdi_host_ && tdi_host_->HostGone()) {
        appcontrol::UnregisterHostTdiDevice();
        tdi_host_.reset();
        NFX_SERVICE_LOG("W", "WatchTdiFilterHost",
                        "The TDI filter host ended: application control waits for its return");
    }
    if (!tdi_host_) ConnectTdiFilterHost("WatchTdiFilterHost");
}

void PolicyService::TerminateICHThread() {
    // The host's device is removed once the handler has stopped: a handler that follows the
    // device would drop one removed under it without closing its queue, and the queue's close is
    // what lets the calls it holds go on. The next start connects anew.
    struct ForgetHost {
        std::shared_ptr<appcontrol::HostTdiDevice>& host;
        ~ForgetHost() {
            if (!host) return;
            appcontrol::UnregisterHostTdiDevice();
            host.reset();
        }
    } forget_host{tdi_host_};
    if (!engine_.running()) return;
    engine::SetICHStopEvent();
    engine_running_.store(false);
    (void)engine_.Stop();
    engine::SetLoaderServices(nullptr);
    reports_->UninstallEngineHooks();
    engine::SetFilteredRecordLoader({});
    engine::SetEngineHost({});
    NFX_SERVICE_LOG("I", "TerminateICHThread", "VAZ thread terminated");
    if (!engine_.tasks_stopped()) {
        NFX_SERVICE_LOG("E", "TerminateICHThread",
                        "Engine tasks did not stop; they end with the service process");
    }
}

void PolicyService::StartPCCMThread() {
    if ((task_mask_ & kTaskCatalogMonitor) != 0) {
        NFX_SERVICE_LOG("I", "StartPCCMThread", "PCCM task disabled");
        return;
    }
    if (!pccm_.Start()) {
        NFX_SERVICE_LOG("E", "StartPCCMThread", "Failed to create PCCM thread (%u)", 8u);
    }
}

void PolicyService::StopPCCMThread() { pccm_.Stop(); }

void PolicyService::StartUserInitThread() {
    if ((task_mask_ & kTaskUserInit) != 0) {
        NFX_SERVICE_LOG("I", "StartUserInitThread", "User initialization task disabled");
        return;
    }
    if (!logon_) {
        logon_ = std::make_unique<LogonServer>(flags_, *components_.sessions,
                                               [this](const std::string& u) {
                                                   SweepUserFolders();
                                                   user_->SetCurrentUserName(u);
                                                   user_->NFXHandleUserLogon();
                                               });
    }
    (void)logon_->Start();
}

void PolicyService::StopUserInitThread() {
    if (logon_) logon_->Stop();
}

void PolicyService::AuditLoggedOnUser() {
    const std::string before = user_->CurrentUserName();
    user_->InitLoggedOnUser();
    if (!platform::EqualsNoCase(before, user_->CurrentUserName())) {
        NFX_SERVICE_LOG("I", "AuditLoggedOnUser", "User logon detection");
        user_->NFXHandleUserLogon();
    }
}

}  // namespace nfx::host
