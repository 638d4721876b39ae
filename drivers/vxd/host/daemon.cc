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
    relay_.reset();
    stack_.reset();
    wire_.reset();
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
    const std::uint32_t adapter = host_.AddAdapter(options_.adapter);
    if (!host_.Start()) {
        *error = "the engine refused to start";
        return false;
    }
    if (options_.register_adapter) {
        // The configuration name's first four digits number the adapter.
        const std::string& name = options_.adapter.name;
        unsigned number = 0;
        const auto parsed = std::from_chars(
            name.data(), name.data() + std::min<std::size_t>(4, name.size()), number);
        const std::string description = options_.stack_netns.empty()
                                            ? "Engine adapter"
                                            : "Engine adapter on " + options_.tap_name;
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
    dispatcher_ = std::make_unique<Dispatcher>(host_);
    if (!options_.stack_netns.empty()) {
        const auto open = [&](const std::string& netns) -> std::unique_ptr<FramePort> {
            if (options_.io == FrameIo::kVethRing) {
                return VethRingPort::Open(netns, options_.tap_name, error);
            }
            return TapDevice::Open(netns, options_.tap_name, error);
        };
        stack_ = open(options_.stack_netns);
        if (stack_ == nullptr) return false;
        wire_ = open(options_.wire_netns);
        if (wire_ == nullptr) return false;
        relay_ = std::make_unique<OffloadRelay>(host_, adapter, *stack_, *wire_);
        relay_->Attach(*dispatcher_);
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
