// The veth port's sends: frames written leave at the namespace's end in the order written, none
// lost and byte for byte, whether a flush sends a short batch at once on the calling thread or
// hands batches to the port's sender thread, and when the ring of batches is full and wraps.
// Needs root for the network namespace.
#include "drivers/vxd/host/veth_ring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/vxd/host/netns.h"
#include "drivers/vxd/host/testing/netns_scope.h"

namespace nfx::vxd {
namespace {

using testing::Shell;

constexpr std::uint16_t kType = 0x88B5;  // for local experiments: nothing else sends it

// Frame `n`: its number after the Ethernet header, then bytes that depend on it, `size` in all.
std::vector<std::uint8_t> Numbered(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(n * 31 + i);
    const std::uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x88, 0xB5};
    std::memcpy(frame.data(), head, sizeof head);
    const std::uint32_t wire = htonl(n);
    std::memcpy(frame.data() + 14, &wire, 4);
    return frame;
}

TEST(VethRingPort, FramesLeaveInTheOrderWrittenThroughEveryKindOfFlush) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (Shell("command -v ip >/dev/null") != 0) GTEST_SKIP() << "ip missing";
    const testing::ScratchNetns scratch("vrt" + std::to_string(getpid()));
    ASSERT_TRUE(scratch.made());
    const std::string& netns = scratch.name();

    std::string error;
    auto port = VethRingPort::Open(netns, "vrt0", &error);
    ASSERT_NE(port, nullptr) << error;
    ASSERT_EQ(Shell("ip -n " + netns + " link set vrt0 up"), 0);
    int listener = -1;
    ASSERT_TRUE(RunInNetns(
        netns,
        [&](std::string* message) {
            listener = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kType));
            const int room = 64 * 1024 * 1024;
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(kType);
            at.sll_ifindex = static_cast<int>(if_nametoindex("vrt0"));
            if (listener < 0 ||
                setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 ||
                bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                *message = std::strerror(errno);
                return false;
            }
            return true;
        },
        &error))
        << error;

    // Flushes after 1, 2, 3, 40 and 300 frames in turn: short batches go at once when the sender
    // is idle and wait behind it otherwise, long ones fill several batches and the ring wraps.
    constexpr std::uint32_t kFrames = 6000;
    const std::size_t groups[] = {1, 2, 3, 40, 300};
    std::vector<std::vector<std::uint8_t>> written;
    std::size_t group = 0;
    std::size_t in_group = 0;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        written.push_back(Numbered(n, 60 + n * 37 % (VethRingPort::kMaxFrame - 59)));
        ASSERT_TRUE(port->Write(written.back()));
        if (++in_group == groups[group]) {
            port->Flush();
            group = (group + 1) % std::size(groups);
            in_group = 0;
        }
    }
    port->Flush();

    std::vector<std::uint8_t> buffer(2048);
    std::uint32_t next = 0;
    while (next < kFrames) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) break;
        const ssize_t n = recv(listener, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        const std::vector<std::uint8_t> got(buffer.begin(), buffer.begin() + n);
        ASSERT_EQ(got, written[next]) << "frame " << next << " of " << kFrames;
        ++next;
    }
    EXPECT_EQ(next, kFrames) << "frames lost";
    EXPECT_EQ(port->write_drops(), 0u);
    close(listener);
}

}  // namespace
}  // namespace nfx::vxd
