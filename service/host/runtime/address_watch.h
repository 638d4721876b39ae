#pragma once
// The address-change notification of the work thread: a watcher thread waits for the system's
// IPv4 address changes (netlink, in the network namespace of the thread that calls Start) and sets
// an auto-reset event for each burst of them; the work thread waits on that event beside its
// others and then runs the adapter table's address-change handling.
//
// Threads: Start and Stop on the work thread; the event may be waited on by any thread.

#include <thread>

#include "platform/base/status.h"
#include "platform/kobj/objects.h"
#include "platform/net/ip_helper.h"

namespace nfx::host {

class AddressChangeWatch {
public:
    AddressChangeWatch() = default;
    ~AddressChangeWatch();  // stops
    AddressChangeWatch(const AddressChangeWatch&) = delete;
    AddressChangeWatch& operator=(const AddressChangeWatch&) = delete;

    // Subscribes and starts the watcher; 0, or the failing call's status with nothing running.
    [[nodiscard]] platform::Status Start();
    // Ends the watcher; nothing when it does not run.
    void Stop();
    [[nodiscard]] bool running() const { return thread_.joinable(); }
    // Set when addresses changed since the last wait took it.
    [[nodiscard]] kobj::Event& event() { return event_; }

private:
    void Watch();

    net::AddressChangeNotifier notifier_;
    kobj::Event event_;
    int wake_fd_ = -1;    // an eventfd that Stop writes to end the watcher's poll
    std::thread thread_;  // the watcher; last, so it ends before what it uses goes
};

}  // namespace nfx::host
