// The first packet of a flow as the netfilter queue copies it: built IPv4 packets, and IPv6 offers
// and datagrams, each case with the one deviation it tests.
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
    // The bytes left zero include the total length, the fragment field and the checksum. The
    // parser reads only the fragment field among these, and zero there means an unfragmented
    // packet.
    Bytes p(20 + options, 0);
    // The low nibble counts the header in 4-byte words: 8 bytes of options give 0x47, a 28-byte
    // header. `options` must be a multiple of 4, at most 40, or the nibble no longer matches where
    // the ports start.
    p[0] = static_cast<std::uint8_t>(0x40 | (20 + options) / 4);
    p[9] = protocol;
    const std::uint8_t ends[8] = {10, 0, 0, 5, 93, 184, 216, 34};
    std::copy(ends, ends + 8, p.begin() + 12);
    // 0x9c40 is port 40000 and 0x01bb is 443. The same bytes follow whatever the protocol: UDP
    // needs just the ports, while as ICMP the first byte reads as type 0x9c, so Packet(1) is
    // refused.
    const std::uint8_t transport[14] = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02};
    p.insert(p.end(), transport, transport + sizeof transport);
    return p;
}

Bytes Cut(Bytes p, std::size_t size) {
    // A size above the packet's own lengthens it with zeros: the 34-byte Packet() becomes 40 bytes
    // in the case of a header length beyond the bytes.
    p.resize(size);
    return p;
}

Bytes With(Bytes p, std::size_t at, std::uint8_t value) {
    // The index is unchecked, so `at` must lie inside the packet. `p` is a copy, so the caller's
    // packet stays as it was.
    p[at] = value;
    return p;
}

