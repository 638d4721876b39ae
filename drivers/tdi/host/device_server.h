#pragma once
// The driver host's doors: the control socket through which the service reaches the driver's
// control device, and the feed socket through which feeders report programs' socket calls.
//
// Control socket "<run folder>/nfxtdi.ctl": seqpacket, mode 0600, and every peer's uid (from
// SO_PEERCRED) must be the service account's; each NfxTdiControlRequest is served in the peer's
// process (its pid from SO_PEERCRED), so the driver's owner checks see the real caller.
// Feed socket "<run folder>/nfxtdi.feed": seqpacket, mode 0666; a peer may report only processes
// of its own uid (root: any), checked against the owner of /proc/<pid>. A non-root peer's process
// start names the parent the kernel gives, and its end of a process that still runs is refused.
//
// Notification: the driver's notification event lives in this process; the server mirrors each
// of its signals onto the named event NFX_TDI_NOTIFICATION_EVENT (platform/kobj), which the
// service opens by that name, in the thread that set the driver's event (NtkObserveEvent).
//
// A control connection takes each request in either form (NfxTdiControlRequest, or the link
// form NfxTdiLinkRequest) and answers it in the same form. A link fetch that asks for pushes
// (NFX_TDI_LINK_PUSH, only a MSG_GET_NEXT_EVENT served with success) turns them on for the
// connection: from then on, after each request it serves, its thread fetches the queue's events
// with that message as the peer and sends each (NFX_TDI_LINK_PUSHED), while fewer than
// NFX_TDI_PUSH_WINDOW pushed events are not yet taken by the peer's account (each link request
// says how many it took) and no request of the peer's waits (that one is served first, and the
// pushing goes on after it); the rest stay in the driver's queue. So the first fetch of the
// service's batch brings the events queued behind it, and its later fetches are answered on its
// side. The thread is not woken by the notification to push: measured, that wake-up competed with
// the service's own on a busy machine and delayed it more than the pushes saved. While it spins
// (below), though, it watches the notifications too and pushes what they announce, so that a
// program's next event after one the service already took reaches the service without a fetch
// going to and fro. One thread
// fetches and serves for the connection, so pushes go in the queue's order and before the reply
// of any request served after them. An event pushed to a peer that then ends is lost with it, as
// one it had fetched (service/appcontrol/control_link.h says why nothing a new service would get
// is lost).
//
// After each answer a control connection's thread spins up to platform::kBriefSpin
// (platform/base/brief_spin.h) for the service's next request before it sleeps: within a batch
// that request follows in microseconds, and the service, knowing this thread awake, spins for the
// answer instead of sleeping. After handing out an event that holds a program's call (a fetch's
// answer or a push), it spins up to 200 us instead: the verdict comes once the service has handled
// that event and those before it, which takes longer than a fetch. An idle connection's thread
// sleeps.
//
// Records are bounded: a packet of another size than its record is answered with
// STATUS_INVALID_PARAMETER and changes nothing.
//
// The feed socket is open to every user, so it is served by one thread for all its feeders
// (platform/base/local_server.h): at most kFeedsPerUid connections of one uid and kFeedsInAll in
// all are held, the rest are closed at once and the refusal is said once on standard error (the
// host's log). Feeders may stay idle as long as their programs run: no idle deadline.
//
// A feed connection carries one request at a time: the feeder waits for its reply before it sends
// the next (a request that comes before the reply closes the connection). Each request is served
// by the thread that read it, while the feed loop goes on in another
// (platform/base/local_server.h), so a call the driver holds for a verdict (a trust prompt can take
// a minute) delays no other call, of the same program or another, and a feeder's hang-up while its
// call is held is seen. Feeders may spread one program's calls over several connections (one per
// call in flight): the sockets reported are kept by process and descriptor for the whole host, not
// per connection.
//
// Threads: Start and Stop from one owner thread; with the system-wide path one thread that keeps
// the refusal of users' IPv6 flows in step with the gate; one thread per listening socket and, for
// the control socket (the service account's only), one per connection; the feed loop's threads,
// one more than the feed requests in service (so at most one per feed connection, and one), the
// queue's threads (flow_queue.h: one more than the flows being decided) and the sweeps' workers,
// started when every one is busy; threads are kept for later requests; all joined by Stop (or the
// destructor), which waits for requests still held by the driver. A control connection's thread
// that has ended is joined at the next accept, so peers that come and go leave nothing behind; a
// connection for which no thread can be made is closed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/tdi/host/driver_stack.h"
#include "drivers/tdi/host/flow_queue.h"
#include "drivers/tdi/host/service_gate.h"
#include "platform/kobj/objects.h"
#include "platform/net/process_events.h"
#include "platform/net/socket_callers.h"
#include "platform/net/socket_owner.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_host {

