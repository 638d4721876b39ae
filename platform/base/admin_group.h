#pragma once
// The administrators' group: the local group whose members count as administrators, with root,
// for the named objects of the "Global\" namespace and the folders of the state root. Its name is
// one setting, the environment variable NFX_ADMIN_GROUP (default "nfxadmin"), like the platform
// layer's other settings inherited by child processes; `tools/setup` run as root creates the
// default group. Any thread may call these functions.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace nfx::platform {

inline constexpr std::string_view kDefaultAdministratorsGroupName = "nfxadmin";

// The name in force: NFX_ADMIN_GROUP when set and not empty, else kDefaultAdministratorsGroupName.
[[nodiscard]] std::string AdministratorsGroupName();

// The gid of a local group by name (getgrnam_r); nullopt when no group has that name or the group
// database cannot be read.
[[nodiscard]] std::optional<gid_t> GroupIdByName(const std::string& name);

// The gid of the administrators' group, resolved on the first call of the process. When no group
// has the name, group 0 ("root") stands in, and one line on standard error says so.
[[nodiscard]] gid_t AdministratorsGroup();

// True when the calling process's effective group or one of its supplementary groups is the
// administrators' group.
[[nodiscard]] bool InAdministratorsGroup();

// Forgets the resolved group, so that the next call reads the setting again. For tests.
void ResetAdministratorsGroupForTesting();

}  // namespace nfx::platform
