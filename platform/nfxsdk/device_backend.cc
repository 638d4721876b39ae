/*
 * Carries the nfxsdk calls to the engine daemon over one Unix socket, as numbered requests with
 * little-endian fields, and brings alerts and captured frames back through shared memory. Most
 * methods check their arguments, build a request and go through Call, Result or Basic, which run
 * one exchange at a time under socket_mutex_. startSession maps two rings and starts two threads:
 * one empties the capture ring into a queue, the other runs the caller's callbacks. A watcher
 * thread reports adapter changes and the loss of the daemon. sessions_mutex_ guards the session
 * map and event sinks, and is not held during an exchange. registerUserAgent must come first,
 * since it opens the socket.
 */
#include "platform/nfxsdk/device_backend.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/base/clock.h"
#include "platform/base/little_endian.h"
#include "platform/base/profile.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/nfxsdk/device_records.h"
#include "protocol/engine/vxd_ioctl.h"
#include "protocol/engine/vxd_records.h"

namespace nfx::nfxsdk {
namespace {

// The longest a request waits for the daemon's reply (and the connect for its accept).
constexpr std::uint32_t kReplyLimitMs = 10000;

// Rings and connection tables this library asks for.
constexpr std::uint32_t kMinRing = 4, kMaxRing = 4096, kDefaultConnections = 512;
// Captured frames held for the monitor callback. The capture ring has only the session's few
// slots and the engine fills it at the wire's pace, so the drain thread empties it into this queue
// as fast as it fills; the callback (a write to the recording) takes its records at its own pace.
// 4,096 frames hold a burst of 6 MB; a frame that finds the queue full is counted as lost.
constexpr std::size_t kMonitorQueueFrames = 4096;

using platform::Le16;
using platform::Le32;
using platform::PutLe16;
using platform::PutLe32;

// A shared buffer of the engine mapped into this process.
struct Mapped {
    // The number the engine knows the buffer by, used to attach and free it. 0 means there is no
    // buffer, and StopLocked then sends nothing for it.
    std::uint32_t id = 0;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // Ends this process's mapping only. The engine's side is released by the
    // VXD_IOCTL_FREE_SHARED_BUFFER request in StopLocked, which is sent while the mapping still
    // exists.
    ~Mapped() {
        if (data != nullptr) ::munmap(data, size);
    }
};

}  // namespace

// All that belongs to one started session. It lives on the heap and its threads hold a plain
// pointer to it, so it must not be destroyed before both have ended. The threads are declared last
// for that reason: members are destroyed in reverse order, so the jthreads are stopped and joined
// before the mappings, the queue and its mutex go.
struct DeviceBackend::Session {
    // Borrowed from the caller. The delivery thread reads the callbacks from it anew for every
    // record, so the block must outlive that thread.
    NfxSessionBlock* block = nullptr;
    std::uint8_t adapter = 0;
    // The answer to VXD_IOCTL_SET_OWNER, handed out unchanged by getNFXServiceThreadId.
    std::uint32_t thread_handle = 0;
    Mapped alerts, captures, connections;
    // Counted in records, not bytes. connection_capacity stays 0 until a connection buffer is
    // attached, and setNFXCRMeters uses that to see whether it has to subscribe first.
    std::uint32_t alert_capacity = 0, capture_capacity = 0, connection_capacity = 0;
    // -1 marks a descriptor that was never opened, so StopLocked can clean up after a start that
    // failed halfway.
    int alert_fd = -1, capture_fd = -1, stop_fd = -1;
    int queue_fd = -1;  // set when the drain thread queued monitor records
    // The daemon's handles for alert_fd and capture_fd; 0 when none was given, which CloseEvent
    // ignores.
    std::uint32_t alert_event = 0, capture_event = 0;
    // While this is false both threads still wake and reset their eventfds but leave the rings
    // alone, so records wait there until subscribeNFXEvents.
    std::atomic<bool> subscribed{false};
    std::mutex queue_mutex;  // guards monitor_queue
    std::deque<std::vector<std::uint8_t>> monitor_queue;
    // Atomic because the drain thread counts here while getMonitorRecordsLost reads from the
    // caller's thread.
    std::atomic<std::uint32_t> monitor_lost{0};
    // Lets stopSession and releaseAdapter notice that a callback is calling them, where joining
    // the delivery thread would mean a thread waiting for itself.
    std::thread::id delivery_id;
    std::jthread drain;  // empties the capture ring into monitor_queue
    std::jthread delivery;
};

// Does not connect; an empty path selects the default of the device protocol, and
// registerUserAgent opens the socket later.
DeviceBackend::DeviceBackend(std::string socket_path)
    : path_(socket_path.empty() ? device::SocketPath() : std::move(socket_path)) {}

// Sessions go first because stopping them still needs the socket for their release requests. The
// watcher is joined next, and only then are the descriptors it polls closed.
DeviceBackend::~DeviceBackend() {
    std::vector<NfxSessionBlock*> open;
    {
        // The blocks are copied out because stopSession takes this mutex itself and erases from
        // the map, which would deadlock here and invalidate the loop's iterator.
        std::lock_guard lock(sessions_mutex_);
        for (auto& [block, session] : sessions_) open.push_back(session->block);
    }
    for (NfxSessionBlock* block : open) (void)stopSession(block);
    if (watcher_.joinable()) {
        // The stop request comes before the write, so the woken watcher finds it set. Without the
        // write it could stay in poll for up to a second.
        watcher_.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(watcher_wake_, &one, sizeof one);
        watcher_.join();
    }
    if (watcher_wake_ >= 0) ::close(watcher_wake_);
    if (pnp_fd_ >= 0) ::close(pnp_fd_);
    if (socket_ >= 0) ::close(socket_);
}

// Performs one request and its reply. A failure shows as ok left false: no connection, no answer,
// or a status other than kStatusOk. On success the caller owns reply.fd when it is not negative
// and has to close it or pass it on.
DeviceBackend::Reply DeviceBackend::Call(std::uint32_t code, const std::vector<std::uint8_t>& in,
                                         std::uint32_t out_size, int attach_fd) {
    Reply reply;
    // The daemon would drop the connection, and with it every session on the link.
    if (in.size() > device::kMaxInput) {
        // Told apart from a lost link so that Result can answer NFX_ERROR_INVALID_PARAMETER; the
        // connection remains usable because nothing was sent.
        reply.too_large = true;
        return reply;
    }
    // Held from the send to the reply. Two callers sharing the socket could otherwise pick up each
    // other's answers. A slow reply therefore delays the requests behind it.
    std::lock_guard lock(socket_mutex_);
    if (socket_ < 0) return reply;
    std::uint8_t header[sizeof(device::RequestHeader)] = {};
    PutLe32(header + offsetof(device::RequestHeader, code), code);
    PutLe32(header + offsetof(device::RequestHeader, out_size), out_size);
    auto message =
        device::Send(socket_, header, offsetof(device::RequestHeader, in_size), in, attach_fd)
            ? device::Receive(socket_, offsetof(device::ReplyHeader, out_size), device::kMaxOutput)
            : std::nullopt;
    if (!message) {
        // A request that went unanswered within the reply limit leaves the link out of step:
        // shut it (the daemon releases this client as it does a dead one, the watcher sees the
        // hang-up); the descriptor stays until the back end goes, so no poll sees it reused.
        (void)::shutdown(socket_, SHUT_RDWR);
        return reply;
    }
    // The link itself is still in step here, so it stays open. A descriptor that came along is
    // closed because the failed Reply does not carry it to the caller.
    if (Le32(message->header + offsetof(device::ReplyHeader, status)) != device::kStatusOk) {
        if (message && message->fd >= 0) ::close(message->fd);
        return reply;
    }
    reply.ok = true;
    // The count as the daemon states it, kept apart from the length of out, which the resize below
    // makes equal to out_size. Callers compare bytes to learn whether the answer was complete.
    reply.bytes = Le32(message->header + offsetof(device::ReplyHeader, bytes));
    reply.out = std::move(message->payload);
    // Pads a short payload with zeros so that callers can read fixed offsets: with out_size 4 and
    // an empty payload, out holds four zero bytes and Le32 on it gives 0.
    reply.out.resize(out_size, 0);
    reply.fd = message->fd;
    return reply;
}

// For requests that answer with one number. A four-byte reply gives that number; a reply of any
// other length gives its byte count, so an empty one gives 0, which callers here take as success.
// Transport failures come back as NFX error codes in the same return value.
std::uint32_t DeviceBackend::Result(std::uint32_t code, const std::vector<std::uint8_t>& in) {
    const Reply r = Call(code, in, 4);
    if (r.fd >= 0) ::close(r.fd);
    if (r.too_large) return NFX_ERROR_INVALID_PARAMETER;
    if (!r.ok) return NFX_ERROR_NO_DRIVER;
    return r.bytes == 4 ? Le32(r.out.data()) : r.bytes;
}

// Sends the fixed-size request of an adapter number and one 32-bit argument. It reads just the
// adapter number from the block and looks up no session, so it also serves callers that have none.
// The pointer must not be null.
std::uint32_t DeviceBackend::Basic(std::uint32_t code, const NfxSessionBlock* session,
                                   std::uint32_t arg) {
    std::vector<std::uint8_t> in(VXD_BASIC_SIZE, 0);
    in[VXD_BASIC_ADAPTER] = session->adapter_number;
    PutLe32(in.data() + VXD_BASIC_VALUE, arg);
    return Result(code, in);
}

// Returns nullptr for a block without a running session, including a null block. The lock covers
// the lookup alone: the pointer is good until the session is stopped, so a caller must not stop a
// session while another call is working with it.
DeviceBackend::Session* DeviceBackend::Find(const NfxSessionBlock* session) {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// Passes a copy of the eventfd to the daemon with the request and returns the daemon's handle for
// it. The caller keeps its own descriptor and must close it; 0 means failure.
std::uint32_t DeviceBackend::OpenEvent(int eventfd) {
    const Reply r = Call(device::kOpenEvent, {}, 4, eventfd);
    return r.ok && r.bytes == 4 ? Le32(r.out.data()) : 0;
}

// Taking 0 as nothing to do lets StopLocked call this for events that a failed start never opened.
void DeviceBackend::CloseEvent(std::uint32_t handle) {
    if (handle == 0) return;
    std::vector<std::uint8_t> in(4);
    PutLe32(in.data(), handle);
    (void)Call(device::kCloseEvent, in, 0);
}

// ---------------------------------------------------------------- agent
std::uint32_t DeviceBackend::registerUserAgent(NfxAgentBlock* agent, const char* device_name) {
    // The device name has to match exactly, and the check runs before any connection is made.
    if (agent == nullptr || device_name == nullptr ||
        std::strcmp(device_name, NFX_DEVICE_NAME) != 0) {
        return NFX_ERROR_INVALID_PARAMETER;
    }
    {
        // The inner scope ends before Call below, which locks the same mutex.
        std::lock_guard lock(socket_mutex_);
        // Later agents share the socket that is already open; the signature is still asked for on
        // each registration.
        if (socket_ < 0) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path must also hold the terminating zero, so a path as long as the array is
            // refused: with an array of 108 bytes, 107 characters is the longest that fits.
            if (path_.size() >= sizeof address.sun_path) return NFX_ERROR_NO_DRIVER;
            std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) return NFX_ERROR_NO_DRIVER;
            // Bounds the connect (a daemon whose queue is full) and every reply after it.
            const std::uint32_t limit = platform::ScaleTimeout(kReplyLimitMs);
            // Splits the milliseconds for timeval: 1,500 ms become 1 second and 500,000
            // microseconds.
            const timeval wait{static_cast<time_t>(limit / 1000),
                               static_cast<suseconds_t>(limit % 1000 * 1000)};
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return NFX_ERROR_NO_DRIVER;
            }
            socket_ = fd;
        }
    }
    // Proves that the peer is the expected engine before the agent is told it has a driver. If the
    // answer differs, the socket is closed and reset to -1, so a later registration connects anew.
    const Reply r = Call(VXD_IOCTL_GET_SIGNATURE, {}, 4);
    if (!r.ok || r.bytes != 4 || Le32(r.out.data()) != VXD_SIGNATURE) {
        std::lock_guard lock(socket_mutex_);
        ::close(socket_);
        socket_ = -1;
        return NFX_ERROR_NO_DRIVER;
    }
    // A marker that the agent is registered, not a real handle; queryMaxFilters ignores the one it
    // is given.
    agent->driver_handle = 1;
    return NFX_SUCCESS;
}

