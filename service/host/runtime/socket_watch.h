#pragma once
// The work thread's watch of the daemons it speaks to through sockets in the run folder.
//
// SocketWatch: a daemon that starts makes its socket anew under the same name; the watch tells
// each socket file it finds from the one it last tried (by inode and change time), so that a
// socket left by a daemon that ended is tried once and a new one as soon as it appears. A daemon
// makes its socket a moment before it listens on it: a socket that refused its take-up soon after
// it was first found is given again (Refused), one that still refuses later stays tried.
//
// RunFolderWatch: the work thread learns at once, rather than on its loop's timed pass, that a
// daemon's socket was made in the run folder (inotify) or that a daemon's connection hung up
// (epoll): a watcher thread sets an auto-reset event the work thread waits on beside its others.
// It only wakes the work thread, which then looks at its daemons as on the timed pass; it reads
// no socket and holds none open. A watcher that cannot start leaves the timed pass to do it all.
//
// Threads: SocketWatch has one owner thread (the service's work thread); not shared.
// RunFolderWatch: Start, Stop and WatchHangUp on the work thread (the watcher thread is its own);
// the event may be waited on by any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/status.h"
#include "platform/kobj/objects.h"

namespace nfx::host {

class SocketWatch {
public:
    // How long after its socket appears a daemon may take to listen on it: sockets are given
    // again after a refused take-up for this long from when they were first found.
    static constexpr std::chrono::milliseconds kSettle{2000};

    explicit SocketWatch(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

    // True when a socket is at `path` that was not tried yet; it counts as tried from now on.
    [[nodiscard]] bool TakeNew(const std::string& path);
    // After a failed take-up of the socket TakeNew gave last: true when that socket was first
    // found less than the settle time ago; it then counts as not tried, and the next TakeNew
    // gives it again (the caller tries again soon). False: it stays tried.
    [[nodiscard]] bool Refused();
    // True when the socket TakeNew gave last had been given before (a try again).
    [[nodiscard]] bool given_again() const { return given_again_; }
    // The socket now at `path`, if any, counts as tried.
    void MarkTried(const std::string& path);
    // The next socket found counts as new, whichever it is.
    void Forget() { tried_ = 0; }

private:
    std::chrono::milliseconds settle_;
    std::uint64_t tried_ = 0;
    // The socket TakeNew gave last, when it first gave it, and whether it had given it before.
    std::uint64_t given_ = 0;
    std::chrono::steady_clock::time_point given_first_{};
    bool given_again_ = false;
};

class RunFolderWatch {
public:
    RunFolderWatch() = default;
    ~RunFolderWatch();  // stops
    RunFolderWatch(const RunFolderWatch&) = delete;
    RunFolderWatch& operator=(const RunFolderWatch&) = delete;

    // Watches `folder` for files made (or moved) there under one of `names`, and starts the
    // watcher: 0, or the failing call's status with nothing running. Files in its subfolders are
    // not watched; a folder removed or replaced ends the folder's watch (hang-ups still count).
    [[nodiscard]] platform::Status Start(const std::string& folder, std::vector<std::string> names);
    // Ends the watcher; nothing when it does not run.
    void Stop();
    [[nodiscard]] bool running() const { return thread_.joinable(); }
    // Set when a watched name was made, or a watched connection hung up, since the last wait
    // took it (also when the system dropped folder events, as some may have been one of them).
    [[nodiscard]] kobj::Event& event() { return event_; }
    // Reports once that the connected socket `descriptor` hung up (its peer closed or ended),
    // also when it already had. The descriptor stays the caller's; its watch ends when it is
    // closed. 0, or the status of the failure (nothing watched; also when not running).
    [[nodiscard]] platform::Status WatchHangUp(int descriptor);

private:
    void Watch();
    // Reads what the folder's watch has; true when a watched name was made.
    bool DrainFolder();

    std::vector<std::string> names_;  // set by Start before the watcher runs, read only by it
    kobj::Event event_;
    int inotify_fd_ = -1;
    int epoll_fd_ = -1;   // the folder, the wake and the connections; the watcher waits on it
    int wake_fd_ = -1;    // an eventfd that Stop writes to end the watcher's wait
    std::thread thread_;  // the watcher; last, so it ends before what it uses goes
};

}  // namespace nfx::host
