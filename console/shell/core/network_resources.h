#pragma once
// The walk of the network neighbourhood: the computers (servers) found under containers such as
// workgroups and domains, through a network browser. The default browser offers the kernel's IPv4
// neighbour table: one server per complete entry with a link address, named by the first label of
// its reverse name (its dotted address when it has none).
//
// Threads: any thread; the default browser's reverse lookups may block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nfx::console {

struct NetworkResource {
    enum class Kind { kContainer, kServer };
    Kind kind = Kind::kServer;
    std::string remote_name;  // a server's is "\\NAME"
    // The server's IPv4 address (network byte order) when the browser knows it, else 0.
    std::uint32_t address = 0;
};

class NetworkBrowser {
public:
    virtual ~NetworkBrowser() = default;
    // The resources directly under `parent` (nullptr: the top); nothing when the enumeration
    // cannot be opened.
    [[nodiscard]] virtual std::optional<std::vector<NetworkResource>> Enumerate(
        const NetworkResource* parent) = 0;
};

// The neighbour table's browser.
class NeighbourTableBrowser final : public NetworkBrowser {
public:
    [[nodiscard]] std::optional<std::vector<NetworkResource>> Enumerate(
        const NetworkResource* parent) override;
};

// Adds every server under `parent` (nullptr: the top) to `names`, its name without the leading
// backslashes mapped to its address (0 when unknown), and walks every container below. False when
// the enumeration under `parent` cannot be opened; containers below that cannot be opened are
// passed over.
bool EnumNetworkResources(NetworkBrowser& browser, const NetworkResource* parent,
                          std::map<std::string, std::uint32_t>& names);

}  // namespace nfx::console
