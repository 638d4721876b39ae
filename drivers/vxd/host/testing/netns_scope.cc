#include "drivers/vxd/host/testing/netns_scope.h"

#include <sys/wait.h>

#include <cstdlib>
#include <utility>

namespace nfx::vxd::testing {

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScratchNetns::ScratchNetns(std::string name) : name_(std::move(name)) {
    made_ = Shell("ip netns add " + name_) == 0;
}

ScratchNetns::~ScratchNetns() {
    if (made_) (void)Shell("ip netns del " + name_);
}

}  // namespace nfx::vxd::testing
