#pragma once

#include <string_view>

namespace nfx::scm::internal {

// Called by the dispatcher after the service process has reported stopped and detached: removes
// the service from the database when it was marked for deletion while it ran.
void OnServiceProcessDetached(std::string_view service_name);

}  // namespace nfx::scm::internal
