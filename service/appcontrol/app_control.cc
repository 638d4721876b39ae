#include "service/appcontrol/app_control.h"

#include "service/appcontrol/app_wait_srv.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/live_connections.h"

namespace nfx::appcontrol {

void InstallRepositoryHooks() {
    auto data = ApplicationData::Instance();
    data->SetWatchHook([](std::uint32_t pid) { AppWaitSrv::Watch(pid); });
    InstallConnectionPublisher();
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

engine::TaskDefinition TrustSrvTask(TrustSrvOptions options) {
    return {"TrustSrv", [options](engine::StopEvent stop) {
                return std::make_unique<TrustSrv>(std::move(stop), options);
            }};
}

}  // namespace nfx::appcontrol
