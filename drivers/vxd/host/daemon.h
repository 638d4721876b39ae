#pragma once
// The engine's daemon: one engine on one adapter ("0000"), its dispatcher thread and its device
// endpoint. With namespaces named, the adapter sits on real Ethernet frames: an interface in the
// stack namespace is the stack side (the filtered host's kernel) and one in the wire namespace
// the wire side; without them the adapter is bound but no frame reaches it (tests of the control
// path). The interfaces are TAP devices (one system call per frame), or veth pairs whose far ends
// the daemon reads through packet sockets (every waiting frame per wake-up, queued frames sent
// together). Owned and driven by one thread (the program's main or a test).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/endpoint.h"
#include "drivers/vxd/host/frame_port.h"
#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/offload.h"

namespace nfx::vxd {

// How frames cross between the namespaces' kernels and the engine.
enum class FrameIo { kTap, kVethRing };

struct DaemonOptions {
    // Empty: the device's socket in the run folder of the state root in force; Start makes the
    // state folders first when they are missing (the run folder is emptied at every boot).
    std::string socket_path;
    std::vector<uid_t> extra_uids;
    std::string stack_netns;  // empty: no TAP devices
    std::string wire_netns;
    std::string tap_name = "nfxtap";  // the interface's name in both namespaces
    FrameIo io = FrameIo::kTap;
    AdapterConfig adapter;  // the stack side's MAC is the adapter's
    bool use_registry = false;
    // Writes the registry entries through which the service finds the adapter (an installed
    // daemon's job; tests of the control path leave the machine hive alone).
    bool register_adapter = false;
    std::map<std::string, std::uint32_t>
        settings;  // the engine's settings when not from the registry
};

class EngineDaemon {
public:
    explicit EngineDaemon(DaemonOptions options);
    ~EngineDaemon();  // endpoint first, then the dispatcher, the interfaces and the engine
    EngineDaemon(const EngineDaemon&) = delete;
    EngineDaemon& operator=(const EngineDaemon&) = delete;

    // Starts the engine, makes the interfaces, starts the dispatcher and the endpoint. False with
    // error when any of them fails; nothing is left running then.
    [[nodiscard]] bool Start(std::string* error);

    // The socket the endpoint serves (set by Start when the options named none).
    [[nodiscard]] const std::string& socket_path() const { return options_.socket_path; }
    Host& host() { return host_; }
    Dispatcher& dispatcher() { return *dispatcher_; }
    DeviceEndpoint& endpoint() { return *endpoint_; }

private:
    DaemonOptions options_;
    Host host_;
    std::unique_ptr<FramePort> stack_;
    std::unique_ptr<FramePort> wire_;
    std::unique_ptr<OffloadRelay> relay_;  // between the ports, on the dispatcher thread
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<DeviceEndpoint> endpoint_;
};

}  // namespace nfx::vxd
