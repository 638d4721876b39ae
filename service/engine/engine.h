#pragma once
// The engine thread: the root of the policy engine in the service. It reads the trace settings,
// creates the engine's named objects and the shared block, starts the five tasks (AppHandler,
// ConfigSrv, TimerSrv, AppWaitSrv, TrustSrv), waits until the configuration task is ready, posts
// the two start-up commands (the system configuration for the logged-on user, then the reading of
// the log limits) and sleeps on its stop event until the service stops.
//
// The stop event (IchStopEvent, manual-reset, the service user's own) exists before the thread
// starts, so a stop asked for at any moment of start-up is seen; a start-up that fails stops the
// tasks it started and closes its objects before the thread ends.
//
// Threads: EngineThread is owned by the service's work thread (Start, Stop). SetICHStopEvent may
// be called from any thread. GetActiveUserId runs on any engine thread (it uses the registry's
// lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kobj/objects.h"
#include "service/engine/executor.h"
#include "service/engine/task.h"

namespace nfx::engine {

// What the engine needs of the service host and of the parts that plug into it.
struct EngineOptions {
    // The command handlers; null: UnavailableHandlers.
    CommandHandlers* handlers = nullptr;
    // The logged-on user ("domain\name" or "name"; empty: nobody).
    std::function<std::string()> logged_on_user;
    // The tasks in start order; empty: DefaultEngineTasks.
    std::vector<TaskDefinition> tasks;
    // How task threads are started (tests); empty: kobj::Thread::Start.
    ThreadStarter starter;
};

// Trace settings from HKLM\Software\Zanthor\Velmora: "Trace Level" (absent: 1), "Trace Size"
// (absent: 10,485,760; below 1,048,576 raised to it), "Trace File Server" (absent: empty).
struct TraceSettings {
    std::uint32_t level = 1;
    std::uint32_t size = 10'485'760;
    std::string file;
};
[[nodiscard]] TraceSettings ReadTraceSettings();

// The five tasks: ConfigSrv runs the Configurator over handlers; the others wait on their stop
// events until their own bodies are installed.
[[nodiscard]] std::vector<TaskDefinition> DefaultEngineTasks(CommandHandlers& handlers);

// The engine thread's body. 0 after an orderly stop, 1 when not all tasks started (the started
// ones are stopped first). tasks_stopped tells whether every task thread ended.
std::uint32_t IchThread(const EngineOptions& options, kobj::Event& stop_event, bool& tasks_stopped);

// True once an engine of this process stopped with task threads still running. The process must
// then end without running its static destructors (they would pull objects from under those
// threads): flush what must be written and leave with std::_Exit. The flag is the process's, not
// an engine's: main reads it after the service that ran the engine is gone.
[[nodiscard]] bool TasksLeftRunning();

// Opens IchStopEvent by name and sets it; nothing when it does not exist.
void SetICHStopEvent();

// The user id whose policy applies to the person logged on: the first member of adapter group 1
// whose stored name equals the logged-on name, or the part behind its last backslash, ignoring
// case; 1000 when none does. Raises the storage's status when a user record cannot be read.
[[nodiscard]] std::uint32_t GetActiveUserId(const std::string& logged_on_name);

class EngineThread {
public:
    EngineThread();
    ~EngineThread();  // stops a running engine
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Creates IchStopEvent, then starts the engine thread. 0, or why it could not start (the
    // event's status, or 8 when no thread could be started).
    [[nodiscard]] platform::Status Start(EngineOptions options);
    // Sets the stop event and waits without limit for the thread. Returns its exit code.
    std::uint32_t Stop();
    [[nodiscard]] bool running() const { return thread_.IsValid(); }
    // The engine thread's id (0 before Start).
    [[nodiscard]] std::uint32_t thread_id() const { return thread_id_.load(); }
    // After Stop: true when every task thread ended within the stop wait.
    [[nodiscard]] bool tasks_stopped() const { return tasks_stopped_; }

private:
    EngineOptions options_;
    kobj::Event stop_event_;
    bool tasks_stopped_ = true;
    std::atomic<std::uint32_t> thread_id_{0};
    kobj::Thread thread_;
};

}  // namespace nfx::engine
