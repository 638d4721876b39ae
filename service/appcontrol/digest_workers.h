#pragma once
// DigestWorkers: the threads that compute program images' digests away from the event handler's
// thread, so that reading one large file never holds the decisions on other programs' events.
//
// Jobs are queued per user (the uid owning the process whose image is read): a user has at most
// one job running, and their next one starts after it, so one user's programs queue only behind
// that user's own. At most `workers` jobs run at once; a worker that comes free takes the oldest
// job of a user with none running.
//
// Threads: Submit and Stop may be called from any thread; jobs run on the workers, started on the
// first Submit. Stop (also the destructor) sets the stop flag each job is given, drops the jobs
// not started and joins the workers; a job should check the flag while it works and return soon
// once it is set. Nothing is submitted after Stop. Cancel does what Stop does and then takes jobs
// again; a job submitted while it runs may be dropped. Neither may be called from a job.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace nfx::appcontrol {

class DigestWorkers {
public:
    using Job = std::function<void(const std::atomic<bool>& stop)>;
    static constexpr std::size_t kDefaultWorkers = 4;

    explicit DigestWorkers(std::size_t workers = kDefaultWorkers);
    ~DigestWorkers();
    DigestWorkers(const DigestWorkers&) = delete;
    DigestWorkers& operator=(const DigestWorkers&) = delete;

    // Queues job for user; ignored after Stop.
    void Submit(std::uint32_t user, Job job);
    void Stop();
    void Cancel();

private:
    void Work();

    const std::size_t max_workers_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // guards the members below
    std::condition_variable changed_;
    std::deque<std::pair<std::uint32_t, Job>> waiting_;
    std::set<std::uint32_t> running_;  // users with a job running
    std::size_t idle_ = 0;             // workers waiting for a job
    std::vector<std::thread> threads_;
};

}  // namespace nfx::appcontrol
