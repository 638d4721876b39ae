#pragma once
// The kernel's side of the system-wide path: an nftables table of the host's own ("ip nfxtdi")
// that hands to a netfilter queue, for any address but 127.0.0.1 (which the service never holds):
// - in its output chain, the first packet of each new outbound IPv4 TCP flow (a SYN without ACK)
//   and of each new outbound IPv4 UDP flow (a datagram whose connection tracking entry is new and
//   not yet confirmed: the flow's first, and any sent while that one is held);
// - in the same chain, the first ICMP echo request of each new flow of a user's socket (its owner,
//   as the kernel names it, not root), as a UDP flow's first datagram: where ping sockets are
//   allowed (net.ipv4.ping_group_range) any user's program may send echo requests with any
//   payload. Root's echo requests and the kernel's own ICMP (error messages, replies) go on;
// - in its input chain, each inbound IPv4 TCP SYN without ACK (an offer to a local listener), and
//   the first datagram of each new inbound IPv4 UDP flow (new and not yet confirmed, as outbound:
//   the flow's first, and any arriving while that one is held).
// Each packet stays with the kernel until its verdict: the connect() that sent a SYN goes on when
// it is accepted; one packet is held, not the queue, and verdicts may come in any order.
//
// The driver's records carry IPv4 addresses only, so no IPv6 flow can be asked about. The table's
// IPv6 namesake ("ip6 nfxtdi", an output and an input chain) refuses a user's new IPv6 flows (the
// socket's owner, as the kernel names it, not root; the kernel's own sockets are not matched)
// while RefuseUnaskable says so: a TCP connect's SYN is answered with a reset (the connect() fails
// at once), the first packet of any other new flow with an ICMPv6 "administratively prohibited"
// (the send fails); programs that have an IPv4 address for their peer go on over IPv4, where they
// are asked. Meanwhile each inbound IPv6 TCP SYN without ACK, not to ::1, comes to the queue (the
// kernel names no owner of the listener it is for) and is decided by the reading thread at once,
// never handed to the handler: accepted when the listeners the kernel would give it to (those
// bound to its address and port, else to any address on its port) are all root's, as sock_diag
// reports them; else dropped, as a refused IPv4 offer is (the verdict can only accept or drop; the
// peer's connect times out, and a dual-stack peer's falls back to IPv4, where the offer is asked
// about). An offer whose listener is not found, or one whose headers cannot be read within the
// bytes the queue copied, is dropped. In the same way the first datagram of each new inbound IPv6
// UDP flow (new and not yet confirmed, as IPv4's), not to ::1, is decided by the reading thread:
// accepted when the socket the kernel delivers it to (sock_diag's lookup on the device it arrived
// on, a socket bound to any address included) is root's, else dropped (a user's socket, none, or
// headers that cannot be read): its flow stays unconfirmed, and its next datagram is decided
// afresh. So a user's program serves no IPv6 peer unasked, while root's services (sshd, a DHCPv6
// client) keep taking IPv6 traffic. Both tables are made, replaced and removed together, in one
// transaction each; the refusal is in force from Start.
//
// Enforcement does not fail open. The outbound rules queue without the "bypass" flag, and the
// queue is bound without "fail open": while no host reads the queue (a host that crashed left its
// table) and when the queue is full, the kernel drops the outbound packets: a TCP connect sends
// its SYN again after 1, 3, 7... seconds and is decided once a host reads again; a UDP flow's first
// datagram is lost, as on a lossy link. Only the inbound rules keep "bypass": with no host reading,
// offers to local listeners and new inbound UDP flows (IPv6 ones too) go on, so a host that crashed
// never locks a remote administrator out (nor root's UDP services: a VPN, DHCP's answers).
// A full queue drops inbound offers as well.
//
// The table is removed by Stop, and replaced at Start in one nftables transaction, so a table a
// crashed host left goes on dropping until the new one is in place, never letting a flow through
// in between. A host that ends without Stop leaves both tables; `nft delete table ip nfxtdi` and
// `nft delete table ip6 nfxtdi` lift them.
//
// The queue holds up to kQueueLength packets. So that no one can fill it, packets are held at once
// by holder, each up to `held_per_holder` (kHeldPerHolder unless Start is told otherwise): an
// outbound packet's holder is its socket's owner uid (the kernel names it with the packet), an
// inbound packet's the local port it is for, and outbound packets the kernel names no owner for
// (its own sockets) share one holder. A packet past its holder's share is dropped at once and
// never reaches the handler; the host says so on standard error once per holder and minute at
// most. A user's share that is full is kept by the kernel itself: the user goes into the table's
// set "full", and the output chain's rule before each of its queue rules drops the same packets of
// a user in that set, so that what a user sends past their share takes no room in the queue,
// however fast they send it; the user leaves the set once a quarter of their share is decided.
// A user who opens new flows faster than they are decided so stalls only their own new flows (a
// TCP connect's next SYN is decided once a place is free). Root's packets (uid 0) are not
// counted. The queue is read up to a share of packets per system call, each read's packets are
// counted against their holders before any of them is handled, and the verdicts of those decided
// at once (dropped past a share, or not ours to decide) go back in one system call: a flood's first
// packets fill the user's share within a read or two, and the user is in the set before the
// flood's packets can fill the queue.
//
// The queue is the kernel's own queue expression where the kernel has one, else the xtables
// NFQUEUE target through nftables' compatibility expression.
//
// A packet whose decision waits (for the driver, the service) is decided by the thread that read
// it, run to completion, while the reading goes on in another thread (leader and followers: a
// thread done with its work waits to read again; one is started when none waits). So a held
// packet never stalls the queue, and no packet waits for a wake-up of another thread on its path.
// The thread that hands the reading over starts the threads its read's works need one by one,
// after the first of them (or one that waited) reads on: a read of a share of new flows does not
// keep the queue unread while a share of threads is started.
// The threads are bounded as the packets are: at most one per packet being decided (each within
// its holder's share), and one reading; they are kept until Stop.
//
// Threads: Start, Stop and Join from one owner thread; the handler and the tick run in the thread
// reading (they must not wait for anything but the kernel's answer to a short query: what waits
// for a decision is returned as work); the handler may also run in a thread in ReadAwhile. Work
// runs in one of the queue's threads, beside the reading. Verdict, RefuseUnaskable and ReadAwhile
// from any thread (ReadAwhile not from the one reading).

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/tdi/host/flow_packet.h"

