#pragma once
// A TAP device created inside a network namespace: the kernel of that namespace sends and
// receives Ethernet frames through it, and this process reads and writes them.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

class TapDevice {
public:
    // Creates TAP `name` inside the named namespace (/var/run/netns/NAME); nullptr with a
    // message in *error when that fails (root is needed).
    static std::unique_ptr<TapDevice> Open(const std::string& netns, const std::string& name,
                                           std::string* error);
    ~TapDevice();
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    int fd() const { return fd_; }
    // One frame when one is waiting (the fd is non-blocking), else nullopt.
    std::optional<Frame> Read();
    bool Write(std::span<const std::uint8_t> frame);

private:
    explicit TapDevice(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace nfx::vxd
