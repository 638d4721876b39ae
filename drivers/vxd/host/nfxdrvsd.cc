// nfxdrvsd: the filter engine's daemon. It serves the device "nfxdrvs" on its socket in the run
// folder until SIGTERM or SIGINT.
//
//   nfxdrvsd [--socket PATH] [--user UID]... [--stack-netns NS --wire-netns NS [--tap NAME]]
//            [--mac XX:XX:XX:XX:XX:XX] [--registry]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/vxd/host/daemon.h"
#include "platform/nfxsdk/device_protocol.h"

namespace {

bool ParseMac(const char* text, std::uint8_t mac[6]) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 0xFF) return false;
        mac[i] = static_cast<std::uint8_t>(v[i]);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    nfx::vxd::DaemonOptions options;
    options.socket_path = nfx::nfxsdk::device::SocketPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--registry") {
            options.use_registry = true;
            continue;
        }
        if (value == nullptr) {
            std::fprintf(stderr, "nfxdrvsd: %s needs a value\n", arg.c_str());
            return 2;
        }
        ++i;
        if (arg == "--socket") {
            options.socket_path = value;
        } else if (arg == "--user") {
            options.extra_uids.push_back(static_cast<uid_t>(std::strtoul(value, nullptr, 10)));
        } else if (arg == "--stack-netns") {
            options.stack_netns = value;
        } else if (arg == "--wire-netns") {
            options.wire_netns = value;
        } else if (arg == "--tap") {
            options.tap_name = value;
        } else if (arg == "--mac" && ParseMac(value, options.adapter.mac)) {
        } else {
            std::fprintf(stderr, "nfxdrvsd: bad option %s %s\n", arg.c_str(), value);
            return 2;
        }
    }
    if (options.stack_netns.empty() != options.wire_netns.empty()) {
        std::fprintf(stderr, "nfxdrvsd: --stack-netns and --wire-netns go together\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: all inherit it
    nfx::vxd::EngineDaemon daemon(options);
    std::string error;
    if (!daemon.Start(&error)) {
        std::fprintf(stderr, "nfxdrvsd: %s\n", error.c_str());
        return 1;
    }
    std::printf("nfxdrvsd: serving %s\n", options.socket_path.c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
