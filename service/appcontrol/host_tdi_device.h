#pragma once
// The TDI filter driver as its host nfxtdid serves it: a driver endpoint (driver_channel.h) that
// carries each device-control exchange over the host's control socket "nfxtdi.ctl" in the run
// folder (a seqpacket socket the host opens to the service's account only).
//
// The exchanges go in the connection's link form (control_link.h): the host pushes the queue's
// events as they come, so a fetch is mostly answered from what arrived, and a verdict is sent
// without waiting for its reply.
//
// Threads: Control runs under the channel's device lock, so one exchange is on the socket at a
// time. HostGone and connection may be called from any thread, also during an exchange (they only
// look).

#include <memory>
#include <string>

#include "service/appcontrol/control_link.h"
#include "service/appcontrol/driver_channel.h"

namespace nfx::appcontrol {

class HostTdiDevice final : public TdiDevice {
public:
    // Connects to a host's control socket: 0, or an errno (out untouched).
    [[nodiscard]] static int Connect(const std::string& socket_path,
                                     std::shared_ptr<HostTdiDevice>& out);
    ~HostTdiDevice() override;
    HostTdiDevice(const HostTdiDevice&) = delete;
    HostTdiDevice& operator=(const HostTdiDevice&) = delete;

    // One exchange: true when the host answered with a successful status (in_out then holds the
    // driver's answer; for a verdict, once it was sent); false when in_out is longer than a
    // message, the host is gone or the driver failed the request.
    [[nodiscard]] bool Control(std::uint32_t code, std::span<std::uint8_t> in_out) override;

    // True once the host closed its end of the connection (it ended, or was killed).
    [[nodiscard]] bool HostGone() const;
    // The connection's descriptor, for a watch of its hang-up (epoll) that ends when the device
    // closes it; it stays the device's, open for the device's life.
    [[nodiscard]] int connection() const { return fd_; }

private:
    explicit HostTdiDevice(int fd) : fd_(fd), link_(fd) {}
    int fd_;
    ControlLink link_;  // under the channel's device lock
};

// The host's control socket in the run folder in force.
[[nodiscard]] std::string HostTdiControlPath();

// Connects to the host of the run folder in force and registers it under kTdiDevicePath: 0, or
// the errno of the connection (nothing registered). Takes at most a few seconds. The device
// registered is also handed to `registered` when given.
[[nodiscard]] int RegisterHostTdiDevice(std::shared_ptr<HostTdiDevice>* registered = nullptr);

// Removes what RegisterHostTdiDevice registered (an open handle keeps its connection until closed).
void UnregisterHostTdiDevice();

}  // namespace nfx::appcontrol