struct mnl_socket;

namespace nfx::tdi_host {

struct QueuedFlow {
    std::uint32_t packet_id = 0;
    FlowEnds ends;         // local: this machine's end (an inbound packet's destination)
    bool inbound = false;  // arriving: an offer to a local listener, or a new UDP flow's datagram
    // The owner of the socket that sent an outbound packet, where the kernel names one (not for
    // the kernel's own sockets, nor for an arriving packet).
    std::optional<std::uint32_t> owner_uid;
};

class FlowQueue {
public:
    // A packet's work: run(true) decides it (it may wait); run(false) when no thread can be had
    // for it, which must end at once (dropping the flow's packets, never letting them through).
    using Work = std::function<void(bool run)>;
    // Returns the work of a packet whose decision waits, else empty (decided in the handler).
    using Handler = std::function<Work(const QueuedFlow&)>;
    FlowQueue() = default;
    ~FlowQueue() {
        Stop();
        Join();
    }
    FlowQueue(const FlowQueue&) = delete;
    FlowQueue& operator=(const FlowQueue&) = delete;

    // Whether this build has the queue at all (libnetfilter-queue, libmnl and libnftnl).
    [[nodiscard]] static bool Built();

    // Binds queue `queue_number`, replaces the table and starts reading: empty, or one line
    // saying why the path cannot be had (nothing is left installed, and a table an earlier host
    // left is removed, unless another process reads the queue). handler gets each packet of a
    // flow a rule matched that is within its holder's share (a flow whose SYN the kernel sends
    // again comes again); tick is called about every `tick_ms` milliseconds.
    [[nodiscard]] std::string Start(std::uint16_t queue_number, Handler handler,
                                    std::function<void()> tick = {}, int tick_ms = 2000,
                                    std::size_t held_per_holder = kHeldPerHolder);
    // Removes the table, stops the reading, then accepts every packet still waiting and unbinds
    // the queue. Work still running goes on (its verdicts are ignored).
    void Stop();
    // After Stop: waits for the work still running and joins the queue's threads.
    void Join();

    // Reads, in the calling thread, what the queue has for up to `budget`, as the reading thread
    // would: for a packet the caller's own verdict makes come again at once (a SYN to a local
    // address comes back as an offer to the local listener), so that it is decided here without a
    // wake-up of the sleeping reader. Returns after the first packets read, or `budget`; their
    // work, which may wait, is handed to the queue's threads. Nothing once stopped. Any thread
    // but the queue's one reading.
    void ReadAwhile(std::chrono::microseconds budget);

