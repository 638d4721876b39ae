#include <gtest/gtest.h>

#include <cstring>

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

// The engine traps adapters named by four digits; the protocol still binds every other adapter,
// whose frames then pass untouched.
TEST_F(EngineTest, AdaptersWithoutANumberAreBoundButNotTrapped) {
    ASSERT_EQ(Add([] {
                  Rule r;
                  r.kind = VXD_KIND_BLOCK;
                  return r;
              }()),
              VXD_OK);
    const std::string names[] = {"abcd", "12x4", std::string(130, '7')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 8));
        const std::uint32_t adapter = host_.AddAdapter({name, {0x02, 0, 0, 0, 0, 0x01}});
        Packet p;
        const Frame frame = Build(p);
        host_.FromStack(adapter, frame);
        const auto wire = host_.Take(Side::kWire);
        ASSERT_EQ(wire.size(), 1u) << "bound, and the block rules of adapter 0 do not apply";
        EXPECT_EQ(wire[0], frame);
    }
    std::uint8_t numbers[8] = {};
    EXPECT_EQ(VxdAdapter_ListNumbers(numbers, sizeof numbers), 2u);
    EXPECT_EQ(numbers[1], 0) << "only adapter 0000 is trapped";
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

// While the rest of one frame is still being transferred, a second indication must not touch the
// frame copy: the first frame arrives whole, the second is not indicated.
TEST_F(EngineTest, AnIndicationDuringAPendingTransferLeavesTheFrameCopyAlone) {
    host_.AddAdapter({"0001", {0x02, 0, 0, 0, 0, 0x01}, 1'000'000, 20});
    host_.SetTransfersPending(true);
    Packet first;
    first.outbound = false;
    first.tcp_flags = 0x18;
    first.payload.assign(900, 'a');
    Packet second = first;
    second.seq = 5000;
    second.payload.assign(300, 'b');
    host_.FromWire(1, Build(first));
    host_.FromWire(1, Build(second));
    EXPECT_TRUE(host_.Take(Side::kStack).empty());
    host_.CompletePendingTransfers();
    const auto stack = host_.Take(Side::kStack);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0], Build(first));
    host_.SetTransfersPending(false);
    host_.FromWire(1, Build(second));
    ASSERT_EQ(host_.Take(Side::kStack).size(), 1u) << "the next frame finds the copy free";
    // A transfer still pending when the host's teardown unbinds the adapter is released with the
    // adapter (the leak checker finds nothing left of it).
    host_.SetTransfersPending(true);
    host_.FromWire(1, Build(first));
    EXPECT_TRUE(host_.Take(Side::kStack).empty());
}

// Frames longer than an Ethernet header and 1,500 bytes never reach the engine: outbound they
// would pass uninspected, inbound they would be cut to the engine's frame copy.
TEST_F(EngineTest, OversizeFramesAreDroppedAndCountedBothWays) {
    Packet big;
    big.tcp_flags = 0x18;
    big.payload.assign(3054 - 54, 'z');
    Packet largest = big;
    largest.payload.resize(1514 - 54);
    Packet inbound_big = big;
    inbound_big.outbound = false;
    Packet inbound_largest = largest;
    inbound_largest.outbound = false;
    for (const Packet& p : {big, inbound_big}) Send(p);
    EXPECT_TRUE(host_.delivered().empty());
    EXPECT_EQ(host_.oversize_dropped(), 2u);
    host_.FromStackPackets(0, {Build(big), Build(largest)});
    EXPECT_EQ(host_.oversize_dropped(), 3u);
    Send(largest);
    Send(inbound_largest);
    const auto wire = host_.Take(Side::kWire);
    const auto stack = host_.Take(Side::kStack);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].size(), 1514u);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0], Build(inbound_largest));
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

namespace nfx::vxd::testing {
namespace {

TEST(VxdTrap, WholePacketIndicationsOfNdis4GoThroughInspection) {
    platform::ManualClock clock;
    platform::SetClock(&clock);
    {
        HostOptions options;
        options.ndis4 = true;
        Host host(options);
        host.AddAdapter({});
        ASSERT_TRUE(host.Start());
        Rule block;
        block.table = 0;
        block.kind = VXD_KIND_BLOCK;
        block.ports_a = {{22, 22}};
        const auto record = Record(block);
        ASSERT_EQ(VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1),
                  VXD_OK);
        Packet ssh;
        ssh.outbound = false;
        ssh.local_port = 22;
        Packet web = ssh;
        web.local_port = 80;
        host.FromWire(0, Build(ssh));
        host.FromWire(0, Build(web));
        const auto stack = host.Take(Side::kStack);
        ASSERT_EQ(stack.size(), 1u);
        EXPECT_EQ(stack[0], Build(web));
        EXPECT_EQ(host.Take(Side::kWire).size(), 1u) << "the reset for the blocked SYN";
    }
    platform::SetClock(nullptr);
}

TEST_F(EngineTest, PacingRatesOfA10GigabitLinkDoNotOverflow) {
    host_.AddAdapter({"0002", {0x02, 0, 0, 0, 0, 0x03}, 100'000'000, 0xFFFFFFFFu});  // 10 Gbit/s
    Rule share;
    share.adapter = 2;
    share.kind = VXD_KIND_CONTENT;
    share.flags_a = VXD_FA_RATE_LIMITED;  // no rate of its own: the link's share
    ASSERT_EQ(Add(share), VXD_OK);
    std::vector<std::uint8_t> record(VxdRules_GetFilterSize(2, 1));
    ASSERT_EQ(VxdRules_CopyOut(2, 1, record.data(), static_cast<std::uint32_t>(record.size())),
              record.size());
    std::uint32_t rate = 0;
    std::memcpy(&rate, &record[VXD_RECORD_PACING_RATE], 4);
    EXPECT_EQ(rate, 1'250'000'000u) << "10^10 bit/s is 1.25 x 10^9 bytes per second";
}

}  // namespace
}  // namespace nfx::vxd::testing
