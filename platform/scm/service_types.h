#pragma once
// Service control values as the product uses them: states, controls, accepted-control bits and
// the status block reported by a service and read by its controllers.

#include <array>
#include <cstdint>

namespace nfx::scm {

inline constexpr std::uint32_t kServiceKernelDriver = 0x01;
inline constexpr std::uint32_t kServiceFileSystemDriver = 0x02;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
[[nodiscard]] constexpr bool IsDriverType(std::uint32_t type) {
    return type == kServiceKernelDriver || type == kServiceFileSystemDriver;
}

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Controls. 128 to 255 are the service's own (user-defined) controls.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kFirstUserControl = 128;
inline constexpr std::uint32_t kLastUserControl = 255;

// Controls-accepted bits.
inline constexpr std::uint32_t kAcceptStop = 0x01;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x02;
inline constexpr std::uint32_t kAcceptShutdown = 0x04;
inline constexpr std::uint32_t kAcceptParamChange = 0x08;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;

// Session-change event types.
inline constexpr std::uint32_t kWtsConsoleConnect = 1;
inline constexpr std::uint32_t kWtsConsoleDisconnect = 2;
inline constexpr std::uint32_t kWtsSessionLogon = 5;
inline constexpr std::uint32_t kWtsSessionLogoff = 6;

// Start types and error control of the service database.
inline constexpr std::uint32_t kServiceBootStart = 0;
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

struct ServiceStatus {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    std::uint32_t current_state = kServiceStopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The status as the seven 32-bit words of its wire and shared-memory forms, in field order.
using ServiceStatusWords = std::array<std::uint32_t, 7>;
[[nodiscard]] constexpr ServiceStatusWords ToWords(const ServiceStatus& s) {
    return {s.service_type,
            s.current_state,
            s.controls_accepted,
            s.win32_exit_code,
            s.service_specific_exit_code,
            s.checkpoint,
            s.wait_hint};
}
[[nodiscard]] constexpr ServiceStatus FromWords(const ServiceStatusWords& w) {
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

// The payload of a session-change control.
struct SessionNotification {
    std::uint32_t session_id = 0;
};

}  // namespace nfx::scm
