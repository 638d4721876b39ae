#pragma once
// Where the daemon's adapter meets real Ethernet frames: one port per side (the filtered host's
// kernel on the stack side, the network on the wire side). A port belongs to the dispatcher thread
// once the daemon runs; every member is called there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace nfx::vxd {

// What a frame's kernel left to the device (a checksum to finish, a segment train to cut): the
// header the kernel's packet sockets put before each frame with PACKET_VNET_HDR, in host byte
// order. All zero for a finished wire frame.
struct FrameOffload {
    std::uint8_t flags = 0;  // kNeedsChecksum
    std::uint8_t gso_type = 0;
    std::uint16_t header_length = 0;  // a hint; the headers are read from the frame
    std::uint16_t gso_size = 0;       // payload bytes per segment
    std::uint16_t csum_start = 0;     // from the frame's first byte
    std::uint16_t csum_offset = 0;    // from csum_start
    static constexpr std::uint8_t kNeedsChecksum = 1;
    static constexpr std::uint8_t kGsoNone = 0;
    static constexpr std::uint8_t kGsoTcp4 = 1;
    static constexpr std::uint8_t kGsoTcp6 = 4;
    static constexpr std::uint8_t kGsoUdpL4 = 5;
    static constexpr std::uint8_t kGsoEcn = 0x80;
};
static_assert(sizeof(FrameOffload) == 10);
static_assert(offsetof(FrameOffload, gso_type) == 1);
static_assert(offsetof(FrameOffload, header_length) == 2);
static_assert(offsetof(FrameOffload, gso_size) == 4);
static_assert(offsetof(FrameOffload, csum_start) == 6);
static_assert(offsetof(FrameOffload, csum_offset) == 8);

// When a port's kernel took a frame in: nanoseconds since 1970 on CLOCK_REALTIME, the clock
// tcpdump stamps the frames it sees with. 0 when the port gives no such time.
using ReceivedAt = std::int64_t;

class FramePort {
public:
    using OnFrame =
        std::function<void(std::span<const std::uint8_t>, const FrameOffload&, ReceivedAt)>;

    virtual ~FramePort() = default;
    // Readable when frames are waiting (level-triggered).
    virtual int fd() const = 0;
    // Hands each waiting frame to on_frame with its kernel's receive time (0 from a port whose
    // reads carry none), at most about `limit` frames, without blocking. The span is valid for the
    // call only. The number handed out.
    virtual std::size_t ReadBurst(std::size_t limit, const OnFrame& on_frame) = 0;
    // Queues or sends one finished frame; false when it was dropped (no room, or the device
    // refused it).
    virtual bool Write(std::span<const std::uint8_t> frame) = 0;
    // Queues or sends a frame with work left to the device; false when the port cannot take such
    // frames (then nothing is sent) or dropped it.
    virtual bool WriteOffloaded(std::span<const std::uint8_t>, const FrameOffload&) {
        return false;
    }
    // The same for a frame that `reader`'s ReadBurst is handing out at this moment, sent on
    // whole: a port that can takes the buffer it was read into in place of a copy.
    virtual bool WriteOffloadedFrom(FramePort& reader, std::span<const std::uint8_t> frame,
                                    const FrameOffload& offload) {
        (void)reader;
        return WriteOffloaded(frame, offload);
    }
    // Sends what Write queued. Ports that send at once do nothing.
    virtual void Flush() {}
    // Frames Write dropped so far.
    virtual std::uint64_t write_drops() const { return 0; }
};

}  // namespace nfx::vxd
