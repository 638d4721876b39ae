#pragma once
// Where the daemon's adapter meets real Ethernet frames: one port per side (the filtered host's
// kernel on the stack side, the network on the wire side). A port belongs to the dispatcher thread
// once the daemon runs; every member is called there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace nfx::vxd {

class FramePort {
public:
    virtual ~FramePort() = default;
    // Readable when frames are waiting (level-triggered).
    virtual int fd() const = 0;
    // Hands each waiting frame to on_frame, at most about `limit` frames, without blocking. The
    // span is valid for the call only. The number handed out.
    virtual std::size_t ReadBurst(
        std::size_t limit, const std::function<void(std::span<const std::uint8_t>)>& on_frame) = 0;
    // Queues or sends one frame; false when it was dropped (no room, or the device refused it).
    virtual bool Write(std::span<const std::uint8_t> frame) = 0;
    // Sends what Write queued. Ports that send at once do nothing.
    virtual void Flush() {}
    // Frames Write dropped so far.
    virtual std::uint64_t write_drops() const { return 0; }
};

}  // namespace nfx::vxd