class DeviceServer {
public:
    DeviceServer();
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the named notification event, binds both sockets in run_dir (replacing stale ones)
    // and starts serving. 0, or an errno (nothing left open); EEXIST when another host answers at
    // the control socket, whose sockets stay as they are. A notification event held only by a
    // service (of a host that ended without closing it) is taken over.
    [[nodiscard]] int Start(const std::string& run_dir, uid_t service_uid);
    void Stop();

    // Starts the system-wide path (flow_queue.h) on netfilter queue `queue`, after Start. Each
    // queued packet is held while the program of the process that made its socket's call goes
    // through the driver as a feeder's would. That process is the one recorded as making the
    // socket's last connect or datagram send to an address (net::SocketCallers, by the cookie
    // sock_diag reports for the socket), whether it holds the socket still or has handed it on; a
    // user's outbound flow whose recorded caller has ended is dropped. Where nothing is recorded
    // (an arriving flow, a ping socket's echo request, a datagram sent without an address on a
    // socket connected before the host started) or the recording cannot be had (said in one line
    // on standard error at the start), it is a process found holding the socket through /proc:
    // - the first packet of a new outbound TCP flow as the socket's connect: accepted when the
    //   driver lets the connect go on, else dropped with the program's socket ended (its
    //   connect() fails with ECONNABORTED);
    // - the first datagram of a new outbound UDP flow as the socket's datagram send to that peer
    //   (one driver socket per program socket, so a peer already allowed is not asked again):
    //   dropped when the driver refuses the send;
    // - an inbound SYN to a listener as that listener's listen, decided once per listening
    //   socket: while the listen stands refused, every offer to it is dropped (the program keeps
    //   its socket; its peers' connects time out). Once the listen is decided, its offers are
    //   decided at once by the thread that read them (flow_queue.h). The offer a connect of this
    //   host to its own address makes comes at once after that connect's SYN is let go: the
    //   thread that let it go reads it and decides it.
    // Flows of this host and of the service's processes (the control socket's peers) are let go
    // at once, and so are the flows a feeder held for a program (the connect, datagram send or
    // listen it reported for that socket and peer, which the driver let go): any other flow of a
    // process that speaks to the feed socket is decided as any program's. A user's
    // flow (the kernel names a non-root owner) waits before it goes to the driver while no
    // service has taken the host up since it started, or since its service ended without closing
    // the driver's queue, for at most the grace (service_gate.h); root's and the kernel's own go
    // on as before; so do a user's connects and datagram sends reported by feeders. A service's
    // clean stop (it closes the queue) lets them go at once. Packets beyond their user's (or
    // listener's) share of the queue never get here: the queue drops them (flow_queue.h), as it
    // drops outbound packets while no host reads it. A user's new IPv6 flows, which the
    // driver's records cannot carry, are refused at once while a user's IPv4 flow would be held
    // or asked about (a service holds the driver's queue, or the gate holds), and so are offers
    // to users' IPv6 listeners (the queue decides those itself, without the handler); both go on
    // when IPv4 ones would go on unasked (flow_queue.h). Empty, or the one line saying why the path
    // cannot be had (the feeders remain).
    [[nodiscard]] std::string StartSystemWide(std::uint16_t queue);

    // Starts reporting every process's start and exit to the driver from the kernel's process
    // connector (platform/net/process_events.h), as the process-creation callbacks do; a process
    // that runs another program is reported as ended and started again (its answers were for the
    // old program), and an ended one's reported sockets close. After Start. Empty, or the one
    // line saying why the events cannot be had (the feeders still report the processes they run).
    [[nodiscard]] std::string StartProcessEvents();

    [[nodiscard]] static std::string ControlPath(const std::string& run_dir);
    [[nodiscard]] static std::string FeedPath(const std::string& run_dir);

    static constexpr std::size_t kFeedsPerUid = 128;
    static constexpr std::size_t kFeedsInAll = 512;

