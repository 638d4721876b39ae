#pragma once
// Readiness and stop progress for systemd: when the service runs under systemd with
// Type=notify, NOTIFY_SOCKET names the datagram socket that takes "KEY=value" lines.

#include <string>
#include <string_view>

#include "platform/scm/service_types.h"

namespace nfx::scm {

// Sends one notification datagram; false when NOTIFY_SOCKET is unset or the send fails.
bool NotifySystemd(std::string_view message);

// The notification a status report maps to ("READY=1" on running, "STOPPING=1" with the
// checkpoint and the wait hint as a time-out extension on stop pending, ...); empty when the
// report needs none.
[[nodiscard]] std::string NotificationForStatus(const ServiceStatus& status);

}  // namespace nfx::scm
