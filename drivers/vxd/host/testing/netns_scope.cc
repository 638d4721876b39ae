/*
 * Builds and tears down the network setting of the live tests by running the ip tool. Shell turns
 * a command into an exit code, and the skip check, the namespace object and the address setup all
 * take zero as success. The web server is forked and executed without Shell, so that its pid and
 * process group are known to the destructor that ends it. A namespace has to exist before links in
 * it are addressed or a server is started there.
 */
#include "drivers/vxd/host/testing/netns_scope.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nfx::vxd::testing {

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command ended by a signal, or one that could not be started, has no exit code and gives
    // -1. Otherwise the code is unpacked from the wait status: exit 1 arrives as 256 and is
    // returned as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LiveNetnsSkipReason() {
    if (::geteuid() != 0) return "needs root for network namespaces and TAP devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (Shell("for t in ip curl python3; do command -v $t >/dev/null || exit 1; done") != 0) {
        return "ip, curl or python3 missing";
    }
    return {};
}

NetnsWebServer::NetnsWebServer(const std::string& netns, const std::string& folder, int port,
                               int seconds) {
    const std::string port_text = std::to_string(port);
    const std::string seconds_text = std::to_string(seconds);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // _exit leaves the child without running the parent's exit handlers or flushing its copied
        // output buffers a second time.
        if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(127);
        ::execlp("ip", "ip", "netns", "exec", netns.c_str(), "timeout", seconds_text.c_str(),
                 "/usr/bin/python3", "-m", "http.server", port_text.c_str(), "--directory",
                 folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ > 0) (void)::setpgid(pid_, pid_);  // so the group can be ended whoever runs first
}

NetnsWebServer::~NetnsWebServer() {
    // After a failed fork pid_ is -1, and kill(-pid_) would then signal process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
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
    // Joined by &&, so the first command that fails ends the chain and its status is returned.
    return Shell(c + "link set nfxtap address 02:00:00:00:00:01 && " + c +
                 "addr add 10.81.0.1/24 dev nfxtap && " + c + "link set nfxtap up && " + c +
                 "link set lo up && " + s + "link set nfxtap address 02:00:00:00:00:02 && " + s +
                 "addr add 10.81.0.2/24 dev nfxtap && " + s +
                 "addr add 10.81.0.3/24 dev nfxtap && " + s + "link set nfxtap up && " + s +
                 "link set lo up");
}

}  // namespace nfx::vxd::testing
