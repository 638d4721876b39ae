#pragma once
// The service's side of the command channel (the channel itself, its codes and its posters are
// the door of protocol/service/command_channel.h): the configuration task's readiness, which the
// service's own posters wait on, and the service's own poster.
//
// Threads: ConfiguratorReady is thread-safe; PostConfig may be called from any thread (each
// thread posts through its own poster; the poster lock serialises them).

#include <atomic>
#include <cstdint>

#include "platform/kobj/objects.h"
#include "protocol/service/command_channel.h"
#include "service/engine/result_codes.h"

namespace nfx::engine {

// The configuration task's readiness: available while the task runs, set while it is idle. It is
// part of the engine's state (Factory) and lives as long as it, so a poster never waits on a
// closed object; when the task ends it becomes unavailable and every waiter wakes.
class ConfiguratorReady {
public:
    ConfiguratorReady();
    ConfiguratorReady(const ConfiguratorReady&) = delete;
    ConfiguratorReady& operator=(const ConfiguratorReady&) = delete;

    // The installed factory's readiness (Factory::Instance). The first call also registers the
    // engine as the process's in-process configurator (SetInProcessConfigurator): that hook has
    // no user pointer, so the one registration serves whichever factory is installed.
    [[nodiscard]] static ConfiguratorReady& Instance();
    void Open();     // the task starts: available, busy
    void SetIdle();  // idle: able to take a command
    void SetBusy();  // a command is being posted or run
    void Close();    // the task ends: unavailable; waiters wake
    [[nodiscard]] bool available() const;
    [[nodiscard]] kobj::Event& event() { return event_; }

private:
    kobj::Event event_;  // manual-reset, unnamed
    std::atomic<bool> available_{false};
};

// False at once while the configuration task is not available; otherwise waits (without limit)
// until it is idle, or until quit (when given) is set, and returns true only for the former.
[[nodiscard]] bool WaitForConfigurator(kobj::Event* quit = nullptr);

// The service's own poster: waits for the semaphore and the answer without limit, ended only by
// its quit event or the end of the configuration task.
// The in-process configurator is registered first.
[[nodiscard]] PosterLimits ServicePosterLimits();

// The service's own poster (one per process): 0 when the command was handed over and has run,
// else the failure of PostOutcome (never 0 when nothing was posted). The command's own result is
// not returned. Failures are logged with the "PostConfig:" prefix.
[[nodiscard]] ResultCode PostConfig(std::uint32_t adapter_group, std::uint32_t instance,
                                    std::uint32_t parameter, std::uint32_t code,
                                    kobj::Event* quit = nullptr);

}  // namespace nfx::engine
