#pragma once
// Access rights of object handles and the security a creator puts on a named object.
//
// A named object is a file in a namespace folder of the run folder (see names.h), and its
// security is the file's owner, group and mode; the kernel enforces it when a process opens the
// file, so a process the security excludes gets 5 (access denied) from Open and Create.
//
// - The owner is the creating process's effective user; it always may read and write the object.
//   Changing the owner or the mode is the owner's (and root's) alone: no security given here hands
//   that to anybody else.
// - Administrators are the processes of effective user 0 and the members of the administrators'
//   group (platform::AdministratorsGroup, a setting). The file's group is that group when the
//   creator may set it (it is root or a member); otherwise the group gets no more than every user
//   gets, so no other group gains rights.
// - Users are all other local users. A Windows descriptor's denial of network logons has nothing
//   to stand for: objects are reachable only on this machine.
//
// Reading stands for synchronising on objects whose wait changes nothing (manual-reset events) and
// for reading a mapping; writing stands for changing an object's state (set, reset, release), for
// waits that change it (auto-reset events, semaphores and mutexes are taken by the waiter) and for
// writing a mapping.

#include <sys/types.h>

#include <cstdint>

namespace nfx::kobj {

// Rights asked for when opening, held by a handle.
enum Access : std::uint32_t {
    kSynchronize = 1,  // wait on it
    kModifyState = 2,  // set, reset, release
    kMapRead = 4,      // read a mapping's view
    kMapWrite = 8,     // write a mapping's view
    kAllAccess = 15,
};

struct ObjectSecurity {
    bool administrators_read = true;
    bool administrators_write = true;
    bool users_read = false;
    bool users_write = false;
};

// No descriptor given: the creator and administrators only (mode 0660).
[[nodiscard]] constexpr ObjectSecurity DefaultObjectSecurity() {
    return {true, true, false, false};
}
// Administrators full use, users read and wait on objects whose wait changes nothing (0664).
[[nodiscard]] constexpr ObjectSecurity AdminObjectSecurity() { return {true, true, true, false}; }
// Administrators and users read, write, change state and wait (0666).
[[nodiscard]] constexpr ObjectSecurity UserObjectSecurity() { return {true, true, true, true}; }

// The file mode of an object with this security whose group is the administrators' group.
[[nodiscard]] mode_t ModeFor(const ObjectSecurity& security);

// True when the calling process counts as an administrator (effective user 0 or a member of the
// administrators' group).
[[nodiscard]] bool IsAdministrator();

}  // namespace nfx::kobj
