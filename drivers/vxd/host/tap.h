#pragma once
// A TAP device created inside a network namespace: the kernel of that namespace sends and
// receives Ethernet frames through it, and this process reads and writes them.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "drivers/vxd/host/frame_port.h"
#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

class TapDevice : public FramePort {
public:
    // Creates TAP `name` inside the named namespace (/var/run/netns/NAME); nullptr with a
    // message in *error when that fails (root is needed).
    static std::unique_ptr<TapDevice> Open(const std::string& netns, const std::string& name,
                                           std::string* error);
    ~TapDevice() override;
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    int fd() const override { return fd_; }
    // One frame when one is waiting (the fd is non-blocking), else nullopt.
    std::optional<Frame> Read();
    // One read(2) per frame. A TAP read carries no receive time: frames are handed out with 0, and
    // the engine stamps them when it takes them.
    std::size_t ReadBurst(std::size_t limit, const OnFrame& on_frame) override;
    // One write(2) per frame.
    bool Write(std::span<const std::uint8_t> frame) override;
    std::uint64_t write_drops() const override { return write_drops_; }

private:
    explicit TapDevice(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t write_drops_ = 0;
    Frame buffer_;
};

}  // namespace nfx::vxd
