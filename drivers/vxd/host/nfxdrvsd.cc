// nfxdrvsd: the filter engine's daemon. It serves the device "nfxdrvs" on its socket in the run
// folder until SIGTERM or SIGINT. With --registry (an installed daemon, as root) the engine reads
// its settings from the machine registry and the daemon registers its adapter's entries there, by
// which the service finds the adapter.
//
//   nfxdrvsd [--socket PATH] [--user UID]... [--stack-netns NS --wire-netns NS [--tap NAME]
//            [--io tap|ring]] [--mac XX:XX:XX:XX:XX:XX] [--setting NAME=VALUE]... [--registry]
//
// --setting gives the engine a setting (a DWORD, such as MaxFilters=4096) when it does not read
// them from the registry.
// --io picks how frames reach the namespaces: TAP devices (the default), or veth pairs read
// through packet sockets.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "drivers/vxd/host/daemon.h"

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

// A user id in decimal, nothing else.
bool ParseUid(const char* text, uid_t& uid) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
        value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        return false;
    }
    uid = static_cast<uid_t>(value);
    return true;
}

// NAME=VALUE with a decimal DWORD value.
bool ParseSetting(const char* text, std::map<std::string, std::uint32_t>& settings) {
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr || equals == text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(equals + 1, &end, 10);
    if (errno != 0 || end == equals + 1 || *end != '\0' || equals[1] == '-' ||
        value > 0xFFFFFFFFul) {
        return false;
    }
    settings[std::string(text, equals)] = static_cast<std::uint32_t>(value);
    return true;
}

constexpr const char* kUsage =
    "usage: nfxdrvsd [--socket PATH] [--user UID]... [--stack-netns NS --wire-netns NS "
    "[--tap NAME]\n"
    "                [--io tap|ring]] [--mac XX:XX:XX:XX:XX:XX] [--setting NAME=VALUE]...\n"
    "                [--registry]\n";

}  // namespace

int main(int argc, char** argv) {
    nfx::vxd::DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--registry") {
            // Installed: the engine's settings and the adapter's entries live in the registry.
            options.use_registry = true;
            options.register_adapter = true;
            continue;
        }
        if (arg != "--socket" && arg != "--user" && arg != "--stack-netns" &&
            arg != "--wire-netns" && arg != "--tap" && arg != "--io" && arg != "--mac" &&
            arg != "--setting") {
            std::fprintf(stderr, "nfxdrvsd: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (value == nullptr) {
            std::fprintf(stderr, "nfxdrvsd: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        ++i;
        uid_t uid = 0;
        if (arg == "--socket") {
            options.socket_path = value;
        } else if (arg == "--user" && ParseUid(value, uid)) {
            options.extra_uids.push_back(uid);
        } else if (arg == "--stack-netns") {
            options.stack_netns = value;
        } else if (arg == "--wire-netns") {
            options.wire_netns = value;
        } else if (arg == "--tap") {
            options.tap_name = value;
        } else if (arg == "--io" && std::strcmp(value, "tap") == 0) {
            options.io = nfx::vxd::FrameIo::kTap;
        } else if (arg == "--io" && std::strcmp(value, "ring") == 0) {
            options.io = nfx::vxd::FrameIo::kVethRing;
        } else if (arg == "--mac" && ParseMac(value, options.adapter.mac)) {
        } else if (arg == "--setting" && ParseSetting(value, options.settings)) {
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
    std::printf("nfxdrvsd: serving %s\n", daemon.socket_path().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
