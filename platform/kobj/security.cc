#include "platform/kobj/security.h"

#include <unistd.h>

#include <vector>

namespace nfx::kobj {

mode_t ModeFor(const ObjectSecurity& security) {
    mode_t mode = 0600;
    if (security.administrators_read) mode |= 0040;
    if (security.administrators_write) mode |= 0020;
    if (security.users_read) mode |= 0004;
    if (security.users_write) mode |= 0002;
    return mode;
}

bool IsAdministrator() {
    if (::geteuid() == 0 || ::getegid() == kAdministratorsGroup) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == kAdministratorsGroup) return true;
    }
    return false;
}

}  // namespace nfx::kobj