// Clears the agent's handle only. The connection stays open for other agents and running sessions
// until the back end is destroyed.
std::uint32_t DeviceBackend::deregisterUserAgent(NfxAgentBlock* agent) {
    if (agent == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    agent->driver_handle = 0;
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) {
    if (agent == nullptr || ids == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    const Reply r = Call(VXD_IOCTL_LIST_ADAPTERS, {}, VXD_ADAPTER_LIST_SIZE);
    // Insists on the full list, because a short reply is padded with zeros and would otherwise
    // look like real entries.
    if (!r.ok || r.bytes != VXD_ADAPTER_LIST_SIZE) return NFX_ERROR_NO_DRIVER;
    std::memcpy(ids, r.out.data(), sizeof *ids);
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::queryMaxFilters(std::uint32_t, std::uint32_t* maximum) {
    if (maximum == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    const Reply r = Call(VXD_IOCTL_GET_MAX_FILTERS, {}, 4);
    if (!r.ok || r.bytes != 4) return NFX_ERROR_NO_DRIVER;
    *maximum = Le32(r.out.data());
    return NFX_SUCCESS;
}

// Accepts any limit without passing it on.
std::uint32_t DeviceBackend::setSessionLimit(std::uint32_t) { return NFX_SUCCESS; }

std::uint32_t DeviceBackend::setURLARecords(NfxAgentBlock* agent,
                                            const NfxFilteredARBuffer* records) {
    if (agent == nullptr || records == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // Works on a copy, since the caller's records are const and the addresses are changed in
    // place.
    std::vector<std::uint8_t> in(sizeof *records);
    std::memcpy(in.data(), records, in.size());
    // The batch's addresses arrive in network order; the engine keeps host-order numbers.
    const std::uint16_t count = std::min<std::uint16_t>(
        Le16(in.data() + offsetof(NfxFilteredARBuffer, address_count)), NFX_AR_BATCH_ADDRESSES);
    // The bounded count keeps the loop inside the entries array even when the caller's count is
    // larger; the count word itself is sent as it came. As an example, address bytes 11 22 33 44
    // (hex) become the number 0x11223344 and are stored low byte first, as 44 33 22 11.
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* entry = in.data() + offsetof(NfxFilteredARBuffer, entries) +
                              sizeof(NfxARAddressEntry) * i + offsetof(NfxARAddressEntry, address);
        std::uint32_t network;
        std::memcpy(&network, entry, sizeof network);
        PutLe32(entry, ntohl(network));
    }
    return Result(VXD_IOCTL_ADD_DNS_RECORDS, in);
}

// Body of the watcher thread: waits for the wake-up event, the adapter-change event and a hang-up
// of the daemon's socket, and calls the mapped sinks. It runs on its own thread, so the sinks' set
// functions must be fit to be called from there.
void DeviceBackend::WatchAgent(std::stop_token stop) {
    bool unloaded = false;
    while (!stop.stop_requested()) {
        // poll skips entries whose descriptor is negative, which lets the same array serve before
        // the PnP event or the socket exists. The socket asks for no events because hang-up and
        // error are reported regardless, and its replies belong to Call.
        pollfd fds[3] = {{watcher_wake_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, 0, 0}};
        NfxEventSink pnp{}, unload{};
        {
            // Sinks and descriptors are copied on each round and the lock is released before poll,
            // so mapping calls are not held up for the length of the wait.
            std::lock_guard lock(sessions_mutex_);
            fds[1].fd = pnp_fd_;
            pnp = pnp_sink_;
            unload = unload_sink_;
        }
        {
            std::lock_guard lock(socket_mutex_);
            // Once the hang-up is reported the socket is left out. It would stay in that state,
            // make every poll return at once and repeat the unload notice.
            fds[2].fd = unloaded ? -1 : socket_;
        }
        // An interrupted wait carries on with revents still at zero and simply starts a new round.
        // The one-second limit also makes the loop pick up changed descriptors without a wake-up.
        if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return;
        std::uint64_t count;
        if (fds[0].revents & POLLIN) (void)!::read(watcher_wake_, &count, sizeof count);
        // Reading resets the eventfd, so several signals that arrived before the read lead to one
        // call of the sink. The sink may be empty, in which case the signal is consumed silently.
        if ((fds[1].revents & POLLIN) && ::read(fds[1].fd, &count, sizeof count) > 0 &&
            pnp.set != nullptr) {
            pnp.set(pnp.context);
        }
        if (fds[2].revents & (POLLHUP | POLLERR)) {
            unloaded = true;  // the daemon went away: the driver is unloaded
            if (unload.set != nullptr) unload.set(unload.context);
        }
    }
}

// Common path of the two map calls: registers the PnP event with the engine where needed, stores
// the sink, and starts the watcher on first use.
std::uint32_t DeviceBackend::MapEvent(bool pnp, const NfxEventSink* event) {
    if (watcher_wake_ < 0) watcher_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pnp && event != nullptr && pnp_fd_ < 0) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The daemon must know the eventfd under a handle before the engine can be told to signal
        // it, so this comes ahead of VXD_IOCTL_SET_PNP_EVENT.
        const std::uint32_t handle = fd >= 0 ? OpenEvent(fd) : 0;
        if (handle == 0) {
            if (fd >= 0) ::close(fd);
            return NFX_ERROR_NO_DRIVER;
        }
        std::vector<std::uint8_t> in(4);
        PutLe32(in.data(), handle);
        if (const std::uint32_t result = Result(VXD_IOCTL_SET_PNP_EVENT, in); result != 0) {
            ::close(fd);
            return result;
        }
        // Published only after the engine accepted the event, and under the mutex with which the
        // watcher reads pnp_fd_. The requests above run without it because they may wait for the
        // daemon.
        std::lock_guard lock(sessions_mutex_);
        pnp_fd_ = fd;
        pnp_handle_ = handle;
    }
    {
        std::lock_guard lock(sessions_mutex_);
        (pnp ? pnp_sink_ : unload_sink_) = event != nullptr ? *event : NfxEventSink{};
        // Both kinds of event share one watcher. It is started after the sink is stored, and its
        // first round takes this mutex, so it sees the sink.
        if (!watcher_.joinable()) {
            watcher_ = std::jthread([this](std::stop_token stop) { WatchAgent(stop); });
        }
    }
    // Makes a watcher already in poll start a new round with the new sink and descriptor at once.
    const std::uint64_t one = 1;
    (void)!::write(watcher_wake_, &one, sizeof one);
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    if (agent == nullptr || event == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    return MapEvent(false, event);
}
// An empty sink has a null set function, which the watcher tests for before calling. The watcher
// itself keeps running.
std::uint32_t DeviceBackend::unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink*) {
    if (agent == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(sessions_mutex_);
    unload_sink_ = {};
    return NFX_SUCCESS;
}
std::uint32_t DeviceBackend::mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    if (agent == nullptr || event == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    return MapEvent(true, event);
}
std::uint32_t DeviceBackend::unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink*) {
    if (agent == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::uint32_t handle;
    {
        // The handle is taken and zeroed in one locked step, so a second unmap finds 0 and sends
        // nothing. The request follows outside the lock because it may wait for the daemon.
        std::lock_guard lock(sessions_mutex_);
        pnp_sink_ = {};
        handle = pnp_handle_;
        pnp_handle_ = 0;
    }
    if (handle != 0) {
        std::vector<std::uint8_t> in(4);
        PutLe32(in.data(), handle);
        (void)Result(VXD_IOCTL_CLEAR_PNP_EVENT, in);
    }
    return NFX_SUCCESS;
}
std::uint32_t DeviceBackend::NFXOpenVxDHandle(const NfxEventSink* event) {
    // Opens nothing: the result merely says whether an event was given, 1 for yes and 0 for no.
    return event != nullptr ? 1u : 0u;
}

// ---------------------------------------------------------------- sessions
namespace {

// Reads the records the engine published and moves the read index past them.
template <typename Deliver>
void DrainRing(std::uint8_t* base, std::size_t size, std::uint32_t read_at, std::uint32_t write_at,
               std::uint32_t records_at, std::uint32_t capacity_at, std::uint32_t record_size,
               Deliver&& deliver) {
    // The layout is read from shared memory and checked before use. Dividing the remaining space
    // avoids an overflow that multiplying capacity by the record size could cause: with 1,064
    // bytes, records at 64 and 100 bytes each there is room for 10, so a capacity of 11 is
    // refused.
    const std::uint32_t capacity = Le32(base + capacity_at);
    const std::uint32_t records = Le32(base + records_at);
    if (capacity == 0 || records > size || (size - records) / record_size < capacity) return;
    std::uint32_t read = Le32(base + read_at);
    // Limits one pass to a ring's worth of records, so an engine that keeps writing cannot hold
    // the thread in this loop.
    for (std::uint32_t guard = 0; guard < capacity; ++guard) {
        // Read again for each record, so those published during the pass are taken too. Equal
        // indexes mean an empty ring, and a read index outside the ring ends the pass before it is
        // used as an offset.
        const std::uint32_t write = Le32(base + write_at);
        if (read >= capacity || read == write) break;
        // The record is copied out before the read index moves, because the engine may reuse the
        // slot from then on.
        std::vector<std::uint8_t> record(base + records + std::size_t{read} * record_size,
                                         base + records + std::size_t{read + 1} * record_size);
        // Wraps at the end: with a capacity of 8, slot 7 is followed by slot 0. The index is
        // stored before deliver runs, so a slow callback does not keep the slot occupied.
        read = (read + 1) % capacity;
        PutLe32(base + read_at, read);
        deliver(record);
    }
}

// Takes over the descriptor and closes it whether or not the mapping succeeds; an existing mapping
// outlives its descriptor. The output is filled on success only, so after a failure it still reads
// as no buffer.
bool MapShared(int fd, std::uint32_t id, std::size_t size, Mapped& out) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    out.id = id;
    out.data = static_cast<std::uint8_t*>(p);
    out.size = size;
    return true;
}

}  // namespace

// Builds a session in a fixed order: buffers and events, ring headers, registration with the
// engine, threads, and last the entry in the map. Delivery does not begin here; the threads leave
// the rings alone until subscribeNFXEvents.
std::uint32_t DeviceBackend::startSession(NfxSessionBlock* block) {
    if (block == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // A block can carry one session at a time, and a caller must start with session_handle at 0;
    // leftover contents there are refused.
    if (Find(block) != nullptr || block->session_handle != 0) return NFX_ERROR_INVALID_PARAMETER;
    auto session = std::make_unique<Session>();
    session->block = block;
    session->adapter = block->adapter_number;
    // The block's sizes are counts of records. A request for 1 becomes 4 and one for 10,000
    // becomes 4,096, which also keeps the byte sizes computed below within bounds.
    session->alert_capacity = std::clamp(block->alert_buffer_size, kMinRing, kMaxRing);
    session->capture_capacity = std::clamp(block->packet_buffer_size, kMinRing, kMaxRing);
    auto allocate = [&](std::uint32_t size, Mapped& out) {
        std::vector<std::uint8_t> in(VXD_SHARED_REQUEST_SIZE, 0);
        PutLe32(in.data() + VXD_SHARED_SIZE, size);
        in[VXD_SHARED_ADAPTER] = session->adapter;
        Reply r = Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, in, VXD_SHARED_REQUEST_SIZE);
        // The reply has to bring both the buffer's id and a descriptor to map. Should it be
        // incomplete, a descriptor that did arrive is closed here, as MapShared will not get to
        // see it.
        if (!r.ok || r.bytes != VXD_SHARED_REQUEST_SIZE || r.fd < 0) {
            if (r.fd >= 0) ::close(r.fd);
            return false;
        }
        return MapShared(r.fd, Le32(r.out.data() + VXD_SHARED_POINTER), size, out);
    };
    // Both outputs are written through references as soon as they are known, so a failure at the
    // daemon still leaves the eventfd where StopLocked can close it.
    auto make_event = [&](int& fd, std::uint32_t& handle) {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        handle = fd >= 0 ? OpenEvent(fd) : 0;
        return handle != 0;
    };
    session->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    session->queue_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Evaluation stops at the first failure, leaving later members at their defaults of -1, 0 or
    // null.
    if (session->stop_fd < 0 || session->queue_fd < 0 ||
        !allocate(VXD_RING_HEADER_SIZE + session->alert_capacity * VXD_LOG_SIZE, session->alerts) ||
        !allocate(VXD_CAPTURE_HEADER_SIZE + session->capture_capacity * VXD_CAPTURE_RECORD,
                  session->captures) ||
        !make_event(session->alert_fd, session->alert_event) ||
        !make_event(session->capture_fd, session->capture_event)) {
        // The half-built session goes into the map so that StopLocked can undo it like a running
        // one. StopLocked expects this mutex to be held, and releases and retakes it itself.
        std::lock_guard lock(sessions_mutex_);
        sessions_[block] = std::move(session);
        (void)StopLocked(block);
        return NFX_ERROR_NO_DRIVER;
    }
    // The headers must be complete before the alert ring is attached below: the engine needs the
    // record offset and capacity, and DrainRing refuses a ring whose capacity is 0.
    PutLe32(session->alerts.data + VXD_RING_RECORDS, VXD_RING_HEADER_SIZE);
    PutLe32(session->alerts.data + VXD_RING_EVENT, session->alert_event);
    PutLe32(session->alerts.data + VXD_RING_CAPACITY, session->alert_capacity);
    PutLe32(session->captures.data + VXD_CAPTURE_RECORDS, VXD_CAPTURE_HEADER_SIZE);
    PutLe32(session->captures.data + VXD_CAPTURE_EVENT, session->capture_event);
    PutLe32(session->captures.data + VXD_CAPTURE_CAPACITY, session->capture_capacity);
    std::vector<std::uint8_t> events(VXD_CLIENT_EVENTS_SIZE, 0);
    PutLe32(events.data() + VXD_CLIENT_EVENT1, session->alert_event);
    PutLe32(events.data() + VXD_CLIENT_EVENT2, session->capture_event);
    events[VXD_CLIENT_EVENTS_ADAPTER] = session->adapter;
    (void)Call(VXD_IOCTL_REGISTER_CLIENT_EVENTS, events, 0);
    session->thread_handle = Basic(VXD_IOCTL_SET_OWNER, block, 0);
    if (const std::uint32_t result = Basic(VXD_IOCTL_SET_ALERT_RING, block, session->alerts.id);
        result != 0) {
        std::lock_guard lock(sessions_mutex_);
        sessions_[block] = std::move(session);
        (void)StopLocked(block);
        return result;
    }
    // The unique_ptr is moved into the map later, but the object stays at the same address, so the
    // threads can keep this pointer.
    Session* s = session.get();
    // The stop event stays set once written: both threads see it and end.
    s->drain = std::jthread([s](std::stop_token stop) {
        // The drain thread must run as soon as the engine signals: the capture ring has only a few
        // slots, and a busy machine would otherwise let the engine fill it before this thread is
        // scheduled. It asks for the lowest real-time priority (it only copies records); without
        // the right to, it runs at the normal priority.
        sched_param priority{};
        priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        // Frames drained but not yet handed to the queue. The drain thread never waits for the
        // queue's lock, which the delivery thread (of a lower priority) may hold while it is kept
        // from running: it tries the lock, and keeps what it drained until it gets it.
        std::deque<std::vector<std::uint8_t>> pending;
        // The local offset, read again every second (reading it takes the C library's time-zone
        // lock, which other threads take too).
        std::int64_t offset = 0;
        // Needed beside the time stamp, since offset_read has no meaning before the first reading.
        bool offset_known = false;
        std::chrono::steady_clock::time_point offset_read;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{s->stop_fd, POLLIN, 0}, {s->capture_fd, POLLIN, 0}};
            // With frames still waiting for the queue's lock the thread tries again after 1 ms;
            // otherwise it sleeps until an event or for a second.
            if (::poll(fds, 2, pending.empty() ? 1000 : 1) < 0 && errno != EINTR) return;
            std::uint64_t count;
            // Resets the event before the ring is read. A signal that comes during the pass then
            // causes another round and is not lost.
            if (fds[1].revents & POLLIN) (void)!::read(s->capture_fd, &count, sizeof count);
            if (stop.stop_requested()) return;
            // The event has been reset by now, which is why subscribeNFXEvents writes to it after
            // setting the flag.
            if (!s->subscribed.load()) continue;
            const auto now = std::chrono::steady_clock::now();
            if (!offset_known || now - offset_read >= std::chrono::seconds(1)) {
                offset = platform::LocalTimeOffsetSeconds();
                offset_read = now;
                offset_known = true;
            }
            // The engine stamps captures with its own clock, which keeps local time; the monitor
            // record carries UTC except on the Windows 9x family, whose service converts it.
            const std::int64_t local_offset = platform::IsWin9xFamily() ? 0 : offset;
            DrainRing(s->captures.data, s->captures.size, VXD_CAPTURE_READ, VXD_CAPTURE_WRITE,
                      VXD_CAPTURE_RECORDS, VXD_CAPTURE_CAPACITY, VXD_CAPTURE_RECORD,
                      [&](std::vector<std::uint8_t>& record) {
                          // The same limit as the queue's, so memory stays bounded while the
                          // delivery thread holds the lock. The frame is already out of the ring
                          // at this point and is counted as lost.
                          if (pending.size() >= kMonitorQueueFrames) {
                              s->monitor_lost.fetch_add(1);
                              return;
                          }
                          // The length comes from shared memory and is cut to the largest frame a
                          // slot can hold. The record then shrinks from slot size to header plus
                          // frame, so the callback does not get the unused rest.
                          const std::uint32_t length =
                              std::min(Le32(record.data() + NFX_MONITOR_LENGTH_OFFSET),
                                       VXD_CAPTURE_FRAME_MAX);
                          record.resize(VXD_CAPTURE_FRAME + length);
                          // Computed in 64 bits because the difference can be negative. A stamp of
                          // 1,000,000 with an offset of 3,600 gives 996,400; a stamp of 100 gives
                          // -3,500 and is stored as 0 instead of wrapping to a huge time.
                          const std::int64_t seconds =
                              std::int64_t{Le32(record.data() + NFX_MONITOR_SECONDS_OFFSET)} -
                              local_offset;
                          PutLe32(record.data() + NFX_MONITOR_SECONDS_OFFSET,
                                  static_cast<std::uint32_t>(std::max<std::int64_t>(seconds, 0)));
                          pending.push_back(std::move(record));
                      });
            if (pending.empty()) continue;
            std::unique_lock lock(s->queue_mutex, std::try_to_lock);
            // Nothing is lost by going round again: pending keeps the frames, and being non-empty
            // it shortens the next wait.
            if (!lock.owns_lock()) continue;
            for (auto& record : pending) {
                // Drops the newest frames when the callback falls behind, and keeps the order of
                // those already queued.
                if (s->monitor_queue.size() >= kMonitorQueueFrames) {
                    s->monitor_lost.fetch_add(1);
                } else {
                    s->monitor_queue.push_back(std::move(record));
                }
            }
            pending.clear();
            // Unlocked before the signal, so the delivery thread does not wake just to wait for
            // this lock.
            lock.unlock();
            const std::uint64_t one = 1;
            (void)!::write(s->queue_fd, &one, sizeof one);
        }
    });
    // Runs the caller's callbacks, alerts first and then the queued frames. A callback that takes
    // long holds up later callbacks but not the emptying of the capture ring.
    s->delivery = std::jthread([s](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fds[3] = {
                {s->stop_fd, POLLIN, 0}, {s->alert_fd, POLLIN, 0}, {s->queue_fd, POLLIN, 0}};
            if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return;
            std::uint64_t count;
            // Starts at 1 to leave the stop event unread: it has to stay set for the other thread
            // as well.
            for (std::size_t i = 1; i < 3; ++i) {
                if (fds[i].revents & POLLIN) (void)!::read(fds[i].fd, &count, sizeof count);
            }
            if (stop.stop_requested()) return;
            if (!s->subscribed.load()) continue;
            DrainRing(s->alerts.data, s->alerts.size, VXD_RING_READ, VXD_RING_WRITE,
                      VXD_RING_RECORDS, VXD_RING_CAPACITY, VXD_LOG_SIZE,
                      [&](std::vector<std::uint8_t>& record) {
                          NfxDriverAlert alert;
                          ToDriverAlert(record.data(), alert);
                          if (s->block->alert_callback != nullptr) {
                              s->block->alert_callback(s->block, &alert);
                          }
                      });
            // Takes one record per lock and runs the callback unlocked, so the drain thread can
            // add frames while the caller works on this one.
            for (;;) {
                std::vector<std::uint8_t> record;
                {
                    std::lock_guard lock(s->queue_mutex);
                    if (s->monitor_queue.empty()) break;
                    record = std::move(s->monitor_queue.front());
                    s->monitor_queue.pop_front();
                }
                if (s->block->monitor_callback != nullptr) {
                    s->block->monitor_callback(s->block, record.data(),
                                               static_cast<std::uint32_t>(record.size()));
                }
                // Checked after each record, so stopping waits for one callback at most and not
                // for the whole queue; what is left is discarded with the session.
                if (stop.stop_requested()) return;
            }
        }
    });
    // Stored before the session enters the map, so any call that finds the session can already
    // compare against it.
    s->delivery_id = s->delivery.get_id();
    block->session_handle = 1;
    std::lock_guard lock(sessions_mutex_);
    sessions_[block] = std::move(session);
    return NFX_SUCCESS;
}

