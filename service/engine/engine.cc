/*
 * Runs the engine on a thread of its own. Start prepares the stop event, launches IchThread and
 * returns once the thread has noted its id. IchThread sets up tracing and the named objects,
 * starts the tasks, waits until the configuration task can take commands, posts two of them and
 * sleeps on the stop event. A failed task start, an exception and an ordinary stop all go through
 * the same closing steps. Stop sets the event and joins the thread, so what the thread wrote to
 * the object is settled when it returns.
 */
#include "service/engine/engine.h"

#include <exception>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/registry/registry.h"
#include "service/engine/command_channel.h"
#include "service/engine/configurator.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"
#include "storage/records/user_record.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

constexpr std::uint32_t kReadinessPollMs = 100;

// Never set back to false, so a later engine that stops in good order does not clear it.
std::atomic<bool> g_tasks_left_running{false};

// The service user alone may set the engine's stop event.
constexpr kobj::ObjectSecurity kOwnerOnly{false, false, false, false};

// Allocated once and never deleted, so the reference stays good for task threads that outlive the
// engine or run during static destruction.
UnavailableHandlers& NoHandlers() {
    static UnavailableHandlers* const handlers = new UnavailableHandlers();
    return *handlers;
}

// Waits until the configuration task is idle. False when the stop event was set first.
bool WaitForReadiness(kobj::Event& stop_event) {
    ConfiguratorReady& ready = ConfiguratorReady::Instance();
    for (;;) {
        if (ready.available()) {
            // Index 0 is the ready event. The stop event and a failed wait both give up.
            const kobj::WaitResult r =
                kobj::WaitForMultiple({&ready.event(), &stop_event}, false, platform::kInfinite);
            if (r.status != kobj::WaitStatus::kSignalled || r.index != 0) return false;
            // The ready event may have been closed while this thread slept. The signal counts only
            // if it is still available; otherwise the loop starts over.
            if (ready.available()) return true;
            continue;
        }
        const kobj::WaitResult r = stop_event.Wait(kReadinessPollMs);
        if (r.status != kobj::WaitStatus::kTimeout) return false;
    }
}

}  // namespace

TraceSettings ReadTraceSettings() {
    TraceSettings settings;
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, common::kProductKey, reg::Access::kRead, key) !=
        0) {
        return settings;
    }
    std::uint32_t value = 0;
    if (key.GetDword("Trace Level", value) == 0) settings.level = value;
    if (key.GetDword("Trace Size", value) == 0) {
        // A stored 4096 becomes 1,048,576; a stored 20,000,000 is kept.
        settings.size = value < common::kMinimumTraceFileSize
                            ? static_cast<std::uint32_t>(common::kMinimumTraceFileSize)
                            : value;
    }
    std::string file;
    if (key.GetString("Trace File Server", file) == 0) settings.file = file.substr(0, 260);
    return settings;
}

std::vector<TaskDefinition> DefaultEngineTasks(CommandHandlers& handlers) {
    auto idle = [](StopEvent stop) { return std::make_unique<ServiceTask>(std::move(stop)); };
    return {
        {"AppHandler", idle},
        {"ConfigSrv",
         [&handlers](StopEvent stop) {
             // The handlers are captured by reference and must outlive every task made from this
             // list.
             return std::make_unique<Configurator>(std::move(stop), handlers);
         }},
        {"TimerSrv", idle},
        {"AppWaitSrv", idle},
        {"TrustSrv", idle},
    };
}

std::uint32_t GetActiveUserId(const std::string& logged_on_name) {
    std::string short_name = logged_on_name;
    if (const std::size_t slash = logged_on_name.rfind('\\'); slash != std::string::npos) {
        short_name = logged_on_name.substr(slash + 1);
    }
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    for (const std::uint32_t id : registry.CopyGroupMembers(1)) {
        std::optional<std::string> name = registry.GetCachedUserName(id);
        if (!name) {
            storage::UserRecord record;
            // A record that cannot be read ends the search here; the members after it are not
            // tried.
            CheckResult(storage::GetUserRecord(id, record));
            name = record.name;
            registry.CacheUserName(id, record.name);
        }
        // With nobody logged on nothing can match, yet the loop goes on and caches the names of
        // the group's members.
        if (logged_on_name.empty()) continue;
        // A stored "OFFICE\carol" needs the whole name, while a stored "Bob" matches
        // "WORKGROUP\bob" through the short one.
        if (platform::EqualsNoCase(*name, logged_on_name) ||
            platform::EqualsNoCase(*name, short_name))
            return id;
    }
    return kDefaultUser;
}

