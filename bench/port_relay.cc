// The engine's daemon's veth frame path with nothing between its two ports: the same ports,
// reads, sender threads and dispatcher loop, every frame sent on from the other port as read (a
// segment train whole). It carries what the daemon would if the engine took no time, so
// bench/daemon_throughput.sh measures it beside the daemon: the engine's cost and the frame path's
// own ceiling show apart.
//
//   nfx_bench_port_relay STACK_NETNS WIRE_NETNS
//
// Makes the interface "nfxtap" in each namespace as the daemon's `--io ring` does (root is
// needed), prints "serving" and relays until SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/offload.h"
#include "drivers/vxd/host/veth_ring.h"

namespace {

using nfx::vxd::FrameOffload;
using nfx::vxd::VethRingPort;

// Everything waiting on `from` (a burst at most, as the daemon reads), sent on to `to`.
void Relay(VethRingPort& from, VethRingPort& to) {
    (void)from.ReadBurst(
        nfx::vxd::OffloadRelay::kBurst,
        [&](std::span<const std::uint8_t> frame, const FrameOffload& offload,
            nfx::vxd::ReceivedAt) { (void)to.WriteOffloadedFrom(from, frame, offload); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STACK_NETNS WIRE_NETNS\n", argv[0]);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before the ports' and the dispatcher's threads start, which inherit the mask.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::string error;
    const std::unique_ptr<VethRingPort> stack = VethRingPort::Open(argv[1], "nfxtap", &error);
    const std::unique_ptr<VethRingPort> wire =
        stack ? VethRingPort::Open(argv[2], "nfxtap", &error) : nullptr;
    if (!wire) {
        std::fprintf(stderr, "nfx_bench_port_relay: %s\n", error.c_str());
        return 1;
    }
    // The daemon's dispatcher loop, over a host with no engine started: no timers, no frames
    // for it.
    nfx::vxd::Host host;
    nfx::vxd::Dispatcher dispatcher(host);
    dispatcher.AddSource(stack->fd(), [&] { Relay(*stack, *wire); });
    dispatcher.AddSource(wire->fd(), [&] { Relay(*wire, *stack); });
    dispatcher.AddFlush([&] {
        stack->Flush();
        wire->Flush();
    });
    if (!dispatcher.Start()) {
        std::fprintf(stderr, "nfx_bench_port_relay: the dispatcher could not start\n");
        return 1;
    }
    std::printf("nfx_bench_port_relay: serving\n");
    std::fflush(stdout);
    int received = 0;
    (void)sigwait(&stop_signals, &received);
    return 0;  // the dispatcher stops before the host and the ports go
}
