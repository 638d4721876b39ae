#include "platform/base/local_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
    int fd = -1;
    uid_t uid = 0;
    std::unique_ptr<LocalClient> client;
    Clock::time_point deadline;
};

// The epoll's keys: these three, then one per accepted connection (never reused, so an event
// read for a connection that was dropped meanwhile finds nothing).
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kStopKey = 1;
constexpr std::uint64_t kWakeKey = 2;
constexpr std::uint64_t kFirstClientKey = 3;

}  // namespace

int ServeLocalConnections(int listener, int stop_fd, const LocalServerLimits& limits,
                          const LocalServerHandlers& handlers) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return errno;
    // Written when the loop stops (every waiting thread then wakes: it stays readable), or to
    // wake a waiting thread to look at the idle deadlines again.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto watch = [&](int fd, std::uint32_t events, std::uint64_t key) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    if (wake < 0 || !watch(listener, EPOLLIN | EPOLLONESHOT, kListenerKey) ||
        !watch(stop_fd, EPOLLIN, kStopKey) || !watch(wake, EPOLLIN, kWakeKey)) {
        const int error = errno;
        if (wake >= 0) ::close(wake);
        ::close(epoll);
        return error;
    }
    const auto rearm = [&](int fd, std::uint32_t events, std::uint64_t key) {
        epoll_event event{};
        event.events = events | EPOLLONESHOT;
        event.data.u64 = key;
        return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0;
    };

    // The loop's state, guarded by `lock`, which every callback runs under.
    std::mutex lock;
    std::map<std::uint64_t, Held> clients;  // by key
    std::uint64_t next_key = kFirstClientKey;
    std::map<uid_t, std::size_t> per_uid;
    std::set<uid_t> refusing;  // uids refused since their last accepted connection
    std::size_t waiting = 0;   // threads waiting for an event (or about to)
    bool stopping = false;
    std::list<std::thread> threads;
    const auto idle = std::chrono::milliseconds(limits.idle_ms);
    std::function<void()> member;

    const auto drop = [&](std::map<std::uint64_t, Held>::iterator it) {
        (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
        if (--per_uid[it->second.uid] == 0) per_uid.erase(it->second.uid);
        it->second.client.reset();
        ::close(it->second.fd);
        clients.erase(it);
    };
    const auto stop = [&] {
        if (stopping) return;
        stopping = true;
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        while (!clients.empty()) drop(clients.begin());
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
        const std::uint64_t key = next_key++;
        if (client == nullptr || !watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, key)) {
            ::close(fd);
            return;
        }
        refusing.erase(peer->uid);
        ++per_uid[peer->uid];
        clients[key] = Held{fd, peer->uid, std::move(client), Clock::now() + idle};
    };
    // Handles one event, under the lock: the work a client left, or empty.
    const auto handle = [&](int n, int error, const epoll_event& ready) -> std::function<void()> {
        std::function<void()> work;
        if (stopping) return work;
        if (n < 0 && error != EINTR) {
            stop();
            return work;
        }
        if (n == 1 && ready.data.u64 == kStopKey) {
            stop();
            return work;
        }
        if (n == 1 && ready.data.u64 == kWakeKey) {
            std::uint64_t count = 0;
            if (!stopping) (void)!::read(wake, &count, sizeof count);
        } else if (n == 1 && ready.data.u64 == kListenerKey) {
            // One per wake (the listener may block).
            accept_one();
            (void)rearm(listener, EPOLLIN, kListenerKey);
        } else if (const auto it = n == 1 ? clients.find(ready.data.u64) : clients.end();
                   it != clients.end()) {
            if (!it->second.client->OnReadable(it->second.fd)) {
                drop(it);
            } else {
                it->second.deadline = Clock::now() + idle;
                work = it->second.client->TakeWork();
                bool taken = true;
                if (work && waiting == 0) {
                    // No thread is left waiting for the next event: one is started, counted
                    // waiting from the start.
                    try {
                        threads.emplace_back([&member] { member(); });
                        ++waiting;
                    } catch (const std::system_error&) {
                        taken = false;
                    }
                }
                if (!taken) {
                    work = nullptr;
                    drop(it);
                } else if (!rearm(it->second.fd, EPOLLIN | EPOLLRDHUP, it->first)) {
                    work = nullptr;
                    drop(it);
                } else if (work && limits.idle_ms >= 0) {
                    // The waiting threads' waits may have been set before a deadline that this
                    // thread's wait was to see: one of them looks again.
                    const std::uint64_t one = 1;
                    (void)!::write(wake, &one, sizeof one);
                }
            }
        }
        if (handlers.keep_going && !handlers.keep_going()) {
            stop();
            return nullptr;
        }
        if (limits.idle_ms >= 0 && !stopping) {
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
        return work;
    };
    // A thread of the loop, counted waiting on entry: waits for an event, handles it, does the
    // work it left, and ends once the loop has stopped.
    member = [&] {
        std::unique_lock held(lock);
        for (;;) {
            if (stopping) {
                --waiting;
                return;
            }
            int timeout = -1;
            if (limits.idle_ms >= 0 && !clients.empty()) {
                Clock::time_point first = Clock::time_point::max();
                for (const auto& [key, client] : clients) first = std::min(first, client.deadline);
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
                timeout = static_cast<int>(std::max<long long>(0, left));
            }
            held.unlock();
            epoll_event ready{};
            const int n = ::epoll_wait(epoll, &ready, 1, timeout);
            const int error = errno;
            held.lock();
            --waiting;
            std::function<void()> work = handle(n, error, ready);
            if (work) {
                held.unlock();
                work();
                work = nullptr;
                held.lock();
            }
            ++waiting;
        }
    };
    {
        std::lock_guard held(lock);
        ++waiting;
    }
    member();
    // No thread is started once the loop has stopped: every one ends after its work.
    std::list<std::thread> started;
    {
        std::lock_guard held(lock);
        started.swap(threads);
    }
    for (std::thread& thread : started) thread.join();
    ::close(wake);
    ::close(epoll);
    return 0;
}

}  // namespace nfx::platform
