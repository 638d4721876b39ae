#pragma once
// A veth pair inside a network namespace: the namespace's kernel uses the pair's end `name` as its
// interface, and this process sits on the other end (`name` with "e" added) with an AF_PACKET
// socket. Each wake-up reads every waiting frame with recvmmsg(2), up to 64 per call (a frame is
// ours as soon as the kernel queued it: no block to fill or time out, so no added latency);
// frames written are queued and sent together with one sendmmsg(2). The kernel's offloads stay on:
// each frame comes and goes with its offload header (PACKET_VNET_HDR), so a TCP stream crosses as
// segment trains of up to 64 KiB, and checksums may be left for the device to finish. The pair goes
// with the port.
//
// Threads: every public member is called on the dispatcher thread. Each port has a sender thread
// of its own that sends a queued batch of frames with sendmmsg, so that the receiving kernel's
// work (which runs inside the send) goes on beside the engine's thread and the other port's
// sends. A batch of a few short frames is sent on the dispatcher thread itself when the sender is
// idle (no thread wake-up on light traffic). One batch is in the sender's hands at a time, so
// frames leave in the order they were written. mutex_ guards the hand-over (handed_, stop_); the
// batch handed over belongs to the sender thread until it clears handed_.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // Hands the queue to the sender thread (after the batch it is sending, if any), or sends a
    // short queue at once when the sender is idle. Frames the device refuses are counted as
    // dropped.
    void Flush() override;
    std::uint64_t write_drops() const override { return write_drops_.load(); }

    static constexpr std::size_t kQueue = 64;
    static constexpr std::size_t kMaxFrame = 1514;
    // Batches of at most this many bytes skip the sender thread.
    static constexpr std::size_t kSendAtOnce = 4 * kMaxFrame;
    // The longest frame read or sent: a 64 KiB segment train with its Ethernet and VLAN headers.
    static constexpr std::size_t kMaxTrain = 65536 + 18;

private:
    VethRingPort() = default;

    std::string netns_;
    std::string peer_;
    int fd_ = -1;
    std::atomic<std::uint64_t> write_drops_{0};
    struct Queued {
        FrameOffload offload;
        std::vector<std::uint8_t> bytes;
    };
    struct Batch {
        std::vector<Queued> frames;  // kQueue entries
        std::size_t count = 0;
        std::size_t bytes = 0;
    };
    void Send(Batch& batch);  // one sendmmsg per call until all are sent or dropped
    void SendLoop();

    Batch batches_[2];
    int filling_ = 0;  // the batch Write fills (dispatcher thread)
    std::mutex mutex_;
    std::condition_variable changed_;
    Batch* handed_ = nullptr;  // the batch the sender thread sends; null when it is idle
    bool stop_ = false;
    std::thread sender_;
    std::vector<FrameOffload> received_offloads_;
    std::vector<std::uint8_t> received_;  // kQueue buffers of kMaxTrain bytes
};

}  // namespace nfx::vxd