    // Control connection threads not yet joined (any thread).
    [[nodiscard]] std::size_t connection_threads() const;
    // Feed connections held (any thread).
    [[nodiscard]] std::size_t feed_connections() const { return feed_connections_.load(); }

private:
    // A reported socket; in_use serialises the requests that use it.
    struct FeedSocket {
        std::mutex in_use;
        std::unique_ptr<TdiSocket> socket;
        bool refused = false;  // a listener of the system-wide path whose listen was refused
        bool bound = false;    // a stream socket the program bound, not yet connected or listening
    };
    using FeedKey = std::pair<std::uint32_t, std::uint32_t>;  // process, descriptor
    using FeedSockets = std::map<FeedKey, std::shared_ptr<FeedSocket>>;
    class FeedWorkers;
    struct Connection {
        std::atomic<bool> ended{false};  // set by the thread as its last step
        std::jthread thread;
    };
    class FeedClient;
    void ListenControl(int listener);
    void ServeControl(int fd);
    // A connection's pushes (ServeControl's thread).
    struct Pusher;
    bool Push(int fd, const Caller& caller, Pusher& pusher);
    void ServeFeeds();
    // Sets notification_ (the driver's event's observer, in the thread that set that event).
    static void MirrorNotification(void* server);
    // Serves one feed request in the calling (worker) thread: the driver's status. A connect the
    // driver lets go on is answered early through `reply` (success), while the host waits for
    // the program's socket to take its ends; the caller then replies with the result, and a
    // second reply is dropped. A bind opens the program's socket on its end (a stream socket's
    // connection associated with its address), and the socket's later connect or listen goes on
    // with it; an accept opens the accepted connection's socket on its local end and issues an
    // accept request for the peer.
    using FeedReplier = std::function<void(NTSTATUS)>;
    // user: whose share of the driver's event ring the request's events count in.
    NTSTATUS ServeFeedRequest(const NfxTdiFeedRequest& request, std::uint32_t user,
                              const FeedReplier& reply);
    // The local end (host order) the program's socket (the request's descriptor) took in the
    // connect to the request's remote end; false when it shows none within a few seconds, the
    // socket is gone or the host stops.
    bool AwaitProgramConnect(const NfxTdiFeedRequest& request, std::uint32_t& local_address,
                             std::uint16_t& local_port);
    // Closes every socket of a process.
    void DropProcessSockets(std::uint32_t pid);
    // The system-wide path: a queued packet (the queue's thread reading; returns the work of its
    // flow's decision, which may wait), and the closing of decided flows' sockets the kernel no
    // longer has (a work's thread, or a worker).
    FlowQueue::Work OnQueuedFlow(const QueuedFlow& flow);
    // An outbound flow's decision, or (`inbound`) a new inbound UDP flow's, by the socket it is
    // for. `socket_inode`: the flow's socket the decision is for (0 when none was found).
    bool DecideFlow(const FlowEnds& ends, std::optional<std::uint32_t> owner_uid, bool inbound,
                    std::uint32_t& socket_inode);
    // An offer's decision; without `may_wait` (the queue's reader) only where the listener's
    // listen is decided and not in use, else nullopt (with it, never nullopt).
    std::optional<bool> DecideOffer(const FlowEnds& ends, bool may_wait);
    // The driver's decision of an outbound flow of `caller`'s socket `inode`, or (`inbound`) of a
    // UDP flow arriving for it (worker).
    bool AskForFlow(const FlowEnds& ends, const Caller& caller, std::uint32_t inode,
                    bool inbound = false);
    // The flow's waiting packets go (accepted or dropped) and its verdict is kept a moment for
    // the packets that follow from the same socket (`socket`, its inode; 0 for an offer, or an
    // outbound flow whose socket was not found). Any thread; once for a flow's decision (later
    // calls find none).
    // A connect's SYN to this host's own address let go, the calling thread reads the queue a
    // moment for the offer it makes (FlowQueue::ReadAwhile; the offer's decision is done there
    // where it needs no wait, else handed to the queue's threads).
    void ReleaseFlow(const FlowEnds& ends, bool accept, std::uint32_t socket, bool offer = false);
    // Tells the gate who holds the driver's queue after `pid` opened or closed it over its
    // control connection `link` (that connection's thread).
    void NoteQueueOwner(std::uint32_t pid, std::uint64_t link);
    // The process holding socket `inode`, when its flows are the path's to hold; nullopt too when
    // no process holds it, which `*held` (when given) then tells. A process a feeder serves is
    // given only when `fed` is, which then says so (else nullopt). Where `made_by` names the
    // process recorded as making the socket's call (SocketCallers), that process is the one,
    // whether or not it still holds the socket (it may have handed it on and closed its own), and
    // no other is looked for: when it has ended, none is found (`*held` false).
    std::optional<Caller> HeldOwner(std::uint32_t inode, bool* held = nullptr, bool* fed = nullptr,
                                    std::optional<pid_t> made_by = std::nullopt);
    // A program's socket call a feeder reported and the driver let go: the socket (by inode), its
    // protocol and the peer (0 and 0 for a listen).
    struct FedCall {
        std::uint32_t inode = 0;
        std::uint8_t protocol = 0;
        std::uint32_t remote_address = 0;
        std::uint16_t remote_port = 0;
        auto operator<=>(const FedCall&) const = default;
    };
    // Notes a call the driver let go for a feeder (with the system-wide path only; worker).
    void NoteFedCall(const NfxTdiFeedRequest& request, std::uint8_t protocol, bool listen);
    [[nodiscard]] bool FedCallAllowed(const FedCall& call);
    // The path's socket for a program's socket, made empty when there is none yet.
    std::shared_ptr<FeedSocket> SystemSocket(const FeedKey& key);
    void SweepSystemSockets();
    void NoteFedProcess(std::uint32_t pid);
    void WatchProcesses(int listener_fd);
    // Keeps the refusal of users' IPv6 flows in step with the gate (its own thread).
    void KeepRefusal();

