#pragma once

#include <string_view>

#include "platform/base/status.h"
#include "platform/scm/internal/control_wire.h"

namespace nfx::scm::internal {

// Called by the dispatcher after the service process has reported stopped and detached: removes
// the service from the database when it was marked for deletion while it ran.
void OnServiceProcessDetached(std::string_view service_name);

// Sends one control request on the service's control socket and waits for its reply (30 s,
// scaled). 0 with the reply filled, 1062 when no process serves the service or it ended before
// replying, 1053 when it did not reply in time, else the status of the failed socket call. The
// reply's own result is the service's answer. Any thread.
[[nodiscard]] platform::Status SendControl(std::string_view name, const ControlRequest& request,
                                           ControlReply& reply);

}  // namespace nfx::scm::internal
