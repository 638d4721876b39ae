#include "platform/base/local_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/peer_credentials.h"

namespace nfx::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    uid_t uid = 0;
    std::unique_ptr<LocalClient> client;
    Clock::time_point deadline;
};

// The threads taking turns at the loop: one leads (runs the loop), the others do their work or
// wait to lead again.
struct Team {
    std::mutex lock;  // guards the members below
    std::condition_variable turn;
    bool led = true;  // a thread runs the loop (at first the caller)
    bool stopping = false;
    std::size_t waiting = 0;  // threads waiting to lead
    std::list<std::thread> threads;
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
    // The loop's state: used only by the thread that leads.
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

    Team team;
    std::function<void(bool)> member;
    // Runs the loop until it stops (empty) or a client leaves work (returned, the loop handed to
    // another thread). One event per wake, so that work is taken the moment its request is read;
    // the epoll is level-triggered, so the next wake takes the next ready descriptor, in turn.
    const auto lead = [&]() -> std::function<void()> {
        for (;;) {
            int timeout = -1;
            if (limits.idle_ms >= 0 && !clients.empty()) {
                Clock::time_point first = Clock::time_point::max();
                for (const auto& [fd, held] : clients) first = std::min(first, held.deadline);
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
                timeout = static_cast<int>(std::max<long long>(0, left));
            }
            epoll_event ready{};
            const int n = ::epoll_wait(epoll, &ready, 1, timeout);
            if (n < 0 && errno != EINTR) return {};
            if (n == 1 && ready.data.fd == stop_fd) return {};
            if (n == 1 && ready.data.fd == listener) {
                // One per wake (the listener may block).
                accept_one();
            } else if (const auto it = n == 1 ? clients.find(ready.data.fd) : clients.end();
                       it != clients.end()) {
                if (!it->second.client->OnReadable(it->first)) {
                    drop(it);
                } else {
                    it->second.deadline = Clock::now() + idle;
                    std::function<void()> work = it->second.client->TakeWork();
                    if (work) {
                        // The loop goes on in a thread waiting to lead, else in a new one.
                        {
                            std::lock_guard lock(team.lock);
                            if (team.waiting > 0) {
                                team.led = false;
                                team.turn.notify_one();
                                return work;
                            }
                            try {
                                team.threads.emplace_back([&member] { member(true); });
                                return work;
                            } catch (const std::system_error&) {
                            }
                        }
                        work = nullptr;
                        drop(it);
                    }
                }
            }
            if (handlers.keep_going && !handlers.keep_going()) return {};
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
    };
    // A thread of the team: leads when it is its turn, does the work it took, and ends once the
    // loop has stopped.
    member = [&](bool leading) {
        for (;;) {
            if (!leading) {
                std::unique_lock lock(team.lock);
                ++team.waiting;
                team.turn.wait(lock, [&] { return team.stopping || !team.led; });
                --team.waiting;
                if (team.stopping) return;
                team.led = true;
            }
            std::function<void()> work = lead();
            if (!work) {
                while (!clients.empty()) drop(clients.begin());
                std::lock_guard lock(team.lock);
                team.stopping = true;
                team.turn.notify_all();
                return;
            }
            work();
            leading = false;
        }
    };
    member(true);
    // Every thread ends after its work: none is started once the loop has stopped.
    std::list<std::thread> threads;
    {
        std::lock_guard lock(team.lock);
        threads.swap(team.threads);
    }
    for (std::thread& thread : threads) thread.join();
    ::close(epoll);
    return 0;
}

}  // namespace nfx::platform
