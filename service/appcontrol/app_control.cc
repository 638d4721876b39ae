#include "service/appcontrol/app_control.h"

#include <map>
#include <memory>

#include "service/appcontrol/app_wait_srv.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/live_connections.h"

namespace nfx::appcontrol {

void InstallRepositoryHooks() {
    auto data = ApplicationData::Instance();
    data->SetWatchHook([](std::uint32_t pid) { AppWaitSrv::Watch(pid); });
    InstallConnectionPublisher();
}

engine::ResultCode ApplyApplicationFilters(engine::Command& command, std::uint32_t owner,
                                           const std::vector<std::uint32_t>& addresses,
                                           const std::vector<std::uint32_t>& driver_ids) {
    std::map<std::uint32_t, std::vector<std::uint16_t>> filter_ports;
    ApplicationData::Instance()->ApplyAppFilters(filter_ports, owner, addresses);
    return command.EditApplicationFilters(addresses, filter_ports, driver_ids);
}

engine::ResultCode AppControlCommands::ApplyApplicationFilters(
    engine::Command& command, std::uint32_t owner, const std::vector<std::uint32_t>& addresses,
    const std::vector<std::uint32_t>& driver_ids) {
    return appcontrol::ApplyApplicationFilters(command, owner, addresses, driver_ids);
}

void AppControlCommands::ExportConnections(engine::SharedBlockView& block) {
    WriteConnections(*ApplicationData::Instance(), block, false);
}

void AppControlCommands::ReplaceTrustedApps(const storage::TrustList& list) {
    ApplicationData::Instance()->LoadTrustedApps(list);
}

std::vector<storage::TrustRecord> AppControlCommands::TrustedAppRecords() {
    return ApplicationData::Instance()->GetTrustedAppRecords();
}

void AppControlCommands::ClearApplicationFilters() {
    ApplicationData::Instance()->ClearAppFilters();
}

void AppControlCommands::SetEnforcement(bool on) {
    ApplicationData::Instance()->SetEnforcement(on);
}

void AppControlCommands::SetOwners(const std::vector<std::uint32_t>& instances) {
    ApplicationData::Instance()->SetOwners(instances);
}

engine::TaskDefinition AppHandlerTask(AppHandlerOptions options) {
    return {"AppHandler", [options](engine::StopEvent stop) {
                return std::make_unique<AppHandler>(std::move(stop), options);
            }};
}

engine::TaskDefinition AppWaitSrvTask() {
    return {"AppWaitSrv",
            [](engine::StopEvent stop) { return std::make_unique<AppWaitSrv>(std::move(stop)); }};
}

std::optional<uid_t> ConsoleUser(const proc::SessionSource& sessions) {
    const auto session = proc::ActiveLocalSession(sessions);
    if (!session) return std::nullopt;
    return static_cast<uid_t>(session->uid);
}

engine::TaskDefinition TrustSrvTask(TrustSrvOptions options) {
    if (!options.active_user) {
        options.active_user = [sessions = std::make_shared<proc::SystemSessionSource>()] {
            return ConsoleUser(*sessions);
        };
    }
    return {"TrustSrv", [options](engine::StopEvent stop) {
                return std::make_unique<TrustSrv>(std::move(stop), options);
            }};
}

}  // namespace nfx::appcontrol
