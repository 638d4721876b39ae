#include "service/engine/task.h"

#include <exception>

#include "common/trace_log.h"

namespace nfx::engine {
namespace {

constexpr std::uint32_t kBaseRoundMs = 3000;
constexpr std::uint32_t kStopWaitMs = 30000;

}  // namespace

ServiceTask::ServiceTask(StopEvent stop_event) : stop_event_(std::move(stop_event)) {
    has_stop_event_ = stop_event_ != nullptr && stop_event_->IsValid();
}

ServiceTask::~ServiceTask() = default;

bool ServiceTask::IsRunning() {
    if (!has_stop_event_) return running_.load();
    return stop_event_->Wait(0).status == kobj::WaitStatus::kTimeout;
}

bool ServiceTask::RequestStop() {
    running_.store(false);
    return true;
}

std::uint32_t ServiceTask::Run() {
    running_.store(true);
    while (IsRunning()) (void)Wait(kBaseRoundMs);
    return 1;
}

bool ServiceTask::Wait(std::uint32_t timeout_ms) {
    if (!has_stop_event_) return false;
    return stop_event_->WaitFor(timeout_ms);
}

std::uint32_t RunTaskThread(const TaskDefinition& definition, StopEvent stop_event) {
    try {
        std::unique_ptr<ServiceTask> task = definition.make(std::move(stop_event));
        (void)task->Run();
    } catch (const std::exception& e) {
        common::TraceLog(common::kTraceError, "Unexpected exception [%s]", e.what());
    }
    return 0;
}

TaskManager::TaskManager(ThreadStarter starter) : starter_(std::move(starter)) {
    if (!starter_)
        starter_ = [](std::function<std::uint32_t()> body, kobj::Thread& out) {
            return kobj::Thread::Start(std::move(body), out);
        };
}

TaskManager::~TaskManager() {
    if (!entries_.empty()) (void)StopTasks();
}

bool TaskManager::StartTasks(const std::vector<TaskDefinition>& tasks) {
    bool all_started = true;
    for (const TaskDefinition& definition : tasks) {
        auto stop_event = std::make_shared<kobj::Event>();
        if (kobj::Event::Create("", true, false, nullptr, *stop_event) != 0) return false;
        TaskEntry entry;
        entry.stop_event = stop_event;
        if (starter_([definition, stop_event] { return RunTaskThread(definition, stop_event); },
                     entry.thread) != 0) {
            all_started = false;
            continue;
        }
        entry.name = definition.name.substr(0, 260);
        entries_.emplace(next_index_++, std::move(entry));
    }
    return all_started;
}

bool TaskManager::StopTasks() {
    std::vector<kobj::Waitable*> threads;
    for (auto& [index, entry] : entries_) {
        (void)entry.stop_event->Set();
        threads.push_back(&entry.thread);
    }
    bool all_ended = true;
    if (!threads.empty()) {
        const kobj::WaitResult r = kobj::WaitForMultiple(threads, true, kStopWaitMs);
        if (r.status != kobj::WaitStatus::kSignalled) {
            for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
                if (!it->second.thread.WaitFor(0)) {
                    all_ended = false;
                    common::TraceLog(common::kTraceError,
                                     "Service: Could not close task [%d], [%s]",
                                     static_cast<int>(it->first), it->second.name.c_str());
                }
            }
        }
    }
    entries_.clear();  // a thread still running is let go; its stop event lives on with it
    return all_ended;
}

std::vector<std::string> TaskManager::Names() const {
    std::vector<std::string> names;
    for (const auto& [index, entry] : entries_) names.push_back(entry.name);
    return names;
}

}  // namespace nfx::engine
