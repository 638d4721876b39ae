#pragma once
// The configuration task (ConfigSrv): waits for the configure event and runs one command at a
// time through the executor, storing each result and its sequence in the shared block
// (protocol/service/command_channel.h has the protocol). At its stop it removes the filters of
// every Internet and LAN adapter (CmdDisableAdapter each) and clears the live connection table.
//
// Threads: Run on the task's own thread; nothing else of the object is used by others.

#include <cstdint>

#include "service/engine/executor.h"
#include "service/engine/task.h"

namespace nfx::engine {

class Configurator final : public ServiceTask {
public:
    Configurator(StopEvent stop_event, CommandHandlers& handlers);
    std::uint32_t Run() override;

private:
    void RunCommand(kobj::Event& configure, kobj::Event& done);
    void Shutdown(Execute& execute);

    CommandHandlers& handlers_;
};

}  // namespace nfx::engine
