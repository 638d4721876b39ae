#include "drivers/vxd/host/daemon.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "drivers/vxd/host/adapter_registration.h"
#include "drivers/vxd/host/tap.h"
#include "drivers/vxd/host/veth_ring.h"
#include "platform/base/state_root.h"
#include "platform/nfxsdk/device_protocol.h"

namespace nfx::vxd {

EngineDaemon::EngineDaemon(DaemonOptions options)
    : options_(std::move(options)), host_([&] {
          HostOptions h;
          h.use_registry = options_.use_registry;
          h.settings = options_.settings;
          h.keep_frames = false;
          return h;
      }()) {}

EngineDaemon::~EngineDaemon() {
    endpoint_.reset();
    dispatcher_.reset();
    for (Ports& ports : ports_) ports.relay.reset();
    ports_.clear();
}

bool EngineDaemon::Start(std::string* error) {
    if (options_.socket_path.empty()) {
        if (!platform::EnsureStateFolders()) {
            *error = "the run folder " + platform::CurrentStatePaths().run_dir +
                     " cannot be used: " + std::strerror(errno);
            return false;
        }
        options_.socket_path = nfxsdk::device::SocketPath();
    }
    if (options_.adapters.empty()) {
        options_.adapters.push_back(DaemonAdapter{options_.adapter, options_.stack_netns,
                                                  options_.wire_netns, options_.tap_name});
    }
    std::vector<std::uint32_t> numbers;
    for (const DaemonAdapter& entry : options_.adapters) {
        numbers.push_back(host_.AddAdapter(entry.adapter));
    }
    if (!host_.Start()) {
        *error = "the engine refused to start";
        return false;
    }
    if (options_.register_adapter) {
        for (const DaemonAdapter& entry : options_.adapters) {
            // The configuration name's first four digits number the adapter.
            const std::string& name = entry.adapter.name;
            unsigned number = 0;
            const auto parsed = std::from_chars(
                name.data(), name.data() + std::min<std::size_t>(4, name.size()), number);
            const std::string description = entry.stack_netns.empty()
                                                ? "Engine adapter"
                                                : "Engine adapter on " + entry.tap_name;
            if (parsed.ec != std::errc{} || number > 0xFF) {
                *error = "the adapter name " + name + " gives no adapter number";
                return false;
            }
            if (const std::uint32_t status =
                    RegisterEngineAdapter(static_cast<std::uint8_t>(number), description);
                status != 0) {
                *error = "the adapter could not be registered (" + std::to_string(status) + ")";
                return false;
            }
        }
    }
    dispatcher_ = std::make_unique<Dispatcher>(host_);
    for (std::size_t i = 0; i < options_.adapters.size(); ++i) {
        const DaemonAdapter& entry = options_.adapters[i];
        if (entry.stack_netns.empty()) continue;
        const auto open = [&](const std::string& netns) -> std::unique_ptr<FramePort> {
            if (options_.io == FrameIo::kVethRing) {
                return VethRingPort::Open(netns, entry.tap_name, error);
            }
            return TapDevice::Open(netns, entry.tap_name, error);
        };
        Ports ports;
        ports.stack = open(entry.stack_netns);
        if (ports.stack == nullptr) return false;
        ports.wire = open(entry.wire_netns);
        if (ports.wire == nullptr) return false;
        ports.relay = std::make_unique<OffloadRelay>(host_, numbers[i], *ports.stack, *ports.wire);
        ports.relay->Attach(*dispatcher_);
        ports_.push_back(std::move(ports));
    }
    if (!dispatcher_->Start()) {
        *error = "the dispatcher could not start";
        dispatcher_.reset();
        return false;
    }
    EndpointOptions endpoint;
    endpoint.path = options_.socket_path;
    endpoint.extra_uids = options_.extra_uids;
    endpoint_ = std::make_unique<DeviceEndpoint>(host_, *dispatcher_, endpoint);
    if (!endpoint_->Start(error)) {
        endpoint_.reset();
        dispatcher_.reset();
        return false;
    }
    return true;
}

}  // namespace nfx::vxd
