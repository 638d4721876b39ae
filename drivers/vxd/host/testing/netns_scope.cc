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

int AddressDemoLinks(const std::string& client_netns, const std::string& server_netns) {
    const std::string c = "ip -n " + client_netns + " ";
    const std::string s = "ip -n " + server_netns + " ";
    return Shell(c + "link set nfxtap address 02:00:00:00:00:01 && " + c +
                 "addr add 10.81.0.1/24 dev nfxtap && " + c + "link set nfxtap up && " + c +
                 "link set lo up && " + s + "link set nfxtap address 02:00:00:00:00:02 && " + s +
                 "addr add 10.81.0.2/24 dev nfxtap && " + s +
                 "addr add 10.81.0.3/24 dev nfxtap && " + s + "link set nfxtap up && " + s +
                 "link set lo up");
}

}  // namespace nfx::vxd::testing