    uid_t service_uid_ = 0;
    std::string control_path_, feed_path_;
    int control_fd_ = -1, feed_fd_ = -1;
    int stop_fd_ = -1;         // eventfd: set by Stop
    mutable std::mutex lock_;  // guards connections_
    std::list<Connection> connections_;
    std::atomic<std::size_t> feed_connections_{0};
    std::mutex feed_sockets_lock_;  // guards streams_ and datagrams_; never held across a request
    FeedSockets streams_, datagrams_;
    std::unique_ptr<FeedWorkers> feed_workers_;
    // Sockets of flows the system-wide path let go, by process and socket inode; guarded by
    // feed_sockets_lock_.
    FeedSockets system_sockets_;
    // The process under which system_sockets_ keeps each listener whose listen the path decided,
    // by socket inode; guarded by feed_sockets_lock_.
    std::map<std::uint32_t, std::uint32_t> system_listeners_;
    // Connects' sockets kept since the last sweep (SweepSystemSockets).
    std::atomic<std::uint32_t> opened_since_sweep_{0};
    struct Decided {
        bool accept = true;
        std::uint32_t socket = 0;  // the outbound flow's socket it was given for (inode), or 0
        std::chrono::steady_clock::time_point at;
    };
    // guards waiting_flows_, decided_flows_, recent_owners_, fed_processes_, fed_calls_ and
    // service_pids_; taken after feed_sockets_lock_ where both are held
    std::mutex flows_lock_;
    std::map<FlowEnds, std::vector<std::uint32_t>> waiting_flows_;  // packets of flows in decision
    std::map<FlowEnds, Decided> decided_flows_;  // for the kernel's repeated SYNs
    // Processes whose flows came last, newest first, each with its /proc folder kept open and
    // the descriptor through which it held the last one's socket.
    struct RecentOwner {
        std::shared_ptr<const net::KeptProcess> process;
        int descriptor = -1;
    };
    std::deque<RecentOwner> recent_owners_;
    std::map<std::uint32_t, std::uint64_t> fed_processes_;  // pid -> its start time
    std::multiset<std::uint32_t> service_pids_;
    // Calls feeders held, when noted; kept while the socket lives, at most 130 s.
    std::map<FedCall, std::chrono::steady_clock::time_point> fed_calls_;
    std::unique_ptr<FlowQueue> flow_queue_;
    // Who made each socket's connect or datagram send: started with the system-wide path (where
    // it can be had), stopped after the queue's threads are joined.
    net::SocketCallers callers_;
    // Whether a service holds the driver's queue: told by the control connections (opening and
    // closing of the queue, a connection's end) and by the process events (a service's end).
    ServiceGate gate_;
    std::atomic<bool> system_wide_{false};         // the system-wide path runs
    std::atomic<std::uint64_t> control_links_{0};  // control connections numbered so far
    kobj::Event notification_;
    // Signals of the driver's event mirrored so far: a spinning control thread pushes on a change.
    std::atomic<std::uint64_t> notifications_{0};
    std::unique_ptr<net::ProcessEventListener> process_events_;
    KEVENT* driver_event_ = nullptr;  // the driver's notification event, observed
    std::jthread control_thread_, feed_thread_, process_thread_, refusal_thread_;
};

}  // namespace nfx::tdi_host
