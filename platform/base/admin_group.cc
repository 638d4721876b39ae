#include "platform/base/admin_group.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace nfx::platform {

namespace {

std::mutex g_mutex;  // guards g_resolved
std::optional<gid_t> g_resolved;

}  // namespace

std::string AdministratorsGroupName() {
    const char* setting = std::getenv("NFX_ADMIN_GROUP");
    if (setting != nullptr && *setting != '\0') return setting;
    return std::string(kDefaultAdministratorsGroupName);
}

std::optional<gid_t> GroupIdByName(const std::string& name) {
    std::vector<char> buffer(1024);
    group entry{};
    group* found = nullptr;
    for (;;) {
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return entry.gr_gid;
    }
}

gid_t AdministratorsGroup() {
    std::lock_guard lock(g_mutex);
    if (!g_resolved) {
        const std::string name = AdministratorsGroupName();
        g_resolved = GroupIdByName(name);
        if (!g_resolved) {
            g_resolved = 0;
            std::fprintf(stderr,
                         "nfx: no group \"%s\" (setting NFX_ADMIN_GROUP): group 0 stands in as "
                         "the administrators' group\n",
                         name.c_str());
        }
    }
    return *g_resolved;
}

bool InAdministratorsGroup() {
    const gid_t admins = AdministratorsGroup();
    if (::getegid() == admins) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == admins) return true;
    }
    return false;
}

void ResetAdministratorsGroupForTesting() {
    std::lock_guard lock(g_mutex);
    g_resolved.reset();
}

}  // namespace nfx::platform
