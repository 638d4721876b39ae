#pragma once
// Object namespaces. A named object lives in one namespace folder of the run folder:
//
//   <run>/kobj/global/      the global namespace ("Global\" names, and every name of session 0)
//   <run>/kobj/session.N/   the local namespace of login session N
//
// Which names go where follows the emulated platform, as the product expects of its platform:
// - Windows 2000 and XP: "Global\name" is global; "Local\name" and a name without a prefix are
//   local to the caller's session. Session 0 (services, and processes without a login session)
//   uses the global namespace as its local one, so the service's unprefixed names and the users'
//   "Global\" names meet there. Any other backslash in a name gives 3 (path not found).
// - Windows NT 4.0 and 9x: one namespace for everything; a name may not hold a backslash: NT 4.0
//   answers 3 (path not found), Windows 9x 123 (invalid name).
// The login session is the kernel's audit session of the process (/proc/self/sessionid), set by
// the login service for each login and inherited by everything started from it; a process without
// one (a system service, a container) is in session 0.
//
// Names are compared exactly (letter case counts), at most 259 characters; the empty name is the
// unnamed object and never reaches a namespace. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/profile.h"
#include "platform/base/status.h"

namespace nfx::kobj {

struct ObjectPath {
    std::string name_space;  // "global" or "session.N"
    std::string leaf;        // file name inside the namespace folder
};

// The login session of this process (0 when it has none). Read once.
[[nodiscard]] std::uint32_t CurrentSessionId();

// Resolves name under the profile in force and this process's session. Errors: 123 for an empty
// or too long name, 3 or 123 for a backslash the profile does not take (see above); out is
// written only on success.
[[nodiscard]] platform::Status ResolveObjectName(std::string_view name, ObjectPath& out);
// The same for a given profile and session (for tests and tools).
[[nodiscard]] platform::Status ResolveObjectName(std::string_view name,
                                                 const platform::PlatformProfile& profile,
                                                 std::uint32_t session_id, ObjectPath& out);

// The file name that stands for an object name inside a namespace folder: letters, digits and
// "{}-_" stand as they are, "." except at the start, every other byte as "%XX". Names whose
// encoding passes 200 characters keep its first 160 followed by "~" and a 64-bit hash; the full
// name in the object's header tells such names apart.
[[nodiscard]] std::string EncodeLeafName(std::string_view name);
// The object name of a leaf made by EncodeLeafName (hashed leaves give their readable prefix).
[[nodiscard]] std::string DecodeLeafName(std::string_view leaf);

}  // namespace nfx::kobj
