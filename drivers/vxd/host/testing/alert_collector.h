#pragma once
// Collects the alerts an nfxsdk session delivers, for tests: the session's alert callback is
// AlertCollector::OnAlert and its context the collector. OnAlert runs on the library's delivery
// thread; WaitForValue on the test's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/nfxsdk/nfxsdk.h"

namespace nfx::vxd::testing {

class AlertCollector {
public:
    static void OnAlert(NfxSessionBlock* session, const NfxDriverAlert* alert) {
        auto* self = static_cast<AlertCollector*>(session->context);
        std::lock_guard lock(self->mutex_);
        self->alerts_.push_back(*alert);
        self->changed_.notify_all();
    }

    // The first alert whose value field is `value`, waiting for it up to the (scaled) limit;
    // nullopt when none came.
    std::optional<NfxDriverAlert> WaitForValue(std::uint32_t value, std::uint32_t limit_ms = 5000) {
        std::optional<NfxDriverAlert> found;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(platform::ScaleTimeout(limit_ms)), [&] {
            for (const auto& a : alerts_) {
                if (a.value == value) {
                    found = a;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;  // guards alerts_
    std::condition_variable changed_;
    std::vector<NfxDriverAlert> alerts_;
};

}  // namespace nfx::vxd::testing
