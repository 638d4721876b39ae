#pragma once
// Tests' bounded wait on a service's status, woken by each status change, and the service's
// process as its status block names it.

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/state_root.h"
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

// The process serving the service, from its status block in the state root in force; 0 when the
// block cannot be read.
inline pid_t ServiceProcessId(std::string_view name) {
    std::ifstream in(
        platform::CurrentStatePaths().run_dir + "/scm/" + std::string(name) + ".status",
        std::ios::binary);
    char block[64];
    std::uint32_t pid = 0;
    if (in.read(block, sizeof block)) std::memcpy(&pid, block + 12, sizeof pid);
    return static_cast<pid_t>(pid);
}

}  // namespace nfx::scm::testing
