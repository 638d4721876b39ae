#pragma once
// Test support: runs a check as the unprivileged user nobody (uid and gid 65534), either as a
// member of the administrators' group (admin_group.h) and of no other group, or of none. The
// calling process must be root.

#include <functional>

namespace nfx::platform {

inline constexpr unsigned kNobodyId = 65534;

// Runs body in a forked child that has switched to nobody; returns body's result, 90 when the
// switch failed, -1 when the child did not end normally.
[[nodiscard]] int RunAsNobody(bool administrator, const std::function<int()>& body);

}  // namespace nfx::platform
