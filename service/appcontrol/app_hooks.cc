#include "service/appcontrol/app_hooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "common/trace_log.h"

namespace nfx::appcontrol {
namespace {

bool IsInterfaceAddress(std::uint32_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in in;
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        found = ntohl(in.sin_addr.s_addr) == address;
    }
    freeifaddrs(list);
    return found;
}

AppControlHooks WithDefaults(AppControlHooks hooks) {
    if (!hooks.raise_alert) {
        hooks.raise_alert = [](const ApplicationAlert& alert) {
            common::TraceLog(common::kTraceInformation, "AppHandler: alert %u for [%s] to %s:%u",
                             alert.type, alert.path.c_str(),
                             HostAddressToString(alert.remote_address).c_str(), alert.remote_port);
        };
    }
    if (!hooks.lookup_dns_name) hooks.lookup_dns_name = [](std::uint32_t) { return std::string(); };
    if (!hooks.is_own_adapter_address) hooks.is_own_adapter_address = IsInterfaceAddress;
    return hooks;
}

AppControlHooks& Current() {
    static AppControlHooks* hooks = new AppControlHooks(WithDefaults({}));
    return *hooks;
}

}  // namespace

AppControlHooks& Hooks() { return Current(); }

void SetHooks(AppControlHooks hooks) { Current() = WithDefaults(std::move(hooks)); }

std::string HostAddressToString(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return text;
}

}  // namespace nfx::appcontrol
