// The launcher's reading of a program's msghdr, iovec array and address bytes: the kernel's
// answers at each bound, built from real structures laid out by the system's headers.
#include "drivers/tdi/host/program_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace nfx::tdi_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes BytesOf(const T& value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

msghdr Header(std::uintptr_t name, socklen_t name_length, std::size_t vectors,
              std::size_t control) {
    msghdr header{};
    header.msg_name = reinterpret_cast<void*>(name);
    header.msg_namelen = name_length;
    header.msg_iov = reinterpret_cast<iovec*>(std::uintptr_t{0x7000});
    header.msg_iovlen = vectors;
    header.msg_control = reinterpret_cast<void*>(std::uintptr_t{0x8000});
    header.msg_controllen = control;
    return header;
}

TEST(ProgramMessageTest, AHeaderIsReadUpToTheKernelsLimits) {
    struct Case {
        const char* name;
        msghdr header;
        std::size_t cut;  // bytes taken off the end
        int error;
        std::uint32_t name_length;  // read
    } const cases[] = {
        {"plain", Header(0x6000, sizeof(sockaddr_in), 2, 0), 0, 0, sizeof(sockaddr_in)},
        {"no name pointer", Header(0, sizeof(sockaddr_in), 1, 0), 0, 0, 0},
        {"name length 0", Header(0x6000, 0, 1, 0), 0, 0, 0},
        {"name as long as any address", Header(0x6000, sizeof(sockaddr_storage), 1, 0), 0, 0,
         sizeof(sockaddr_storage)},
        {"name longer than any address", Header(0x6000, sizeof(sockaddr_storage) + 1, 1, 0), 0,
         -EINVAL, 0},
        {"the most vectors", Header(0, 0, kMostVectors, 0), 0, 0, 0},
        {"one vector more", Header(0, 0, kMostVectors + 1, 0), 0, -EMSGSIZE, 0},
        {"vectors past any count", Header(0, 0, std::numeric_limits<std::size_t>::max(), 0), 0,
         -EMSGSIZE, 0},
        {"the most control data", Header(0, 0, 1, kLargestControl), 0, 0, 0},
        {"more control data", Header(0, 0, 1, kLargestControl + 1), 0, -ENOBUFS, 0},
        {"a byte short", Header(0x6000, sizeof(sockaddr_in), 1, 0), 1, -EFAULT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = BytesOf(c.header);
        MessageLayout layout;
        EXPECT_EQ(ParseMessageHeader(std::span(bytes).first(bytes.size() - c.cut), layout),
                  c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(layout.name_length, c.name_length);
        EXPECT_EQ(layout.name_at, c.name_length != 0 ? 0x6000u : 0u);
        EXPECT_EQ(layout.vectors_at, 0x7000u);
        EXPECT_EQ(layout.vector_count, c.header.msg_iovlen);
        EXPECT_EQ(layout.control_at, 0x8000u);
        EXPECT_EQ(layout.control_length, c.header.msg_controllen);
    }
}

Bytes Vectors(const std::vector<std::size_t>& lengths) {
    Bytes bytes;
    std::uintptr_t at = 0x10000;
    for (const std::size_t length : lengths) {
        const iovec vector{reinterpret_cast<void*>(at), length};
        const Bytes one = BytesOf(vector);
        bytes.insert(bytes.end(), one.begin(), one.end());
        at += 0x10000;
    }
    return bytes;
}

TEST(ProgramMessageTest, DataVectorsAreBoundedByTheLargestDatagramWithoutWrapping) {
    constexpr std::size_t kHalf = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        std::size_t count;  // vectors asked for (the bytes hold `lengths`)
        int error;
        std::size_t total;
        std::size_t pieces;
    } const cases[] = {
        {"none", {}, 0, 0, 0, 0},
        {"two", {3, 4}, 2, 0, 7, 2},
        {"empty ones left out", {0, 5, 0}, 3, 0, 5, 1},
        {"exactly the largest datagram", {kLargestDatagram - 1, 1}, 2, 0, kLargestDatagram, 2},
        {"a byte past it", {kLargestDatagram, 1}, 2, -EMSGSIZE, 0, 0},
        // Summed naively these wrap to 1.
        {"lengths whose sum wraps", {kHalf, kHalf, 3}, 3, -EMSGSIZE, 0, 0},
        {"a length negative to the kernel", {1, kHalf + 1}, 2, -EINVAL, 0, 0},
        {"fewer vectors than counted", {1, 2}, 3, -EFAULT, 0, 0},
        {"more vectors than the kernel takes", {}, kMostVectors + 1, -EMSGSIZE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Vectors(c.lengths);
        std::vector<DataPiece> pieces;
        std::size_t total = 12345;
        EXPECT_EQ(ParseDataVectors(bytes, c.count, pieces, total), c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(total, c.total);
        ASSERT_EQ(pieces.size(), c.pieces);
        for (const DataPiece& piece : pieces) {
            EXPECT_NE(piece.length, 0u);
            EXPECT_EQ(piece.at % 0x10000, 0u);
        }
    }
}

TEST(ProgramMessageTest, AnAddressIsIpv4WhenItNamesAnIpv4Peer) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(53);
    in.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(443);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr), 1);
    sockaddr_in6 v6 = mapped;
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
    const Bytes in_bytes = BytesOf(in);
    Bytes oversized(sizeof(sockaddr_storage) + 64, 0);
    std::memcpy(oversized.data(), &in, sizeof in);
    struct Case {
        const char* name;
        Bytes bytes;
        bool ipv4;
        std::uint32_t address;
        std::uint16_t port;
        socklen_t kept;
    } const cases[] = {
        {"IPv4", BytesOf(in), true, 0x7F000002, 53, sizeof in},
        {"IPv4-mapped IPv6", BytesOf(mapped), true, 0x0A010203, 443, sizeof mapped},
        {"IPv6", BytesOf(v6), false, 0, 0, sizeof v6},
        {"IPv4 cut short", Bytes(in_bytes.begin(), in_bytes.begin() + 8), false, 0, 0, 8},
        {"longer than any address", oversized, true, 0x7F000002, 53, sizeof(sockaddr_storage)},
        {"nothing", {}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EndPoint end = ParseEndPoint(c.bytes);
        EXPECT_EQ(end.ipv4, c.ipv4);
        EXPECT_EQ(end.address, c.address);
        EXPECT_EQ(end.port, c.port);
        EXPECT_EQ(end.length, c.kept);
    }
}

TEST(ProgramMessageTest, AMultipleMessagesEntryIsLocatedWithinTheAddressSpace) {
    const auto first = LocateMultipleMessage(0x1000, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header_at, 0x1000u);
    EXPECT_EQ(first->length_at, 0x1000u + offsetof(mmsghdr, msg_len));
    const auto third = LocateMultipleMessage(0x1000, 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->header_at, 0x1000u + 2 * sizeof(mmsghdr));
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(LocateMultipleMessage(kLast - sizeof(mmsghdr) + 1, 0));
    EXPECT_FALSE(LocateMultipleMessage(kLast - 2 * sizeof(mmsghdr), 2));
    EXPECT_FALSE(LocateMultipleMessage(0x1000, kMostVectors + 1));
}

}  // namespace
}  // namespace nfx::tdi_host
