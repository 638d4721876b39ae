/*
 * Lists computers from the neighbour table as server entries, and collects servers from any
 * browser into a map from name to address. The collector walks containers depth first and strips
 * the leading backslashes that the entries carry.
 */
#include "console/shell/core/network_resources.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "console/shell/core/resolve_computer.h"
#include "console/shell/core/utilities.h"

namespace nfx::console {

std::optional<std::vector<NetworkResource>> NeighbourTableBrowser::Enumerate(
    const NetworkResource* parent) {
    std::vector<NetworkResource> out;
    if (parent != nullptr) return out;  // the table has no containers
    for (const Neighbour& neighbour : Neighbours()) {
        // Entries without an address, or with an empty or broadcast link address, are the
        // kernel's own (no-ARP devices), not computers.
        const bool no_mac = neighbour.mac == MacAddress{} ||
                            neighbour.mac == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (neighbour.address == 0 || no_mac) continue;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = neighbour.address;
        char host[NI_MAXHOST] = {};
        std::string name = IpToString(ntohl(neighbour.address));
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                          nullptr, 0, NI_NAMEREQD) == 0) {
            name = host;
            name = name.substr(0, name.find('.'));
        }
        out.push_back({NetworkResource::Kind::kServer, "\\\\" + name, neighbour.address});
    }
    return out;
}

// False means the given level could not be listed; a nested container that fails is skipped.
bool EnumNetworkResources(NetworkBrowser& browser, const NetworkResource* parent,
                          std::map<std::string, std::uint32_t>& names) {
    const std::optional<std::vector<NetworkResource>> entries = browser.Enumerate(parent);
    if (!entries) return false;
    for (const NetworkResource& entry : *entries) {
        if (entry.kind == NetworkResource::Kind::kServer) {
            std::string name = entry.remote_name;
            if (name.starts_with("\\\\")) name.erase(0, 2);
            // emplace keeps the first address when a name turns up again.
            if (!name.empty()) names.emplace(std::move(name), entry.address);
        } else {
            (void)EnumNetworkResources(browser, &entry, names);
        }
    }
    return true;
}

}  // namespace nfx::console