// Undoes a session, whole or half-built, since each step passes over what was never set up. It
// returns with the mutex held again, as the callers' lock guards will unlock it.
std::uint32_t DeviceBackend::StopLocked(NfxSessionBlock* block) {
    // Called with sessions_mutex_ held; takes the session out before the slow steps.
    auto it = sessions_.find(block);
    if (it == sessions_.end()) return NFX_ERROR_ALREADY_STOPPED;
    std::unique_ptr<Session> s = std::move(it->second);
    sessions_.erase(it);
    // A callback still running may call a method that uses Find, which needs this mutex; joining
    // its thread with the mutex held could then never finish. With the entry erased first, a
    // second stop finds no session and returns NFX_ERROR_ALREADY_STOPPED.
    sessions_mutex_.unlock();
    // Both stops are requested before the event is written, so a thread woken by it sees the
    // request at its next check.
    s->drain.request_stop();
    s->delivery.request_stop();
    if (s->stop_fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(s->stop_fd, &one, sizeof one);
    }
    // The threads must be gone before the buffers, events and descriptors they use are given up
    // below.
    if (s->drain.joinable()) s->drain.join();
    if (s->delivery.joinable()) s->delivery.join();
    std::vector<std::uint8_t> events(VXD_CLIENT_EVENTS_SIZE, 0);
    events[VXD_CLIENT_EVENTS_ADAPTER] = s->adapter;
    (void)Call(VXD_IOCTL_UNREGISTER_CLIENT_EVENTS, events, 0);
    // The alert ring is detached with id 0 before its buffer is freed, so the engine is no longer
    // pointed at it.
    if (s->alerts.id != 0) (void)Basic(VXD_IOCTL_SET_ALERT_RING, block, 0);
    for (Mapped* m : {&s->alerts, &s->captures, &s->connections}) {
        if (m->id == 0) continue;
        std::vector<std::uint8_t> in(VXD_SHARED_REQUEST_SIZE, 0);
        PutLe32(in.data() + VXD_SHARED_POINTER, m->id);
        (void)Result(VXD_IOCTL_FREE_SHARED_BUFFER, in);
    }
    CloseEvent(s->alert_event);
    CloseEvent(s->capture_event);
    // Closed last, after the daemon has been asked to drop its event handles.
    for (int fd : {s->alert_fd, s->capture_fd, s->stop_fd, s->queue_fd}) {
        if (fd >= 0) ::close(fd);
    }
    // Makes the block acceptable to startSession again.
    block->session_handle = 0;
    sessions_mutex_.lock();
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::getNFXServiceThreadId(NfxSessionBlock* block,
                                                   std::uint32_t* thread_id) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    if (thread_id == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    *thread_id = s->thread_handle;
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::subscribeNFXEvents(NfxSessionBlock* block) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    // Set before the two writes, so the threads they wake find it true and read their rings.
    s->subscribed = true;
    const std::uint64_t one = 1;
    // Deliver what waited: alerts, and captures the engine may be holding frames back for.
    (void)!::write(s->alert_fd, &one, sizeof one);
    (void)!::write(s->capture_fd, &one, sizeof one);
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::unsubscribeNFXEvents(NfxSessionBlock* block) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    // The threads look at the flag once per round, so a pass under way still finishes and
    // callbacks may run shortly after this returns. Frames already queued stay there until the
    // session is subscribed again or stopped.
    s->subscribed = false;
    return NFX_SUCCESS;
}

// Needs no running session, just the adapter number in the block. A nonzero answer from the engine
// is not treated as an error, apart from the code for a lost driver.
std::uint32_t DeviceBackend::syncAdapterStatus(NfxSessionBlock* block, std::uint32_t status) {
    if (block == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    const std::uint32_t result = Basic(VXD_IOCTL_SET_ADAPTER_FLAGS, block, status);
    return result == NFX_ERROR_NO_DRIVER ? result : NFX_SUCCESS;
}

std::uint32_t DeviceBackend::purgeFilters(NfxSessionBlock* block) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    // Here the engine's number is passed on as the result, unlike in syncAdapterStatus and
    // sendNFXServiceShutdown.
    return Basic(VXD_IOCTL_PURGE_FILTERS, block, 0);
}

std::uint32_t DeviceBackend::sendNFXServiceShutdown(NfxSessionBlock* block) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    const std::uint32_t result = Basic(VXD_IOCTL_MARK_DETACHED, block, 0);
    return result == NFX_ERROR_NO_DRIVER ? result : NFX_SUCCESS;
}

