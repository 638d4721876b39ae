#pragma once
// Application control's place in the engine: its three tasks (AppHandler first, AppWaitSrv
// fourth, TrustSrv fifth in the engine's order) and the repository hooks that tie the live
// connections to the process-exit watcher and the console's view.
//
// Threads: InstallRepositoryHooks runs once on the engine thread before the tasks start.

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/proc/sessions.h"
#include "service/appcontrol/app_handler.h"
#include "service/appcontrol/trust_srv.h"
#include "service/engine/dispatcher/dispatcher.h"
#include "service/engine/filters/command.h"
#include "service/engine/task.h"

namespace nfx::appcontrol {

// New active applications are watched by AppWaitSrv; connection changes feed the console.
void InstallRepositoryHooks();

// Sends the ports now used by the applications of the owner's changed application filters to
// the adapter's driver (command 51 and after a user's filters were set). Configuration task.
[[nodiscard]] engine::ResultCode ApplyApplicationFilters(
    engine::Command& command, std::uint32_t owner, const std::vector<std::uint32_t>& addresses,
    const std::vector<std::uint32_t>& driver_ids);

// Application control as the command handlers use it: the process's ApplicationData.
class AppControlCommands final : public engine::ApplicationControl {
public:
    [[nodiscard]] engine::ResultCode ApplyApplicationFilters(
        engine::Command& command, std::uint32_t owner, const std::vector<std::uint32_t>& addresses,
        const std::vector<std::uint32_t>& driver_ids) override;
    void ExportConnections(engine::SharedBlockView& block) override;
    void ReplaceTrustedApps(const storage::TrustList& list) override;
    [[nodiscard]] std::vector<storage::TrustRecord> TrustedAppRecords() override;
    void ClearApplicationFilters() override;
    void SetEnforcement(bool on) override;
    void SetOwners(const std::vector<std::uint32_t>& instances) override;
};

[[nodiscard]] engine::TaskDefinition AppHandlerTask(AppHandlerOptions options = {});
[[nodiscard]] engine::TaskDefinition AppWaitSrvTask();
// The uid of the user at the console (the active local session of type "user"); nullopt when
// nobody is logged on there.
[[nodiscard]] std::optional<uid_t> ConsoleUser(const proc::SessionSource& sessions);

// Without an active_user of its own, the task accepts the notifier of the user at the console
// (read from the system's sessions at each attach), or of this process's user when nobody is
// logged on.
[[nodiscard]] engine::TaskDefinition TrustSrvTask(TrustSrvOptions options = {});

}  // namespace nfx::appcontrol
