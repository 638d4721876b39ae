#pragma once
// Hidden windows of a service: a window class registry, one message queue per window, posted
// messages, timers, and the system events (power, end of session, user change) that reach every
// window as messages.
//
// A window belongs to the thread that created it: only that thread takes its messages
// (PeekMessage) and dispatches them to the window procedure. Any thread may post to it, set and
// kill its timers, and wait on its message event, which is set while a message waits.
//
// System events come from BroadcastSystemMessage: the service's own system-event listeners
// (the system bus, where one runs) and tests call it; the code above sees only messages.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/status.h"
#include "platform/kobj/objects.h"

namespace nfx::window {

// Message numbers, as the product knows them.
inline constexpr std::uint32_t kWmNcCreate = 0x0081;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmUserChanged = 0x0054;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;

// wParam of kWmPowerBroadcast.
inline constexpr std::uintptr_t kPbtQuerySuspend = 0x0000;
inline constexpr std::uintptr_t kPbtQuerySuspendFailed = 0x0002;
inline constexpr std::uintptr_t kPbtSuspend = 0x0004;
inline constexpr std::uintptr_t kPbtResumeCritical = 0x0006;
inline constexpr std::uintptr_t kPbtResumeSuspend = 0x0007;
inline constexpr std::uintptr_t kPbtResumeAutomatic = 0x0012;
// lParam bit of the end-of-session messages: the user logs off (else the system shuts down).
inline constexpr std::intptr_t kEndSessionLogoff = static_cast<std::intptr_t>(0x80000000u);

inline constexpr platform::Status kErrorClassAlreadyExists = 1410;
inline constexpr platform::Status kErrorClassDoesNotExist = 1411;
inline constexpr platform::Status kErrorInvalidWindowHandle = 1400;

struct Message {
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

class Window;
using WindowProc = std::function<std::intptr_t(Window& window, const Message& message)>;

// Registers a class name for the process; 1410 when it is registered already.
[[nodiscard]] platform::Status RegisterClass(std::string_view class_name, WindowProc procedure);
// 1411 when the name is not registered (or a window of it still exists: 1412 then).
[[nodiscard]] platform::Status UnregisterClass(std::string_view class_name);

class Window {
public:
    // Creates a hidden window of a registered class on the calling thread; the procedure gets
    // kWmNcCreate first, and a FALSE answer fails the creation (1400). 1411 for an unknown class.
    [[nodiscard]] static platform::Status Create(std::string_view class_name,
                                                 std::string_view title,
                                                 std::shared_ptr<Window>& out);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Removes the window from the registry (a handle still held elsewhere no longer counts);
    // later posts fail. Owner thread.
    void Destroy();
    [[nodiscard]] bool destroyed() const;

    // Queues a message; false when the window is destroyed. Any thread.
    bool Post(const Message& message);
    // Starts (or restarts) timer id with the period (scaled as every time-out is); a period of 0
    // fires at the next look at the queue. False when the window is destroyed. Any thread.
    bool SetTimer(std::uint32_t id, std::uint32_t period_ms);
    // False when no such timer runs.
    bool KillTimer(std::uint32_t id);
    [[nodiscard]] bool TimerRunning(std::uint32_t id) const;

    // Takes the next message: posted ones first, then a due timer (kWmTimer, wparam the id; the
    // timer is re-armed by its period). False when none waits. Owner thread.
    bool PeekMessage(Message& out);
    // Calls the window procedure. Owner thread.
    std::intptr_t Dispatch(const Message& message);
    // Set when a message was posted or a timer fell due (auto-reset): a waiter combines it with
    // its own objects, then takes every message with PeekMessage.
    [[nodiscard]] kobj::Event& message_event() { return message_event_; }
    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] const std::string& class_name() const { return class_name_; }

private:
    Window(std::string class_name, std::string title, WindowProc procedure);

    const std::string class_name_;
    const std::string title_;
    const WindowProc procedure_;
    kobj::Event message_event_;
    mutable std::mutex lock_;  // guards queue_, timers_, destroyed_
    std::deque<Message> queue_;
    struct Timer {
        std::uint32_t period_ms;
        std::uint64_t due;  // tick count
    };
    std::map<std::uint32_t, Timer> timers_;
    bool destroyed_ = false;
    std::condition_variable timers_changed_;
    void TimerLoop(std::stop_token stop);
    std::jthread timer_thread_;  // sets message_event_ when a timer falls due
};

// The window of that title, or null.
[[nodiscard]] std::shared_ptr<Window> FindWindow(std::string_view title);
// Posts the message to every window of the process; returns how many got it.
std::size_t BroadcastSystemMessage(const Message& message);

// Waits until one of objects is signalled or a message or timer is due for window, at most
// timeout_ms (scaled). Returns the index of the object, objects.size() for the window, or
// objects.size() + 1 on time-out or failure.
[[nodiscard]] std::size_t MsgWaitForMultipleObjects(std::span<kobj::Waitable* const> objects,
                                                    Window& window, std::uint32_t timeout_ms);

}  // namespace nfx::window
