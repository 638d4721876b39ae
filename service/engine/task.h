#pragma once
// The engine's task framework: each long-lived piece of work is a ServiceTask on its own thread
// with its own stop event; a TaskManager, owned by the engine thread, starts the tasks in a fixed
// order and stops them together with one bounded wait.
//
// Threads: StartTasks and StopTasks run on the engine thread only. A task is constructed, run and
// destroyed on its own thread. The stop event is shared between the manager and the task's
// thread, so a task that outlives the stop wait keeps a valid event; its thread handle is let go
// (it ends by itself) and the manager logs it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/kobj/objects.h"

namespace nfx::engine {

using StopEvent = std::shared_ptr<kobj::Event>;

class ServiceTask {
public:
    explicit ServiceTask(StopEvent stop_event);
    virtual ~ServiceTask();
    ServiceTask(const ServiceTask&) = delete;
    ServiceTask& operator=(const ServiceTask&) = delete;

    // With a stop event: true while it is not set; without: the running flag.
    [[nodiscard]] virtual bool IsRunning();
    // Clears the running flag (the stop event is left alone); true.
    virtual bool RequestStop();
    // The task's body. The base sets the running flag and waits on the stop event in 3-second
    // rounds while IsRunning; returns 1.
    virtual std::uint32_t Run();
    // Waits on the stop event; true when it was set.
    virtual bool Wait(std::uint32_t timeout_ms);

protected:
    [[nodiscard]] kobj::Event& stop_event() { return *stop_event_; }

    StopEvent stop_event_;
    std::atomic<bool> running_{false};
    bool has_stop_event_ = true;
};

// One task kind: its name and how its object is made on its thread.
struct TaskDefinition {
    std::string name;
    std::function<std::unique_ptr<ServiceTask>(StopEvent)> make;
};

// Starts body on a new thread into out; 0, or a status when no thread could be started. A seam
// for tests.
using ThreadStarter =
    std::function<platform::Status(std::function<std::uint32_t()> body, kobj::Thread& out)>;

class TaskManager {
public:
    explicit TaskManager(ThreadStarter starter = {});
    ~TaskManager();  // stops what still runs (StopTasks)
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Starts the tasks in order. A stop event that cannot be created ends at once with false; a
    // thread that does not start makes it false after trying the rest. Started tasks stay
    // entered (the caller stops them).
    [[nodiscard]] bool StartTasks(const std::vector<TaskDefinition>& tasks);
    // Sets every stop event, then waits up to 30 s (scaled) for all threads together. Tasks that
    // outlast the wait are logged ("Service: Could not close task [%d], [%s]") and left running.
    // True when every task ended.
    bool StopTasks();

    // Names of the entered tasks in start order.
    [[nodiscard]] std::vector<std::string> Names() const;

private:
    struct TaskEntry {
        kobj::Thread thread;
        StopEvent stop_event;
        std::string name;
    };
    ThreadStarter starter_;
    std::map<std::uint32_t, TaskEntry> entries_;
    std::uint32_t next_index_ = 0;
};

// Runs a task on the calling thread as the task threads do: constructs it, runs it, destroys it;
// a std::exception that escapes is logged "Unexpected exception [%s]". Returns 0.
std::uint32_t RunTaskThread(const TaskDefinition& definition, StopEvent stop_event);

}  // namespace nfx::engine
