#pragma once
// Application control's state, all of it: the application data, the process table, the
// application key mode, the event path in use (the layered provider's or the TDI filter's), the
// version-resource reader, and the running process-exit watcher and trust-prompt task. Its owner
// is the service (PolicyService), which installs its own for its lifetime; application control's
// code reaches the installed one through Instance, since its entry points (the static task hooks,
// the free functions the engine and the loaders call) carry no pointer of their own.
//
// Threads: Install and Remove only while no engine runs on the states they swap (before the
// engine starts, after it stopped). Everything else from any thread; each member says its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "service/appcontrol/version_info.h"

namespace nfx::appcontrol {

class ApplicationData;
class AppWaitSrv;
class ProcessTable;
class TrustSrv;

class AppControlState {
public:
    AppControlState();
    ~AppControlState();
    AppControlState(const AppControlState&) = delete;
    AppControlState& operator=(const AppControlState&) = delete;

    // The state installed last and not removed yet; without one, the process's own, made on
    // first use and never destroyed by static destruction (task threads that outlived the
    // engine's stop may still use it while the process ends).
    [[nodiscard]] static AppControlState& Instance();
    // Install makes state the one Instance returns until Remove(state); installs nest, and
    // removal in any order leaves the latest one still installed. The caller keeps state alive
    // while it is installed, and past that while task threads left running may still use it.
    static void Install(AppControlState& state);
    static void Remove(AppControlState& state);

    // ApplicationData::Instance and Destroy: made on first use, dropped at the engine's exit.
    [[nodiscard]] std::shared_ptr<ApplicationData> data();
    void DestroyData();
    // ProcessTable::Instance.
    [[nodiscard]] ProcessTable& processes() { return *processes_; }
    // SetAppKeyModeValue, AppKeyMode (application_data.h).
    [[nodiscard]] std::atomic<std::uint32_t>& key_mode() { return key_mode_; }
    // SetProviderPath, ProviderPath (driver_channel.h).
    [[nodiscard]] std::atomic<bool>& provider_path() { return provider_path_; }
    // SetVersionInfoReader, ReadVersionInfo (version_info.h).
    void SetVersionReader(VersionInfoReader reader);
    [[nodiscard]] VersionInfoReader version_reader();

    // The running tasks that the static hooks reach (AppWaitSrv::Watch, TrustSrv::IsPromptAvailable
    // and QueueRequest); each task sets itself while it runs and clears itself when it ends.
    struct RunningTasks {
        std::mutex lock;  // guards both; taken before a task's own lock
        AppWaitSrv* wait_srv = nullptr;
        TrustSrv* trust_srv = nullptr;
    };
    [[nodiscard]] RunningTasks& running_tasks() { return running_tasks_; }

private:
    std::mutex data_lock_;  // guards data_
    std::shared_ptr<ApplicationData> data_;
    std::unique_ptr<ProcessTable> processes_;
    std::atomic<std::uint32_t> key_mode_{0};
    std::atomic<bool> provider_path_{false};
    std::mutex version_lock_;  // guards version_reader_
    VersionInfoReader version_reader_;
    RunningTasks running_tasks_;
};

}  // namespace nfx::appcontrol