std::uint32_t DeviceBackend::stopSession(NfxSessionBlock* block) {
    if (block == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_ALREADY_STOPPED;
    // Checked before anything is taken down, so a callback that tries this leaves the session
    // running and intact.
    if (std::this_thread::get_id() == s->delivery_id) return NFX_ERROR_WRONG_THREAD;
    std::lock_guard lock(sessions_mutex_);
    return StopLocked(block);
}

std::uint32_t DeviceBackend::releaseAdapter(NfxSessionBlock* block) {
    if (block == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // A session still running is stopped first, while its adapter is owned. Without one the
    // release is sent all the same, so this also works after stopSession.
    if (Session* s = Find(block); s != nullptr) {
        if (std::this_thread::get_id() == s->delivery_id) return NFX_ERROR_WRONG_THREAD;
        std::lock_guard lock(sessions_mutex_);
        (void)StopLocked(block);
    }
    const std::uint32_t result = Basic(VXD_IOCTL_RELEASE_OWNER, block, 0);
    return result == NFX_ERROR_NO_DRIVER ? result : NFX_SUCCESS;
}

std::uint32_t DeviceBackend::setAdapterDataSet(NfxSessionBlock* block,
                                               const NfxAdapterDataSet* data_set) {
    if (block == nullptr || data_set == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(sizeof *data_set);
    std::memcpy(in.data(), data_set, in.size());
    // Bounds the address count before the engine gets the block. The adapter number is sent as it
    // stands in the data set, not taken from the session block.
    if (in[VXD_ADDRESS_BLOCK_COUNT] > NFX_MAX_IP_ADDRESSES) return NFX_ERROR_INVALID_PARAMETER;
    const Reply r = Call(VXD_IOCTL_SET_ADAPTER_ADDRESSES, in, 0);
    return r.ok ? NFX_SUCCESS : NFX_ERROR_NO_DRIVER;
}

std::uint32_t DeviceBackend::getHardwareAddress(NfxSessionBlock* block,
                                                std::uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) {
    if (block == nullptr || address == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(VXD_MAC_REPLY_SIZE, 0);
    in[0] = block->adapter_number;
    const Reply r = Call(VXD_IOCTL_GET_MAC_ADDRESS, in, VXD_MAC_REPLY_SIZE);
    if (!r.ok || r.bytes != VXD_MAC_REPLY_SIZE) return NFX_ERROR_NO_DRIVER;
    std::memcpy(address, r.out.data(), VXD_MAC_REPLY_SIZE);
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::setNfxCacheTimeout(NfxSessionBlock* block,
                                                const std::uint8_t* timeout) {
    if (block == nullptr || timeout == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // Sends the single byte alone, with no adapter number; the block is tested for null but not
    // looked up.
    return Result(VXD_IOCTL_SET_DNS_LIFETIME, {*timeout});
}

// ---------------------------------------------------------------- records and features
std::uint32_t DeviceBackend::getNFXCRTable(NfxSessionBlock* block, NfxCRTable* table, std::uint32_t,
                                           std::uint32_t) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    // A null records pointer is accepted along with a count of 0; nothing is written then and the
    // count stays 0.
    if (table == nullptr || (table->count > 0 && table->records == nullptr)) {
        return NFX_ERROR_INVALID_PARAMETER;
    }
    std::vector<std::uint8_t> in(VXD_CONN_REQUEST_SIZE, 0);
    in[VXD_CONN_REQUEST_ADAPTER] = s->adapter;
    // Asks for at least one slot, so the reply has room for a first view even when no connection
    // buffer is attached.
    const std::uint32_t room = std::max(s->connection_capacity, 1u) * VXD_SNAPSHOT_SLOT;
    const Reply r = Call(VXD_IOCTL_READ_CONNECTIONS, in, room);
    if (!r.ok) return NFX_ERROR_NO_DRIVER;
    const std::uint32_t slots = std::min(r.bytes, room) / VXD_SNAPSHOT_SLOT;
    // The number of live connections stands in the first slot's view, so it is read only if there
    // is a first slot.
    const std::uint32_t live = slots > 0 ? Le16(r.out.data() + VXD_VIEW_COUNT) : 0;
    // The engine hands back every slot of its table in its index's order: a connection sits
    // wherever its key hashed to, and a slot whose two addresses are 0 is free. The caller's
    // records are filled from the first, with the connections only.
    std::uint16_t written = 0;
    // Ends at the first of three limits: the slots received, the caller's room or the live count.
    // With 3 live connections among 512 slots and room for 2, two records are written and the
    // count returned is 2.
    for (std::uint32_t i = 0; i < slots && written < table->count && written < live; ++i) {
        const std::uint8_t* view = r.out.data() + std::size_t{i} * VXD_SNAPSHOT_SLOT;
        if (Le32(view + VXD_VIEW_ADDR_A) == 0 && Le32(view + VXD_VIEW_ADDR_B) == 0) continue;
        NfxActivityRecord record{};
        std::memcpy(&record, view, VXD_VIEW_SIZE);
        // The view's count word is the engine's; the caller's record has its own words there.
        std::memset(reinterpret_cast<std::uint8_t*>(&record) + VXD_VIEW_COUNT, 0,
                    VXD_VIEW_SIZE - VXD_VIEW_COUNT);
        // Copied as bytes from a zeroed local record, so fields beyond the engine's view reach the
        // caller as 0.
        std::memcpy(&table->records[written++], &record, sizeof record);
    }
    table->count = written;
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::subscribeNFXCRMeters(NfxSessionBlock* block, std::uint32_t,
                                                  std::uint32_t) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    if (s->connections.id != 0) return NFX_SUCCESS;
    const std::uint32_t capacity = kDefaultConnections;
    // The header, two connection areas of 512 views each (1,024 together) and four event records.
    // The offset written to VXD_RING_RECORDS below must follow the same sum.
    const std::uint32_t size =
        VXD_CONNBUF_HEADER_SIZE + 2 * capacity * VXD_VIEW_SIZE + VXD_LOG_SIZE * kMinRing;
    std::vector<std::uint8_t> in(VXD_SHARED_REQUEST_SIZE, 0);
    PutLe32(in.data() + VXD_SHARED_SIZE, size);
    in[VXD_SHARED_ADAPTER] = s->adapter;
    Reply r = Call(VXD_IOCTL_ALLOC_SHARED_BUFFER, in, VXD_SHARED_REQUEST_SIZE);
    if (!r.ok || r.bytes != VXD_SHARED_REQUEST_SIZE || r.fd < 0 ||
        !MapShared(r.fd, Le32(r.out.data() + VXD_SHARED_POINTER), size, s->connections)) {
        return NFX_ERROR_NO_DRIVER;
    }
    // The layout is written before the buffer is attached, so the engine finds the capacities in
    // place when it first looks.
    PutLe32(s->connections.data + VXD_CONNBUF_CAPACITY, capacity);
    // Its event-ring records (snapshot ready, table full) lie behind both connection areas.
    PutLe32(s->connections.data + VXD_RING_RECORDS,
            VXD_CONNBUF_HEADER_SIZE + 2 * capacity * VXD_VIEW_SIZE);
    PutLe32(s->connections.data + VXD_RING_CAPACITY, kMinRing);
    std::vector<std::uint8_t> attach(VXD_CONN_REQUEST_SIZE, 0);
    attach[VXD_CONN_REQUEST_ADAPTER] = s->adapter;
    PutLe32(attach.data() + VXD_CONN_REQUEST_BUFFER, s->connections.id);
    const std::uint32_t result = Result(VXD_IOCTL_ATTACH_CONNECTION_BUFFER, attach);
    // Set after the engine accepted the buffer; until then getNFXCRTable asks for a single slot.
    if (result == 0) s->connection_capacity = capacity;
    return result;
}

std::uint32_t DeviceBackend::unsubscribeNFXCRMeters(NfxSessionBlock* block, std::uint32_t,
                                                    std::uint32_t) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    std::vector<std::uint8_t> in(VXD_CONN_REQUEST_SIZE, 0);
    in[VXD_CONN_REQUEST_ADAPTER] = s->adapter;
    const std::uint32_t result = Result(VXD_IOCTL_DETACH_CONNECTION_BUFFER, in);
    s->connection_capacity = 0;
    return result;
}

std::uint32_t DeviceBackend::setNFXCRMeters(NfxSessionBlock* block, std::uint32_t thread_id,
                                            std::uint32_t process_id, std::uint8_t mode) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    // Turning tracking on needs a connection buffer, so one is attached first and its failure ends
    // the call. Mode 0 goes straight to the engine and does not create one.
    if (mode != 0 && s->connection_capacity == 0) {
        if (const std::uint32_t r = subscribeNFXCRMeters(block, thread_id, process_id); r != 0) {
            return r;
        }
    }
    std::vector<std::uint8_t> in(VXD_CONN_REQUEST_SIZE, 0);
    in[VXD_CONN_REQUEST_ADAPTER] = s->adapter;
    in[VXD_CONN_REQUEST_MODE] = mode;
    return Result(VXD_IOCTL_SET_CONNECTION_TRACKING, in);
}

std::uint32_t DeviceBackend::setInboundConnections(NfxSessionBlock* block, std::uint8_t option) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    return Basic(VXD_IOCTL_SET_FILTER_MODE, block, option);
}

std::uint32_t DeviceBackend::setAutosenseMode(NfxSessionBlock* block, std::uint8_t option) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    const std::uint32_t result = Basic(VXD_IOCTL_SET_ADDRESS_REPORTING, block, option);
    // The engine's answer is not passed on as an error here, in contrast to setInboundConnections,
    // which returns it unchanged.
    return result == NFX_ERROR_NO_DRIVER ? result : NFX_SUCCESS;
}

std::uint32_t DeviceBackend::getTrafficMeters(NfxSessionBlock* block,
                                              NfxTrafficMeterBlock* meters) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (meters == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // The caller's block is sent as the request, so what it holds on entry reaches the engine; its
    // first byte is replaced by the session's adapter.
    std::vector<std::uint8_t> in(sizeof *meters);
    std::memcpy(in.data(), meters, in.size());
    in[0] = block->adapter_number;
    const Reply r = Call(VXD_IOCTL_GET_STATISTICS, in, sizeof *meters);
    // The caller's meters are left untouched unless a complete block came back.
    if (!r.ok || r.bytes != sizeof *meters) return NFX_ERROR_NO_DRIVER;
    std::memcpy(meters, r.out.data(), sizeof *meters);
    meters->adapter_number = block->adapter_number;
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::setTrafficMeters(NfxSessionBlock* block,
                                              const NfxTrafficMeterBlock* meters) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (meters == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(sizeof *meters);
    std::memcpy(in.data(), meters, in.size());
    // Overrides whatever adapter the caller's copy names, so the values go to the session's own
    // adapter.
    in[0] = block->adapter_number;
    return Result(VXD_IOCTL_SET_STATISTICS, in);
}

std::uint32_t DeviceBackend::disableApplicationFilters(NfxSessionBlock* block) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    // The request is one byte long, the adapter number.
    return Result(VXD_IOCTL_SUSPEND_APP_FILTERS, {block->adapter_number});
}

std::uint32_t DeviceBackend::resumeApplicationFilters(NfxSessionBlock* block) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    return Result(VXD_IOCTL_RESUME_APP_FILTERS, {block->adapter_number});
}

