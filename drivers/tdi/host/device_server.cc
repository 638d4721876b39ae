#include "drivers/tdi/host/device_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/tdi/host/driver_stack.h"
#include "drivers/tdi/host/sim_transport.h"
#include "drivers/tdi/tdi.h"
#include "platform/base/brief_spin.h"
#include "platform/base/hop_stamps.h"
#include "platform/base/local_server.h"
#include "platform/base/peer_credentials.h"
#include "platform/net/ping_sockets.h"
#include "platform/net/sock_diag.h"
#include "platform/net/socket_owner.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_host {
namespace {

int BindSeqpacket(const std::string& path, mode_t mode) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    (void)::unlink(path.c_str());
    // The mode is set before anyone can connect: bind under a umask that leaves nothing more.
    const mode_t old_mask = ::umask(static_cast<mode_t>(~mode & 0777));
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd, 16) != 0) {
        const int error = bound != 0 ? bind_error : errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// True when a process accepts connections at the socket `path`.
bool HostListening(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const bool listening = connected == 0 || errno == EAGAIN;
    ::close(fd);
    return listening;
}

std::string ProcessImage(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    char name[32] = {};
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return {};
    const bool read = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!read) return {};
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

// The process's real user (net::ProcessRealUser), or 0xFFFFFFFF when it cannot be read.
std::uint32_t ProcessRealUser(pid_t pid) { return net::ProcessRealUser(pid).value_or(0xFFFFFFFF); }

bool ProcessOwnedBy(std::uint32_t pid, uid_t uid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat found {};
    return ::stat(path, &found) == 0 && found.st_uid == uid;
}

// Whether a process (or a thread) of this id is there: its /proc folder is found. One lookup,
// where a read of its stat goes through every thread of its process.
bool ProcessExists(std::uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    return ::access(path, F_OK) == 0;
}

// The fields of /proc/<pid>/stat after the program's name ("state ppid ..."), read into text;
// false when they cannot be read. The name may hold anything, so they start after the last ')'.
bool ReadStatFields(std::uint32_t pid, char (&text)[512], const char*& fields) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    const char* close = static_cast<const char*>(::memrchr(text, ')', n));
    if (close == nullptr) return false;
    fields = close + 1;
    return true;
}

// The parent the kernel names for pid; 0 when it cannot be read.
std::uint32_t ParentOf(std::uint32_t pid) {
    char text[512];
    const char* fields = nullptr;
    unsigned parent = 0;
    if (!ReadStatFields(pid, text, fields) || std::sscanf(fields, " %*c %u", &parent) != 1) {
        return 0;
    }
    return parent;
}

// True while pid runs: it exists and is neither a zombie nor dead.
bool ProcessRunning(std::uint32_t pid) {
    char text[512];
    const char* fields = nullptr;
    char state = 0;
    if (!ReadStatFields(pid, text, fields) || std::sscanf(fields, " %c", &state) != 1) return false;
    return state != 'Z' && state != 'X';
}

// Receives one packet into record: true when it had exactly the record's size.
template <class Record>
int ReceiveRecord(int fd, Record& record) {
    const ssize_t n = ::recv(fd, &record, sizeof record, MSG_TRUNC);
    if (n <= 0) return -1;
    return static_cast<std::size_t>(n) == sizeof record ? 1 : 0;
}

}  // namespace

std::string DeviceServer::ControlPath(const std::string& run_dir) {
    return run_dir + "/nfxtdi.ctl";
}
std::string DeviceServer::FeedPath(const std::string& run_dir) { return run_dir + "/nfxtdi.feed"; }

DeviceServer::DeviceServer()
    : gate_(ServiceGate::kGrace, [] {
          std::fprintf(
              stderr,
              "nfxtdid: no service took the host up within %lld s: new flows go on "
              "unasked until one does\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(ServiceGate::kGrace).count()));
      }) {}
DeviceServer::~DeviceServer() { Stop(); }

int DeviceServer::Start(const std::string& run_dir, uid_t service_uid) {
    service_uid_ = service_uid;
    const platform::Status created =
        kobj::Event::Create(NFX_TDI_NOTIFICATION_EVENT, false, false, nullptr, notification_);
    // The name exists while any process holds it: a service that still waits on the event of a
    // host that was killed keeps it. It is this host's to take unless a host answers at the
    // control socket. The paths become this host's (Stop removes them) only once it takes them:
    // a host refused here leaves the sockets of the one that serves.
    if (created == 183 && HostListening(ControlPath(run_dir))) {
        notification_.Close();
        return EEXIST;
    }
    if (created != 0 && created != 183) return EIO;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        notification_.Close();
        return errno;
    }
    control_path_ = ControlPath(run_dir);
    control_fd_ = BindSeqpacket(control_path_, 0600);
    if (control_fd_ >= 0) {
        feed_path_ = FeedPath(run_dir);
        feed_fd_ = BindSeqpacket(feed_path_, 0666);
    }
    if (control_fd_ < 0 || feed_fd_ < 0) {
        const int error = control_fd_ < 0 ? -control_fd_ : -feed_fd_;
        Stop();
        return error;
    }
    // A program's call waits only for the events its service decides; the rest are recorded
    // while the call goes on.
    NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS);
    feed_workers_ = std::make_unique<FeedWorkers>();
    control_thread_ = std::jthread([this] { ListenControl(control_fd_); });
    feed_thread_ = std::jthread([this] { ServeFeeds(); });
    // The driver's event is mirrored in the thread that sets it: the service wakes without a
    // hand-off through a thread of ours. A signal that came before is passed on once.
    driver_event_ = NtkLookupEvent(NFX_TDI_NOTIFICATION_EVENT);
    if (driver_event_ != nullptr) {
        if (NtkObserveEvent(driver_event_, &DeviceServer::MirrorNotification, this) != 0) {
            ObDereferenceObject(driver_event_);
            driver_event_ = nullptr;
        } else if (KeReadStateEvent(driver_event_) != 0) {
            (void)notification_.Set();
        }
    }
    return 0;
}

void DeviceServer::MirrorNotification(void* server) {
    NfxHop_Stamp("server", 4);
    auto* self = static_cast<DeviceServer*>(server);
    self->notifications_.fetch_add(1, std::memory_order_release);
    (void)self->notification_.Set();
}

void DeviceServer::Stop() {
    // The queue first: it stops reading, and a packet still waiting goes on, allowed, as a held
    // call does when the host stops. Flows waiting for a service then go on to the driver.
    if (flow_queue_) flow_queue_->Stop();
    gate_.Stop();
    if (refusal_thread_.joinable()) refusal_thread_.join();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (driver_event_ != nullptr) {
        (void)NtkObserveEvent(driver_event_, nullptr, nullptr);
        ObDereferenceObject(driver_event_);
        driver_event_ = nullptr;
    }
    if (control_thread_.joinable()) control_thread_.join();
    if (process_thread_.joinable()) process_thread_.join();
    process_events_.reset();
    if (feed_thread_.joinable()) feed_thread_.join();
    feed_workers_.reset();  // after the feed loop: nothing submits any more
    // The flows still being decided end as the feed requests do.
    if (flow_queue_) flow_queue_->Join();
    flow_queue_.reset();
    callers_.Stop();  // no flow is decided any more
    {
        std::lock_guard lock(feed_sockets_lock_);
        streams_.clear();
        datagrams_.clear();
        system_sockets_.clear();
        system_listeners_.clear();
    }
    std::list<Connection> connections;
    {
        std::lock_guard lock(lock_);
        connections.swap(connections_);
    }
    connections.clear();  // joins; each ends when it sees the stop event
    for (int* fd : {&control_fd_, &feed_fd_, &stop_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    notification_.Close();
    if (!control_path_.empty()) (void)::unlink(control_path_.c_str());
    if (!feed_path_.empty()) (void)::unlink(feed_path_.c_str());
    control_path_.clear();
    feed_path_.clear();
}

void DeviceServer::ListenControl(int listener) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(lock_);
        // Threads of connections that have ended are joined (at once: they only return).
        connections_.remove_if([](const Connection& c) { return c.ended.load(); });
        Connection& connection = connections_.emplace_back();
        try {
            connection.thread = std::jthread([this, fd, &connection] {
                ServeControl(fd);
                ::close(fd);
                connection.ended = true;
            });
        } catch (const std::system_error&) {
            // No thread to serve it (the process is at its limit): the peer sees the close.
            ::close(fd);
            connections_.pop_back();
        }
    }
}

