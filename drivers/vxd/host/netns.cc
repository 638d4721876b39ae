#include "drivers/vxd/host/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nfx::vxd {

bool RunInNetns(const std::string& netns, const std::function<bool(std::string* error)>& body,
                std::string* error) {
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        *error = "cannot enter namespace " + netns + ": " + std::strerror(errno);
    } else {
        ok = body(error);
        if (setns(own, CLONE_NEWNET) != 0) std::abort();  // this thread must not stay inside
    }
    if (own >= 0) close(own);
    if (target >= 0) close(target);
    return ok;
}

}  // namespace nfx::vxd