// ---------------------------------------------------------------- filters
namespace {

// The ring a rule's records go to: capture rules (kinds 3 and 4) to the capture ring, the rest to
// the alert ring.
std::uint32_t RingOf(std::uint8_t kind, const DeviceBackend::Session& s);

}  // namespace

std::uint32_t DeviceBackend::setFilter(NfxSessionBlock* block, const std::uint8_t* command,
                                       std::uint32_t length) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    // The minimum length guarantees that the adapter byte, the ring field and the rule's kind lie
    // inside the copy before they are touched.
    if (command == nullptr || length < VXD_RECORD_FIXED) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(command, command + length);
    in[0] = s->adapter;
    // The ring is named by an engine id that the caller does not have, so the field is filled in
    // here and whatever stood there is overwritten.
    PutLe32(in.data() + VXD_RECORD_RING, RingOf(in[VXD_RECORD_BODY + VXD_BODY_KIND], *s));
    return Result(VXD_IOCTL_ADD_FILTER, in);
}

std::uint32_t DeviceBackend::editFilter(NfxSessionBlock* block, const std::uint8_t* command,
                                        std::uint32_t length) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    if (command == nullptr || length < VXD_RECORD_FIXED) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(command, command + length);
    // Same treatment as in setFilter: an edit may change the rule's kind and with it the ring its
    // records belong to.
    in[0] = s->adapter;
    PutLe32(in.data() + VXD_RECORD_RING, RingOf(in[VXD_RECORD_BODY + VXD_BODY_KIND], *s));
    return Result(VXD_IOCTL_EDIT_FILTER, in);
}

