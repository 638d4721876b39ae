// The provider half of nfxlsp.dll, the layered provider of the Windows 9x profiles. The same
// library carries the interposer (preload.c): loaded into a program (LD_PRELOAD) it reports the
// program's calls; loaded into the service it keeps the event queue the service drives through
// ProcessMessage. While the queue is open it serves the seqpacket socket "nfxlsp.feed" of the run
// folder, where the interposer reports (it tries that socket before the TDI host's).
//
// Each reported call becomes one event. A pre-operation event (connect, listen, datagram send,
// bind, accept) is held: the provider makes two event handles for it
// (platform/kobj/handle_events.h: eventfds of this process, the service sets one and closes both)
// and answers the program when one is set, or when the verdict time-out passes (refused then only
// with NFX_OPT_DENY_PRE_TIMEOUT). A pre-operation call that finds the queue full is not let through
// unasked: it waits for a place, the verdict time-out bounding that wait and the verdict's
// together, and meanwhile events that need no verdict (closes) are dropped rather than take a
// place. Closing the queue lets every held or waiting call go on at once, allowed.
// The process is the caller's as the kernel gives it (SO_PEERCRED), its path the link
// /proc/<pid>/exe, its digest the MD5 of that file; the connection id (the event's value) is one
// per reported socket of a process.
//
// Threads: ProcessMessage may be called from any thread (one lock guards the queue). The queue
// owns one thread that accepts feed connections and one per connection (joined by the accepting
// thread once its connection ends), all stopped and joined when the queue closes
// (MSG_DEINIT_EVENT_QUEUE) or the library is unloaded.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/md5.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"

namespace {

// The service's semaphore (a bare name: the provider path is the Windows 9x one).
constexpr char kSemaphoreName[] = "{7281CC84-F0C8-4eac-B355-7F8258FC16AE}";
constexpr std::uint32_t kStatusInvalidParameter = 87;
constexpr std::uint32_t kStatusTagRefused = NFX_EVENT_TAG_REFUSED;
constexpr std::int32_t kConnectionRefused = static_cast<std::int32_t>(0xC0000236u);
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0xC0000022u);
// Events the service has not taken yet.
constexpr std::size_t kMaxQueued = NFX_TDI_RING_SLOTS;
// Feed connections held (one thread each), of one user and in all, as the TDI host holds them; a
// connection past either is closed at once and its program's calls go on unreported.
constexpr std::size_t kConnectionsPerUid = 128;
constexpr std::size_t kConnectionsInAll = 512;

std::string FeedSocketPath() {
    const char* root = std::getenv("NFX_STATE_ROOT");
    if (root != nullptr && root[0] != '\0') return std::string(root) + "/run/nfxlsp.feed";
    return "/run/nfx/nfxlsp.feed";
}

void CopyText(char* field, std::size_t size, const std::string& text) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

class ProviderQueue {
public:
    ~ProviderQueue() { Close(); }

    // Opens the queue and its feed socket: 0, or a status (nothing left open).
    std::uint32_t Open(std::uint32_t mask) {
        std::lock_guard lock(lock_);
        if (open_) return 0;
        if (nfx::kobj::Semaphore::Open(kSemaphoreName, nfx::kobj::kModifyState, semaphore_) != 0) {
            return kStatusInvalidParameter;
        }
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_ = FeedSocketPath();
        bool ok = stop_fd_ >= 0 && listen_fd_ >= 0 && path_.size() < sizeof address.sun_path;
        if (ok) {
            std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
            (void)::unlink(path_.c_str());  // a socket left by a queue that was not closed
            ok = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                     0 &&
                 ::chmod(path_.c_str(), 0666) == 0 && ::listen(listen_fd_, 64) == 0;
        }
        if (!ok) {
            CloseDescriptors();
            semaphore_.Close();
            return kStatusInvalidParameter;
        }
        open_ = true;
        mask_ = mask;
        accept_thread_ = std::thread([this] { AcceptLoop(); });
        return 0;
    }

