/*
 * Turns the kernel's neighbour entries into a list of named computers in table order, trying one
 * reverse lookup for each usable entry.
 */
#include "console/editors/core/network_browser.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "console/shell/core/resolve_computer.h"
#include "console/shell/core/utilities.h"
#include "platform/base/case_fold.h"
#include "storage/storage_manager.h"

namespace nfx::editors {

std::vector<BrowsedComputer> BrowseNeighbourhood() {
    std::vector<BrowsedComputer> out;
    const std::string local = storage::GetLocalComputerName();
    for (const console::Neighbour& neighbour : console::Neighbours()) {
        // Entries without an address, or with an empty or broadcast link address, are the
        // kernel's own (no-ARP devices), not computers.
        const bool no_mac =
            neighbour.mac == console::MacAddress{} ||
            neighbour.mac == console::MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (neighbour.address == 0 || no_mac) continue;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        // The table's address is in network byte order and goes in as it is; IpToString is given
        // host order, hence the ntohl below.
        peer.sin_addr.s_addr = neighbour.address;
        char host[NI_MAXHOST] = {};
        std::string name = console::IpToString(ntohl(neighbour.address));
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                          nullptr, 0, NI_NAMEREQD) == 0) {
            name = host;
            // Only a looked-up name is cut: pc7.example becomes pc7, and a name without a dot
            // stays whole. The same cut would reduce a dotted address to its first number.
            name = name.substr(0, name.find('.'));
        }
        if (platform::EqualsNoCase(name, local)) continue;
        out.push_back({name, neighbour.mac});
    }
    return out;
}

}  // namespace nfx::editors
