#include "platform/window/window.h"

#include <chrono>
#include <vector>

#include "platform/base/clock.h"

namespace nfx::window {

namespace {

struct Registry {
    std::mutex lock;  // guards classes and windows
    std::map<std::string, WindowProc, std::less<>> classes;
    std::vector<std::weak_ptr<Window>> windows;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // lives past static destruction: threads may post
    return *registry;
}

std::vector<std::shared_ptr<Window>> LiveWindows() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.lock);
    std::vector<std::shared_ptr<Window>> live;
    for (auto it = r.windows.begin(); it != r.windows.end();) {
        if (auto w = it->lock(); w && !w->destroyed()) {
            live.push_back(std::move(w));
            ++it;
        } else {
            it = r.windows.erase(it);
        }
    }
    return live;
}

}  // namespace

platform::Status RegisterClass(std::string_view class_name, WindowProc procedure) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.lock);
    if (r.classes.contains(class_name)) return kErrorClassAlreadyExists;
    r.classes.emplace(std::string(class_name), std::move(procedure));
    return 0;
}

platform::Status UnregisterClass(std::string_view class_name) {
    for (const auto& w : LiveWindows()) {
        if (w->class_name() == class_name) return 1412;  // class still has windows
    }
    Registry& r = TheRegistry();
    std::lock_guard lock(r.lock);
    const auto it = r.classes.find(class_name);
    if (it == r.classes.end()) return kErrorClassDoesNotExist;
    r.classes.erase(it);
    return 0;
}

Window::Window(std::string class_name, std::string title, WindowProc procedure)
    : class_name_(std::move(class_name)),
      title_(std::move(title)),
      procedure_(std::move(procedure)) {}

platform::Status Window::Create(std::string_view class_name, std::string_view title,
                                std::shared_ptr<Window>& out) {
    WindowProc procedure;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.lock);
        const auto it = r.classes.find(class_name);
        if (it == r.classes.end()) return kErrorClassDoesNotExist;
        procedure = it->second;
    }
    std::shared_ptr<Window> window(
        new Window(std::string(class_name), std::string(title), std::move(procedure)));
    if (const platform::Status s =
            kobj::Event::Create("", false, false, nullptr, window->message_event_);
        s != 0) {
        return s;
    }
    if (window->Dispatch({kWmNcCreate, 0, 0}) == 0) return kErrorInvalidWindowHandle;
    window->timer_thread_ =
        std::jthread([w = window.get()](std::stop_token stop) { w->TimerLoop(std::move(stop)); });
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.lock);
        r.windows.push_back(window);
    }
    out = std::move(window);
    return 0;
}

Window::~Window() {
    Destroy();
    if (timer_thread_.joinable()) {
        timer_thread_.request_stop();
        {
            std::lock_guard lock(lock_);
            timers_changed_.notify_all();
        }
        timer_thread_.join();
    }
}

void Window::Destroy() {
    std::lock_guard lock(lock_);
    destroyed_ = true;
    queue_.clear();
    timers_.clear();
    timers_changed_.notify_all();
}

bool Window::destroyed() const {
    std::lock_guard lock(lock_);
    return destroyed_;
}

bool Window::Post(const Message& message) {
    {
        std::lock_guard lock(lock_);
        if (destroyed_) return false;
        queue_.push_back(message);
    }
    (void)message_event_.Set();
    return true;
}

bool Window::SetTimer(std::uint32_t id, std::uint32_t period_ms) {
    const std::uint32_t scaled = platform::ScaleTimeout(period_ms);
    std::lock_guard lock(lock_);
    if (destroyed_) return false;
    timers_[id] = Timer{scaled, platform::TickCount64() + scaled};
    timers_changed_.notify_all();
    return true;
}

bool Window::KillTimer(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return timers_.erase(id) != 0;
}

bool Window::TimerRunning(std::uint32_t id) const {
    std::lock_guard lock(lock_);
    return timers_.contains(id);
}

bool Window::PeekMessage(Message& out) {
    std::lock_guard lock(lock_);
    if (!queue_.empty()) {
        out = queue_.front();
        queue_.pop_front();
        return true;
    }
    const std::uint64_t now = platform::TickCount64();
    for (auto& [id, timer] : timers_) {
        if (timer.due <= now) {
            timer.due = now + (timer.period_ms == 0 ? 1 : timer.period_ms);
            timers_changed_.notify_all();
            out = Message{kWmTimer, id, 0};
            return true;
        }
    }
    return false;
}

std::intptr_t Window::Dispatch(const Message& message) { return procedure_(*this, message); }

void Window::TimerLoop(std::stop_token stop) {
    std::unique_lock lock(lock_);
    while (!stop.stop_requested()) {
        std::uint64_t next = UINT64_MAX;
        for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
        const std::uint64_t now = platform::TickCount64();
        if (next <= now) {
            lock.unlock();
            (void)message_event_.Set();
            lock.lock();
            // Wait for the owner to take the timer (it moves the due time) or for a change.
            timers_changed_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        if (next == UINT64_MAX) {
            timers_changed_.wait(lock);
        } else {
            timers_changed_.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }
}

std::shared_ptr<Window> FindWindow(std::string_view title) {
    for (auto& w : LiveWindows()) {
        if (w->title() == title) return w;
    }
    return nullptr;
}

std::size_t BroadcastSystemMessage(const Message& message) {
    std::size_t count = 0;
    for (const auto& w : LiveWindows()) count += w->Post(message) ? 1u : 0u;
    return count;
}

std::size_t MsgWaitForMultipleObjects(std::span<kobj::Waitable* const> objects, Window& window,
                                      std::uint32_t timeout_ms) {
    std::vector<kobj::Waitable*> all(objects.begin(), objects.end());
    all.push_back(&window.message_event());
    const kobj::WaitResult r = kobj::WaitForMultiple(all, false, timeout_ms);
    if (r.status == kobj::WaitStatus::kSignalled || r.status == kobj::WaitStatus::kAbandoned) {
        return r.index;
    }
    return objects.size() + 1;
}

}  // namespace nfx::window
