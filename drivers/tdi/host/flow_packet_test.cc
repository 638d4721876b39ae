// The first packet of a flow as the netfilter queue copies it: built IPv4 packets, each case with
// the one deviation it tests.
#include "drivers/tdi/host/flow_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace nfx::tdi_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 10.0.0.5:40000 -> 93.184.216.34:443, TCP SYN, with `options` bytes of IPv4 options.
Bytes Packet(std::uint8_t protocol = 6, std::size_t options = 0) {
    Bytes p(20 + options, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | (20 + options) / 4);
    p[9] = protocol;
    const std::uint8_t ends[8] = {10, 0, 0, 5, 93, 184, 216, 34};
    std::copy(ends, ends + 8, p.begin() + 12);
    const std::uint8_t transport[14] = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02};
    p.insert(p.end(), transport, transport + sizeof transport);
    return p;
}

Bytes Cut(Bytes p, std::size_t size) {
    p.resize(size);
    return p;
}

Bytes With(Bytes p, std::size_t at, std::uint8_t value) {
    p[at] = value;
    return p;
}

// 10.0.0.5 -> 93.184.216.34, an ICMP echo request with identifier 0x1234, sequence 1.
Bytes Echo() {
    Bytes p = Cut(Packet(1), 20);
    const std::uint8_t echo[12] = {8, 0, 0xab, 0xcd, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    p.insert(p.end(), echo, echo + sizeof echo);
    return p;
}

TEST(FlowPacket, Cases) {
    const FlowEnds tcp{6, 0x0A000005, 40000, 0x5DB8D822, 443};
    FlowEnds udp = tcp;
    udp.protocol = 17;
    const FlowEnds echo{1, 0x0A000005, 0x1234, 0x5DB8D822, 0};
    const struct Case {
        const char* name;
        Bytes packet;
        std::optional<FlowEnds> ends;
    } cases[] = {
        {"TCP SYN", Packet(), tcp},
        {"UDP datagram", Packet(17), udp},
        {"options move the ports", Packet(6, 8), tcp},
        {"cut after the ports", Cut(Packet(), 24), tcp},
        {"cut inside the ports", Cut(Packet(), 23), std::nullopt},
        {"shorter than an IPv4 header", Cut(Packet(), 19), std::nullopt},
        {"IPv6", With(Packet(), 0, 0x60), std::nullopt},
        {"header length below 20", With(Packet(), 0, 0x44), std::nullopt},
        {"header length beyond the bytes", With(Cut(Packet(), 40), 0, 0x4F), std::nullopt},
        {"ICMP of another type", Packet(1), std::nullopt},
        {"ICMP echo request", Echo(), echo},
        {"echo request of another code", With(Echo(), 21, 1), echo},
        {"echo request cut after its identifier", Cut(Echo(), 26), echo},
        {"echo request cut inside its identifier", Cut(Echo(), 25), std::nullopt},
        {"echo reply", With(Echo(), 20, 0), std::nullopt},
        {"later fragment of an echo request", With(Echo(), 7, 0x10), std::nullopt},
        {"later fragment", With(Packet(), 7, 0x10), std::nullopt},
        {"first fragment (more follow)", With(Packet(), 6, 0x20), tcp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseFlowPacket(c.packet), c.ends);
    }
}

}  // namespace
}  // namespace nfx::tdi_host
