/*
 * Answers device control requests from local socket clients by running them on the dispatcher's
 * thread. A single epoll loop accepts connections, reads one request per ready client and sends
 * its reply before turning to the next descriptor. The loop thread keeps the connection tables and
 * the dispatcher's thread keeps the events and live handles, so neither side takes a lock. The
 * handle given out at accept links the two: it names the caller to the engine, marks who owns an
 * event and selects what a disconnect releases. Lambdas capture locals by reference, so the code
 * relies on Dispatcher::Call returning only after they have run.
 */
#include "drivers/vxd/host/endpoint.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/little_endian.h"
#include "platform/base/peer_credentials.h"
#include "platform/nfxsdk/device_protocol.h"
#include "protocol/engine/vxd_ioctl.h"

namespace nfx::vxd {
namespace {

namespace device = nfx::nfxsdk::device;

using platform::Le32;
using platform::PutLe32;

bool Reply(int fd, std::uint32_t status, std::uint32_t bytes, std::span<const std::uint8_t> payload,
           std::uint32_t flags, int extra_fd) {
    std::uint8_t header[16];
    PutLe32(header, status);
    // This count may exceed the payload: Serve cuts the data to the client's buffer but passes on
    // the engine's number unchanged.
    PutLe32(header + 4, bytes);
    PutLe32(header + 12, flags);
    return device::Send(fd, header, 8, payload, extra_fd);
}

// True when something listens on the socket path (a connect succeeds or only waits for room).
bool PathAnswers(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const int connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A socket file left by a dead process gives ECONNREFUSED and a missing one ENOENT, so both
    // read as no answer. errno is examined before close can overwrite it.
    const bool answers = connected == 0 || errno == EAGAIN;
    ::close(probe);
    return answers;
}

}  // namespace

DeviceEndpoint::DeviceEndpoint(Host& host, Dispatcher& dispatcher, EndpointOptions options)
    : host_(host), dispatcher_(dispatcher), options_(std::move(options)) {}

DeviceEndpoint::~DeviceEndpoint() {
    if (thread_.joinable()) {
        thread_.request_stop();
        // The loop waits in epoll without a timeout, so the stop request alone would not wake it.
        // The request comes first so that the woken loop sees it.
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // With the thread joined, clients_ can be read here without a lock.
    for (auto& [fd, client] : clients_) {
        const std::uint32_t handle = client.handle;
        dispatcher_.Call([&] { ReleaseOnEngine(handle); });
        ::close(fd);
    }
    clients_.clear();
    // The callbacks capture this, so they are cleared on the thread that runs them, before the
    // members they use are destroyed.
    dispatcher_.Call([&] {
        for (auto& [id, event] : events_) ::close(event.fd);
        events_.clear();
        host_.on_event = nullptr;
        host_.on_close_event = nullptr;
        host_.thread_valid = nullptr;
    });
    if (listen_ >= 0) ::close(listen_);
    if (bound_) ::unlink(options_.path.c_str());
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
}

bool DeviceEndpoint::Start(std::string* error) {
    // The host's callbacks belong to the dispatcher thread, which may already be running frames.
    dispatcher_.Call([this] {
        host_.on_event = [this](std::uint32_t event) {
            auto it = events_.find(event);
            if (it == events_.end()) return;
            const std::uint64_t one = 1;
            // A full counter (never in practice) only loses a wake-up the reader gets anyway.
            (void)!::write(it->second.fd, &one, sizeof one);
        };
        host_.on_close_event = [this](std::uint32_t event) { CloseEventOnEngine(event); };
        // Serve passes the connection's handle as the thread too, so a thread is valid exactly
        // while its handle is in live_handles_.
        host_.thread_valid = [this](std::uint32_t thread) {
            return live_handles_.count(thread) != 0;
        };
    });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass
    // and 108 are refused.
    if (options_.path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + options_.path;
        return false;
    }
    std::memcpy(address.sun_path, options_.path.c_str(), options_.path.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_ < 0 || epoll_ < 0 || wake_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        // Failed starts leave their descriptors in the members, and the destructor closes them.
        return false;
    }
    // A second daemon must not take the device from the one that serves it.
    if (PathAnswers(address)) {
        *error = options_.path + ": another daemon serves this socket";
        return false;
    }
    ::unlink(options_.path.c_str());
    // Bound with no access for anyone, then opened to the owner alone: no window in which
    // another user could connect.
    const mode_t old_mask = ::umask(0777);
    const int bound = ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    // Recorded before the steps that can still fail, so that the destructor removes the file even
    // if chmod, chown or listen does not succeed.
    bound_ = bound == 0;
    // The order matters: listen comes last, so nobody can connect until the mode and owner are
    // set. A group of -1 leaves the file's group as it is.
    if (bound != 0 || ::chmod(options_.path.c_str(), 0600) != 0 ||
        (!options_.extra_uids.empty() && ::geteuid() == 0 &&
         ::chown(options_.path.c_str(), options_.extra_uids.front(), static_cast<gid_t>(-1)) !=
             0) ||
        ::listen(listen_, 16) != 0) {
        *error = options_.path + ": " + std::strerror(errno);
        return false;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listen_;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &e);
    e.data.fd = wake_;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    return true;
}

void DeviceEndpoint::Loop(std::stop_token stop) {
    epoll_event ready[16];
    while (!stop.stop_requested()) {
        const int n = ::epoll_wait(epoll_, ready, 16, -1);
        // An interrupted wait leaves n at -1, which skips the inner loop and waits again.
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n && !stop.stop_requested(); ++i) {
            const int fd = ready[i].data.fd;
            // The counter is never read back, since the destructor writes it only after requesting
            // the stop that ends this loop.
            if (fd == wake_) continue;
            if (fd == listen_) {
                Accept();
                continue;
            }
            auto it = clients_.find(fd);
            if (it == clients_.end()) continue;
            // Readable input is served even when the peer has also hung up; a hang-up with nothing
            // to read drops the client. Polling is level-triggered, so further queued requests are
            // reported again on the next round, after other ready clients had their turn.
            if ((ready[i].events & EPOLLIN) == 0 || !Serve(it->second)) Drop(fd);
        }
    }
}

void DeviceEndpoint::Accept() {
    for (;;) {
        // Non-blocking: a reply that does not fit drops its client rather than holding the
        // thread that serves every client (one request has one reply outstanding at most).
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const std::optional<ucred> peer = platform::PeerCredentials(fd);
        const bool allowed =
            peer.has_value() && (platform::PeerIsRootOrSelf(*peer) ||
                                 std::find(options_.extra_uids.begin(), options_.extra_uids.end(),
                                           peer->uid) != options_.extra_uids.end());
        // The allowed test must come first, because peer may be empty and is dereferenced after
        // it. With a limit of 64, a user's 65th connection finds a count of 64 and is closed
        // without adding to refused_.
        if (!allowed || connections_[peer->uid] >= options_.max_clients) {
            if (!allowed) ++refused_;
            ::close(fd);
            continue;
        }
        ++connections_[peer->uid];
        Client client{fd, next_handle_++, peer->uid};
        const std::uint32_t handle = client.handle;
        // Registered before the descriptor joins epoll, so the handle is already live when the
        // first request reaches the engine.
        dispatcher_.Call([&] { live_handles_.insert(handle); });
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        clients_[fd] = client;
        client_count_ = clients_.size();
    }
}

bool DeviceEndpoint::Serve(Client& client) {
    // The 4 is the offset of the input length in the header. A message that declares 9 bytes but
    // carries none fails here and loses its connection, whereas the bad requests found below get
    // an error reply and stay connected.
    auto request = device::Receive(client.fd, 4, device::kMaxInput);
    if (!request) return false;
    const std::uint32_t code = Le32(request->header);
    const std::uint32_t out_size = Le32(request->header + 8);
    const int attached = request->fd;
    const std::uint32_t handle = client.handle;
    // Checked before the output vector is allocated, so a client cannot choose an arbitrarily
    // large size.
    if (out_size > device::kMaxOutput) {
        if (attached >= 0) ::close(attached);
        return Reply(client.fd, device::kStatusBadRequest, 0, {}, 0, -1);
    }
    if (code == device::kOpenEvent) {
        if (attached < 0) return Reply(client.fd, device::kStatusBadRequest, 0, {}, 0, -1);
        std::uint32_t id = 0;
        dispatcher_.Call([&] {
            id = next_event_++;
            // The table now owns the descriptor, so this path does not close it. If the reply
            // fails, dropping the client releases the event with it.
            events_[id] = {attached, handle};
        });
        std::uint8_t out[4];
        PutLe32(out, id);
        return Reply(client.fd, device::kStatusOk, 4, out, 0, -1);
    }
    if (attached >= 0) ::close(attached);  // only events bring an fd
    if (code == device::kCloseEvent) {
        if (request->payload.size() != 4) {
            return Reply(client.fd, device::kStatusBadRequest, 0, {}, 0, -1);
        }
        const std::uint32_t id = Le32(request->payload.data());
        dispatcher_.Call([&] {
            auto it = events_.find(id);
            // An unknown id or another client's event is left alone, yet the reply is still OK.
            if (it != events_.end() && it->second.owner == handle) CloseEventOnEngine(id);
        });
        return Reply(client.fd, device::kStatusOk, 0, {}, 0, -1);
    }
    std::vector<std::uint8_t> out(out_size);
    std::uint32_t bytes = 0;
    int buffer_fd = -1;
    const auto& in = request->payload;
    dispatcher_.Call([&] {
        bytes = VxdDevice_Control(code, in.data(), static_cast<std::uint32_t>(in.size()),
                                  out.data(), out_size, handle, handle);
        if (code == VXD_IOCTL_ALLOC_SHARED_BUFFER && bytes == VXD_SHARED_REQUEST_SIZE) {
            const int fd = host_.ClientBufferFd(Le32(out.data() + VXD_SHARED_POINTER));
            // Duplicated while still on the dispatcher's thread, so the descriptor stays valid for
            // the reply whatever the engine later does with its own.
            if (fd >= 0) buffer_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
    });
    // If the engine reports 40 bytes for a 16-byte buffer, 16 are sent and the header says 40.
    const std::size_t sent = std::min<std::size_t>(bytes, out_size);
    const bool ok =
        Reply(client.fd, device::kStatusOk, bytes, std::span<const std::uint8_t>(out.data(), sent),
              buffer_fd >= 0 ? device::kBufferFd : 0, buffer_fd);
    if (buffer_fd >= 0) ::close(buffer_fd);
    return ok;
}

void DeviceEndpoint::Drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    const std::uint32_t handle = it->second.handle;
    // Removing the entry at zero keeps the map to users who have connections open.
    if (--connections_[it->second.uid] == 0) connections_.erase(it->second.uid);
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients_.erase(it);
    client_count_ = clients_.size();
    dispatcher_.Call([&] { ReleaseOnEngine(handle); });
}

void DeviceEndpoint::ReleaseOnEngine(std::uint32_t handle) {
    // The handle stops being valid before the engine processes the close. The event sweep waits
    // until that call is over, because the engine may close events through on_close_event, which
    // erases from the same map.
    live_handles_.erase(handle);
    (void)VxdDevice_Control(VXD_DIOC_CLOSEHANDLE, nullptr, 0, nullptr, 0, handle, handle);
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->second.owner == handle) {
            ::close(it->second.fd);
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceEndpoint::CloseEventOnEngine(std::uint32_t event) {
    auto it = events_.find(event);
    // Both the engine and the owning client can close an event; the second attempt finds nothing,
    // so a descriptor number is not closed twice.
    if (it == events_.end()) return;
    ::close(it->second.fd);
    events_.erase(it);
}

}  // namespace nfx::vxd