    // Closes the queue: held calls go on allowed, every thread is joined.
    void Close() {
        std::map<std::uint64_t, std::thread> threads;
        {
            std::lock_guard lock(lock_);
            if (!open_) return;
            open_ = false;
            room_.notify_all();
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            for (const auto& [fd, uid] : connections_) (void)::shutdown(fd, SHUT_RDWR);
            for (const DriverMessage& queued : queue_) CloseHandles(queued);
            queue_.clear();
        }
        if (accept_thread_.joinable()) accept_thread_.join();
        {
            std::lock_guard lock(lock_);
            threads.swap(connection_threads_);
        }
        for (auto& [serial, thread] : threads) thread.join();
        std::lock_guard lock(lock_);
        finished_.clear();
        (void)::unlink(path_.c_str());
        CloseDescriptors();
        semaphore_.Close();
        ids_.clear();
    }

    std::uint32_t Next(DriverMessage& message) {
        std::lock_guard lock(lock_);
        if (queue_.empty()) return NFX_EVENT_QUEUE_EMPTY;
        message = queue_.front();
        queue_.pop_front();
        room_.notify_all();
        return 0;
    }

    void SetTimeout(std::uint32_t milliseconds) {
        std::lock_guard lock(lock_);
        timeout_ms_ = milliseconds;
    }
    void SetOptions(std::uint32_t options) {
        std::lock_guard lock(lock_);
        options_ = options;
    }

private:
    static void CloseHandles(const DriverMessage& event) {
        // Events never taken: the service will not set or close their handles.
        if (event.allowHandle != 0) {
            const std::uint64_t one = 1;
            (void)!::write(static_cast<int>(event.allowHandle), &one, sizeof one);
            ::close(static_cast<int>(event.allowHandle));
        }
        if (event.blockHandle != 0) ::close(static_cast<int>(event.blockHandle));
    }

