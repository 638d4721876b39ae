#pragma once
// The engine's daemon: one engine on one or more adapters (by default one, "0000"), its
// dispatcher thread and its device endpoint. With namespaces named, an adapter sits on real
// Ethernet frames: an interface in its stack namespace is the stack side (the filtered host's
// kernel) and one in its wire namespace the wire side; without them the adapter is bound but no
// frame reaches it (tests of the control path). Each adapter has its own number (its
// configuration name's, which keys its registry entries), its own MAC and its own sessions; a
// router's Internet adapter and LAN adapter are two adapters on two namespace pairs. The
// interfaces are TAP devices (one system call per frame), or veth pairs whose far ends the daemon
// reads through packet sockets (every waiting frame per wake-up, queued frames sent together).
// Owned and driven by one thread (the program's main or a test).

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

// One adapter of the daemon and the interfaces it sits on.
struct DaemonAdapter {
    AdapterConfig adapter;    // its name numbers it; the stack side's MAC is the adapter's
    std::string stack_netns;  // empty: no interfaces
    std::string wire_netns;
    std::string tap_name = "nfxtap";  // the interface's name in both namespaces
};

struct DaemonOptions {
    // Empty: the device's socket in the run folder of the state root in force; Start makes the
    // state folders first when they are missing (the run folder is emptied at every boot).
    std::string socket_path;
    std::vector<uid_t> extra_uids;
    std::string stack_netns;  // empty: no TAP devices
    std::string wire_netns;
    std::string tap_name = "nfxtap";  // the interface's name in both namespaces
    FrameIo io = FrameIo::kTap;       // for every adapter
    AdapterConfig adapter;            // the stack side's MAC is the adapter's
    // The adapters, each with its own interfaces. Empty: the one adapter of `adapter`,
    // `stack_netns`, `wire_netns` and `tap_name` above.
    std::vector<DaemonAdapter> adapters;
    bool use_registry = false;
    // Writes the registry entries through which the service finds the adapters (an installed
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
    // An adapter's interfaces and the relay between them (on the dispatcher thread).
    struct Ports {
        std::unique_ptr<FramePort> stack;
        std::unique_ptr<FramePort> wire;
        std::unique_ptr<OffloadRelay> relay;
    };

    DaemonOptions options_;
    Host host_;
    std::vector<Ports> ports_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<DeviceEndpoint> endpoint_;
};

}  // namespace nfx::vxd
