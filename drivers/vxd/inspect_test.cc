#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd_ndis.h"

namespace nfx::vxd::testing {
namespace {

Rule Block(std::uint32_t id) {
    Rule r;
    r.id = id;
    r.kind = VXD_KIND_BLOCK;
    return r;
}

std::uint8_t Flags(const Frame& f) { return f[14 + 20 + 13]; }
std::uint32_t Seq(const Frame& f) {
    const std::uint8_t* p = &f[14 + 20 + 4];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t Ack(const Frame& f) {
    const std::uint8_t* p = &f[14 + 20 + 8];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct DecisionCase {
    const char* name;
    std::vector<Rule> rules;
    Packet packet;
    std::size_t stack, wire;  // frames that reach each side
};

TEST_F(EngineTest, DecisionsOverATableOfFrames) {
    Rule web = Block(1);
    web.ports_b = {{80, 81}};
    Rule web_single = Block(1);
    web_single.singles_a = {40000, 40001};
    Rule to_host = Block(1);
    to_host.dst_ranges = {{Ip(10, 0, 0, 2), 0}};
    Rule net = Block(1);
    net.dst_masks = {{Ip(10, 0, 0, 0), 0xFFFFFF00u}};
    Rule not_net = net;
    not_net.flags_b = VXD_FB_NEGATE_DST_MASKS;
    Rule udp_only = Block(1);
    udp_only.proto_low = udp_only.proto_high = 17;
    Rule allow_first;
    allow_first.id = 2;
    Packet syn;
    Packet data = syn;
    data.tcp_flags = 0x18;
    data.ack = 5000;
    data.payload = {'G', 'E', 'T'};
    Packet inbound = syn;
    inbound.outbound = false;
    Packet frag = data;
    frag.more_fragments = true;
    Packet tiny = frag;
    tiny.protocol = 6;
    Packet at_one = data;
    at_one.fragment_offset = 1;
    Packet later_fragment = data;
    later_fragment.fragment_offset = 8;
    Packet udp;
    udp.protocol = 17;
    udp.remote_port = 53;
    const DecisionCase cases[] = {
        {"no rules pass", {}, data, 0, 1},
        {"port block: SYN answered to the stack only", {web}, syn, 1, 0},
        {"port block: data reset both ways", {web}, data, 1, 1},
        {"single local ports of the service's form", {web_single}, syn, 1, 0},
        {"single address range (high 0)", {to_host}, syn, 1, 0},
        {"mask block", {net}, syn, 1, 0},
        {"negated mask passes", {not_net}, syn, 0, 1},
        {"protocol range misses TCP", {udp_only}, syn, 0, 1},
        {"inbound SYN blocked: reset to the wire",
         {[] {
             Rule r = Block(1);
             r.table = 0;
             return r;
         }()},
         inbound,
         0,
         1},
        {"allow before block passes", {allow_first, web}, data, 0, 1},
        {"block before allow blocks", {web, allow_first}, syn, 1, 0},
        {"UDP block drops silently", {Block(1)}, udp, 0, 0},
        {"TCP fragment at offset 1 dropped", {}, at_one, 0, 0},
        {"later fragments pass", {Block(1)}, later_fragment, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        std::uint32_t id = 1;
        for (Rule r : c.rules) {
            r.id = id++;
            ASSERT_EQ(Add(r), VXD_OK);
        }
        host_.delivered().clear();
        Send(c.packet);
        const auto stack = host_.Take(Side::kStack);
        const auto wire = host_.Take(Side::kWire);
        EXPECT_EQ(stack.size(), c.stack);
        EXPECT_EQ(wire.size(), c.wire);
        for (const auto& f : stack) EXPECT_TRUE(ChecksumsValid(f));
        for (const auto& f : wire) EXPECT_TRUE(ChecksumsValid(f));
    }
}

TEST_F(EngineTest, ResetsCarryTheRightNumbersAndNoCopiedSackOrTimestamp) {
    Rule web = Block(1);
    web.ports_b = {{80, 80}};
    ASSERT_EQ(Add(web), VXD_OK);
    Packet data;
    data.tcp_flags = 0x18;
    data.seq = 0xFFFFFFF0u;
    data.ack = 777;
    data.payload.assign(100, 'x');
    // NOP, NOP, timestamp (10 bytes) and SACK-permitted (2 bytes): 14, padded to 16 with NOPs.
    data.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 4, 2, 1, 1};
    Send(data);
    const auto wire = host_.Take(Side::kWire);
    const auto stack = host_.Take(Side::kStack);
    ASSERT_EQ(wire.size(), 1u);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(Flags(wire[0]), 0x14);
    EXPECT_EQ(Seq(wire[0]), 0xFFFFFFF0u) << "continues the blocked segment toward the server";
    EXPECT_EQ(Seq(stack[0]), 777u);
    EXPECT_EQ(Ack(stack[0]), 0xFFFFFFF0u + 100u) << "wraps past 2^32";
    for (const auto* f : {&wire[0], &stack[0]}) {
        EXPECT_TRUE(ChecksumsValid(*f));
        ASSERT_EQ(f->size(), 14u + 20u + 36u);
        for (std::size_t i = 14 + 20 + 20; i < f->size(); ++i) EXPECT_EQ((*f)[i], 1) << i;
    }
}

// Resets answer an 802.3 SNAP frame whose datagram carries a loose source route and whose TCP
// header has its reserved bits set: each reset has the 802.3 length of its own bytes, a 20-byte
// IP header, clean reserved bits and valid checksums, and tshark reads them without complaint.
TEST_F(EngineTest, ResetsHaveTheirOwnLengthNoIpOptionsAndCleanReservedBits) {
    ASSERT_EQ(Add(Block(1)), VXD_OK);
    Packet data;
    data.tcp_flags = 0x18;
    data.ack = 5000;
    data.payload = {'G', 'E', 'T'};
    data.ihl_words = 7;
    Frame ethernet = Build(data);
    const std::uint8_t source_route[8] = {0x83, 7, 4, 10, 9, 9, 9, 0};
    std::memcpy(&ethernet[14 + 20], source_route, sizeof source_route);
    FixIpChecksum(ethernet);
    ethernet[14 + 28 + 12] |= 0x0E;  // reserved bits (the TCP checksum does not matter outbound)
    const std::uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    Frame frame(ethernet.begin(), ethernet.begin() + 12);
    const auto length = static_cast<std::uint16_t>(sizeof snap + ethernet.size() - 14);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), snap, snap + sizeof snap);
    frame.insert(frame.end(), ethernet.begin() + 14, ethernet.end());
    host_.FromStack(0, frame);

    std::vector<CapturedFrame> resets;
    for (const auto side : {Side::kWire, Side::kStack}) {
        for (const Frame& f : host_.Take(side)) {
            SCOPED_TRACE(side == Side::kWire ? "to the wire" : "to the stack");
            ASSERT_EQ(f.size(), 22u + 20u + 20u);
            EXPECT_EQ(f[12] << 8 | f[13], 8 + 20 + 20) << "802.3 length";
            EXPECT_EQ(f[22], 0x45) << "no IP options";
            EXPECT_EQ(f[22 + 20 + 12], 0x50) << "data offset 5, reserved bits clear";
            EXPECT_EQ(f[22 + 20 + 13], 0x14);
            Frame as_ethernet(f.begin(), f.begin() + 12);
            as_ethernet.push_back(0x08);
            as_ethernet.push_back(0x00);
            as_ethernet.insert(as_ethernet.end(), f.begin() + 22, f.end());
            EXPECT_TRUE(ChecksumsValid(as_ethernet));
            resets.push_back({1'078'488'000, 0, f});
        }
    }
    ASSERT_EQ(resets.size(), 2u);
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
    const std::string path = ::testing::TempDir() + "vxd_snap_resets.pcap";
    std::string error;
    ASSERT_TRUE(WriteCapture(path, resets, &error)) << error;
    const std::string expert = CommandOutput(
        "tshark -r " + path +
        " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -e _ws.expert.message "
        "-e _ws.malformed 2>/dev/null");
    EXPECT_NE(expert.find("Connection reset"), std::string::npos) << expert;
    for (const char* complaint : {"Length field", "Malformed", "checksum", "Checksum"}) {
        EXPECT_EQ(expert.find(complaint), std::string::npos) << expert;
    }
    EXPECT_EQ(CommandOutput("tshark -r " + path +
                            " -T fields -e llc.type -e ip.hdr_len -e tcp.flags.reset 2>/dev/null"),
              "0x0800\t20\t1\n0x0800\t20\t1\n");
    std::remove(path.c_str());
}

// Token Ring and FDDI frames in their SNAP and IP-SAP forms are inspected like Ethernet ones;
// the resets they draw keep the medium's header, with the addresses turned for the stack's.
TEST_F(EngineTest, TokenRingAndFddiFramesAreParsedAndAnswered) {
    Packet data;
    data.tcp_flags = 0x18;
    data.ack = 5000;
    data.payload = {'G', 'E', 'T'};
    const Frame ethernet = Build(data);
    const Frame datagram(ethernet.begin() + 14, ethernet.end());
    const std::vector<std::uint8_t> snap = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    const std::vector<std::uint8_t> llc = {0x06, 0x06, 0x03};
    const std::vector<std::uint8_t> numbered = {0x06, 0x06, 0x00, 0x02};
    const std::vector<std::uint8_t> route = {0x06, 0x30, 0x12, 0x34, 0x56, 0x70};
    auto frame = [&](std::uint32_t medium, std::uint8_t fc, bool routed,
                     const std::vector<std::uint8_t>& header) {
        Frame f;
        if (medium == VXD_MEDIUM_802_5) f.push_back(0x10);
        f.push_back(fc);
        f.insert(f.end(), kRemoteMac, kRemoteMac + 6);
        f.insert(f.end(), kLocalMac, kLocalMac + 6);
        if (routed) {
            f[f.size() - 6] |= 0x80;
            f.insert(f.end(), route.begin(), route.end());
        }
        f.insert(f.end(), header.begin(), header.end());
        f.insert(f.end(), datagram.begin(), datagram.end());
        return f;
    };
    const struct Case {
        const char* name;
        std::uint32_t medium;
        Frame frame;
        std::size_t link;  // link header length; 0: not inspected, passes
    } cases[] = {
        {"Token Ring SNAP", VXD_MEDIUM_802_5, frame(VXD_MEDIUM_802_5, 0x40, false, snap), 22},
        {"Token Ring SNAP, routed", VXD_MEDIUM_802_5, frame(VXD_MEDIUM_802_5, 0x40, true, snap),
         28},
        {"Token Ring IP SAP", VXD_MEDIUM_802_5, frame(VXD_MEDIUM_802_5, 0x40, false, llc), 17},
        {"Token Ring IP SAP, numbered", VXD_MEDIUM_802_5,
         frame(VXD_MEDIUM_802_5, 0x40, true, numbered), 24},
        {"Token Ring MAC frame", VXD_MEDIUM_802_5, frame(VXD_MEDIUM_802_5, 0x00, false, snap), 0},
        {"FDDI SNAP", VXD_MEDIUM_FDDI, frame(VXD_MEDIUM_FDDI, 0x50, false, snap), 21},
        {"FDDI IP SAP", VXD_MEDIUM_FDDI, frame(VXD_MEDIUM_FDDI, 0x51, false, llc), 16},
        {"FDDI IP SAP, numbered", VXD_MEDIUM_FDDI, frame(VXD_MEDIUM_FDDI, 0x50, false, numbered),
         17},
        {"FDDI SMT frame", VXD_MEDIUM_FDDI, frame(VXD_MEDIUM_FDDI, 0x41, false, snap), 0},
    };
    std::uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterConfig config;
        config.name = "000" + std::to_string(number);
        config.medium = c.medium;
        const std::uint32_t adapter = host_.AddAdapter(config);
        Rule block = Block(1);
        block.adapter = static_cast<std::uint8_t>(adapter);
        ASSERT_EQ(Add(block), VXD_OK);
        ++number;
        host_.delivered().clear();
        host_.FromStack(adapter, c.frame);
        const auto wire = host_.Take(Side::kWire);
        const auto stack = host_.Take(Side::kStack);
        if (c.link == 0) {
            ASSERT_EQ(wire.size(), 1u);
            EXPECT_EQ(wire[0], c.frame);
            EXPECT_TRUE(stack.empty());
            continue;
        }
        ASSERT_EQ(wire.size(), 1u);
        ASSERT_EQ(stack.size(), 1u);
        const std::size_t mac = c.medium == VXD_MEDIUM_802_5 ? 2 : 1;
        for (const Frame& reset : {wire[0], stack[0]}) {
            ASSERT_EQ(reset.size(), c.link + 40);
            EXPECT_TRUE(
                std::equal(reset.begin(), reset.begin() + std::ptrdiff_t(mac), c.frame.begin()));
            Frame as_ethernet(12, 0);
            as_ethernet.push_back(0x08);
            as_ethernet.push_back(0x00);
            as_ethernet.insert(as_ethernet.end(), reset.begin() + std::ptrdiff_t(c.link),
                               reset.end());
            EXPECT_TRUE(ChecksumsValid(as_ethernet));
            EXPECT_EQ(as_ethernet[14 + 20 + 13], 0x14);
        }
        EXPECT_TRUE(
            std::equal(wire[0].begin(), wire[0].begin() + std::ptrdiff_t(c.link), c.frame.begin()))
            << "the reset to the network goes the blocked frame's way";
        EXPECT_EQ(std::memcmp(&stack[0][mac], kLocalMac, 6), 0) << "to the stack: addresses turned";
        EXPECT_EQ(stack[0][mac + 6] & 0x7F, kRemoteMac[0]);
    }
}

TEST_F(EngineTest, MalformedHeadersPassUninspectedAndTinyFirstFragmentsAreDropped) {
    ASSERT_EQ(Add(Block(1)), VXD_OK);
    Packet p;
    p.tcp_flags = 0x18;
    struct Case {
        const char* name;
        std::function<void(Frame&)> edit;
        std::size_t wire;
    } cases[] = {
        {"IHL below 5",
         [](Frame& f) {
             f[14] = 0x44;
             FixIpChecksum(f);
         },
         1},
        {"IHL beyond the frame",
         [](Frame& f) {
             f[14] = 0x4F;
             FixIpChecksum(f);
         },
         1},
        {"total below IHL",
         [](Frame& f) {
             f[16] = 0;
             f[17] = 10;
             FixIpChecksum(f);
         },
         1},
        {"data offset below 5", [](Frame& f) { f[14 + 20 + 12] = 0x40; }, 1},
        {"data offset beyond the segment", [](Frame& f) { f[14 + 20 + 12] = 0xF0; }, 1},
        {"first fragment too short for TCP",
         [](Frame& f) {
             f.resize(14 + 20 + 8);
             f[16] = 0;
             f[17] = 28;
             f[20] = 0x20;
             FixIpChecksum(f);
         },
         0},
        {"IPv6 passes",
         [](Frame& f) {
             f[12] = 0x86;
             f[13] = 0xDD;
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = Build(p);
        c.edit(f);
        host_.FromStack(0, f);
        EXPECT_EQ(host_.Take(Side::kWire).size(), c.wire);
        EXPECT_TRUE(host_.Take(Side::kStack).empty());
    }
}

// In promiscuous mode other hosts' frames are seen by the rules made for them and then consumed:
// never handed to the stack, never answered.
TEST_F(EngineTest, PromiscuousFramesForOtherHostsAreConsumedWhateverTheRulesSay) {
    host_.SetPacketFilter(0, 0x20);
    const std::uint8_t other_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    auto to_other = [&](Frame f) {
        std::memcpy(f.data(), other_mac, 6);
        return f;
    };
    Packet data;
    data.outbound = false;
    data.tcp_flags = 0x18;
    data.ack = 5000;
    data.payload = {'x'};
    Frame arp(60, 0);
    std::memcpy(arp.data(), other_mac, 6);
    std::memcpy(arp.data() + 6, kRemoteMac, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    Rule capture_drop;  // capture and drop, for frames not addressed to us
    capture_drop.table = 0;
    capture_drop.kind = VXD_KIND_CAPTURE_DROP;
    capture_drop.flags_a = VXD_FA_PROMISCUOUS;
    Rule allow = capture_drop;
    allow.kind = VXD_KIND_ALLOW;
    Rule block = capture_drop;
    block.kind = VXD_KIND_BLOCK;
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        Frame frame;
        std::size_t stack;
    } cases[] = {
        {"no rule", {}, to_other(Build(data)), 0},
        {"capture and drop", {capture_drop}, to_other(Build(data)), 0},
        {"allow", {allow}, to_other(Build(data)), 0},
        {"block", {block}, to_other(Build(data)), 0},
        {"not IPv4", {}, arp, 0},
        {"addressed to us: rules for other hosts do not apply", {capture_drop}, Build(data), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        for (const Rule& r : c.rules) ASSERT_EQ(Add(r), VXD_OK);
        host_.delivered().clear();
        host_.FromWire(0, c.frame);
        EXPECT_EQ(host_.Take(Side::kStack).size(), c.stack);
        EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "no reset into another host's connection";
    }
    std::uint64_t counters[VXD_COUNTERS] = {};
    ASSERT_EQ(VxdStats_GetCounters(0, counters), VXD_OK);
    EXPECT_EQ(counters[8], 1u) << "the capture-and-drop rule saw the frame";
}

TEST_F(EngineTest, CountersAndPortMetersFollowTheDecisions) {
    Rule web = Block(1);
    web.ports_b = {{80, 80}};
    ASSERT_EQ(Add(web), VXD_OK);
    std::uint8_t meter[33] = {};
    meter[2] = 53;  // port 53
    ASSERT_EQ(VxdStats_AddPortMeter(0, meter, 7, 8), VXD_OK);
    Packet blocked;
    Packet allowed;
    allowed.remote_port = 443;
    Packet dns;
    dns.protocol = 17;
    dns.remote_port = 53;
    dns.payload.assign(30, 0);
    Send(blocked);
    Send(allowed);
    Send(dns);
    Send(dns);
    std::uint64_t c[VXD_COUNTERS];
    ASSERT_EQ(VxdStats_GetCounters(0, c), VXD_OK);
    EXPECT_EQ(c[1], 4u);  // outbound packets
    EXPECT_EQ(c[5], 1u);  // outbound blocked
    EXPECT_EQ(c[11], Build(blocked).size() + Build(allowed).size() + 2 * Build(dns).size());
    EXPECT_EQ(c[12 + 3], Build(blocked).size());  // outbound blocked bytes
    EXPECT_EQ(VxdStats_QueryPortMeter(0, 53), 2 * Build(dns).size());
    // The block rule's own traffic counter, as its record reads back.
    std::vector<std::uint8_t> record(VxdRules_GetFilterSize(0, 1));
    ASSERT_EQ(VxdRules_CopyOut(0, 1, record.data(), static_cast<std::uint32_t>(record.size())),
              record.size());
    std::uint64_t counter = 0;
    std::memcpy(&counter, &record[VXD_RECORD_BODY + VXD_BODY_TRAFFIC_COUNTER], 8);
    EXPECT_EQ(counter, Build(blocked).size());
}

TEST_F(TrackingTest, CapacityOutsideTwoTo65535IsRefused) {
    for (std::uint32_t capacity : {0u, 1u, 65536u}) {
        const std::uint32_t id = host_.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 4 * 60);
        auto b = host_.ClientBuffer(id);
        std::memcpy(&b[VXD_CONNBUF_CAPACITY], &capacity, 4);
        host_.AddAdapter({"0001"});
        EXPECT_EQ(VxdConn_Attach(1, id, 1, 1), VXD_ERR_NO_CAPACITY) << capacity;
    }
    EXPECT_EQ(VxdConn_Attach(0, buffer_, 9, 9), VXD_ERR_OWNED);
    EXPECT_EQ(VxdConn_SetTracking(0, 0, 9, 9), VXD_ERR_NOT_OWNER);
}

TEST_F(TrackingTest, UnsolicitedInboundSynIsDroppedCountedAndLogged) {
    ASSERT_EQ(VxdAdapter_SetInspectionMode(0, 1), VXD_OK);
    Packet syn;
    syn.outbound = false;
    syn.local_port = 22;
    syn.remote_port = 50000;
    Send(syn);
    EXPECT_TRUE(host_.Take(Side::kStack).empty());
    std::uint64_t c[VXD_COUNTERS];
    ASSERT_EQ(VxdStats_GetCounters(0, c), VXD_OK);
    EXPECT_EQ(c[20], 1u);
    EXPECT_EQ(LogCodes(), (std::vector<std::uint8_t>{VXD_LOG_UNSOLICITED}));
    EXPECT_EQ(VxdConn_LiveCount(0), 0u);
    // An allow rule for the port lets it in; mode 2 drops without a record.
    Rule allow;
    allow.table = 0;
    allow.ports_a = {{22, 22}};
    ASSERT_EQ(Add(allow), VXD_OK);
    Send(syn);
    EXPECT_EQ(host_.Take(Side::kStack).size(), 1u);
    ASSERT_EQ(VxdAdapter_SetInspectionMode(0, 2), VXD_OK);
    syn.local_port = 23;
    Send(syn);
    EXPECT_TRUE(host_.Take(Side::kStack).empty());
    EXPECT_EQ(LogCodes().size(), 1u);
}

TEST_F(TrackingTest, OutOfOrderSegmentsAreHeldAndReleasedInOrder) {
    Rule content;
    content.table = 0;
    content.kind = VXD_KIND_CONTENT;
    ASSERT_EQ(Add(content), VXD_OK);
    const std::uint32_t server = 0xFFFFFF00u;  // the stream wraps past 2^32
    Handshake(100, server);
    ASSERT_EQ(VxdConn_LiveCount(0), 1u);
    auto segment = [&](std::uint32_t offset, char fill) {
        Packet p;
        p.outbound = false;
        p.tcp_flags = 0x18;
        p.seq = server + 1 + offset;
        p.ack = 101;
        p.payload.assign(200, static_cast<std::uint8_t>(fill));
        return p;
    };
    Send(segment(400, 'c'));
    Send(segment(200, 'b'));
    host_.Advance(0);
    EXPECT_TRUE(host_.Take(Side::kStack).empty()) << "both wait for the first";
    Send(segment(0, 'a'));
    host_.Advance(0);
    const auto stack = host_.Take(Side::kStack);
    ASSERT_EQ(stack.size(), 3u);
    const char order[] = {'a', 'b', 'c'};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stack[i].back(), order[i]);
}

TEST_F(TrackingTest, OutboundSegmentsAheadOfTheStreamWaitAndLeaveInOrder) {
    Rule content;
    content.kind = VXD_KIND_CONTENT;
    ASSERT_EQ(Add(content), VXD_OK);
    Handshake(100, 5000);
    auto segment = [](std::uint32_t offset, char fill) {
        Packet p;
        p.tcp_flags = 0x18;
        p.seq = 101 + offset;
        p.ack = 5001;
        p.payload.assign(300, static_cast<std::uint8_t>(fill));
        return p;
    };
    Send(segment(300, 'y'));
    host_.Advance(0);
    EXPECT_TRUE(host_.Take(Side::kWire).empty());
    Send(segment(0, 'x'));
    host_.Advance(0);
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].back(), 'x');
    EXPECT_EQ(wire[1].back(), 'y');
    EXPECT_TRUE(ChecksumsValid(wire[1]));
}

TEST_F(TrackingTest, PacingNeverExceedsTheRatePerTick) {
    Rule paced;
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 10'000;
    ASSERT_EQ(Add(paced), VXD_OK);
    Handshake(100, 5000);
    std::uint32_t seq = 101;
    for (int i = 0; i < 40; ++i) {
        Packet p;
        p.tcp_flags = 0x18;
        p.seq = seq;
        p.ack = 5001;
        p.payload.assign(1000, 'x');
        seq += 1000;
        Send(p);
    }
    std::size_t total = 0;
    for (int tick = 0; tick < 6; ++tick) {
        std::size_t bytes = 0;
        for (const auto& f : host_.Take(Side::kWire)) bytes += f.size();
        EXPECT_LE(bytes, 10'000u) << "tick " << tick;
        total += bytes;
        host_.Advance(1000);
    }
    EXPECT_EQ(total, 40u * Build([] {
                               Packet p;
                               p.tcp_flags = 0x18;
                               p.payload.assign(1000, 'x');
                               return p;
                           }())
                               .size());
}

// A frame longer than the rate leaves in a second that has sent nothing; the excess counts
// against the next second, so the rate holds on average.
TEST_F(TrackingTest, FramesLongerThanTheRateStillLeaveAndTheRateHoldsOnAverage) {
    Rule paced;
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 1000;
    ASSERT_EQ(Add(paced), VXD_OK);
    Handshake(100, 5000);
    host_.Advance(1000);  // a second without the handshake's bytes
    std::uint32_t seq = 101;
    for (int i = 0; i < 3; ++i) {
        Packet p;
        p.tcp_flags = 0x18;
        p.seq = seq;
        p.ack = 5001;
        p.payload.assign(1400, 'x');  // 1454-byte frames
        seq += 1400;
        Send(p);
    }
    std::vector<std::size_t> per_second;
    for (int second = 0; second < 6; ++second) {
        per_second.push_back(host_.Take(Side::kWire).size());
        host_.Advance(1000);
    }
    EXPECT_EQ(per_second, (std::vector<std::size_t>{1, 0, 1, 0, 1, 0}));
}

// When a frame uses up the rule's rate, the budget that clamps advertised windows is what the
// remote side still takes plus one segment, not a fixed 1460.
TEST_F(TrackingTest, AUsedUpRateLeavesTheRemoteWindowPlusOneSegmentAsBudget) {
    Rule paced;
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 954;  // exactly one 900-byte segment per second
    ASSERT_EQ(Add(paced), VXD_OK);
    Packet syn;
    syn.seq = 100;
    Send(syn);
    Packet synack;
    synack.outbound = false;
    synack.seq = 5000;
    synack.ack = 101;
    synack.tcp_flags = 0x12;
    synack.window = 2000;
    Send(synack);
    Packet ack;
    ack.seq = 101;
    ack.ack = 5001;
    ack.tcp_flags = 0x10;
    Send(ack);
    host_.Advance(1000);
    host_.delivered().clear();
    Packet data = ack;
    data.tcp_flags = 0x18;
    data.payload.assign(900, 'x');
    Send(data);  // 954 bytes: the rate is used up; 2000 - 900 bytes of window remain
    ASSERT_EQ(host_.Take(Side::kWire).size(), 1u);
    Packet next = ack;
    next.seq = 1001;
    Send(next);  // waits for the next second, its window clamped to the budget
    host_.Advance(1000);
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][14 + 20 + 14] << 8 | wire[0][14 + 20 + 15], 1100 + 1460);
    EXPECT_TRUE(ChecksumsValid(wire[0]));
}

// An inbound rate holds on what the remote sends: the windows this computer advertises on the
// rule's connections close once the second's bytes are in, and open again in the next second.
// The data itself is never held back or dropped.
TEST_F(TrackingTest, AnInboundRateClosesTheAdvertisedWindowUntilTheNextSecond) {
    Rule paced;
    paced.table = 0;
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 20'480;
    ASSERT_EQ(Add(paced), VXD_OK);
    Handshake(100, 5000);
    std::uint32_t seq = 5001;
    // The server's segments, all delivered; then this computer's acknowledgement and the window
    // it advertised as the wire got it.
    const auto receive = [&](int segments) {
        for (int i = 0; i < segments; ++i) {
            Packet data;
            data.outbound = false;
            data.seq = seq;
            data.ack = 101;
            data.tcp_flags = 0x18;
            data.payload.assign(1460, 'x');
            seq += 1460;
            Send(data);
        }
        EXPECT_EQ(host_.Take(Side::kStack).size(), static_cast<std::size_t>(segments));
        Packet ack;
        ack.seq = 101;
        ack.ack = seq;
        ack.tcp_flags = 0x10;
        Send(ack);
        const auto wire = host_.Take(Side::kWire);
        EXPECT_EQ(wire.size(), 1u);
        if (wire.size() != 1) return -1;
        EXPECT_TRUE(ChecksumsValid(wire[0]));
        return wire[0][14 + 20 + 14] << 8 | wire[0][14 + 20 + 15];
    };
    host_.Advance(1000);
    EXPECT_EQ(receive(10), 20'480 - 14'600) << "what the second has left";
    EXPECT_EQ(receive(5), 0) << "the second's bytes are in: the window closes";
    EXPECT_EQ(receive(0), 0) << "a probe in the same second finds it closed";
    host_.Advance(1000);
    EXPECT_EQ(receive(0), 20'480 - (15 * 1460 - 20'480)) << "the next second, less the excess";
}

TEST_F(TrackingTest, SweepRemovesIdleAndUdpEntries) {
    Handshake(100, 5000);
    Packet udp;
    udp.protocol = 17;
    udp.remote_port = 53;
    Send(udp);
    ASSERT_EQ(VxdConn_LiveCount(0), 2u);
    VxdShell_SetClock(12, 4);
    host_.Advance(60'000);  // 12:05: sweep
    EXPECT_EQ(VxdConn_LiveCount(0), 1u) << "UDP goes at every sweep, established TCP stays";
    std::vector<std::uint8_t> out(64 * VXD_SNAPSHOT_SLOT);
    ASSERT_EQ(VxdConn_Read(0, 7, 8, out.data(), static_cast<std::uint32_t>(out.size())),
              out.size());
    EXPECT_EQ(out[VXD_VIEW_COUNT], 2) << "the snapshot taken before the sweep";
}

}  // namespace
}  // namespace nfx::vxd::testing
