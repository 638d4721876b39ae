#pragma once
// A veth pair inside a network namespace: the namespace's kernel uses the pair's end `name` as its
// interface, and this process sits on the other end (`name` with "e" added) with an AF_PACKET
// socket. Each wake-up reads every waiting frame with recvmmsg(2), up to 64 per call (a frame is
// ours as soon as the kernel queued it: no block to fill or time out, so no added latency);
// frames written are queued and sent together with one sendmmsg(2). The kernel's offloads stay on:
// each frame comes and goes with its offload header (PACKET_VNET_HDR), so a TCP stream crosses as
// segment trains of up to 64 KiB, and checksums may be left for the device to finish. The pair goes
// with the port.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vxd/host/frame_port.h"

namespace nfx::vxd {

class VethRingPort : public FramePort {
public:
    // Creates the pair in the namespace, brings the process's end up (no addresses, no ARP, no
    // IPv6) and opens its packet socket; the namespace's end stays down for its owner to configure.
    // nullptr with a message in *error when any step fails (root is needed); nothing is left.
    static std::unique_ptr<VethRingPort> Open(const std::string& netns, const std::string& name,
                                              std::string* error);
    ~VethRingPort() override;  // closes, deletes the pair
    VethRingPort(const VethRingPort&) = delete;
    VethRingPort& operator=(const VethRingPort&) = delete;

    int fd() const override { return fd_; }
    // Hands out waiting frames until `limit` frames are reached or none is left. Frames longer
    // than the buffer (cut by the kernel) are skipped.
    std::size_t ReadBurst(std::size_t limit, const OnFrame& on_frame) override;
    // Queues the frame; a full queue is sent first. False (and counted) for a finished frame over
    // 1,514 bytes or an offloaded one over kMaxTrain.
    bool Write(std::span<const std::uint8_t> frame) override;
    bool WriteOffloaded(std::span<const std::uint8_t> frame, const FrameOffload& offload) override;
    // Sends the queue with one sendmmsg; frames the device refuses are counted as dropped.
    void Flush() override;
    std::uint64_t write_drops() const override { return write_drops_; }

    static constexpr std::size_t kQueue = 64;
    static constexpr std::size_t kMaxFrame = 1514;
    // The longest frame read or sent: a 64 KiB segment train with its Ethernet and VLAN headers.
    static constexpr std::size_t kMaxTrain = 65536 + 18;

private:
    VethRingPort() = default;

    std::string netns_;
    std::string peer_;
    int fd_ = -1;
    std::uint64_t write_drops_ = 0;
    std::size_t queued_ = 0;
    struct Queued {
        FrameOffload offload;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Queued> queue_;
    std::vector<FrameOffload> received_offloads_;
    std::vector<std::uint8_t> received_;  // kQueue buffers of kMaxTrain bytes
};

}  // namespace nfx::vxd