// 10.0.0.5 -> 93.184.216.34, an ICMP echo request with identifier 0x1234, sequence 1.
Bytes Echo() {
    // Cutting at 20 keeps the IPv4 header, with protocol 1, and drops the TCP bytes.
    Bytes p = Cut(Packet(1), 20);
    // The identifier is at bytes 4 and 5 here, 24 and 25 of the packet: a cut at 26 keeps it
    // whole, one at 25 splits it. The parser does not check the checksum.
    const std::uint8_t echo[12] = {8, 0, 0xab, 0xcd, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    p.insert(p.end(), echo, echo + sizeof echo);
    return p;
}

TEST(FlowPacket, Cases) {
    const FlowEnds tcp{6, 0x0A000005, 40000, 0x5DB8D822, 443};
    FlowEnds udp = tcp;
    udp.protocol = 17;
    const FlowEnds echo{1, 0x0A000005, 0x1234, 0x5DB8D822, 0};
    // First byte 0x44 claims a 16-byte header, and 0x4F claims 60 bytes where 40 are given. Byte 7
    // set to 0x10 is a nonzero fragment offset, so no ports follow; byte 6 set to 0x20 is the
    // more-fragments flag, which the offset mask leaves out.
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

// fd82::2 -> fd82::1, TCP SYN from port 40000 to 7000, after the extension headers `extensions`
// (each given whole; the first's type is the fixed header's next header, `first`).
Bytes Packet6(std::uint8_t first = 6, const Bytes& extensions = {}, std::uint8_t flags = 0x02) {
    // The payload length stays zero: the parser bounds its walk by the bytes given, not by that
    // field.
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = first;
    p[7] = 64;
    // The source fills bytes 8 to 23 and the destination 24 to 39, so bytes 23 and 39 are the last
    // of each address.
    p[8] = p[24] = 0xfd;
    p[9] = p[25] = 0x82;
    p[23] = 2;
    p[39] = 1;
    p.insert(p.end(), extensions.begin(), extensions.end());
    // 0x1b58 is port 7000. Without extensions the flags are byte 53 of the packet, so a cut at 54
    // keeps them and one at 53 loses them.
    const std::uint8_t tcp[14] = {0x9c, 0x40, 0x1b, 0x58, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags};
    p.insert(p.end(), tcp, tcp + sizeof tcp);
    return p;
}

// An extension header of 8 * (units + 1) bytes whose next header is `next`.
Bytes Extension(std::uint8_t next, std::uint8_t units = 0) {
    // The length byte counts 8-byte units after the first 8 bytes, so 3 units make 32 bytes.
    Bytes e((units + 1u) * 8u, 0);
    e[0] = next;
    e[1] = units;
    return e;
}

Bytes Fragment(std::uint8_t next, std::uint16_t offset_and_flags) {
    // The offset takes the upper 13 bits and the lowest bit says more follow: 1 is a first
    // fragment, 8 is a later one, starting 8 bytes in.
    Bytes e(8, 0);
    e[0] = next;
    e[2] = static_cast<std::uint8_t>(offset_and_flags >> 8);
    e[3] = static_cast<std::uint8_t>(offset_and_flags);
    return e;
}

// The ends of the packets Packet6 and UdpPacket6 make: fd82::2 port 40000 to fd82::1 port 7000.
Offer6 Ends6() {
    Offer6 ends;
    // The local end is the packet's destination here, since the packet arrives; in FlowEnds it is
    // the source.
    ends.local_address = {0xfd, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ends.remote_address = {0xfd, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    ends.local_port = 7000;
    ends.remote_port = 40000;
    return ends;
}

TEST(Offer6Packet, Cases) {
    const Offer6 offer = Ends6();
    // Behind a first type of 0 this is a 16-byte hop-by-hop header, then 8 bytes of destination
    // options: the walk goes from 40 to 56 to 64, where TCP starts.
    const Bytes two_headers = [] {
        Bytes b = Extension(60, 1);
        const Bytes d = Extension(6);
        b.insert(b.end(), d.begin(), d.end());
        return b;
    }();
    // The flag test looks at SYN and ACK alone: 0xc2 & 0x12 is 0x02 and passes, while 0x12 and
    // 0x10 fail. Byte 41 is the first extension's length, and 255 there claims 2048 bytes. The
    // 32-byte extension cut at 60 has 20 bytes left.
    const struct Case {
        const char* name;
        Bytes packet;
        std::optional<Offer6> offer;
    } cases[] = {
        {"SYN", Packet6(), offer},
        {"SYN with ECN flags", Packet6(6, {}, 0xc2), offer},
        {"cut after the flags", Cut(Packet6(), 54), offer},
        {"cut before the flags", Cut(Packet6(), 53), std::nullopt},
        {"SYN-ACK", Packet6(6, {}, 0x12), std::nullopt},
        {"ACK", Packet6(6, {}, 0x10), std::nullopt},
        {"IPv4", With(Packet6(), 0, 0x45), std::nullopt},
        {"shorter than the fixed header", Cut(Packet6(), 39), std::nullopt},
        {"UDP", Packet6(17), std::nullopt},
        {"hop-by-hop options", Packet6(0, Extension(6)), offer},
        {"hop-by-hop then 16 bytes of destination options", Packet6(0, two_headers), offer},
        {"routing header", Packet6(43, Extension(6)), offer},
        {"first fragment, more follow", Packet6(44, Fragment(6, 1)), offer},
        {"later fragment", Packet6(44, Fragment(6, 8)), std::nullopt},
        {"extension header beyond the bytes", Cut(Packet6(60, Extension(6, 3)), 60), std::nullopt},
        {"extension header longer than the packet", With(Packet6(60, Extension(6)), 41, 255),
         std::nullopt},
        {"an extension header cut inside its first 8 bytes", Cut(Packet6(0, Extension(6)), 44),
         std::nullopt},
        {"no next header", Packet6(59, Extension(6)), std::nullopt},
        {"ESP", Packet6(50, Extension(6)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseOffer6Packet(c.packet), c.offer);
    }
}

// The same ends' UDP datagram (port 40000 to 7000, four bytes of data), after the extension
// headers `extensions` as Packet6's.
Bytes UdpPacket6(std::uint8_t first = 17, const Bytes& extensions = {}) {
    // The cut drops the 14 TCP bytes and keeps the fixed header and extensions, so the UDP header
    // starts where TCP did.
    Bytes p = Cut(Packet6(first, extensions), 40 + extensions.size());
    const std::uint8_t udp[12] = {0x9c, 0x40, 0x1b, 0x58, 0, 12, 0, 0, 'd', 'a', 't', 'a'};
    p.insert(p.end(), udp, udp + sizeof udp);
    return p;
}

TEST(Datagram6Packet, Cases) {
    const Datagram6 datagram = Ends6();
    // Protocol 136 is refused although its bytes match a UDP datagram's, because the walk stops at
    // a next header it does not know. The TCP SYN passes the walk and is refused by its protocol.
    const struct Case {
        const char* name;
        Bytes packet;
        std::optional<Datagram6> datagram;
    } cases[] = {
        {"UDP", UdpPacket6(), datagram},
        {"cut after the ports", Cut(UdpPacket6(), 44), datagram},
        {"cut inside the ports", Cut(UdpPacket6(), 43), std::nullopt},
        {"TCP SYN", Packet6(), std::nullopt},
        {"UDP-Lite", UdpPacket6(136), std::nullopt},
        {"IPv4", With(UdpPacket6(), 0, 0x45), std::nullopt},
        {"shorter than the fixed header", Cut(UdpPacket6(), 39), std::nullopt},
        {"hop-by-hop options", UdpPacket6(0, Extension(17)), datagram},
        {"destination options of 16 bytes", UdpPacket6(60, Extension(17, 1)), datagram},
        {"first fragment, more follow", UdpPacket6(44, Fragment(17, 1)), datagram},
        {"later fragment", UdpPacket6(44, Fragment(17, 8)), std::nullopt},
        {"extension header longer than the packet", With(UdpPacket6(60, Extension(17)), 41, 255),
         std::nullopt},
        {"ESP", UdpPacket6(50, Extension(17)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseDatagram6Packet(c.packet), c.datagram);
    }
}

// Which listeners an offer to fd82::1 port 7000 is for, and whether it goes on: root's alone.
TEST(Offer6Packet, GoesOnOnlyToRootsListeners) {
    const Ipv6Address local = {0xfd, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Ipv6Address other = {0xfd, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const Ipv6Address any{};
    const auto on = [](const Ipv6Address& address, std::uint16_t port, std::uint32_t uid) {
        Listener6 listener;
        listener.address = address;
        listener.port = port;
        listener.uid = uid;
        return listener;
    };
    // Listeners on the exact address decide alone, and those on any address count when there are
    // none, whatever the list's order. With a user's on any address listed first and root's on
    // fd82::1, the first pass finds root's and returns true without weighing the user's.
    const struct Case {
        const char* name;
        std::vector<Listener6> listeners;
        bool goes_on;
    } cases[] = {
        {"root's on the address", {on(local, 7000, 0)}, true},
        {"root's on any address", {on(any, 7000, 0)}, true},
        {"a user's on the address", {on(local, 7000, 1000)}, false},
        {"a user's on any address", {on(any, 7000, 1000)}, false},
        {"none", {}, false},
        {"a user's on another port, none on this one", {on(any, 7001, 1000)}, false},
        {"root's on another address only", {on(other, 7000, 0)}, false},
        {"a user's on another address, root's on any",
         {on(other, 7000, 1000), on(any, 7000, 0)},
         true},
        {"root's on the address before a user's on any",
         {on(any, 7000, 1000), on(local, 7000, 0)},
         true},
        {"a user's on the address before root's on any",
         {on(any, 7000, 0), on(local, 7000, 1000)},
         false},
        {"root's and a user's on the address (by device)",
         {on(local, 7000, 0), on(local, 7000, 1000)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Offer6GoesOn(c.listeners, local, 7000), c.goes_on);
    }
}

}  // namespace
}  // namespace nfx::tdi_host
