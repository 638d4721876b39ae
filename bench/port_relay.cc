// The engine's daemon's veth frame path with nothing between its two ports: the same ports, reads,
// sender threads and waits, every frame sent on from the other port as read (a segment train
// whole). It carries what the daemon would if the engine took no time, so
// bench/daemon_throughput.sh measures it beside the daemon: the engine's cost and the frame path's
// own ceiling show apart.
//
//   nfx_bench_port_relay STACK_NETNS WIRE_NETNS
//
// Makes the interface "nfxtap" in each namespace as the daemon's `--io ring` does (root is
// needed), prints "serving" and relays until SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/veth_ring.h"

namespace {

using nfx::vxd::FrameOffload;
using nfx::vxd::VethRingPort;

// Everything waiting on `from`, sent on to `to`.
void Relay(VethRingPort& from, VethRingPort& to) {
    (void)from.ReadBurst(256,
                         [&](std::span<const std::uint8_t> frame, const FrameOffload& offload) {
                             (void)to.WriteOffloadedFrom(from, frame, offload);
                         });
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
    // Blocked before the ports start their sender threads, which inherit the mask.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::string error;
    const std::unique_ptr<VethRingPort> stack = VethRingPort::Open(argv[1], "nfxtap", &error);
    const std::unique_ptr<VethRingPort> wire =
        stack ? VethRingPort::Open(argv[2], "nfxtap", &error) : nullptr;
    const int stop = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    if (!wire || stop < 0 || poll < 0) {
        std::fprintf(stderr, "nfx_bench_port_relay: %s\n",
                     error.empty() ? "no signalfd or epoll" : error.c_str());
        return 1;
    }
    for (const int fd : {stack->fd(), wire->fd(), stop}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        (void)epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
    }
    std::printf("nfx_bench_port_relay: serving\n");
    std::fflush(stdout);
    // As the daemon's dispatcher thread: after a round with frames it looks again without sleeping
    // for a while, and each round ends with both ports sending what it queued.
    for (bool busy = false;;) {
        epoll_event events[3];
        int n = 0;
        if (busy) {
            const auto until = std::chrono::steady_clock::now() + nfx::vxd::Dispatcher::kSpin;
            do {
                n = epoll_wait(poll, events, 3, 0);
            } while (n == 0 && std::chrono::steady_clock::now() < until);
        }
        if (n == 0) n = epoll_wait(poll, events, 3, -1);
        busy = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == stop) {
                close(poll);
                close(stop);
                return 0;
            }
            busy = true;
            if (events[i].data.fd == stack->fd()) {
                Relay(*stack, *wire);
            } else {
                Relay(*wire, *stack);
            }
        }
        stack->Flush();
        wire->Flush();
    }
}
