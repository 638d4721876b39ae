/*
 * Checks the direction of activity records and the address queries against an AdapterTable filled
 * by hand. Add gives an adapter one address, a mask, a group and an active flag, and group_of
 * answers from the same group map. The Internet adapter's address lies inside the LAN adapter's
 * network, the case where the order of the checks decides. The table's log lines are captured to
 * show that deciding a connection writes none.
 */
#include "service/host/adapters/own_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"

namespace nfx::host {
namespace {

class OwnAddressesTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot root;
    // Members are destroyed in reverse order, so the table goes before the trace it logs to and
    // the backend installed here.
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    std::vector<std::string> trace;  // every line the table logs
    AdapterTable table{[this](std::string_view, std::string_view, std::string_view,
                              const std::string& text) { trace.push_back(text); }};
    std::map<std::uint8_t, std::uint32_t> groups;
    // Counting first keeps operator[] from inserting an entry; an unknown instance gives group 0.
    AdapterGroupOf group_of = [this](std::uint8_t n) { return groups.count(n) ? groups[n] : 0u; };

    // An adapter with one address (host order) and mask.
    void Add(std::uint8_t n, std::uint32_t group, std::uint32_t address, std::uint32_t mask,
             bool active = true) {
        const AdapterPtr record = table.AddAdapterRecord(n);
        ASSERT_TRUE(record);
        std::lock_guard lock(record->data_lock);
        record->ip_count = 1;
        record->addresses[0] = address;
        record->masks[0] = mask;
        record->session_active = active;
        groups[n] = group;
    }
    // Port and byte values differ between the ends, so a swap that misses one of them shows.
    static NfxActivityRecord Connection(std::uint32_t first, std::uint32_t second) {
        NfxActivityRecord r{};
        r.first_address = htonl(first);
        r.second_address = htonl(second);
        r.first_port = 1111;
        r.second_port = 2222;
        r.first_bytes = 10;
        r.second_bytes = 20;
        return r;
    }
};

constexpr std::uint32_t kLan = 0xC0A80102;       // 192.168.1.2/24, LAN side
constexpr std::uint32_t kInternet = 0xC0A80132;  // 192.168.1.50/32, Internet side
// Inside the LAN network, yet owned by no adapter.
constexpr std::uint32_t kNeighbour = 0xC0A80107;
constexpr std::uint32_t kFar = 0x08080808;

TEST_F(OwnAddressesTest, TheLocalEndIsFoundBeforeAnySwap) {
    Add(1, 2, kLan, 0xFFFFFF00);
    Add(2, 1, kInternet, 0xFFFFFFFF);
    const struct {
        const char* name;
        std::uint32_t first, second;
        bool swapped;
    } cases[] = {
        {"own first end stays, whatever the second", kLan, kInternet, false},
        {"own address of the second adapter stays first although the LAN holds the other end",
         kInternet, kNeighbour, false},
        {"own second end comes first", kFar, kInternet, true},
        {"LAN neighbour as the second end is local traffic of the LAN adapter", kFar, kNeighbour,
         true},
        {"foreign on both ends", kFar, 0x01010101, false},
    };
    // In the second case a single pass would meet the LAN adapter first, find 0xC0A80107 in its
    // network and swap; checking the first end against all adapters beforehand prevents that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NfxActivityRecord r = Connection(c.first, c.second);
        EXPECT_EQ(NormalizeActivityDirection(table, r, group_of), c.swapped);
        // Packed members are copied out before the comparison binds references to them.
        const std::uint32_t first = ntohl(r.first_address);
        const std::uint16_t port = r.first_port;
        const std::uint64_t bytes = r.first_bytes;
        EXPECT_EQ(first, c.swapped ? c.second : c.first);
        EXPECT_EQ(port, c.swapped ? 2222 : 1111);
        EXPECT_EQ(bytes, c.swapped ? 20u : 10u);
    }
}

TEST_F(OwnAddressesTest, OnlyActiveAdaptersCountAsOwn) {
    // This adapter is in the table but has no open session, so the queries that need one must pass
    // over it.
    Add(1, 2, kLan, 0xFFFFFF00, false);
    Add(2, 1, kInternet, 0xFFFFFFFF);
    EXPECT_FALSE(IsOwnAdapterAddress(table, kLan, group_of));
    EXPECT_TRUE(IsOwnAdapterAddress(table, kInternet, group_of));
    EXPECT_TRUE(IsAdapterAddress(table, kLan, 1)) << "an address of the table, active or not";
    std::set<std::uint32_t> addresses;
    CollectAdapterAddresses(table, 1, addresses);
    CollectAdapterAddresses(table, 2, addresses);
    EXPECT_EQ(addresses, (std::set<std::uint32_t>{kInternet}));
    std::vector<std::array<std::uint32_t, 3>> networks;
    CollectAdapterNetworks(table, 2, networks);
    // The full 32-bit mask leaves the address unchanged as its own network.
    EXPECT_EQ(networks, (std::vector<std::array<std::uint32_t, 3>>{{kInternet, 0, 0xFFFFFFFF}}));
}

TEST_F(OwnAddressesTest, DecidingAConnectionWritesNoTraceLine) {
    Add(1, 2, kLan, 0xFFFFFF00);
    Add(2, 1, kInternet, 0xFFFFFFFF);
    // Lines logged while the adapters were added do not count.
    trace.clear();
    for (const std::uint32_t address : {kLan, kInternet, kNeighbour, kFar}) {
        (void)IsOwnAdapterAddress(table, address, group_of);
        NfxActivityRecord r = Connection(kFar, address);
        (void)NormalizeActivityDirection(table, r, group_of);
    }
    // front() is evaluated just when the check fails, and then there is a line to show.
    EXPECT_TRUE(trace.empty()) << trace.front();
}

}  // namespace
}  // namespace nfx::host
