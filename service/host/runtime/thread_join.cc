#include "service/host/runtime/thread_join.h"

#include <chrono>

#include "platform/base/clock.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {

void StartThreadAndWaitBegun(std::function<void(std::promise<void>* begun)> body,
                             std::thread& thread, std::future<void>& ended) {
    std::promise<void> begun;
    std::future<void> started = begun.get_future();
    std::promise<void> end;
    std::future<void> ended_future = end.get_future();
    thread = std::thread(
        [body = std::move(body), begun = std::move(begun), end = std::move(end)]() mutable {
            body(&begun);
            end.set_value();
        });
    ended = std::move(ended_future);
    started.wait();
}

void JoinReporting(std::thread& thread, std::future<void>& ended, const char* function) {
    if (!thread.joinable()) return;
    if (ended.valid()) {
        const auto step = std::chrono::milliseconds(platform::ScaleTimeout(kJoinReportMs));
        for (unsigned waited = 30; ended.wait_for(step) != std::future_status::ready;
             waited += 30) {
            NFX_SERVICE_LOG("E", function, "Still waiting for the thread to end (%u s)", waited);
        }
    }
    thread.join();
}

}  // namespace nfx::host