std::size_t DeviceServer::connection_threads() const {
    std::lock_guard lock(lock_);
    return connections_.size();
}

// Waits for a packet or the stop event: true when a packet is there.
static bool WaitForPacket(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return fds[1].revents == 0 && fds[0].revents != 0;
}

namespace {

// How long a control connection's thread spins for the verdict of a held event it handed out.
constexpr std::chrono::microseconds kVerdictSpin{200};

// True when a fetch's answer copied an event that holds its program's call for a verdict.
bool HeldEvent(const std::uint8_t* message) {
    std::uint32_t status = 0, block = 0;
    std::memcpy(&status, message + offsetof(DriverMessage, status), sizeof status);
    std::memcpy(&block, message + offsetof(DriverMessage, blockHandle), sizeof block);
    return status == NFX_EVENT_COPIED && block != 0;
}

}  // namespace

struct DeviceServer::Pusher {
    bool on = false;
    bool held_out = false;     // a held event went out since the last request was read
    bool held_pushed = false;  // a held event went out with the last Push
    std::array<std::uint8_t, sizeof(DriverMessage)> fetch{};  // the peer's fetch message
    std::uint32_t untaken = 0;  // pushed, not yet said taken by the peer
};

bool DeviceServer::Push(int fd, const Caller& caller, Pusher& pusher) {
    if (!pusher.on) return true;
    while (pusher.untaken < NFX_TDI_PUSH_WINDOW) {
        // A request the peer sent meanwhile is served first: the peer waits for its answer (a
        // fetch's brings the next event, a verdict lets a program go), and the events left
        // queued are pushed after it.
        pollfd request{fd, POLLIN, 0};
        if (::poll(&request, 1, 0) > 0) return true;
        NfxTdiLinkRecord record{NFX_TDI_LINK_PUSHED, 0, {}};
        std::memcpy(record.buffer, pusher.fetch.data(), pusher.fetch.size());
        if (!NT_SUCCESS(ControlDevice(caller, NFX_TDI_IOCTL_MESSAGE, record.buffer,
                                      sizeof record.buffer))) {
            return true;
        }
        std::uint32_t status = 0;
        std::memcpy(&status, record.buffer + offsetof(DriverMessage, status), sizeof status);
        if (status != NFX_EVENT_COPIED) return true;
        NfxHop_Stamp("server", 15);
        if (::send(fd, &record, sizeof record, MSG_NOSIGNAL) != sizeof record) return false;
        if (HeldEvent(record.buffer)) pusher.held_out = pusher.held_pushed = true;
        ++pusher.untaken;
    }
    return true;
}

void DeviceServer::ServeControl(int fd) {
    const std::optional<ucred> peer = platform::PeerCredentials(fd);
    if (!peer.has_value() || peer->uid != service_uid_) return;
    const Caller caller{static_cast<std::uint32_t>(peer->pid), ProcessImage(peer->pid), peer->uid};
    const std::uint64_t link = ++control_links_;
    {
        std::lock_guard lock(flows_lock_);
        service_pids_.insert(caller.pid);
    }
    struct Forget {
        DeviceServer& server;
        std::uint32_t pid;
        std::uint64_t link;
        ~Forget() {
            // A service whose connection ends with the queue it opened over it still open is
            // gone without its clean stop (a process that closed the queue has released it
            // already): the queue closes as at its exit, the gate holding new flows first.
            if (server.gate_.Lost(pid, link)) NfxTdi_CloseQueueOf(pid);
            std::lock_guard lock(server.flows_lock_);
            const auto found = server.service_pids_.find(pid);
            if (found != server.service_pids_.end()) server.service_pids_.erase(found);
        }
    } forget{*this, caller.pid, link};
    Pusher pusher;
    // The queue's opening and closing tell the gate whether a service holds it.
    const auto serve = [&](std::uint32_t code, std::span<std::uint8_t> buffer,
                           std::uint32_t length) {
        std::uint32_t type = 0;
        if (code == NFX_TDI_IOCTL_MESSAGE && length >= 2 * sizeof type) {
            std::memcpy(&type, buffer.data() + sizeof type, sizeof type);
        }
        const NTSTATUS status = ControlDevice(caller, code, buffer, length);
        if (type == MSG_INIT_EVENT_QUEUE || type == MSG_DEINIT_EVENT_QUEUE) {
            NoteQueueOwner(caller.pid, link);
        }
        return status;
    };
    // After an answer the service's next request (the next fetch of its batch, or its verdict)
    // usually follows within microseconds: a brief spin spares both sides a wake-up. Once a held
    // event went to the service, its verdict comes after the service has handled the events before
    // it: the spin then lasts up to kVerdictSpin, until a verdict comes. An event the driver
    // queues meanwhile is pushed at once; the spin goes on for the rest of its time, or for
    // kVerdictSpin from a push that handed out a held event.
    std::uint64_t pushed_at = notifications_.load(std::memory_order_acquire);
    // True when a request is there; false when the spin ended without one, or a push failed
    // (then `broken`).
    bool broken = false;
    const auto spin_for_request = [&] {
        std::chrono::microseconds limit = pusher.held_out ? kVerdictSpin : platform::kBriefSpin;
        for (;;) {
            const auto started = std::chrono::steady_clock::now();
            bool queued = false;
            const bool readable =
                platform::SpinBriefly(limit, platform::SpinTurn::kKeepProcessor, [&] {
                    pollfd request{fd, POLLIN, 0};
                    if (::poll(&request, 1, 0) > 0) return true;
                    queued =
                        pusher.on && notifications_.load(std::memory_order_acquire) != pushed_at;
                    return queued;
                });
            if (!queued) return readable;
            pushed_at = notifications_.load(std::memory_order_acquire);
            pusher.held_pushed = false;
            if (!Push(fd, caller, pusher)) {
                broken = true;
                return false;
            }
            if (pusher.held_pushed) {
                limit = kVerdictSpin;
            } else {
                limit -= std::min(limit, std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - started));
            }
        }
    };
    bool served = false;
    while ((served && spin_for_request()) || (!broken && WaitForPacket(fd, stop_fd_))) {
        served = true;
        pusher.held_out = false;
        std::uint8_t packet[sizeof(NfxTdiLinkRequest)];
        const ssize_t received = ::recv(fd, packet, sizeof packet, MSG_TRUNC);
        if (received <= 0) return;
        NfxHop_Stamp("server", 7);
        if (static_cast<std::size_t>(received) == sizeof(NfxTdiLinkRequest)) {
            NfxTdiLinkRequest request;
            std::memcpy(&request, packet, sizeof request);
            pusher.untaken -= std::min(request.taken, pusher.untaken);
            NfxTdiLinkRecord reply{NFX_TDI_LINK_REPLY, STATUS_INVALID_PARAMETER, {}};
            std::uint32_t type = 0;
            std::memcpy(&type, request.buffer + offsetof(DriverMessage, type), sizeof type);
            const bool push =
                (request.flags & NFX_TDI_LINK_PUSH) != 0 && request.code == NFX_TDI_IOCTL_MESSAGE &&
                request.inputLength == sizeof(DriverMessage) && type == MSG_GET_NEXT_EVENT;
            if (push) std::memcpy(pusher.fetch.data(), request.buffer, pusher.fetch.size());
            if (request.inputLength <= sizeof request.buffer) {
                reply.status = serve(request.code, request.buffer, request.inputLength);
                std::memcpy(reply.buffer, request.buffer, sizeof reply.buffer);
            }
            NfxHop_Stamp("server", 8);
            if (type == MSG_GET_NEXT_EVENT && NT_SUCCESS(reply.status) && HeldEvent(reply.buffer)) {
                pusher.held_out = true;
            }
            if ((request.flags & NFX_TDI_LINK_NO_REPLY) == 0 &&
                ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) {
                return;
            }
            if (push && NT_SUCCESS(reply.status)) pusher.on = true;
        } else {
            NfxTdiControlRequest request;
            NfxTdiControlReply reply{};
            reply.status = STATUS_INVALID_PARAMETER;
            if (static_cast<std::size_t>(received) == sizeof request) {
                std::memcpy(&request, packet, sizeof request);
                if (request.inputLength <= sizeof request.buffer) {
                    reply.status = serve(request.code, request.buffer, request.inputLength);
                    std::memcpy(reply.buffer, request.buffer, sizeof reply.buffer);
                }
            }
            NfxHop_Stamp("server", 8);
            if (::send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) return;
        }
        pushed_at = notifications_.load(std::memory_order_acquire);
        if (!Push(fd, caller, pusher)) return;
    }
}

