#pragma once
// Test helpers for work in network namespaces (root): a shell command's exit status, whether the
// live tests can run here, a namespace made for one test and deleted with the object that made
// it, and a web server in a namespace.

#include <sys/types.h>

#include <string>

namespace nfx::vxd::testing {

// The command's exit status through /bin/sh; -1 when it did not exit normally.
int Shell(const std::string& command);

// Gives the daemon's two TAP ends ("nfxtap") the live tests' addresses and brings them and the
// namespaces' loopbacks up: the client 10.81.0.1 (02-00-00-00-00-01), the web server 10.81.0.2
// and 10.81.0.3 (02-00-00-00-00-02), all /24. The exit status of the commands.
int AddressDemoLinks(const std::string& client_netns, const std::string& server_netns);

// Why the live tests between two namespaces cannot run here (not root, no /dev/net/tun, or ip,
// curl or python3 missing), in one line; empty when they can.
std::string LiveNetnsSkipReason();

// python3's http.server on a port of a namespace, serving a folder; its whole process group is
// ended with the object. It gives up by itself after `seconds`.
class NetnsWebServer {
public:
    NetnsWebServer(const std::string& netns, const std::string& folder, int port = 8080,
                   int seconds = 300);
    ~NetnsWebServer();
    NetnsWebServer(const NetnsWebServer&) = delete;
    NetnsWebServer& operator=(const NetnsWebServer&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class ScratchNetns {
public:
    // Runs `ip netns add name`; made() tells whether it worked.
    explicit ScratchNetns(std::string name);
    ~ScratchNetns();  // deletes the namespace when it was made
    ScratchNetns(const ScratchNetns&) = delete;
    ScratchNetns& operator=(const ScratchNetns&) = delete;

    const std::string& name() const { return name_; }
    bool made() const { return made_; }

private:
    std::string name_;
    bool made_ = false;
};

}  // namespace nfx::vxd::testing
