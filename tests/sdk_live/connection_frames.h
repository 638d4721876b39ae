#pragma once
// The frames of one TCP connection between the live tests' client (02-00-00-00-xx-01) and a web
// server, as the engine recorded them and as tcpdump saw them, and their comparison.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/pcap_io.h"

namespace nfx::live {

// A TCP frame's TCP header (empty for other frames): Ethernet, IPv4, then TCP.
inline std::span<const std::uint8_t> TcpHeader(const vxd::Frame& frame) {
    if (frame.size() < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 6) {
        return {};
    }
    const std::size_t ihl = (frame[14] & 0x0Fu) * 4u;
    if (ihl < 20 || frame.size() < 14 + ihl + 20) return {};
    return std::span<const std::uint8_t>(frame).subspan(14 + ihl, 20);
}
inline std::uint8_t TcpFlags(const vxd::Frame& frame) {
    const auto tcp = TcpHeader(frame);
    return tcp.empty() ? 0 : tcp[13];
}
// The frame's client-side port: the source port of a frame from the client's MAC, else the
// destination port.
inline bool FromClient(const vxd::Frame& frame) {
    return frame.size() >= 12 && frame[6] == 0x02 && frame[11] == 0x01;
}
inline std::uint16_t ClientPort(const vxd::Frame& frame) {
    const auto tcp = TcpHeader(frame);
    if (tcp.empty()) return 0;
    const std::size_t at = FromClient(frame) ? 0 : 2;
    return static_cast<std::uint16_t>(tcp[at] << 8 | tcp[at + 1]);
}

// The frames of the connection whose client port is `port`, in their order.
inline std::vector<vxd::Frame> OfConnection(const std::vector<vxd::Frame>& frames,
                                            std::uint16_t port) {
    std::vector<vxd::Frame> kept;
    for (const auto& frame : frames) {
        if (ClientPort(frame) == port) kept.push_back(frame);
    }
    return kept;
}
inline std::vector<vxd::Frame> FramesOf(const std::vector<vxd::CapturedFrame>& captured) {
    std::vector<vxd::Frame> frames;
    for (const auto& frame : captured) frames.push_back(frame.bytes);
    return frames;
}
// Whether both FINs and the ACK after them are among the frames.
inline bool Closed(const std::vector<vxd::Frame>& frames) {
    int fins = 0;
    for (const auto& frame : frames) {
        if (fins == 2) return true;
        if (TcpFlags(frame) & 0x01) ++fins;
    }
    return false;
}
// The engine's frames against tcpdump's, frame for frame and byte for byte in each direction.
// Across directions the order may differ: the engine sees an outbound frame after the client's
// kernel has sent it and an inbound one before the kernel receives it, and tcpdump sits on the
// kernel's side.
inline void ExpectSameFramesEachWay(const std::vector<vxd::Frame>& engine,
                                    const std::vector<vxd::Frame>& tcpdump) {
    for (const bool out : {false, true}) {
        std::vector<vxd::Frame> ours, theirs;
        for (const auto& frame : engine) {
            if (FromClient(frame) == out) ours.push_back(frame);
        }
        for (const auto& frame : tcpdump) {
            if (FromClient(frame) == out) theirs.push_back(frame);
        }
        ASSERT_EQ(ours.size(), theirs.size()) << (out ? "outbound" : "inbound");
        EXPECT_GE(ours.size(), 4u) << "the handshake, the request or answer and the close";
        for (std::size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i], theirs[i]) << (out ? "outbound" : "inbound") << " frame " << i;
        }
    }
}

}  // namespace nfx::live