    // The verdict for one packet; a packet already decided, or a stopped queue, is ignored.
    void Verdict(std::uint32_t packet_id, bool accept);
    // As Verdict, for each packet (id, accept), sent to the kernel in one system call.
    void Verdicts(std::span<const std::pair<std::uint32_t, bool>> verdicts);

    // Puts the refusal of users' new IPv6 flows, of IPv6 offers to users' listeners and of new
    // inbound IPv6 UDP flows to users' sockets in force, or lifts it, in one transaction: 0, or
    // the kernel's errno (the table is then as it was). Nothing once stopped.
    [[nodiscard]] int RefuseUnaskable(bool refuse);

    static constexpr const char* kTableName = "nfxtdi";
    static constexpr std::uint16_t kDefaultQueue = 4646;
    static constexpr std::uint32_t kQueueLength = 8192;
    static constexpr std::size_t kHeldPerHolder = 256;

    // Who a held packet counts against (see above).
    enum class HolderKind : std::uint8_t { kUser, kUnowned, kListener };
    using Holder = std::pair<HolderKind, std::uint32_t>;  // uid, 0, or local port

private:
    // A thread of the queue: reads when it is its turn (leading), runs the work it took, and ends
    // once stopping.
    void Member(bool leading);
    // Reads until a packet leaves work (returned, the reading handed to another thread and this
    // one counted off the readers) or the queue stops (empty; still counted).
    Work Lead();
    // Handles the packets of one read (its datagrams): decided ones get their verdicts; the
    // works of the others are returned.
    std::vector<Work> Handle(std::span<const iovec> datagrams);
    // Hands `works` to waiting threads (started where none waits), with the reading too when
    // `reading` (false when no thread can be had for it; true: the caller no longer reads and is
    // counted off the readers). Works no thread can be had for are told so.
    bool HandOver(std::vector<Work> works, bool reading);
    // The check of one packet against its holder's share: true when it is held (and counted),
    // false when it is to be dropped.
    bool Admit(std::uint32_t packet_id, const Holder& holder);
    // Puts user `uid` in the table's set of users whose share is full, or takes them out, as
    // their packets held now say (any thread; not with socket_lock_ held).
    void KeepShare(std::uint32_t uid);
    // KeepShare for every user in the set (the thread reading, at each tick).
    void KeepShares();
    // How few packets of a user in that set are held when they are taken out of it.
    [[nodiscard]] std::size_t LowMark() const;

    std::uint16_t queue_number_ = 0;
    Handler handler_;
    std::function<void()> tick_;
    int tick_ms_ = 2000;
    bool compat_ = false;  // the table queues through the NFQUEUE target (set by Start)
    std::size_t held_per_holder_ = kHeldPerHolder;
    // guards stopped_, full_users_ and changes of the tables after Start; taken before
    // socket_lock_ where both are held
    std::mutex rules_lock_;
    bool stopped_ = false;
    std::set<std::uint32_t> full_users_;  // the users in the table's set (KeepShare)
    std::mutex socket_lock_;  // guards sends on socket_, its closing, waiting_ and held_
    mnl_socket* socket_ = nullptr;
    std::map<std::uint32_t, Holder> waiting_;  // packets handed to the handler, not yet decided
    std::map<Holder, std::size_t> held_;       // waiting_ counted by holder (none at zero)
    std::mutex said_lock_;                     // guards said_full_
    // When the queue last said a holder's packets were dropped.
    std::map<Holder, std::chrono::steady_clock::time_point> said_full_;
    unsigned port_id_ = 0;
    int fd_ = -1;  // socket_'s descriptor, read by the threads reading
    // What the leading thread reads into (one thread leads at a time; made by Start).
    std::vector<char> lead_buffer_;
    int stop_fd_ = -1;
    // The queue's threads taking turns at the reading.
    std::mutex team_lock_;                  // guards the members below
    std::condition_variable turn_;          // a thread may read or take work
    std::condition_variable none_reading_;  // reading_ fell to 0 while stopping
    // When the thread reading next calls the tick; that thread's own.
    std::chrono::steady_clock::time_point next_tick_;
    bool led_ = false;                 // a thread reads (leads)
    bool stopping_ = false;            // no thread starts reading or takes work any more
    bool joined_ = false;              // Join took threads_: a thread started later is not kept
    std::size_t waiting_threads_ = 0;  // threads waiting to read or for work
    std::size_t reading_ = 0;          // threads reading the socket (leading or in ReadAwhile)
    std::deque<Work> pending_;         // work handed over, not yet taken
    std::list<std::thread> threads_;
};

}  // namespace nfx::tdi_host