std::uint32_t DeviceBackend::deleteFilter(NfxSessionBlock* block, const std::uint32_t* filter_id) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (filter_id == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // Sends the id by value; the engine's number is the result.
    return Basic(VXD_IOCTL_DELETE_FILTER, block, *filter_id);
}

std::uint32_t DeviceBackend::setFilterList(NfxSessionBlock* block, const std::uint8_t* list,
                                           std::uint32_t length) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    if (list == nullptr || length < VXD_TABLE_HEADER) return NFX_ERROR_INVALID_PARAMETER;
    // The caller's list is const, and the adapter and every ring field reached by the walk are
    // rewritten, hence the copy.
    std::vector<std::uint8_t> in(list, list + length);
    in[VXD_TABLE_ADAPTER] = s->adapter;
    // Each entry's ring, walked as the engine walks the list.
    const std::uint32_t count = Le16(in.data() + VXD_TABLE_COUNT);
    std::size_t offset = VXD_TABLE_HEADER;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Requires the fixed part of an entry to fit before its fields are read. offset never
        // passes the end of the list, so the subtraction cannot wrap.
        if (in.size() - offset < VXD_ENTRY_HEADER + VXD_BODY_SIZE) break;
        const std::uint8_t* body = in.data() + offset + VXD_ENTRY_HEADER;
        PutLe32(in.data() + offset + VXD_ENTRY_RING, RingOf(body[VXD_BODY_KIND], *s));
        // The bytes that follow the fixed body: host list, keywords and two per port. With 8 host
        // bytes, 5 keyword bytes and 3 ports that is 8 + 5 + 6 = 19. The sum is made in size_t,
        // wider than the 16-bit fields it adds.
        const std::size_t variable = std::size_t{Le32(body + VXD_BODY_HOST_LIST_BYTES)} +
                                     Le16(body + VXD_BODY_KEYWORD_BYTES) +
                                     2u * std::size_t{Le16(body + VXD_BODY_APP_PORT_COUNT)};
        // An entry claiming more than the list holds ends the walk. The list is sent regardless,
        // and the engine's answer becomes the result.
        if (variable > in.size() - offset - VXD_ENTRY_HEADER - VXD_BODY_SIZE) break;
        offset += VXD_ENTRY_HEADER + VXD_BODY_SIZE + variable;
    }
    return Result(VXD_IOCTL_SET_FILTER_TABLE, in);
}

