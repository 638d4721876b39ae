/*
 * Runs queued jobs on at most max_workers_ threads, one job at a time per user. Submit appends to
 * waiting_ and may start a thread; Work picks a job under lock_, marks its user in running_, and
 * runs the job unlocked. Stop raises stop_, empties the queue and joins.
 */
#include "service/appcontrol/digest_workers.h"

#include <algorithm>

#include "platform/base/thread_priority.h"

namespace nfx::appcontrol {

DigestWorkers::DigestWorkers(std::size_t workers)
    : max_workers_(std::max<std::size_t>(workers, 1)) {}

DigestWorkers::~DigestWorkers() { Stop(); }

void DigestWorkers::Submit(std::uint32_t user, Job job) {
    std::lock_guard lock(lock_);
    if (stop_) return;
    waiting_.emplace_back(user, std::move(job));
    // A new worker only when none waits and the cap allows: the workers live until Stop.
    if (idle_ == 0 && threads_.size() < max_workers_) {
        threads_.emplace_back([this] { Work(); });
    }
    changed_.notify_all();
}

void DigestWorkers::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(lock_);
        stop_ = true;
        waiting_.clear();
        // Joined after lock_ is released, since a worker needs it to see stop_ and leave. A second
        // Stop finds this list empty.
        threads.swap(threads_);
        changed_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
}

void DigestWorkers::Cancel() {
    Stop();
    std::lock_guard lock(lock_);
    // Cleared only after the join; earlier, a worker could miss the flag and keep running.
    stop_ = false;
}

void DigestWorkers::Work() {
    platform::ResetThreadPriorityToProcess();  // not the handler's raised priority
    std::unique_lock lock(lock_);
    for (;;) {
        auto next = waiting_.end();
        ++idle_;
        changed_.wait(lock, [&] {
            if (stop_) return true;
            // With user 1 running and jobs queued for users 1 and 2, this picks user 2's.
            next = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const auto& job) { return !running_.count(job.first); });
            return next != waiting_.end();
        });
        --idle_;
        if (stop_) return;
        const std::uint32_t user = next->first;
        Job job = std::move(next->second);
        waiting_.erase(next);
        running_.insert(user);
        lock.unlock();
        job(stop_);
        // Destroys the job's captures while unlocked and before the user's next job can start.
        job = nullptr;
        lock.lock();
        running_.erase(user);
        changed_.notify_all();  // the user's next job may start
    }
}

}  // namespace nfx::appcontrol
