#pragma once
// The system's own power, shutdown and session events, from logind on the system bus: a listener
// thread turns logind's signals into SystemEvents, and SystemEventMessages gives the window
// messages that stand for a power or shutdown event (the same messages a test posts with
// BroadcastSystemMessage). Session events carry logind's session id; what a logon or logoff does
// depends on the platform profile and is left to the owner.
//
// Only signals sent by the bus connection that owns "org.freedesktop.login1" count: the listener
// asks the bus for that name's owner and follows its changes, so another client on the bus cannot
// pass a signal for logind's, whether it broadcasts it or sends it to the listener directly.
//
// Threads: Start and Stop on the owner's thread; the handler runs on the listener's own thread,
// never after Stop has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"

namespace nfx::window {

struct SystemEvent {
    enum class Kind {
        kSuspend,   // the system is about to sleep
        kResume,    // the system woke up
        kShutdown,  // the system is about to power off or restart
        kShutdownCancelled,
        kSessionNew,      // a login session began
        kSessionRemoved,  // a login session ended
    };
    Kind kind = Kind::kSuspend;
    std::string session_id;  // logind's id ("3", "c1") for the two session kinds
};

// The messages that stand for a power or shutdown event, in the order the system sends them:
// suspend: the suspend query, then the suspend; resume: the automatic resume; shutdown: the
// end-of-session query, then the end of the session (both without the log-off bit). None for a
// cancelled shutdown and the session events.
[[nodiscard]] std::vector<Message> SystemEventMessages(const SystemEvent& event);

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
[[nodiscard]] std::string SystemBusAddress();

class LogindEvents {
public:
    using Handler = std::function<void(const SystemEvent&)>;

    LogindEvents();
    ~LogindEvents();  // stops
    LogindEvents(const LogindEvents&) = delete;
    LogindEvents& operator=(const LogindEvents&) = delete;

    // Connects to the bus at address, subscribes to logind's signals and starts the listener.
    // False, with the reason in error and nothing running, when there is no bus there or it
    // refuses the subscription.
    [[nodiscard]] bool Start(const std::string& address, Handler handler, std::string& error);
    // Ends the listener and closes the connection; nothing when it does not run.
    void Stop();
    [[nodiscard]] bool running() const { return thread_.joinable(); }

private:
    struct Connection;
    void Listen(std::stop_token stop);

    std::unique_ptr<Connection> connection_;
    Handler handler_;
    int wake_fd_ = -1;     // an eventfd that Stop writes to end the listener's poll
    std::jthread thread_;  // the listener; last, so it ends before what it uses goes
};

}  // namespace nfx::window
