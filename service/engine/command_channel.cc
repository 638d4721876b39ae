#include "service/engine/command_channel.h"

#include "common/trace_log.h"
#include "service/engine/named_objects.h"

namespace nfx::engine {
namespace {

using common::TraceLog;
using platform::kInfinite;

constexpr std::uint32_t kRoundMs = 1000;

// The engine as the service's own posters see it: Factory's block and the configuration task's
// readiness.
class EngineConfigurator final : public InProcessConfigurator {
public:
    SharedBlockView Block() override { return Factory::Instance().GetSharedBlock(); }
    bool WaitIdle(kobj::Event* quit) override { return WaitForConfigurator(quit); }
    void SetIdle() override { ConfiguratorReady::Instance().SetIdle(); }
    void SetBusy() override { ConfiguratorReady::Instance().SetBusy(); }
    bool Available() const override { return ConfiguratorReady::Instance().available(); }
};

void RegisterEngineConfigurator() {
    static EngineConfigurator* const configurator = new EngineConfigurator();
    SetInProcessConfigurator(configurator);
}

}  // namespace

ConfiguratorReady::ConfiguratorReady() {
    (void)kobj::Event::Create("", true, false, nullptr, event_);
}

ConfiguratorReady& ConfiguratorReady::Instance() {
    static const bool registered = (RegisterEngineConfigurator(), true);
    (void)registered;
    return Factory::Instance().configurator_ready();
}

void ConfiguratorReady::Open() {
    (void)event_.Reset();
    available_.store(true);
}

void ConfiguratorReady::SetIdle() { (void)event_.Set(); }

void ConfiguratorReady::SetBusy() { (void)event_.Reset(); }

void ConfiguratorReady::Close() {
    available_.store(false);
    (void)event_.Set();
}

bool ConfiguratorReady::available() const { return available_.load(); }

bool WaitForConfigurator(kobj::Event* quit) {
    ConfiguratorReady& ready = ConfiguratorReady::Instance();
    if (!ready.available()) return false;
    const kobj::WaitResult r = quit != nullptr
                                   ? kobj::WaitForMultiple({&ready.event(), quit}, false, kInfinite)
                                   : ready.event().Wait(kInfinite);
    return r.status == kobj::WaitStatus::kSignalled && r.index == 0 && ready.available();
}

PosterLimits ServicePosterLimits() {
    RegisterEngineConfigurator();
    return {kInfinite, kRoundMs, kInfinite, kInfinite, true};
}

ResultCode PostConfig(std::uint32_t adapter_group, std::uint32_t instance, std::uint32_t parameter,
                      std::uint32_t code, kobj::Event* quit) {
    // One poster per thread; the posters of the process still go one at a time.
    thread_local CommandPoster poster(ServicePosterLimits());
    const PostOutcome outcome = poster.Post({adapter_group, instance, parameter, code}, quit);
    switch (outcome.status) {
        case kResultSuccess:
            break;
        case kResultConfigEvent:
            TraceLog(common::kTraceError, "PostConfig: Invalid config event handle");
            break;
        case kResultConfigSemaphore:
            TraceLog(common::kTraceError, "PostConfig: Invalid semaphore handle");
            break;
        case kResultInvalidState:
            TraceLog(common::kTraceWarning,
                     "PostConfig: Command [%u] not run: the configuration task is not available",
                     code);
            break;
        default:
            TraceLog(common::kTraceError, "PostConfig: Unexpected error [%s]",
                     GetErrorText(outcome.status));
            break;
    }
    return outcome.status;
}

}  // namespace nfx::engine
