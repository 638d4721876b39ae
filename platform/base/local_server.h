#pragma once
// One thread serving every connection of a listening local (Unix) socket with epoll, bounded so
// that no local user can starve the server or delay another user's answer: at most per_uid
// connections of one uid (from SO_PEERCRED) and at most total connections in all are held; a
// connection past either cap is closed at once. A client with nothing to read for idle_ms is
// dropped. The first refusal of a uid since its last accepted connection is reported through
// on_refused, so a flood is logged once per uid and not once per connection.
//
// A client may leave work that can take long (a call held for a verdict) to be done after its
// OnReadable (TakeWork): the thread that read the request does it itself, and the loop goes on in
// another thread (leader and followers: a thread done with its work waits to take the loop over
// again; one is started when none waits). So a request is served by the thread that woke for it,
// with no hand-off to another thread on its path, and no request waits behind another's work.
//
// Threads: Serve runs in the caller's thread and returns when stop_fd (an eventfd or any
// descriptor that becomes readable) is readable or keep_going returns false, once every work
// taken has ended; at any time one thread runs the loop, and every callback runs in it, one at a
// time and each after the last (a client needs no lock of its own). Work runs beside the loop and
// so must not touch its client. Threads started for work are joined before Serve returns.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace nfx::platform {

struct LocalServerLimits {
    std::size_t per_uid = 0;  // connections held for one uid
    std::size_t total = 0;    // connections held in all
    int idle_ms = -1;         // a client silent this long is dropped; -1: never
};

// One accepted connection: OnReadable is called when its descriptor is readable (or hung up).
class LocalClient {
public:
    virtual ~LocalClient() = default;
    // Reads what arrived and answers; false when the connection is to be closed.
    [[nodiscard]] virtual bool OnReadable(int fd) = 0;
    // Called right after an OnReadable that returned true: work to be done outside the loop, or
    // empty. Work that no thread can be had for is destroyed without being run, and the client's
    // connection closed (the work's owner releases what it holds in its destructor).
    [[nodiscard]] virtual std::function<void()> TakeWork() { return {}; }
};

struct LocalServerHandlers {
    // Makes the client of an accepted connection; nullptr refuses it (closed at once).
    std::function<std::unique_ptr<LocalClient>(int fd, const ucred& peer)> accept;
    // Told once per flood of a uid that its connections are being refused.
    std::function<void(uid_t uid, const std::string& reason)> on_refused;
    // Told of a client dropped at its deadline.
    std::function<void(uid_t uid)> on_idle;
    // Checked after each wake; the loop ends when it returns false.
    std::function<bool()> keep_going;
};

// Serves listener (a listening SOCK_SEQPACKET or SOCK_STREAM socket, not owned) until stop_fd is
// readable. Every client is destroyed and its descriptor closed before it returns. 0, or an errno
// when the loop cannot be set up.
[[nodiscard]] int ServeLocalConnections(int listener, int stop_fd, const LocalServerLimits& limits,
                                        const LocalServerHandlers& handlers);

}  // namespace nfx::platform
