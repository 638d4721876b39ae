#include "console/editors/core/groups/network_browser.h"

#include <map>

#include "console/shell/core/network_resources.h"
#include "console/shell/core/resolve_computer.h"
#include "platform/base/case_fold.h"
#include "storage/storage_manager.h"

namespace nfx::editors {

std::vector<BrowsedComputer> BrowseNeighbourhood() {
    console::NeighbourTableBrowser browser;
    std::map<std::string, std::uint32_t> names;
    std::vector<BrowsedComputer> out;
    if (!console::EnumNetworkResources(browser, nullptr, names)) return out;
    const std::string local = storage::GetLocalComputerName();
    for (const auto& [name, address] : names) {
        if (platform::EqualsNoCase(name, local)) continue;
        // A server whose address the browser knows is looked up in the neighbour table; others
        // are resolved by name. Computers whose MAC cannot be found are left out.
        const std::optional<console::MacAddress> mac =
            address != 0 ? console::NeighbourMac(address) : console::ResolveComputer(name);
        if (mac) out.push_back({name, *mac});
    }
    return out;
}

}  // namespace nfx::editors