std::uint32_t DeviceBackend::setIATList(NfxSessionBlock* block, const std::uint8_t* list,
                                        std::uint32_t length) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    // The length must match exactly; a shorter or longer list is refused before anything is sent.
    if (list == nullptr || length != NFX_FILE_TYPE_LIST_SIZE) return NFX_ERROR_INVALID_PARAMETER;
    return Result(VXD_IOCTL_SET_ATTACHMENT_EXTENSIONS,
                  std::vector<std::uint8_t>(list, list + length));
}

std::uint32_t DeviceBackend::setIFTList(NfxSessionBlock* block, const std::uint8_t* list,
                                        std::uint32_t length) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (list == nullptr || length != NFX_FILE_TYPE_LIST_SIZE) return NFX_ERROR_INVALID_PARAMETER;
    return Result(VXD_IOCTL_SET_SKIP_EXTENSIONS, std::vector<std::uint8_t>(list, list + length));
}

std::uint32_t DeviceBackend::setICTList(NfxSessionBlock* block, const std::uint8_t* list,
                                        std::uint32_t length) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    // Checked against the size of the content-type list, which has its own constant apart from the
    // two file-type lists.
    if (list == nullptr || length != NFX_CONTENT_TYPE_LIST_SIZE) {
        return NFX_ERROR_INVALID_PARAMETER;
    }
    return Result(VXD_IOCTL_SET_MIME_TYPES, std::vector<std::uint8_t>(list, list + length));
}