void DeviceServer::NoteQueueOwner(std::uint32_t pid, std::uint64_t link) {
    NfxTdiQueueState queue{};
    NfxTdi_GetQueueState(&queue);
    if (queue.connected != 0 && queue.owner == pid) {
        gate_.TakenUp(pid, link);
    } else if (queue.connected == 0) {
        gate_.Released(pid);
    }
}

// Worker threads for the system-wide path's sweeps of its sockets: work is taken by an idle
// worker, and a new worker is started when none is idle. Workers stay for later work until Stop,
// which lets queued work finish and joins them all.
class DeviceServer::FeedWorkers {
public:
    FeedWorkers() = default;
    ~FeedWorkers() { Stop(); }
    FeedWorkers(const FeedWorkers&) = delete;
    FeedWorkers& operator=(const FeedWorkers&) = delete;

    // False when it cannot be queued (stopping, or no thread can be had while none is idle).
    bool Submit(std::function<void()> work) {
        std::lock_guard lock(lock_);
        if (stopping_) return false;
        queue_.push_back(std::move(work));
        if (queue_.size() > idle_) {
            try {
                threads_.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
                queue_.pop_back();
                return false;
            }
        }
        wake_.notify_one();
        return true;
    }

    void Stop() {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    void Run() {
        std::unique_lock lock(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex lock_;  // guards queue_, idle_, stopping_ and threads_ (Submit and Stop)
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::list<std::thread> threads_;
};

namespace {

// A feed connection's descriptor copy through which a request's reply goes; closed with it.
struct ReplyDescriptor {
    explicit ReplyDescriptor(int copy) : fd(copy) {}
    ~ReplyDescriptor() { ::close(fd); }
    ReplyDescriptor(const ReplyDescriptor&) = delete;
    ReplyDescriptor& operator=(const ReplyDescriptor&) = delete;
    int fd;
};

}  // namespace

// One feeder's connection: its request in flight and the processes it reported. Used by the feed
// loop (one thread at a time); the request's work shares only the busy flag and a copy of the
// descriptor.
class DeviceServer::FeedClient final : public platform::LocalClient {
public:
    FeedClient(DeviceServer& server, uid_t uid) : server_(server), uid_(uid) {
        ++server_.feed_connections_;
    }
    ~FeedClient() override;
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;
    bool OnReadable(int fd) override;
    std::function<void()> TakeWork() override { return std::exchange(work_, nullptr); }

private:
    DeviceServer& server_;
    uid_t uid_;
    std::function<void()> work_;  // the request read last, to be served outside the loop
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    std::set<std::uint32_t> pids_;
};

bool DeviceServer::FeedClient::OnReadable(int fd) {
    // Readable with a request in flight: the feeder hung up, or broke the one-at-a-time rule.
    if (busy_->load()) return false;
    NfxTdiFeedRequest request;
    const int received = ReceiveRecord(fd, request);
    if (received < 0) return false;
    NfxHop_Stamp("server", 2);
    request.image[sizeof request.image - 1] = '\0';
    // A user's feeder reports the end of the user's process once it has ended: an end reported
    // while it runs would have its held calls let go as a gone program's.
    const bool false_end =
        uid_ != 0 && request.operation == NFX_FEED_PROCESS_EXIT && ProcessRunning(request.pid);
    if (received != 1 || (uid_ != 0 && !ProcessOwnedBy(request.pid, uid_)) || false_end) {
        const NfxTdiFeedReply reply{STATUS_INVALID_PARAMETER};
        return ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply;
    }
    // A user's feeder speaks for the user's processes, not for their ancestry: a start names the
    // parent the kernel gives, so no program can give itself a trusted parent.
    if (uid_ != 0 && request.operation == NFX_FEED_PROCESS_START) {
        request.parentPid = ParentOf(request.pid);
    }
    if (pids_.insert(request.pid).second) server_.NoteFedProcess(request.pid);
    if (request.operation == NFX_FEED_CLOSE) {
        // A close holds nothing and needs no verdict: served here, before this connection's next
        // request is read, so a feeder may send its next request without waiting for this reply
        // and the driver still sees the close first.
        // (The close names the socket by process and descriptor only: no user is looked up.)
        const NfxTdiFeedReply reply{server_.ServeFeedRequest(request, uid_, [](NTSTATUS) {})};
        return ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(sizeof reply);
    }
    // The request is served by the thread that read it, once the loop has gone on in another
    // (platform/base/local_server.h), with its own descriptor for the reply: closed with the
    // work, run or not.
    const int reply_copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (reply_copy < 0) return false;
    std::shared_ptr<const ReplyDescriptor> reply_owner;
    try {
        reply_owner = std::make_shared<const ReplyDescriptor>(reply_copy);
    } catch (const std::bad_alloc&) {
        ::close(reply_copy);
        return false;
    }
    busy_->store(true);
    work_ = [server = &server_, busy = busy_, reply_owner, request, uid = uid_] {
        const int reply_fd = reply_owner->fd;
        NfxHop_Stamp("server", 3);
        // A user's outbound call waits for a coming service as the system-wide path's flows
        // do, so that reporting through a feeder is no way around that wait.
        if (uid != 0 && server->system_wide_.load() &&
            (request.operation == NFX_FEED_CONNECT || request.operation == NFX_FEED_SENDTO)) {
            (void)server->gate_.Await();
        }
        bool replied = false;
        const FeedReplier reply = [&](NTSTATUS status) {
            if (replied) return;
            replied = true;
            const NfxTdiFeedReply record{status};
            busy->store(false);
            NfxHop_Stamp("server", 11);
            // Never waits (the feed sockets are non-blocking; said here too, since an allowed
            // connect is answered from the thread that got the verdict, with the driver's ring
            // lock held). A feeder reads each reply before its next request, so a reply that
            // finds no room means one that stopped reading: it is cut off, as the serving
            // thread cuts off one whose refusal finds no room.
            if (::send(reply_fd, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(sizeof record)) {
                (void)::shutdown(reply_fd, SHUT_RDWR);
            }
        };
        // A user's feeder speaks for their own processes; root's for any user's.
        const std::uint32_t user =
            uid != 0 ? uid : ProcessRealUser(static_cast<pid_t>(request.pid));
        reply(server->ServeFeedRequest(request, user, reply));
    };
    return true;
}

DeviceServer::FeedClient::~FeedClient() {
    --server_.feed_connections_;
    // The feeder is gone: the processes it reported that have ended leave the driver, and their
    // sockets close.
    for (const std::uint32_t pid : pids_) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%u", pid);
        if (::access(path, F_OK) != 0) {
            server_.DropProcessSockets(pid);
            ProcessExited(0, pid);
        }
    }
}

void DeviceServer::DropProcessSockets(std::uint32_t pid) {
    std::vector<std::shared_ptr<FeedSocket>> dropped;  // closed outside the lock
    std::lock_guard lock(feed_sockets_lock_);
    for (FeedSockets* tracked : {&streams_, &datagrams_, &system_sockets_}) {
        std::erase_if(*tracked, [&](const auto& entry) {
            if (entry.first.first != pid) return false;
            dropped.push_back(entry.second);
            return true;
        });
    }
}

namespace {

// A program's own connect, as the transport sees it while the host serves the feeder's report.
struct ProgramConnect {
    const std::function<bool(std::uint32_t&, std::uint16_t&)>* await;
    const std::function<void(NTSTATUS)>* reply;
};

int OnProgramConnect(void* context, std::uint32_t* local_address, std::uint16_t* local_port) {
    NfxHop_Stamp("server", 10);
    const auto& connect = *static_cast<ProgramConnect*>(context);
    (*connect.reply)(STATUS_SUCCESS);  // the program connects now
    return (*connect.await)(*local_address, *local_port) ? 1 : 0;
}

// Sets the calling thread's connect hook for one scope.
class ConnectHookScope {
public:
    explicit ConnectHookScope(ProgramConnect& connect) {
        SimTransport_SetConnectHook(&OnProgramConnect, &connect);
    }
    ~ConnectHookScope() { SimTransport_SetConnectHook(nullptr, nullptr); }
    ConnectHookScope(const ConnectHookScope&) = delete;
    ConnectHookScope& operator=(const ConnectHookScope&) = delete;
};

// The calling thread's held connects answer the program from the thread that gets the service's
// allowing answer (NfxTdi_SetAllowHook), for one scope.
class AllowHookScope {
public:
    explicit AllowHookScope(const std::function<void(NTSTATUS)>& reply) {
        NfxTdi_SetAllowHook(&Allowed, const_cast<std::function<void(NTSTATUS)>*>(&reply));
    }
    ~AllowHookScope() { NfxTdi_SetAllowHook(nullptr, nullptr); }
    AllowHookScope(const AllowHookScope&) = delete;
    AllowHookScope& operator=(const AllowHookScope&) = delete;

private:
    static void Allowed(void* reply) {
        (*static_cast<const std::function<void(NTSTATUS)>*>(reply))(STATUS_SUCCESS);
    }
};

// How long the host waits for a program's socket to show the connect it was let make: the
// program calls connect() as soon as it has the reply, and the kernel gives the socket its ends
// in that call.
constexpr auto kProgramConnectWait = std::chrono::seconds(3);

}  // namespace

bool DeviceServer::AwaitProgramConnect(const NfxTdiFeedRequest& request,
                                       std::uint32_t& local_address, std::uint16_t& local_port) {
    const std::optional<std::uint32_t> inode = net::DescriptorSocketInode(
        static_cast<pid_t>(request.pid), static_cast<int>(request.socketKey));
    if (!inode) return false;
    const auto deadline = std::chrono::steady_clock::now() + kProgramConnectWait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        timespec wait{0, static_cast<long>(pause.count()) * 1000};
        pollfd stop{stop_fd_, POLLIN, 0};
        if (::ppoll(&stop, 1, &wait, nullptr) != 0) return false;  // stopping
        net::TcpSocketEnds ends;
        // A socket the program has not connected yet is in none of the kernel's tables: absent
        // is "not yet" while the descriptor still names it.
        const int error = net::FindTcpSocketByInode(*inode, ends);
        if (error == ENOENT) {
            if (net::DescriptorSocketInode(static_cast<pid_t>(request.pid),
                                           static_cast<int>(request.socketKey)) != inode) {
                return false;
            }
        } else if (error != 0) {
            return false;
        } else if (ends.local_port != 0 && ends.remote_address == request.address &&
                   ends.remote_port == request.port) {
            local_address = ends.local_address;
            local_port = ends.local_port;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause = std::min(pause * 2, std::chrono::microseconds(100000));
    }
}

NTSTATUS DeviceServer::ServeFeedRequest(const NfxTdiFeedRequest& request, std::uint32_t user,
                                        const FeedReplier& reply) {
    const Caller caller{request.pid, request.image, user};
    const FeedKey key{request.pid, request.socketKey};
    // Sockets replaced or closed here are released after the lock, when no request uses them.
    std::shared_ptr<FeedSocket> dropped_stream, dropped_datagram;
    const auto take = [&](FeedSockets& from, std::shared_ptr<FeedSocket>& into) {
        const auto found = from.find(key);
        if (found == from.end()) return;
        into = std::move(found->second);
        from.erase(found);
    };
    switch (request.operation) {
        case NFX_FEED_BIND: {
            // The program's socket took its local end: a stream socket's address is opened and
            // its connection associated with it (decided), a datagram socket's address opened (a
            // ping socket's as a raw address of protocol 1, which has no port). The program's
            // connect, listen or send on it goes on with this socket.
            const bool stream = request.protocol == IPPROTO_TCP;
            const bool echo = request.protocol == IPPROTO_ICMP;
            if (!stream && !echo && request.protocol != IPPROTO_UDP) {
                return STATUS_INVALID_PARAMETER;
            }
            auto opened = std::make_shared<FeedSocket>();
            opened->bound = stream;
            std::lock_guard use(opened->in_use);
            const NTSTATUS status = TdiSocket::Open(caller,
                                                    stream ? TdiSocket::Kind::kTcp
                                                    : echo ? TdiSocket::Kind::kRaw
                                                           : TdiSocket::Kind::kUdp,
                                                    request.address, echo ? 0 : request.port,
                                                    opened->socket, echo ? IPPROTO_ICMP : 0);
            if (!NT_SUCCESS(status)) return status;
            {
                std::lock_guard lock(feed_sockets_lock_);
                take(streams_, dropped_stream);
                take(datagrams_, dropped_datagram);
                (stream ? streams_ : datagrams_)[key] = opened;
            }
            return STATUS_SUCCESS;
        }
        case NFX_FEED_ACCEPT: {
            // The accepted connection's socket, opened on its local end, accepts the peer.
            auto opened = std::make_shared<FeedSocket>();
            std::lock_guard use(opened->in_use);
            const NTSTATUS status =
                TdiSocket::Open(caller, TdiSocket::Kind::kTcp, request.localAddress,
                                request.localPort, opened->socket);
            if (!NT_SUCCESS(status)) return status;
            {
                std::lock_guard lock(feed_sockets_lock_);
                take(streams_, dropped_stream);
                streams_[key] = opened;
            }
            dropped_stream.reset();
            return opened->socket->Accept(request.address, request.port);
        }
        case NFX_FEED_CONNECT:
        case NFX_FEED_LISTEN: {
            const bool listen = request.operation == NFX_FEED_LISTEN;
            // A connect's address takes the ends the kernel gives the program's socket when it
            // connects, so the driver reports the connection with them; a program in another
            // network namespace than the host's has its socket where sock_diag does not look, and
            // its connect keeps the transport's own port.
            const std::function<bool(std::uint32_t&, std::uint16_t&)> await =
                [&](std::uint32_t& address, std::uint16_t& port) {
                    return AwaitProgramConnect(request, address, port);
                };
            // The program connects as soon as it has the early answer: the flow is known as
            // the feeder's before that.
            const FeedReplier noting_reply = [&](NTSTATUS status) {
                if (NT_SUCCESS(status)) NoteFedCall(request, IPPROTO_TCP, false);
                reply(status);
            };
            ProgramConnect program{&await, &noting_reply};
            std::optional<ConnectHookScope> hook;
            if (!listen && net::InOwnNetworkNamespace(static_cast<pid_t>(request.pid))) {
                hook.emplace(program);
            }
            // Allowed, the program is answered at once from the thread that got the answer.
            std::optional<AllowHookScope> allowed;
            if (!listen) allowed.emplace(noting_reply);
            // A socket the program bound goes on with its bound socket.
            std::shared_ptr<FeedSocket> bound;
            {
                std::lock_guard lock(feed_sockets_lock_);
                const auto found = streams_.find(key);
                if (found != streams_.end() && found->second->bound) {
                    bound = found->second;
                    bound->bound = false;
                }
            }
            const auto noted = [&](NTSTATUS status) {
                if (NT_SUCCESS(status)) NoteFedCall(request, IPPROTO_TCP, listen);
                return status;
            };
            if (bound != nullptr) {
                std::lock_guard use(bound->in_use);
                return noted(listen ? bound->socket->Listen()
                                    : bound->socket->Connect(request.address, request.port));
            }
            auto opened = std::make_shared<FeedSocket>();
            std::lock_guard use(opened->in_use);
            const NTSTATUS status =
                TdiSocket::Open(caller, TdiSocket::Kind::kTcp, listen ? request.address : 0,
                                listen ? request.port : 0, opened->socket);
            if (!NT_SUCCESS(status)) return status;
            {
                std::lock_guard lock(feed_sockets_lock_);
                take(streams_, dropped_stream);
                take(datagrams_, dropped_datagram);
                streams_[key] = opened;
            }
            dropped_stream.reset();
            dropped_datagram.reset();
            return noted(listen ? opened->socket->Listen()
                                : opened->socket->Connect(request.address, request.port));
        }
        case NFX_FEED_SENDTO: {
            // One datagram address per descriptor: the driver reports a socket's sends again
            // only when the peer changes. A ping socket's (protocol 1) is a raw address of that
            // protocol: its sends are reported with the protocol and no ports.
            std::shared_ptr<FeedSocket> socket;
            {
                std::lock_guard lock(feed_sockets_lock_);
                take(streams_, dropped_stream);
                const auto found = datagrams_.find(key);
                if (found != datagrams_.end()) socket = found->second;
            }
            dropped_stream.reset();
            const bool echo = request.protocol == IPPROTO_ICMP;
            if (socket == nullptr) {
                auto opened = std::make_shared<FeedSocket>();
                const NTSTATUS status =
                    TdiSocket::Open(caller, echo ? TdiSocket::Kind::kRaw : TdiSocket::Kind::kUdp, 0,
                                    0, opened->socket, echo ? IPPROTO_ICMP : 0);
                if (!NT_SUCCESS(status)) return status;
                std::lock_guard lock(feed_sockets_lock_);
                socket = datagrams_.emplace(key, opened).first->second;
            }
            std::lock_guard use(socket->in_use);
            const NTSTATUS sent =
                socket->socket->SendTo(request.address, echo ? 0 : request.port, 0);
            if (NT_SUCCESS(sent)) NoteFedCall(request, echo ? IPPROTO_ICMP : IPPROTO_UDP, false);
            return sent;
        }
        case NFX_FEED_CLOSE: {
            std::lock_guard lock(feed_sockets_lock_);
            take(streams_, dropped_stream);
            take(datagrams_, dropped_datagram);
            return STATUS_SUCCESS;
        }
        case NFX_FEED_UNASKABLE:
            // Refused as the system-wide path refuses a user's IPv6 flows: while a service asks
            // about the program's IPv4 calls, or while they wait for a coming one.
            return user != 0 && (gate_.Served() || (system_wide_.load() && gate_.Holding()))
                       ? STATUS_ACCESS_DENIED
                       : STATUS_SUCCESS;
        case NFX_FEED_PROCESS_START:
            ProcessStarted(request.parentPid, request.pid);
            return STATUS_SUCCESS;
        case NFX_FEED_PROCESS_EXIT:
            DropProcessSockets(request.pid);
            ProcessExited(request.parentPid, request.pid);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

void DeviceServer::NoteFedProcess(std::uint32_t pid) {
    const auto started = net::ProcessStartTime(static_cast<pid_t>(pid));
    if (!started) return;
    std::lock_guard lock(flows_lock_);
    fed_processes_[pid] = *started;
}

std::string DeviceServer::StartSystemWide(std::uint16_t queue) {
    if (!feed_workers_) return "the host is not serving";
    // Recording before the queue's reader starts, so that the first flows' callers are known.
    if (const std::string unrecorded = callers_.Start(); !unrecorded.empty()) {
        std::fprintf(stderr,
                     "nfxtdid: sockets' callers are not recorded (%s): a flow is decided as a "
                     "process found holding its socket\n",
                     unrecorded.c_str());
    }
    // In place before the queue's reader starts: the handler answers through it.
    flow_queue_ = std::make_unique<FlowQueue>();
    std::string failed = flow_queue_->Start(
        queue, [this](const QueuedFlow& flow) { return OnQueuedFlow(flow); },
        [this] { (void)feed_workers_->Submit([this] { SweepSystemSockets(); }); });
    if (!failed.empty()) {
        flow_queue_.reset();
        callers_.Stop();
    }
    system_wide_ = failed.empty();
    if (system_wide_) refusal_thread_ = std::jthread([this] { KeepRefusal(); });
    return failed;
}

void DeviceServer::KeepRefusal() {
    bool refusing = true;  // as the queue's Start made the tables
    bool said = false;
    auto until = ServiceGate::Clock::time_point::max();
    for (;;) {
        const std::optional<bool> asking = gate_.AwaitAskingOtherThan(refusing, until);
        if (!asking) return;
        until = ServiceGate::Clock::time_point::max();
        if (*asking == refusing) continue;
        if (const int error = flow_queue_->RefuseUnaskable(*asking); error == 0) {
            refusing = *asking;
            said = false;
        } else {
            // Tried again each second until the kernel takes it.
            if (!said) {
                std::fprintf(stderr, "nfxtdid: users' IPv6 flows cannot be %s: %s\n",
                             *asking ? "refused" : "let go", std::strerror(error));
            }
            said = true;
            until = ServiceGate::Clock::now() + std::chrono::seconds(1);
        }
    }
}

std::string DeviceServer::StartProcessEvents() {
    if (!feed_workers_) return "the host is not serving";
    auto listener = std::make_unique<net::ProcessEventListener>();
    if (const int error = listener->Open(); error != 0) {
        return std::string("the process connector cannot be had: ") + std::strerror(error);
    }
    const int fd = listener->fd();
    process_events_ = std::move(listener);
    process_thread_ = std::jthread([this, fd] { WatchProcesses(fd); });
    return {};
}

void DeviceServer::WatchProcesses(int listener_fd) {
    std::vector<net::ProcessEvent> events;
    // Each running process's parent as its start reported it: the connector's exec event names
    // no parent, and by the time a busy host reads it the process may have ended and been reaped,
    // leaving no /proc entry to ask. Processes started before the host (or whose start was lost)
    // are looked up in /proc.
    std::unordered_map<std::uint32_t, std::uint32_t> parents;
    while (WaitForPacket(listener_fd, stop_fd_)) {
        events.clear();
        const int error = process_events_->Read(events);
        if (error == ENOBUFS) {
            std::fprintf(stderr,
                         "nfxtdid: process events were lost (the kernel's buffer ran "
                         "full)\n");
            // Exits were lost too: a pid reused since would be given a stale parent.
            parents.clear();
        }
        for (const net::ProcessEvent& event : events) {
            switch (event.kind) {
                case net::ProcessEvent::Kind::kStart:
                    parents[event.pid] = event.parent;
                    ProcessStarted(event.parent, event.pid);
                    break;
                case net::ProcessEvent::Kind::kImage: {
                    // A service's process that ends, or runs another program, closes the queue
                    // without its clean stop: the gate holds first, so no flow goes unasked.
                    gate_.Lost(event.pid);
                    const auto known = parents.find(event.pid);
                    const std::uint32_t parent =
                        known != parents.end() ? known->second : ParentOf(event.pid);
                    ProcessExited(parent, event.pid);
                    ProcessStarted(parent, event.pid);
                    break;
                }
                case net::ProcessEvent::Kind::kExit: {
                    gate_.Lost(event.pid);
                    parents.erase(event.pid);
                    DropProcessSockets(event.pid);
                    ProcessExited(event.parent, event.pid);
                    break;
                }
            }
        }
    }
}

namespace {
// How long a decided flow's verdict answers the kernel's repeated SYNs of that flow: a refused
// one for as long as the kernel could retry a connect whose socket could not be ended; an
// allowed one only for a SYN that raced the verdict (the ports may serve a new flow later).
constexpr auto kRefusalKept = std::chrono::seconds(130);
constexpr auto kAllowanceKept = std::chrono::seconds(3);
constexpr std::size_t kRecentOwners = 16;
constexpr std::uint32_t kSweepAfter = 128;
constexpr std::uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr std::uint8_t kListening = 10;  // TCP_LISTEN

// A UDP flow's datagrams and a ping socket's echo requests are the program's own sends, none the
// kernel repeats: a refusal answers those sent while it was decided and a moment after, then the
// driver decides again (as it does for each refused send of a socket).
std::chrono::steady_clock::duration Kept(std::uint8_t protocol, bool accept) {
    return accept || protocol != kTcp ? kAllowanceKept : kRefusalKept;
}

// The socket that sent an outbound flow's first packet, or that an inbound UDP flow is for: 0, or
// an errno (ENOENT: none). An echo request's is the ping socket its identifier names (sock_diag
// does not report ping sockets). The threads that decide flows (the queue's, and those that read
// it awhile) only.
int FlowSocket(const FlowEnds& ends, net::TcpSocketEnds& socket) {
    if (ends.protocol == kIcmp) {
        return net::FindPingSocket(ends.local_address, ends.local_port, socket);
    }
    // Asked through a socket each such thread keeps (they never change their namespace).
    thread_local net::SockDiagSocket diag;
    return diag.Find(ends.protocol, ends.local_address, ends.local_port, ends.remote_address,
                     ends.remote_port, socket);
}

// The socket (its inode) that holds a flow's local end now; 0 when none is found.
std::uint32_t HoldingSocket(const FlowEnds& ends) {
    net::TcpSocketEnds socket;
    return FlowSocket(ends, socket) == 0 ? socket.inode : 0;
}

// Whether the user `uid` holds a raw socket that may send ICMP (of protocol 1, or 255: any), which
// only a privilege lets it open.
bool HoldsRawIcmpSocket(std::uint32_t uid) {
    std::vector<net::TcpSocketEnds> raw;
    if (net::DumpRawSockets(raw) != 0) return false;
    return std::any_of(raw.begin(), raw.end(), [uid](const net::TcpSocketEnds& socket) {
        return socket.uid == uid && (socket.local_port == kIcmp || socket.local_port == 255);
    });
}

// Whether an outbound flow goes to this host itself (over the loopback): the kernel gives a
// connect to one of the host's addresses that address as its source, unless bound elsewhere.
bool LoopsBack(const FlowEnds& ends) {
    return ends.remote_address == ends.local_address || ends.remote_address >> 24 == 127;
}

// How long the thread that let such a SYN go reads the queue for its offer: the kernel queues it
// within the verdict's own system call, or else within microseconds.
constexpr std::chrono::microseconds kLoopBackWait{50};

}  // namespace

FlowQueue::Work DeviceServer::OnQueuedFlow(const QueuedFlow& flow) {
    const auto now = std::chrono::steady_clock::now();
    // Whether the packet is the first of its flow's decision (flows_lock_ held).
    const auto first_waiting = [&] {
        auto [waiting, fresh] = waiting_flows_.try_emplace(flow.ends);
        waiting->second.push_back(flow.packet_id);
        return fresh;
    };
    std::optional<Decided> known;  // the verdict of a flow decided a moment ago
    {
        std::lock_guard lock(flows_lock_);
        const auto decided = decided_flows_.find(flow.ends);
        if (decided != decided_flows_.end() &&
            now - decided->second.at < Kept(flow.ends.protocol, decided->second.accept)) {
            known = decided->second;
        } else if (!first_waiting()) {
            return {};
        }
    }
    // A verdict is the socket's it was given for. Once that socket has ended, its ends may be
    // taken again by a new socket (a refused connect's socket is ended at once, freeing its port
    // for the next connect): that one's flow is decided afresh, never by the old verdict.
    const bool offer = flow.inbound && flow.ends.protocol == kTcp;
    if (known && !offer && HoldingSocket(flow.ends) != known->socket) {
        std::lock_guard lock(flows_lock_);
        const auto decided = decided_flows_.find(flow.ends);
        if (decided != decided_flows_.end() && decided->second.at == known->at) {
            decided_flows_.erase(decided);
        }
        known.reset();
        if (!first_waiting()) return {};
    }
    if (known) {
        flow_queue_->Verdict(flow.packet_id, known->accept);
        return {};
    }
    // An offer to a listener whose listen is decided is decided here, at once. The rest are
    // decided by the queue's thread that read them, while another reads on.
    if (offer) {
        if (const std::optional<bool> decided = DecideOffer(flow.ends, false)) {
            ReleaseFlow(flow.ends, *decided, 0, true);
            return {};
        }
    }
    const FlowEnds ends = flow.ends;
    const bool inbound = flow.inbound;
    const std::optional<std::uint32_t> owner_uid = flow.owner_uid;
    return [this, ends, inbound, offer, owner_uid](bool run) {
        if (!run) {
            // Nothing can decide it now (no thread, or the host stops): dropped, not let
            // through; a connect's SYN comes again.
            std::vector<std::uint32_t> packets;
            {
                std::lock_guard lock(flows_lock_);
                auto node = waiting_flows_.extract(ends);
                if (!node.empty()) packets = std::move(node.mapped());
            }
            for (const std::uint32_t id : packets) flow_queue_->Verdict(id, false);
            return;
        }
        NfxHop_Stamp("server", inbound ? 25 : 24);
        std::uint32_t socket = 0;
        const bool accept = offer ? DecideOffer(ends, true).value_or(true)
                                  : DecideFlow(ends, owner_uid, inbound, socket);
        ReleaseFlow(ends, accept, socket, offer);
        // Each socket kept lengthens the driver's lists, which each opening walks: when connects
        // come fast, the sockets of closed flows are swept before the tick, here, once the flow
        // is released (one thread sweeps). Not submitted: the workers may be stopping.
        if (opened_since_sweep_.load() >= kSweepAfter &&
            opened_since_sweep_.exchange(0) >= kSweepAfter) {
            SweepSystemSockets();
        }
    };
}

void DeviceServer::ReleaseFlow(const FlowEnds& ends, bool accept, std::uint32_t socket,
                               bool offer) {
    std::vector<std::uint32_t> packets;
    {
        std::lock_guard lock(flows_lock_);
        auto node = waiting_flows_.extract(ends);
        if (!node.empty()) packets = std::move(node.mapped());
        decided_flows_[ends] = Decided{accept, socket, std::chrono::steady_clock::now()};
    }
    for (const std::uint32_t id : packets) flow_queue_->Verdict(id, accept);
    // A connect to this host's own address: the SYN let go loops back within the verdict's call
    // and is queued again as the offer to the local listener, while the thread reading sleeps.
    // It is read here instead, and decided without waking that thread.
    if (accept && !offer && !packets.empty() && ends.protocol == kTcp && LoopsBack(ends)) {
        flow_queue_->ReadAwhile(kLoopBackWait);
    }
}

std::optional<Caller> DeviceServer::HeldOwner(std::uint32_t inode, bool* held, bool* fed,
                                              std::optional<pid_t> made_by) {
    if (fed != nullptr) *fed = false;
    std::vector<RecentOwner> first;
    {
        std::lock_guard lock(flows_lock_);
        first.assign(recent_owners_.begin(), recent_owners_.end());
    }
    std::shared_ptr<const net::KeptProcess> owner;
    int descriptor = -1;
    if (made_by) {
        // The process that made the call, and no other holder: a program that hands its socket
        // to a trusted one it runs is asked about as itself. A recent owner of that pid that
        // holds the socket through its last flow's descriptor is taken at one link read; else
        // the process is opened (and kept from here on) and its descriptors walked for the
        // socket. A caller that holds the socket no more (it handed it on, as a supervisor that
        // connects a program's socket through a copy of its own does) is still the caller. One
        // that has ended (no folder for its pid) leaves nobody to ask: a user's flow is dropped.
        for (const RecentOwner& recent : first) {
            if (recent.process->pid() == *made_by && recent.descriptor >= 0 &&
                recent.process->DescriptorSocketInode(recent.descriptor) == inode) {
                owner = recent.process;
                descriptor = recent.descriptor;
                break;
            }
        }
        if (!owner) owner = net::KeptProcess::Open(*made_by);
        if (!owner) {
            if (held != nullptr) *held = false;
            return std::nullopt;
        }
        if (descriptor < 0) descriptor = owner->SocketDescriptor(inode).value_or(-1);
        first.clear();
    }
    // A recent owner's descriptor that held its last flow's socket is looked at first: a program
    // that opens one socket at a time gets the same descriptor for the next (one link read, where
    // a walk of its descriptors reads each). Each owner is read through its kept /proc folder,
    // which names that process only: a pid given to another process is not taken for it.
    for (const RecentOwner& recent : first) {
        if (recent.descriptor >= 0 &&
            recent.process->DescriptorSocketInode(recent.descriptor) == inode) {
            owner = recent.process;
            descriptor = recent.descriptor;
            break;
        }
    }
    if (!owner && !made_by) {
        std::vector<pid_t> pids;
        for (const RecentOwner& recent : first) pids.push_back(recent.process->pid());
        if (const std::optional<pid_t> found = net::FindSocketOwner(inode, pids, &descriptor)) {
            // The walk names a pid: its folder, kept or opened now, must show the socket too, or
            // the holder ended meanwhile (and the pid may be another process's now).
            const auto kept = std::find_if(
                first.begin(), first.end(),
                [&](const RecentOwner& recent) { return recent.process->pid() == *found; });
            if (kept != first.end()) owner = kept->process;
            if (owner == nullptr || owner->DescriptorSocketInode(descriptor) != inode) {
                owner = net::KeptProcess::Open(*found);
            }
            if (owner != nullptr && owner->DescriptorSocketInode(descriptor) != inode)
                owner.reset();
        }
    }
    if (held != nullptr) *held = owner != nullptr;
    if (!owner) return std::nullopt;
    const pid_t owner_pid = owner->pid();
    const auto pid = static_cast<std::uint32_t>(owner_pid);
    std::optional<std::uint64_t> noted;  // the start of the process a feeder spoke for, by pid
    {
        std::lock_guard lock(flows_lock_);
        std::erase_if(recent_owners_, [&](const RecentOwner& recent) {
            return recent.process->pid() == owner_pid;
        });
        recent_owners_.push_front({owner, descriptor});
        if (recent_owners_.size() > kRecentOwners) recent_owners_.pop_back();
        if (owner_pid == ::getpid() || service_pids_.contains(pid)) return std::nullopt;
        const auto known = fed_processes_.find(pid);
        if (known != fed_processes_.end()) noted = known->second;
    }
    if (noted) {
        // Whether the owner is the process noted under its pid, by its start: read outside the
        // lock (the queue's reader takes it for each packet, and the read takes long for a
        // process of many threads), and once per kept owner.
        const std::optional<std::uint64_t> started = owner->StartTime();
        std::lock_guard lock(flows_lock_);
        const auto known = fed_processes_.find(pid);
        if (known != fed_processes_.end()) {
            if (started == known->second) {
                if (fed == nullptr) return std::nullopt;
                *fed = true;
            } else if (known->second == *noted) {
                fed_processes_.erase(known);  // the pid names another process now
            }
        }
    }
    return Caller{pid, owner->Image(), owner->RealUser().value_or(0xFFFFFFFF)};
}

std::shared_ptr<DeviceServer::FeedSocket> DeviceServer::SystemSocket(const FeedKey& key) {
    std::lock_guard lock(feed_sockets_lock_);
    std::shared_ptr<FeedSocket>& entry = system_sockets_[key];
    if (entry == nullptr) entry = std::make_shared<FeedSocket>();
    return entry;
}

bool DeviceServer::DecideFlow(const FlowEnds& ends, std::optional<std::uint32_t> owner_uid,
                              bool inbound, std::uint32_t& socket_inode) {
    // A user's packet whose program cannot be found (its socket closed right after the send, as
    // a sender that sends one datagram and ends does, or no process holds it any more) cannot be
    // asked for: it is dropped, not let through unasked. The kernel's own sockets (no owner
    // named) and root's (a raw socket's hand-made packet) go on: there is no program to ask.
    net::TcpSocketEnds socket;
    socket_inode = 0;
    const int lookup = FlowSocket(ends, socket);
    if (inbound) {
        // An arriving datagram names no owner: its socket's does, found as the kernel would
        // deliver it (one bound to any address too). One for no socket is dropped, as is one
        // whose lookup fails: let through, its flow's tracking entry would be confirmed, and a
        // socket bound to the port while the peer goes on sending would get the flow's later
        // datagrams unasked (they are queued only while the entry is unconfirmed). Dropped, the
        // entry goes with it and the next datagram is queued again. So while users' flows are
        // asked about, no port unreachable answers a datagram for a closed port. Root's sockets
        // and the kernel's (root's, as sock_diag names them) go on at once.
        if (lookup != 0) return false;
        if (socket.uid == 0) {
            socket_inode = socket.inode;
            return true;
        }
    }
    // An arriving datagram that gets here is for a user's socket.
    const bool a_users = inbound || (owner_uid.has_value() && *owner_uid != 0);
    if (lookup != 0) {
        // A user's echo request from no ping socket may come from a raw socket a privilege let the
        // user open (a program with CAP_NET_RAW): it goes on, as root's raw sockets' packets do.
        return !a_users || (ends.protocol == kIcmp && HoldsRawIcmpSocket(*owner_uid));
    }
    socket_inode = socket.inode;
    NfxHop_Stamp("server", 26);
    bool held = false, fed = false;
    // An outbound flow's process is the one that made its socket's call, where that is recorded.
    const std::optional<pid_t> made_by = inbound ? std::nullopt : callers_.Caller(socket.cookie);
    const std::optional<Caller> caller = HeldOwner(socket.inode, &held, &fed, made_by);
    NfxHop_Stamp("server", 27);
    if (!caller) return held || !a_users;
    // A flow a feeder held for the program goes on; any other flow of a process a feeder serves
    // is decided here like any program's (speaking to the feed socket exempts nothing else).
    if (fed &&
        FedCallAllowed({socket.inode, ends.protocol, ends.remote_address, ends.remote_port})) {
        return true;
    }
    // A user's flow waits for a service that is coming (service_gate.h). One the driver let go
    // while its service was lost may have been let go by the queue's closing, not by the
    // service: it waits and is asked again.
    for (;;) {
        const ServiceGate::Ticket ticket = a_users ? gate_.Await() : ServiceGate::Ticket{};
        const bool accept = AskForFlow(ends, *caller, socket.inode, inbound);
        if (!accept || !a_users || !gate_.LostSince(ticket)) return accept;
        std::shared_ptr<FeedSocket> asked;
        {
            std::lock_guard lock(feed_sockets_lock_);
            const auto found = system_sockets_.find({caller->pid, socket.inode});
            if (found == system_sockets_.end()) continue;
            asked = found->second;
            if (ends.protocol == kTcp) system_sockets_.erase(found);
        }
        // The driver's socket goes, so that the next service is asked afresh (a datagram
        // socket's peer once allowed is not asked again).
        std::lock_guard use(asked->in_use);
        asked->socket.reset();
    }
}

bool DeviceServer::AskForFlow(const FlowEnds& ends, const Caller& caller, std::uint32_t inode,
                              bool inbound) {
    if (ends.protocol != kTcp) {
        // The socket's send to this peer, as a feeder's datagram send (an arriving flow's: the
        // socket's receive from it): the driver asks again only for a peer other than the one
        // last allowed, so one socket, opened once, serves every flow of the program's socket.
        // A ping socket's is a raw address of protocol 1, which has no port: its sends are
        // reported with the protocol and no ports.
        const bool echo = ends.protocol == kIcmp;
        const std::shared_ptr<FeedSocket> kept = SystemSocket({caller.pid, inode});
        std::lock_guard use(kept->in_use);
        if (kept->socket == nullptr &&
            !NT_SUCCESS(TdiSocket::Open(
                caller, echo ? TdiSocket::Kind::kRaw : TdiSocket::Kind::kUdp, ends.local_address,
                echo ? 0 : ends.local_port, kept->socket, echo ? kIcmp : 0))) {
            return true;
        }
        const NTSTATUS status =
            inbound ? kept->socket->ReceiveFrom(ends.remote_address, ends.remote_port, 0)
                    : kept->socket->SendTo(ends.remote_address, ends.remote_port, 0);
        return status != STATUS_ACCESS_DENIED;
    }
    auto opened = std::make_shared<FeedSocket>();
    {
        std::lock_guard use(opened->in_use);
        // The driver's socket is opened on no port, as a feeder's is for a connect, and takes the
        // flow's local end from the transport when its connect goes through. Opened on the
        // flow's port, the driver would report a bind at the opening, raised where it must be
        // handed to a work item, and the connect would wait for that item's thread.
        const std::function<bool(std::uint32_t&, std::uint16_t&)> known =
            [&ends](std::uint32_t& address, std::uint16_t& port) {
                address = ends.local_address;
                port = ends.local_port;
                return true;
            };
        const std::function<void(NTSTATUS)> released = [](NTSTATUS) {};
        ProgramConnect program{&known, &released};
        const ConnectHookScope hook(program);
        // The reports of the opening and of the connect's own bind hold nothing: they wake the
        // service with the connect's, which holds the SYN, one wake-up for them all, rather than
        // each a wake-up of their own on the way to it (a report the driver holds for the
        // service's answer wakes it at once). One still owed when this scope ends, however it
        // ends, wakes it then.
        struct Quiet {
            Quiet() { NfxTdi_QuietReports(1); }
            ~Quiet() { NfxTdi_QuietReports(0); }
            Quiet(const Quiet&) = delete;
            Quiet& operator=(const Quiet&) = delete;
        } const quiet;
        const NTSTATUS status =
            TdiSocket::Open(caller, TdiSocket::Kind::kTcp, 0, 0, opened->socket);
        if (!NT_SUCCESS(status)) return true;
        // Allowed, the SYN goes at once from the thread that got the answer.
        const std::function<void(NTSTATUS)> release = [this, &ends, inode](NTSTATUS) {
            ReleaseFlow(ends, true, inode);
        };
        const AllowHookScope allowed(release);
        NfxHop_Stamp("server", 29);
        if (opened->socket->Connect(ends.remote_address, ends.remote_port) ==
            STATUS_CONNECTION_REFUSED) {
            // The program's connect() fails now rather than after the kernel's SYN retries.
            (void)net::DestroySocket(ends.protocol, ends.local_address, ends.local_port,
                                     ends.remote_address, ends.remote_port);
            return false;
        }
    }
    {
        std::lock_guard lock(feed_sockets_lock_);
        system_sockets_[{caller.pid, inode}] = std::move(opened);
    }
    ++opened_since_sweep_;
    return true;
}

std::optional<bool> DeviceServer::DecideOffer(const FlowEnds& ends, bool may_wait) {
    net::TcpSocketEnds socket;
    // An offer no listener takes (the kernel answers it with a reset), or one to a connection
    // already made: nothing to decide.
    if (net::FindSocket(kTcp, ends.local_address, ends.local_port, ends.remote_address,
                        ends.remote_port, socket) != 0 ||
        socket.state != kListening) {
        return true;
    }
    // The listener's listen, as a feeder's: decided once for the listening socket, by its first
    // offer; the offers after it wait for that decision and then follow it, found by the socket
    // alone (its holder is not looked for again).
    std::shared_ptr<FeedSocket> kept;
    {
        std::lock_guard lock(feed_sockets_lock_);
        const auto listener = system_listeners_.find(socket.inode);
        if (listener != system_listeners_.end()) {
            const auto known = system_sockets_.find({listener->second, socket.inode});
            if (known != system_sockets_.end()) {
                kept = known->second;
            } else {
                system_listeners_.erase(listener);
            }
        }
    }
    if (kept != nullptr) {
        // Without waiting, a listen another thread is deciding is left to a worker.
        std::unique_lock use(kept->in_use, std::defer_lock);
        if (may_wait) {
            use.lock();
        } else if (!use.try_lock()) {
            return std::nullopt;
        }
        if (kept->socket != nullptr) return !kept->refused;
    }
    if (!may_wait) return std::nullopt;
    bool fed = false;
    const std::optional<Caller> caller = HeldOwner(socket.inode, nullptr, &fed);
    if (!caller) return true;
    if (fed && FedCallAllowed({socket.inode, kTcp, 0, 0})) return true;
    kept = SystemSocket({caller->pid, socket.inode});
    {
        std::lock_guard lock(feed_sockets_lock_);
        system_listeners_[socket.inode] = caller->pid;
    }
    std::lock_guard use(kept->in_use);
    if (kept->socket == nullptr) {
        if (!NT_SUCCESS(TdiSocket::Open(*caller, TdiSocket::Kind::kTcp, socket.local_address,
                                        socket.local_port, kept->socket))) {
            return true;
        }
        kept->refused = kept->socket->Listen() == STATUS_ACCESS_DENIED;
    }
    return !kept->refused;
}

void DeviceServer::NoteFedCall(const NfxTdiFeedRequest& request, std::uint8_t protocol,
                               bool listen) {
    if (!system_wide_.load()) return;
    const std::optional<std::uint32_t> inode = net::DescriptorSocketInode(
        static_cast<pid_t>(request.pid), static_cast<int>(request.socketKey));
    if (!inode) return;  // the path does not know it then: it decides the flow itself
    // An echo request's flow has no remote port.
    const FedCall call{*inode, protocol, listen ? 0 : request.address,
                       listen || protocol == kIcmp ? std::uint16_t{0} : request.port};
    std::lock_guard lock(flows_lock_);
    fed_calls_[call] = std::chrono::steady_clock::now();
}

bool DeviceServer::FedCallAllowed(const FedCall& call) {
    std::lock_guard lock(flows_lock_);
    return fed_calls_.contains(call);
}

void DeviceServer::SweepSystemSockets() {
    opened_since_sweep_ = 0;
    std::set<std::uint32_t> live;
    for (const std::uint8_t protocol : {kTcp, kUdp, kIcmp}) {
        std::vector<net::TcpSocketEnds> sockets;
        if ((protocol == kIcmp ? net::DumpPingSockets(sockets)
                               : net::DumpHeldSockets(protocol, sockets)) != 0) {
            return;
        }
        for (const net::TcpSocketEnds& socket : sockets) live.insert(socket.inode);
    }
    std::vector<std::shared_ptr<FeedSocket>> dropped;  // closed outside the lock
    {
        std::lock_guard lock(feed_sockets_lock_);
        std::erase_if(system_sockets_, [&](const auto& entry) {
            if (live.contains(entry.first.second)) return false;
            dropped.push_back(entry.second);
            return true;
        });
        std::erase_if(system_listeners_,
                      [&](const auto& entry) { return !live.contains(entry.first); });
    }
    // The fed processes that ended are found outside the lock: a user may keep as many of them
    // (or of their threads) as their limits let them, and the queue's reader waits for the lock. An
    // entry read as ended is dropped only if it is still the one read: a process noted meanwhile
    // under a pid given again stays.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> fed;
    {
        std::lock_guard lock(flows_lock_);
        fed.assign(fed_processes_.begin(), fed_processes_.end());
    }
    std::erase_if(fed, [](const auto& entry) { return ProcessExists(entry.first); });
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(flows_lock_);
    std::erase_if(decided_flows_,
                  [&](const auto& entry) { return now - entry.second.at >= kRefusalKept; });
    std::erase_if(fed_calls_, [&](const auto& entry) {
        return !live.contains(entry.first.inode) || now - entry.second >= kRefusalKept;
    });
    for (const auto& [pid, started] : fed) {
        const auto known = fed_processes_.find(pid);
        if (known != fed_processes_.end() && known->second == started) fed_processes_.erase(known);
    }
}

void DeviceServer::ServeFeeds() {
    platform::LocalServerHandlers handlers;
    handlers.accept = [this](int, const ucred& peer) -> std::unique_ptr<platform::LocalClient> {
        // A feeder makes its program's calls itself (nfxrun) or is the program (the interposer):
        // its flows were held already.
        NoteFedProcess(static_cast<std::uint32_t>(peer.pid));
        try {
            return std::make_unique<FeedClient>(*this, peer.uid);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    };
    handlers.on_refused = [](uid_t uid, const std::string& reason) {
        std::fprintf(stderr, "nfxtdid: feed connections of uid %u refused: %s\n",
                     static_cast<unsigned>(uid), reason.c_str());
    };
    const int error = platform::ServeLocalConnections(feed_fd_, stop_fd_,
                                                      {kFeedsPerUid, kFeedsInAll, -1}, handlers);
    if (error != 0) {
        std::fprintf(stderr, "nfxtdid: the feed socket cannot be served: %s\n",
                     std::strerror(error));
    }
}

}  // namespace nfx::tdi_host
