// The device back end's address help: the IPv4 addresses of the interface that has an adapter's
// hardware address, from the system's interface list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "platform/nfxsdk/device_backend.h"

namespace nfx::nfxsdk {

std::uint32_t DeviceBackend::InitSnmpInetMib() { return 1; }
void DeviceBackend::FreeSnmpInetMib() {}

std::uint32_t DeviceBackend::QuerySnmpIPAddress(const std::uint8_t* mac, std::uint32_t mac_length,
                                                std::uint32_t* addresses, std::uint32_t* masks,
                                                std::uint32_t capacity, std::uint8_t* count) {
    if (mac == nullptr || mac_length != 6 || addresses == nullptr || masks == nullptr ||
        count == nullptr) {
        return NFX_ERROR_INVALID_PARAMETER;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return NFX_ERROR_NO_DRIVER;
    std::string name;
    for (ifaddrs* i = list; i != nullptr && name.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        if (link->sll_halen == 6 && std::memcmp(link->sll_addr, mac, 6) == 0) name = i->ifa_name;
    }
    if (name.empty()) {  // no interface has it: the caller falls back on what it knows
        ::freeifaddrs(list);
        *count = 0;
        return NFX_ERROR_NO_DRIVER;
    }
    std::uint32_t n = 0;
    for (ifaddrs* i = list; i != nullptr && n < capacity && n < 255; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) {
            continue;
        }
        addresses[n] = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        masks[n] = i->ifa_netmask != nullptr
                       ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr
                       : 0;
        ++n;
    }
    ::freeifaddrs(list);
    *count = static_cast<std::uint8_t>(n);
    return NFX_SUCCESS;
}

}  // namespace nfx::nfxsdk
