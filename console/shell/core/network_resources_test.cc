#include "console/shell/core/network_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nfx::console {
namespace {

using Kind = NetworkResource::Kind;

// A neighbourhood of containers and servers by parent name ("" is the top); a container listed
// in `closed` cannot be opened.
class FakeBrowser final : public NetworkBrowser {
public:
    std::map<std::string, std::vector<NetworkResource>> tree;
    std::vector<std::string> closed;
    std::vector<std::string> opened;

    std::optional<std::vector<NetworkResource>> Enumerate(const NetworkResource* parent) override {
        const std::string key = parent == nullptr ? "" : parent->remote_name;
        opened.push_back(key);
        if (std::find(closed.begin(), closed.end(), key) != closed.end()) return std::nullopt;
        return tree[key];
    }
};

TEST(NetworkResources, WalksContainersAndNamesServers) {
    FakeBrowser browser;
    browser.tree[""] = {{Kind::kContainer, "Whole Network"},
                        {Kind::kServer, "\\\\TOP", 0x0100000a}};
    browser.tree["Whole Network"] = {{Kind::kContainer, "WORKGROUP"},
                                     {Kind::kContainer, "LOCKED"},
                                     {Kind::kServer, "NOSLASHES"}};
    browser.tree["WORKGROUP"] = {{Kind::kServer, "\\\\ALPHA"},
                                 {Kind::kServer, "\\\\BETA", 0x0200000a},
                                 {Kind::kServer, "\\\\"}};  // no name: left out
    browser.closed = {"LOCKED"};
    std::map<std::string, std::uint32_t> names;
    ASSERT_TRUE(EnumNetworkResources(browser, nullptr, names));
    const std::map<std::string, std::uint32_t> want = {
        {"ALPHA", 0}, {"BETA", 0x0200000a}, {"NOSLASHES", 0}, {"TOP", 0x0100000a}};
    EXPECT_EQ(names, want);
    // Servers are not entered; a container that cannot be opened is passed over.
    EXPECT_EQ(browser.opened,
              (std::vector<std::string>{"", "Whole Network", "WORKGROUP", "LOCKED"}));

    FakeBrowser unopenable;
    unopenable.closed = {""};
    names.clear();
    EXPECT_FALSE(EnumNetworkResources(unopenable, nullptr, names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace nfx::console
