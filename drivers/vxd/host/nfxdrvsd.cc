// nfxdrvsd: the filter engine's daemon. It serves the device "nfxdrvs" on its socket in the run
// folder until SIGTERM or SIGINT. With --registry (an installed daemon, as root) the engine reads
// its settings from the machine registry and the daemon registers its adapter's entries there, by
// which the service finds the adapter.
//
//   nfxdrvsd [--socket PATH] [--user UID]... [--stack-netns NS --wire-netns NS [--tap NAME]]
//            [--io tap|ring] [--mac XX:XX:XX:XX:XX:XX] [--setting NAME=VALUE]... [--registry]
//   nfxdrvsd ... --adapter STACK_NS,WIRE_NS[,tap=NAME][,mac=XX:XX:XX:XX:XX:XX][,number=N]...
//
// Without --adapter the daemon serves one adapter, number 0, on the namespaces and interface of
// --stack-netns, --wire-netns and --tap (none: no interfaces) with the MAC of --mac. Each
// --adapter adds an adapter on its own pair of namespaces (a router's Internet adapter and LAN
// adapter are two): its interface's name in both (default nfxtap), its MAC (default
// 02:00:00:00:NN:01 for number NN) and its number (default its place among the --adapter
// options, from 0), which numbers its registry entries and its sessions.
//
// --setting gives the engine a setting (a DWORD, such as MaxFilters=4096) when it does not read
// them from the registry. MaxFilters goes up to 4096 per direction, the most the device's
// records are sized for; a build for measuring the index on larger tables raises that with
// NFX_DAEMON_FILTER_LIMIT (the bench preset: 16384).
// --io picks how frames reach the namespaces: TAP devices (the default), or veth pairs read
// through packet sockets.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/vxd_index.h"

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

// A decimal number up to `maximum`, nothing else.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && text[0] != '-' && value <= maximum;
}

// STACK_NS,WIRE_NS[,tap=NAME][,mac=MAC][,number=N], added to the adapters.
bool ParseAdapter(const char* text, std::vector<nfx::vxd::DaemonAdapter>& adapters) {
    nfx::vxd::DaemonAdapter adapter;
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            parts.push_back(part);
            part.clear();
            if (*c == '\0') break;
        } else {
            part += *c;
        }
    }
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return false;
    adapter.stack_netns = parts[0];
    adapter.wire_netns = parts[1];
    unsigned long number = adapters.size();
    bool mac_given = false;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const std::size_t equals = parts[i].find('=');
        if (equals == std::string::npos) return false;
        const std::string key = parts[i].substr(0, equals);
        const std::string value = parts[i].substr(equals + 1);
        if (key == "tap" && !value.empty() && value.size() < 16) {
            adapter.tap_name = value;
        } else if (key == "mac" && ParseMac(value.c_str(), adapter.adapter.mac)) {
            mac_given = true;
        } else if (key != "number" || !ParseNumber(value, 0xFF, number)) {
            return false;
        }
    }
    char name[8];
    std::snprintf(name, sizeof name, "%04lu", number);
    adapter.adapter.name = name;
    if (!mac_given) adapter.adapter.mac[4] = static_cast<std::uint8_t>(number);
    adapters.push_back(std::move(adapter));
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
    "[--tap NAME]]\n"
    "                [--io tap|ring] [--mac XX:XX:XX:XX:XX:XX] [--setting NAME=VALUE]...\n"
    "                [--adapter STACK_NS,WIRE_NS[,tap=NAME][,mac=MAC][,number=N]]...\n"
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
            arg != "--setting" && arg != "--adapter") {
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
        } else if (arg == "--adapter" && ParseAdapter(value, options.adapters)) {
        } else {
            std::fprintf(stderr, "nfxdrvsd: bad option %s %s\n", arg.c_str(), value);
            return 2;
        }
    }
    if (options.stack_netns.empty() != options.wire_netns.empty()) {
        std::fprintf(stderr, "nfxdrvsd: --stack-netns and --wire-netns go together\n");
        return 2;
    }
    if (!options.adapters.empty() && !options.stack_netns.empty()) {
        std::fprintf(stderr,
                     "nfxdrvsd: --adapter names every adapter; --stack-netns goes without\n");
        return 2;
    }
    for (std::size_t i = 0; i < options.adapters.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.adapters[i].adapter.name == options.adapters[j].adapter.name) {
                std::fprintf(stderr, "nfxdrvsd: two adapters numbered %s\n",
                             options.adapters[i].adapter.name.c_str());
                return 2;
            }
        }
    }
#ifdef NFXDRVSD_FILTER_LIMIT
    VxdRuleIndex_SetFilterLimit(NFXDRVSD_FILTER_LIMIT);
#endif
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
