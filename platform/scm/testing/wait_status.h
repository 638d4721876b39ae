#pragma once
// Tests' bounded wait on a service's status, woken by each status change.

#include <cstdint>

#include "platform/base/clock.h"
#include "platform/scm/service_manager.h"

namespace nfx::scm::testing {

// Waits until pred holds for the status, or ms have passed; the last status seen.
template <typename Pred>
ServiceStatus WaitForStatus(Service& service, const Pred& pred, std::uint64_t ms = 20000) {
    ServiceStatus s;
    (void)service.QueryStatus(s);
    const std::uint64_t deadline = platform::TickCount64() + ms;
    while (!pred(s) && platform::TickCount64() < deadline) {
        if (service.WaitForStatusChange(200, s) != 0) (void)service.QueryStatus(s);
    }
    return s;
}

// Waits until the service reaches state, or ms have passed; the last status seen.
inline ServiceStatus WaitForState(Service& service, std::uint32_t state, std::uint64_t ms = 20000) {
    return WaitForStatus(
        service, [state](const ServiceStatus& s) { return s.current_state == state; }, ms);
}

}  // namespace nfx::scm::testing
