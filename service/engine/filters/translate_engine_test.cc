// Translated rules fed to the packet filter engine: the engine, which nobody on the rule side
// wrote, reads each record and must decide frames as the rule says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "service/engine/filters/filter_translation.h"

namespace nfx::engine {
namespace {

using vxd::testing::Ip;
using vxd::testing::Packet;

std::uint32_t Range(std::uint32_t first, std::uint32_t last) { return first | last << 16; }

class TranslatedRuleTest : public vxd::testing::EngineTest {
protected:
    std::uint32_t Set(const FilterRule& rule, std::uint8_t placement = 0) {
        const auto buffer = FilterCommandBuffer(rule, placement);
        return VxdRules_Add(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 7, 8);
    }
    // Frames of an outbound UDP packet that reached the wire.
    std::size_t Passes(const Packet& p) {
        host_.delivered().clear();
        Send(p);
        return host_.Take(vxd::Side::kWire).size();
    }
};

FilterRule Block(std::uint32_t id) {
    FilterRule r;
    r.id = id;
    r.action = 2;
    r.direction = 1;
    return r;
}

Packet Udp(std::uint32_t remote, std::uint16_t remote_port, std::uint16_t local_port = 40000) {
    Packet p;
    p.protocol = 17;
    p.remote = remote;
    p.remote_port = remote_port;
    p.local_port = local_port;
    return p;
}

TEST_F(TranslatedRuleTest, EngineDecidesFramesAsTheTranslatedRuleSays) {
    FilterRule web = Block(0x00020001);
    web.port_side = 2;
    web.remote_ports = {Range(80, 81), Range(443, 443)};

    FilterRule host = Block(0x00020001);
    host.destination_addresses = {{Ip(10, 0, 0, 2), 0, 0}};

    // Sixteen networks elsewhere fill the network list; the seventeenth, 10.0.0.0/24, goes in as
    // the range it stands for and still covers 10.0.0.2.
    FilterRule seventeenth = Block(0x00020001);
    for (std::uint32_t i = 0; i < 16; ++i) {
        seventeenth.destination_addresses.push_back({Ip(172, 16, 0, 0) + (i << 8), 0, 0xFFFFFF00u});
    }
    seventeenth.destination_addresses.push_back({Ip(10, 0, 0, 0), 0, 0xFFFFFF00u});

    // Seventy local ranges as single ports: the first ports of the first 64 are blocked.
    FilterRule singles = Block(0x00020001);
    singles.port_side = 1;
    singles.flags = VXD_FA_SINGLE_PORTS_A;
    for (std::uint32_t i = 0; i < 70; ++i)
        singles.local_ports.push_back(Range(41000 + i, 41000 + i));

    FilterRule udp_only = Block(0x00020001);
    udp_only.protocol_low = udp_only.protocol_high = 6;

    struct Case {
        const char* name;
        FilterRule rule;
        Packet packet;
        std::size_t wire;
    } cases[] = {
        {"remote port in the first range", web, Udp(Ip(10, 0, 0, 2), 81), 0},
        {"remote port in the second range", web, Udp(Ip(10, 0, 0, 2), 443), 0},
        {"remote port outside the ranges", web, Udp(Ip(10, 0, 0, 2), 82), 1},
        {"single destination address", host, Udp(Ip(10, 0, 0, 2), 53), 0},
        {"another destination address", host, Udp(Ip(10, 0, 0, 3), 53), 1},
        {"17th network as its range", seventeenth, Udp(Ip(10, 0, 0, 2), 53), 0},
        {"17th network: outside it", seventeenth, Udp(Ip(10, 0, 1, 2), 53), 1},
        {"64th single port", singles, Udp(Ip(10, 0, 0, 2), 53, 41063), 0},
        {"65th single port was dropped", singles, Udp(Ip(10, 0, 0, 2), 53, 41064), 1},
        {"protocol bounds: TCP only", udp_only, Udp(Ip(10, 0, 0, 2), 53), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(Set(c.rule), VXD_OK);
        EXPECT_EQ(Passes(c.packet), c.wire);
    }
}

TEST_F(TranslatedRuleTest, PlacementAndReferenceOrderTheEnginesTable) {
    // An allow rule placed before the block rule by reference wins; placed after it, it does not.
    FilterRule block = Block(0x00020010);
    FilterRule allow = Block(0x00020005);
    allow.action = 1;
    allow.reference_id = 0x00020010;
    ASSERT_EQ(Set(block, 0), VXD_OK);
    EXPECT_EQ(Passes(Udp(Ip(10, 0, 0, 2), 53)), 0u);
    ASSERT_EQ(Set(allow, 2), VXD_OK);
    EXPECT_EQ(Passes(Udp(Ip(10, 0, 0, 2), 53)), 1u);

    FilterRule missing = Block(0x00020006);
    missing.reference_id = 0x00020099;
    EXPECT_EQ(Set(missing, 2), VXD_ERR_NOT_FOUND);
    EXPECT_EQ(Set(block, 0), VXD_ERR_EXISTS);
}

TEST_F(TranslatedRuleTest, ListBufferImportsIntoTheEngine) {
    FilterRuleSet set;
    for (std::uint32_t id : {0x00030002u, 0x00030001u}) {
        FilterRule r = Block(id);
        r.host_names = {"blocked.example"};
        r.flags = VXD_FA_HOSTS;
        r.phrases = {"buy now"};
        set.outbound.push_back(id);
        set.rules[id] = r;
    }
    FilterListBuffers lists = TranslateFilterLists(set);
    lists.outbound[0] = 0;  // adapter
    lists.outbound[1] = 1;  // outbound table
    ASSERT_EQ(VxdRules_Import(lists.outbound.data(),
                              static_cast<std::uint32_t>(lists.outbound.size()), 7, 8),
              VXD_OK);
    std::uint8_t out[4 + 4 * 8] = {};
    ASSERT_EQ(VxdRules_ListIds(0, 1, out, sizeof out), 4u + 8u);
    EXPECT_EQ(out[4 + 2], 0x03);
    EXPECT_EQ(out[4], 0x01) << "the lower id comes first";
    EXPECT_EQ(out[8], 0x02);
}

}  // namespace
}  // namespace nfx::engine
