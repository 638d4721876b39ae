#pragma once
// AppWaitSrv: the process-exit watcher. Every process that has had a connection recorded is
// watched through a pidfd; when it ends, the repository moves its applications to the ended
// table, drops its prompts and forgets its remembered answers, and application filters are
// applied again when the program had any.
//
// All watched pidfds sit in one poll set, so there is no limit on how many processes are watched
// beyond the descriptors the process may hold.
//
// Threads: Watch may be called from any thread (the event loop calls it with the repository's
// main lock held; the watcher's lock is a leaf). Run is the task's thread; it owns the poller
// thread, which only moves ended pids to a queue and wakes Run; ProcessEnded runs on Run's
// thread.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kobj/objects.h"
#include "service/engine/task.h"

namespace nfx::appcontrol {

class AppWaitSrv : public engine::ServiceTask {
public:
    // apply_app_filters: posts command 51 and returns when it ran; empty: PostConfig with the
    // task's stop event as the quit event.
    explicit AppWaitSrv(engine::StopEvent stop_event, std::function<void()> apply_app_filters = {});
    ~AppWaitSrv() override;

    // Watches pid through the running instance (AppControlState::running_tasks); nothing without
    // one, or when the process cannot be opened (it has ended or is not visible).
    static void Watch(std::uint32_t pid);
    std::uint32_t Run() override;

    // Processes being watched now (tests).
    [[nodiscard]] std::size_t watched() const;

private:
    void AddWatch(std::uint32_t pid);
    void Poll();  // the poller thread's body

    std::function<void()> apply_app_filters_;
    kobj::Event ended_event_;               // auto-reset: pids wait in ended_
    int wake_fd_ = -1;                      // eventfd: the poll set changed, or stop
    mutable std::mutex lock_;               // guards watched_, ended_, stopping_
    std::map<int, std::uint32_t> watched_;  // pidfd -> pid
    std::deque<std::uint32_t> ended_;
    bool stopping_ = false;
    std::thread poller_;
};

}  // namespace nfx::appcontrol