    void CloseDescriptors() {
        for (int* fd : {&listen_fd_, &stop_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    void AcceptLoop() {
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            ReapFinished();
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred peer{};
            socklen_t peer_length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
                peer_length != sizeof peer || peer.pid <= 0) {
                ::close(fd);
                continue;
            }
            std::lock_guard lock(lock_);
            if (!open_) {
                ::close(fd);
                return;
            }
            std::size_t of_uid = 0;
            for (const auto& [held, uid] : connections_) of_uid += uid == peer.uid ? 1 : 0;
            if (of_uid >= kConnectionsPerUid || connections_.size() >= kConnectionsInAll) {
                ::close(fd);
                continue;
            }
            connections_.emplace(fd, peer.uid);
            const std::uint64_t serial = next_serial_++;
            connection_threads_.emplace(serial, std::thread([this, fd, serial, peer] {
                                            Serve(fd, static_cast<std::uint32_t>(peer.pid));
                                            std::lock_guard done(lock_);
                                            finished_.push_back(serial);
                                        }));
        }
    }

    // Joins the threads of connections that ended (each has only its return left).
    void ReapFinished() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(lock_);
            for (std::uint64_t serial : finished_) {
                const auto found = connection_threads_.find(serial);
                if (found == connection_threads_.end()) continue;
                ended.push_back(std::move(found->second));
                connection_threads_.erase(found);
            }
            finished_.clear();
        }
        for (std::thread& thread : ended) thread.join();
    }

    // One feeder connection: a request and its reply at a time.
    // pid: the connecting process, as the kernel gave it.
    void Serve(int fd, std::uint32_t pid) {
        while (true) {
            NfxTdiFeedRequest request;
            const ssize_t n = ::recv(fd, &request, sizeof request, MSG_TRUNC);
            if (n != static_cast<ssize_t>(sizeof request)) break;  // gone, or not a request
            const NfxTdiFeedReply reply{Decide(pid, request)};
            if (::send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
        }
        std::lock_guard lock(lock_);
        connections_.erase(fd);
        ::close(fd);
    }

    // The event of one request (false when the provider does not report it).
    bool MakeEvent(std::uint32_t pid, const NfxTdiFeedRequest& request, DriverMessage& event) {
        std::memset(&event, 0, sizeof event);
        std::memcpy(event.tag, NFX_DEFAULT_MESSAGE_TAG, sizeof NFX_DEFAULT_MESSAGE_TAG);
        event.pid = pid;
        switch (request.operation) {
            case NFX_FEED_CONNECT:
                event.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
                event.protocol = 6;
                event.remoteAddress = request.address;
                event.remotePort = request.port;
                break;
            case NFX_FEED_LISTEN:
                event.flags = NFX_EVT_PRE_OPERATION | EVT_LISTEN;
                event.protocol = 6;
                event.localAddress = request.address;
                event.localPort = request.port;
                break;
            case NFX_FEED_SENDTO:
                event.flags = NFX_EVT_PRE_OPERATION | EVT_SENDTO;
                event.protocol = 17;
                event.remoteAddress = request.address;
                event.remotePort = request.port;
                break;
            case NFX_FEED_BIND:
                // The end the socket took (the kernel bound it first).
                if (request.protocol != 6 && request.protocol != 17) return false;
                event.flags = NFX_EVT_PRE_OPERATION | EVT_SOCKET_BIND;
                event.protocol = request.protocol;
                event.localAddress = request.address;
                event.localPort = request.port;
                break;
            case NFX_FEED_ACCEPT:
                // The connection taken, its peer and the local end it arrived on.
                event.flags = NFX_EVT_PRE_OPERATION | EVT_ACCEPT;
                event.protocol = 6;
                event.remoteAddress = request.address;
                event.remotePort = request.port;
                event.localAddress = request.localAddress;
                event.localPort = request.localPort;
                break;
            case NFX_FEED_CLOSE:
                event.flags = EVT_CLOSE_SOCKET;
                break;
            default:
                return false;
        }
        char link[NFX_MESSAGE_TEXT] = {};
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = ::readlink(exe.c_str(), link, sizeof link - 1);
        const std::string path =
            length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
        CopyText(event.text, sizeof event.text, path);
        CopyText(event.name, sizeof event.name, path.substr(path.rfind('/') + 1));
        nfx::common::Md5Digest digest{};
        if (nfx::common::Md5File(exe, digest)) {
            static_assert(sizeof digest == sizeof event.digest);
            std::memcpy(event.digest, digest.data(), sizeof event.digest);
        }
        return true;
    }

    std::int32_t Decide(std::uint32_t pid, const NfxTdiFeedRequest& request) {
        DriverMessage event;
        if (!MakeEvent(pid, request, event)) return 0;
        int allow = -1;
        int block = -1;
        int timeout_ms = 0;
        bool deny_on_timeout = false;
        const bool held = (event.flags & NFX_EVT_PRE_OPERATION) != 0;
        {
            std::unique_lock lock(lock_);
            if (!open_ || (event.flags & mask_ & ~NFX_EVT_PRE_OPERATION) == 0) return 0;
            const auto started = std::chrono::steady_clock::now();
            const auto limit = std::chrono::milliseconds(timeout_ms_);
            deny_on_timeout = (options_ & NFX_OPT_DENY_PRE_TIMEOUT) != 0;
            if (queue_.size() >= kMaxQueued || (!held && waiting_ != 0)) {
                if (!held) return 0;  // nothing to hold: dropped
                ++waiting_;
                const bool room = room_.wait_until(
                    lock, started + limit, [&] { return !open_ || queue_.size() < kMaxQueued; });
                --waiting_;
                if (!open_) return 0;
                if (!room) return deny_on_timeout ? Refusal(request) : 0;
            }
            timeout_ms = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              started + limit - std::chrono::steady_clock::now())
                                              .count()));
            const auto key = std::make_pair(pid, request.socketKey);
            if (request.operation == NFX_FEED_CLOSE) {
                const auto found = ids_.find(key);
                if (found == ids_.end()) return 0;
                event.value = found->second;
                ids_.erase(found);
            } else {
                auto [it, added] = ids_.try_emplace(key, next_id_);
                if (added) next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
                event.value = it->second;
            }
            if (held) {
                const int allow_handle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                const int block_handle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                // The service closes its handles after its verdict; the provider waits on its own.
                allow = allow_handle >= 0 ? ::dup(allow_handle) : -1;
                block = block_handle >= 0 ? ::dup(block_handle) : -1;
                if (allow < 0 || block < 0) {
                    for (int fd : {allow_handle, block_handle, allow, block}) {
                        if (fd >= 0) ::close(fd);
                    }
                    return 0;
                }
                event.allowHandle = static_cast<std::uint32_t>(allow_handle);
                event.blockHandle = static_cast<std::uint32_t>(block_handle);
            }
            queue_.push_back(event);
            (void)semaphore_.Release();  // 298 while a release is still unseen: one wake-up
        }
        if (allow < 0) return 0;
        pollfd fds[3] = {{allow, POLLIN, 0}, {block, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 3, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        const bool blocked = ready > 0 ? (fds[1].revents & POLLIN) != 0 &&
                                             (fds[0].revents & POLLIN) == 0 &&
                                             (fds[2].revents & POLLIN) == 0
                                       : ready == 0 && deny_on_timeout;
        ::close(allow);
        ::close(block);
        return blocked ? Refusal(request) : 0;
    }

    static std::int32_t Refusal(const NfxTdiFeedRequest& request) {
        return request.operation == NFX_FEED_CONNECT ? kConnectionRefused : kAccessDenied;
    }

    std::mutex lock_;  // guards everything below but the threads' own descriptors
    bool open_ = false;
    std::uint32_t mask_ = 0;
    std::uint32_t options_ = 0;
    std::uint32_t timeout_ms_ = 60000;
    std::deque<DriverMessage> queue_;
    std::condition_variable room_;  // a place freed in queue_, or the queue closed
    std::size_t waiting_ = 0;       // pre-operation calls waiting for a place
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids_;  // (pid, fd) -> id
    std::uint32_t next_id_ = 1;
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // readable once the queue closes; read by every thread, written by Close
    std::map<int, uid_t> connections_;  // open feed connections and their users
    nfx::kobj::Semaphore semaphore_;
    std::uint64_t next_serial_ = 0;
    std::vector<std::uint64_t> finished_;  // connections whose threads are left to join
    std::map<std::uint64_t, std::thread> connection_threads_;
    std::thread accept_thread_;
};

ProviderQueue& Queue() {
    static ProviderQueue queue;
    return queue;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ProcessMessage(DriverMessage* message) {
    if (message == nullptr) return kStatusInvalidParameter;
    if (std::strncmp(message->tag, NFX_DEFAULT_MESSAGE_TAG, NFX_MESSAGE_TAG) != 0) {
        return kStatusTagRefused;
    }
    switch (message->type) {
        case MSG_INIT_EVENT_QUEUE:
            if (message->mask == 0) return kStatusInvalidParameter;
            return static_cast<int>(Queue().Open(message->mask));
        case MSG_DEINIT_EVENT_QUEUE:
            Queue().Close();
            return 0;
        case MSG_GET_NEXT_EVENT:
            return static_cast<int>(Queue().Next(*message));
        case MSG_PRE_NOTIFY_TIMEOUT:
            Queue().SetTimeout(message->value);
            return 0;
        case MSG_TDI_OPTIONS:
            Queue().SetOptions(message->value);
            return 0;
        default:
            return 1;
    }
}
