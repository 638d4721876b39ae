#include "service/host/runtime/socket_watch.h"

#include <sys/stat.h>

namespace nfx::host {
namespace {

// What tells one socket file from the next one made under the same name; 0: no socket there.
std::uint64_t SocketIdentity(const std::string& path) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return 0;
    const std::uint64_t identity = static_cast<std::uint64_t>(found.st_ino) ^
                                   (static_cast<std::uint64_t>(found.st_ctim.tv_nsec) << 32);
    return identity != 0 ? identity : 1;
}

}  // namespace

bool SocketWatch::TakeNew(const std::string& path) {
    const std::uint64_t identity = SocketIdentity(path);
    if (identity == 0 || identity == tried_) return false;
    tried_ = identity;
    return true;
}

void SocketWatch::MarkTried(const std::string& path) {
    if (const std::uint64_t identity = SocketIdentity(path); identity != 0) tried_ = identity;
}

}  // namespace nfx::host
