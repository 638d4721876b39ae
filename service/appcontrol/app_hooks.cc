#include "service/appcontrol/app_hooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/trace_log.h"
#include "platform/net/ip_helper.h"

namespace nfx::appcontrol {
namespace {

// The machine's interface addresses (host order), read again only after the kernel reported an
// address change: a held connection is checked against them, and a fresh interface list per
// event would cost more than the rest of its decision. Without the change subscription every
// check reads the list.
class InterfaceAddresses {
public:
    bool Contains(std::uint32_t address) {
        std::lock_guard lock(lock_);
        if (!subscribe_tried_) {
            subscribe_tried_ = true;
            subscribed_ = changes_.Open() == platform::kSuccess;
        }
        // Subscribed before the first read, so a change after that read is seen by Wait(0).
        if (!current_ || changes_.Wait(0)) current_ = Read(addresses_) && subscribed_;
        return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
    }

private:
    static bool Read(std::vector<std::uint32_t>& out) {
        out.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return false;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            sockaddr_in in;
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            out.push_back(ntohl(in.sin_addr.s_addr));
        }
        freeifaddrs(list);
        return true;
    }

    std::mutex lock_;  // guards everything below
    net::AddressChangeNotifier changes_;
    bool subscribe_tried_ = false;
    bool subscribed_ = false;
    bool current_ = false;  // addresses_ holds the list since the last change
    std::vector<std::uint32_t> addresses_;
};

bool IsInterfaceAddress(std::uint32_t address) {
    static InterfaceAddresses* addresses = new InterfaceAddresses;  // outlives the task threads
    return addresses->Contains(address);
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
    if (!hooks.lsp_ready) hooks.lsp_ready = [] {};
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