std::uint32_t IchThread(const EngineOptions& options, kobj::Event& stop_event,
                        bool& tasks_stopped) {
    const TraceSettings trace = ReadTraceSettings();
    common::InitTraceLog(trace.file, trace.level, trace.size);
    CommandHandlers& handlers = options.handlers != nullptr ? *options.handlers : NoHandlers();
    TaskManager tasks(options.starter);
    IchNamedObjects objects;
    std::uint32_t exit_code = 0;
    ClearEngineSuspended();
    try {
        if (objects.Init() != 0) {
            TraceLog(common::kTraceError, "VAZ: System initialization failure");
        }
        if (!tasks.StartTasks(options.tasks.empty() ? DefaultEngineTasks(handlers)
                                                    : options.tasks)) {
            handlers.SetFirewallState(false);
            TraceLog(common::kTraceError, "VAZ: Unable to start the server");
            exit_code = 1;
        } else if (WaitForReadiness(stop_event)) {
            const std::string user = options.logged_on_user ? options.logged_on_user() : "";
            (void)PostConfig(0, kAllInstances, GetActiveUserId(user), kCmdSystemConfiguration,
                             &stop_event);
            (void)PostConfig(0, kAllInstances, 0, kCmdReadLogLimits, &stop_event);
            (void)stop_event.Wait(platform::kInfinite);
        }
    } catch (const std::exception&) {
        TraceLog(common::kTraceError, "VAZ: Unexpected runtime exception");
    }
    // Reached on every path, also after a failed start, and placed before Close so that tasks
    // ending in time still have their named objects.
    tasks_stopped = tasks.StopTasks();
    if (!tasks_stopped) g_tasks_left_running.store(true);
    objects.Close();
    if (exit_code == 0) {
        TraceLog(common::kTraceInformation, "VAZ: Closed");
        handlers.SetFirewallState(false);
    }
    return exit_code;
}

bool TasksLeftRunning() { return g_tasks_left_running.load(); }

void SetICHStopEvent() {
    kobj::Event event;
    if (kobj::Event::Open(common::GlobalObjectName(kIchStopEventName),
                          kobj::kSynchronize | kobj::kModifyState, event) == 0) {
        (void)event.Set();
    }
}

EngineThread::EngineThread() = default;

EngineThread::~EngineThread() {
    // The thread uses options_, stop_event_ and tasks_stopped_ in place, so it must be joined
    // before the members go.
    if (running()) (void)Stop();
}

platform::Status EngineThread::Start(EngineOptions options) {
    options_ = std::move(options);
    const platform::Status created = kobj::Event::Create(
        common::GlobalObjectName(kIchStopEventName), true, false, &kOwnerOnly, stop_event_);
    // An event already present under the name is taken over. The Reset below clears a signal left
    // in it, which would stop the new engine at once.
    if (created != 0 && created != platform::kErrorAlreadyExists) return created;
    (void)stop_event_.Reset();
    tasks_stopped_ = true;
    // Shared with the thread: its Set may still be running when the wait here returns.
    auto started = std::make_shared<kobj::Event>();
    (void)kobj::Event::Create("", true, false, nullptr, *started);
    const platform::Status status = kobj::Thread::Start(
        [this, started] {
            thread_id_.store(platform::CurrentThreadId());
            (void)started->Set();
            return IchThread(options_, stop_event_, tasks_stopped_);
        },
        thread_);
    // Waits only if the thread started, since nothing else sets the event. Afterwards thread_id()
    // holds the new thread's id.
    if (status == 0) (void)started->Wait(platform::kInfinite);
    return status;
}

std::uint32_t EngineThread::Stop() {
    (void)stop_event_.Set();
    std::uint32_t exit_code = 0;
    if (thread_.IsValid()) {
        (void)thread_.WaitFor(platform::kInfinite);
        (void)thread_.ExitCode(exit_code);
        // Makes running() false, so the destructor does not stop a second time.
        thread_ = kobj::Thread();
    }
    stop_event_.Close();
    return exit_code;
}

}  // namespace nfx::engine