std::uint32_t DeviceBackend::queryFilterListOids(NfxSessionBlock* block, std::uint8_t* buffer,
                                                 std::uint32_t size) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (buffer == nullptr || size < VXD_TABLE_HEADER) return NFX_ERROR_INVALID_PARAMETER;
    std::uint32_t maximum = 0;
    // The engine is asked for room for every possible id, whatever the caller's buffer holds, so
    // the size of its maximum has to be known first.
    if (const std::uint32_t r = queryMaxFilters(0, &maximum); r != 0) return r;
    const std::uint32_t needed = VXD_ID_LIST_SIZE(maximum);
    std::vector<std::uint8_t> in(needed, 0);
    in[VXD_TABLE_ADAPTER] = block->adapter_number;
    // Read from the caller's buffer before the answer overwrites it; it selects the table whose
    // ids are listed.
    in[VXD_TABLE_TABLE] = buffer[VXD_TABLE_TABLE];
    const Reply r = Call(VXD_IOCTL_LIST_FILTER_IDS, in, needed);
    if (!r.ok || r.bytes != needed) return NFX_ERROR_NO_DRIVER;
    // The ids that fit the caller's buffer; the count says how many were written.
    constexpr std::uint32_t kIdSize = sizeof(std::uint32_t);
    const std::uint32_t fit = std::min<std::uint32_t>(Le16(r.out.data() + VXD_TABLE_COUNT),
                                                      (size - VXD_TABLE_HEADER) / kIdSize);
    // Header and ids go over in one copy, after which the count is corrected. With 5 ids in the
    // reply and 10 bytes left behind the header, two ids fit and the count becomes 2.
    std::memcpy(buffer, r.out.data(), VXD_TABLE_HEADER + std::size_t{fit} * kIdSize);
    PutLe16(buffer + VXD_TABLE_COUNT, static_cast<std::uint16_t>(fit));
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::editApplicationFilter(NfxSessionBlock* block,
                                                   const std::uint8_t* buffer,
                                                   std::uint32_t length) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    if (buffer == nullptr || length < 3) return NFX_ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> in(buffer, buffer + length);
    // Just the adapter byte is replaced; the rest goes to the engine as given, once the buffer has
    // at least three bytes.
    in[0] = block->adapter_number;
    return Result(VXD_IOCTL_SET_FILTER_LISTS, in);
}

// Adds two counters without resetting either, so the result is a running total for the session.
// The engine's is read with a relaxed atomic load, which is enough for a number that nothing else
// depends on.
std::uint32_t DeviceBackend::getMonitorRecordsLost(NfxSessionBlock* block, std::uint32_t* lost) {
    Session* s = Find(block);
    if (s == nullptr) return NFX_ERROR_NO_SESSION;
    if (lost == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    // The engine's count of captures that found the ring full, and this library's of those that
    // found its queue full.
    const std::uint32_t in_ring =
        s->captures.data != nullptr
            ? std::atomic_ref<std::uint32_t>(
                  *reinterpret_cast<std::uint32_t*>(s->captures.data + VXD_CAPTURE_LOST))
                  .load(std::memory_order_relaxed)
            : 0;
    *lost = in_ring + s->monitor_lost.load();
    return NFX_SUCCESS;
}

std::uint32_t DeviceBackend::setPromiscuousMode(NfxSessionBlock* block, std::uint32_t on) {
    if (Find(block) == nullptr) return NFX_ERROR_NO_SESSION;
    // Any nonzero value is sent as 1.
    const std::uint32_t result = Basic(VXD_IOCTL_SET_PROMISCUOUS, block, on != 0 ? 1u : 0u);
    return result == NFX_ERROR_NO_DRIVER ? result : NFX_SUCCESS;
}

namespace {
// Returns the engine's buffer id, not a local address, so the ids must come from a started
// session; both rings are allocated before startSession succeeds.
std::uint32_t RingOf(std::uint8_t kind, const DeviceBackend::Session& s) {
    return kind == VXD_KIND_CAPTURE_DROP || kind == VXD_KIND_CAPTURE ? s.captures.id : s.alerts.id;
}
}  // namespace

}  // namespace nfx::nfxsdk
