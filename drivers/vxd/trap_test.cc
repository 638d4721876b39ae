#include <gtest/gtest.h>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

TEST_F(EngineTest, SendPacketsPassesTheKeptPacketsInOrder) {
    Rule block;
    block.kind = VXD_KIND_BLOCK;
    block.ports_b = {{25, 25}};
    ASSERT_EQ(Add(block), VXD_OK);
    Packet a, b, c;
    a.remote_port = 80;
    b.remote_port = 25;
    c.remote_port = 443;
    host_.FromStackPackets(0, {Build(a), Build(b), Build(c)});
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0], Build(a));
    EXPECT_EQ(wire[1], Build(c));
    EXPECT_EQ(host_.Take(Side::kStack).size(), 1u) << "the reset for the dropped SYN";
}

TEST_F(EngineTest, ShortLookaheadIsCompletedThroughTransferData) {
    host_.AddAdapter({"0001", {0x02, 0, 0, 0, 0, 0x01}, 1'000'000, 20});
    Packet p;
    p.outbound = false;
    p.tcp_flags = 0x18;
    p.payload.assign(900, 'q');
    host_.FromWire(1, Build(p));
    const auto stack = host_.Take(Side::kStack);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0], Build(p));
}

TEST_F(EngineTest, MemoryAndPoolExhaustionLoseOnlyTheEnginesOwnFrames) {
    Rule block;
    block.kind = VXD_KIND_BLOCK;
    ASSERT_EQ(Add(block), VXD_OK);
    const std::uint32_t before = host_.OutstandingAllocations();
    Packet data;
    data.tcp_flags = 0x18;
    data.payload.assign(10, 'x');
    host_.FailAllocations(0, 1000);
    Send(data);
    host_.FailAllocations(0, 0);
    EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "no memory: no reset to the network";
    EXPECT_EQ(host_.Take(Side::kStack).size(), 1u) << "the local reset needs no memory";
    EXPECT_EQ(host_.OutstandingAllocations(), before);
    // 200 blocked data segments: every reset to the network returns its pool descriptors.
    for (int i = 0; i < 200; ++i) Send(data);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 200u);
    EXPECT_EQ(host_.OutstandingAllocations(), before);
}

}  // namespace
}  // namespace nfx::vxd::testing
