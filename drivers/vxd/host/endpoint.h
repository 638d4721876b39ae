#pragma once
// The engine's device endpoint: serves the device control codes (vxd_ioctl.h) to clients on a Unix
// seqpacket socket (platform/nfxsdk/device_protocol.h). Only root, the endpoint's own user and the
// users named in the options may connect (SO_PEERCRED); others are closed at once. The socket's
// mode is 0600 (owned by the first named user when one is given). Each user has up to
// max_clients connections, so one user's never lock another (the service) out. Replies are sent
// without waiting: a client whose replies no longer fit (it sends and never reads) is dropped, so
// no client holds the others.
//
// Threads: the endpoint's own thread accepts connections and reads requests; every engine call,
// and every change to the table of client events and live client handles, runs on the
// dispatcher's thread through Dispatcher::Call. A client that disconnects (or dies) is released
// there as at a handle close: its rules, rings, meters, registrations and events go.
//
// Each connection is one caller: its thread and process handles are one value the endpoint
// gives it, never reused.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

struct EndpointOptions {
    std::string path;               // the socket; an old socket file there is replaced
    std::vector<uid_t> extra_uids;  // users besides root and our own that may connect
    std::size_t max_clients = 64;   // connections of each user: one user's never refuse another's
};

class DeviceEndpoint {
public:
    // The host and the dispatcher must outlive the endpoint; the dispatcher must be started
    // before Start. Start sets the host's event, close-event and thread-check callbacks (on the
    // dispatcher thread); the destructor clears them there.
    DeviceEndpoint(Host& host, Dispatcher& dispatcher, EndpointOptions options);
    // Stops the thread, releases every client on the dispatcher thread and removes the socket it
    // bound (never one it did not).
    ~DeviceEndpoint();
    DeviceEndpoint(const DeviceEndpoint&) = delete;
    DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

    // Binds and listens, then starts the thread. False (with error) when the socket cannot be made
    // or another endpoint answers on the path (a socket left by one that died is replaced).
    [[nodiscard]] bool Start(std::string* error);

    // Connections open now (any thread).
    std::size_t clients() const { return client_count_.load(); }
    // Connections refused for their user since Start (any thread).
    std::size_t refused() const { return refused_.load(); }

private:
    struct Client {
        int fd = -1;
        std::uint32_t handle = 0;
        uid_t uid = 0;  // the peer's, at connect
    };
    struct Event {
        int fd = -1;
        std::uint32_t owner = 0;
    };
    void Loop(std::stop_token stop);
    void Accept();
    bool Serve(Client& client);  // false: drop the client
    void Drop(int fd);
    // Dispatcher thread only.
    void ReleaseOnEngine(std::uint32_t handle);
    void CloseEventOnEngine(std::uint32_t event);

    Host& host_;
    Dispatcher& dispatcher_;
    EndpointOptions options_;
    int listen_ = -1;
    bool bound_ = false;  // the socket file at the path is this endpoint's
    int epoll_ = -1;
    int wake_ = -1;
    std::map<int, Client> clients_;             // endpoint thread only
    std::map<uid_t, std::size_t> connections_;  // endpoint thread only: open ones by user
    std::uint32_t next_handle_ = 0x10000;
    std::atomic<std::size_t> client_count_{0};
    std::atomic<std::size_t> refused_{0};
    // Dispatcher thread only.
    std::map<std::uint32_t, Event> events_;
    std::set<std::uint32_t> live_handles_;
    std::uint32_t next_event_ = 0x100;
    std::jthread thread_;
};

}  // namespace nfx::vxd
