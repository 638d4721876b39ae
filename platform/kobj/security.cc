/*
 * Builds permission bits from four independent flags over a fixed 0600, so administrators_read and
 * users_read alone give 0600 | 0040 | 0004 = 0644.
 */
#include "platform/kobj/security.h"

#include <unistd.h>

#include "platform/base/admin_group.h"

namespace nfx::kobj {

mode_t ModeFor(const ObjectSecurity& security) {
    mode_t mode = 0600;
    if (security.administrators_read) mode |= 0040;
    if (security.administrators_write) mode |= 0020;
    if (security.users_read) mode |= 0004;
    if (security.users_write) mode |= 0002;
    return mode;
}

// Effective user 0 passes at once, without the group lookup.
bool IsAdministrator() { return ::geteuid() == 0 || platform::InAdministratorsGroup(); }

}  // namespace nfx::kobj
