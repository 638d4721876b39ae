#include "platform/base/local_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "platform/base/peer_credentials.h"

namespace nfx::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    uid_t uid = 0;
    std::unique_ptr<LocalClient> client;
    Clock::time_point deadline;
};

}  // namespace

int ServeLocalConnections(int listener, int stop_fd, const LocalServerLimits& limits,
                          const LocalServerHandlers& handlers) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return errno;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
        const int error = errno;
        ::close(epoll);
        return error;
    }
    event.data.fd = stop_fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, stop_fd, &event) != 0) {
        const int error = errno;
        ::close(epoll);
        return error;
    }
    std::map<int, Held> clients;  // by descriptor
    std::map<uid_t, std::size_t> per_uid;
    std::set<uid_t> refusing;  // uids refused since their last accepted connection
    const auto idle = std::chrono::milliseconds(limits.idle_ms);
    const auto drop = [&](std::map<int, Held>::iterator it) {
        (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        if (--per_uid[it->second.uid] == 0) per_uid.erase(it->second.uid);
        it->second.client.reset();
        ::close(it->first);
        clients.erase(it);
    };
    const auto refuse = [&](int fd, uid_t uid, const char* reason) {
        ::close(fd);
        if (refusing.insert(uid).second && handlers.on_refused) handlers.on_refused(uid, reason);
    };
    const auto accept_one = [&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const std::optional<ucred> peer = PeerCredentials(fd);
        if (!peer.has_value()) {
            ::close(fd);
            return;
        }
        if (clients.size() >= limits.total) {
            refuse(fd, peer->uid, "too many connections");
            return;
        }
        const auto count = per_uid.find(peer->uid);
        if (count != per_uid.end() && count->second >= limits.per_uid) {
            refuse(fd, peer->uid, "too many connections of this user");
            return;
        }
        std::unique_ptr<LocalClient> client = handlers.accept(fd, *peer);
        epoll_event added{};
        added.events = EPOLLIN | EPOLLRDHUP;
        added.data.fd = fd;
        if (client == nullptr || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &added) != 0) {
            ::close(fd);
            return;
        }
        refusing.erase(peer->uid);
        ++per_uid[peer->uid];
        clients[fd] = Held{peer->uid, std::move(client), Clock::now() + idle};
    };

    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        if (limits.idle_ms >= 0 && !clients.empty()) {
            Clock::time_point first = Clock::time_point::max();
            for (const auto& [fd, held] : clients) first = std::min(first, held.deadline);
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, left));
        }
        const int n = ::epoll_wait(epoll, events, 64, timeout);
        if (n < 0 && errno != EINTR) break;
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_fd) {
                stop = true;
            } else if (fd == listener) {
                // One per wake (the listener may block): the epoll is level-triggered, so the
                // next wake takes the next one, in turn with the clients that have something.
                accept_one();
            } else if (const auto it = clients.find(fd); it != clients.end()) {
                if (it->second.client->OnReadable(fd)) {
                    it->second.deadline = Clock::now() + idle;
                } else {
                    drop(it);
                }
            }
        }
        if (stop || (handlers.keep_going && !handlers.keep_going())) break;
        if (limits.idle_ms >= 0) {
            const Clock::time_point now = Clock::now();
            for (auto it = clients.begin(); it != clients.end();) {
                const auto next = std::next(it);
                if (it->second.deadline <= now) {
                    if (handlers.on_idle) handlers.on_idle(it->second.uid);
                    drop(it);
                }
                it = next;
            }
        }
    }
    while (!clients.empty()) drop(clients.begin());
    ::close(epoll);
    return 0;
}

}  // namespace nfx::platform
