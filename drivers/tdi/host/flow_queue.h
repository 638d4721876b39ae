#pragma once
// The kernel's side of the system-wide path: an nftables table of the host's own ("ip nfxtdi")
// that hands to a netfilter queue, for any address but 127.0.0.1 (which the service never holds):
// - in its output chain, the first packet of each new outbound IPv4 TCP flow (a SYN without ACK)
//   and of each new outbound IPv4 UDP flow (a datagram whose connection tracking entry is new and
//   not yet confirmed: the flow's first, and any sent while that one is held);
// - in its input chain, each inbound IPv4 TCP SYN without ACK (an offer to a local listener).
// Each packet stays with the kernel until its verdict: the connect() that sent a SYN goes on when
// it is accepted; one packet is held, not the queue, and verdicts may come in any order.
//
// The rules queue with the "bypass" flag, and the queue is bound "fail open": while no host reads
// the queue (it is not running, or has ended) and when its queue is full, the kernel lets the
// packets go as if the rules were not there. The table is removed by Stop, and at Start when an
// earlier host left it. The queue is the kernel's own queue expression where the kernel has one,
// else the xtables NFQUEUE target through nftables' compatibility expression.
//
// Threads: Start and Stop from one owner thread; the handler and the tick run in the reader thread
// (they must not block: they hand the work on); Verdict from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "drivers/tdi/host/flow_packet.h"

struct mnl_socket;

namespace nfx::tdi_host {

struct QueuedFlow {
    std::uint32_t packet_id = 0;
    FlowEnds ends;         // local: this machine's end (an inbound packet's destination)
    bool inbound = false;  // an offer to a local listener
};

class FlowQueue {
public:
    using Handler = std::function<void(const QueuedFlow&)>;
    FlowQueue() = default;
    ~FlowQueue() { Stop(); }
    FlowQueue(const FlowQueue&) = delete;
    FlowQueue& operator=(const FlowQueue&) = delete;

    // Whether this build has the queue at all (libnetfilter-queue, libmnl and libnftnl).
    [[nodiscard]] static bool Built();

    // Installs the table and starts reading queue `queue_number`: empty, or one line saying why
    // the path cannot be had (nothing is left installed). handler gets each packet of a flow a
    // rule matched (a flow whose SYN the kernel sends again comes again); tick is called about
    // every `tick_ms` milliseconds.
    [[nodiscard]] std::string Start(std::uint16_t queue_number, Handler handler,
                                    std::function<void()> tick = {}, int tick_ms = 2000);
    // Removes the table, then accepts every packet still waiting and unbinds the queue.
    void Stop();

    // The verdict for one packet; a packet already decided, or a stopped queue, is ignored.
    void Verdict(std::uint32_t packet_id, bool accept);

    static constexpr const char* kTableName = "nfxtdi";
    static constexpr std::uint16_t kDefaultQueue = 4646;

private:
    void Read();

    std::uint16_t queue_number_ = 0;
    Handler handler_;
    std::function<void()> tick_;
    int tick_ms_ = 2000;
    std::mutex socket_lock_;  // guards sends on socket_, its closing, and waiting_
    mnl_socket* socket_ = nullptr;
    std::set<std::uint32_t> waiting_;  // packets handed to the handler and not yet decided
    unsigned port_id_ = 0;
    int stop_fd_ = -1;
    std::jthread reader_;
};

}  // namespace nfx::tdi_host
