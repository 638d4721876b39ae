#include "platform/scm/dispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/local_server.h"
#include "platform/base/peer_credentials.h"
#include "platform/scm/internal/control_wire.h"
#include "platform/scm/internal/manager_internal.h"
#include "platform/scm/internal/status_block.h"
#include "platform/scm/sd_notify.h"

namespace nfx::scm {

namespace internal {

std::uint32_t DecideControl(std::uint32_t control, const ServiceStatus& status,
                            bool caller_is_administrator, bool handler_registered) {
    if (control == 0 || control > kLastUserControl) return platform::kErrorInvalidParameter;
    if (control != kControlInterrogate && !caller_is_administrator) {
        return platform::kErrorAccessDenied;
    }
    // A service that has reported stopped is only detaching from its socket.
    if (status.current_state == kServiceStopped) return platform::kErrorServiceNotActive;
    if (!handler_registered) return platform::kErrorServiceCannotAcceptCtrl;
    if (control == kControlInterrogate) return platform::kSuccess;
    if (status.current_state == kServiceStartPending ||
        status.current_state == kServiceStopPending) {
        return platform::kErrorServiceCannotAcceptCtrl;
    }
    if (control >= kFirstUserControl) return platform::kSuccess;
    std::uint32_t required = 0;
    switch (control) {
        case kControlStop:
            required = kAcceptStop;
            break;
        case kControlPause:
        case kControlContinue:
            required = kAcceptPauseContinue;
            break;
        case kControlShutdown:
            required = kAcceptShutdown;
            break;
        case kControlParamChange:
            required = kAcceptParamChange;
            break;
        case kControlSessionChange:
            required = kAcceptSessionChange;
            break;
        default:
            break;
    }
    if ((status.controls_accepted & required) == 0) return platform::kErrorInvalidServiceControl;
    return platform::kSuccess;
}

}  // namespace internal

namespace {

constexpr StatusHandle kTheHandle = 1;

// The one service this process dispatches.
struct DispatcherState {
    std::mutex mutex;                 // guards every member
    std::condition_variable changed;  // a status published, or the service thread's end
    bool active = false;
    bool service_ended = false;
    std::string name;
    ControlHandler handler;
    internal::StatusMapping mapping;
    ServiceStatus last;
};

DispatcherState& State() {
    static DispatcherState state;
    return state;
}

void Publish(DispatcherState& state, const ServiceStatus& status) {
    state.mapping.Write(status, static_cast<std::uint32_t>(::getpid()));
    state.last = status;
    state.changed.notify_all();
}

bool CallerIsAdministrator(int fd) {
    const std::optional<ucred> peer = platform::PeerCredentials(fd);
    return peer.has_value() && platform::PeerIsRootOrSelf(*peer);
}

// A controller sends its request right after connecting; one that does not is dropped after this
// long, and never holds up the others.
constexpr int kRequestDeadlineMs = 250;
// Connections waiting for their request: a few per local user and a bound in all, so that no
// user's flood keeps another user's (or root's) control from being served.
constexpr platform::LocalServerLimits kControlLimits{
    .per_uid = 8, .total = 64, .idle_ms = kRequestDeadlineMs};

// Serves the request waiting on a connection (nothing when it sent none or a malformed one); the
// connection is closed after it either way.
void ServeConnection(DispatcherState& state, int fd) {
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    std::optional<internal::ControlRequest> request;
    if (n > 0 && static_cast<std::size_t>(n) <= sizeof buffer) {
        request = internal::DecodeRecord<internal::ControlRequest>(
            {buffer, static_cast<std::size_t>(n)}, internal::kRequestMagic);
    }
    if (!request) return;
    const bool admin = CallerIsAdministrator(fd);
    ControlHandler handler;
    ServiceStatus before;
    {
        std::lock_guard lock(state.mutex);
        handler = state.handler;
        before = state.last;
    }
    std::uint32_t result =
        internal::DecideControl(request->control, before, admin, static_cast<bool>(handler));
    if (result == platform::kSuccess) {
        SessionNotification session{request->session_id};
        const void* data = request->control == kControlSessionChange ? &session : nullptr;
        handler(request->control, request->event_type, data);
    }
    internal::ControlReply reply{};
    reply.magic = internal::kReplyMagic;
    reply.result = result;
    {
        std::lock_guard lock(state.mutex);
        const ServiceStatusWords words = ToWords(state.last);
        std::memcpy(reply.status, words.data(), sizeof reply.status);
    }
    ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One controller's connection: served once, at its request, then closed.
class ControlClient final : public platform::LocalClient {
public:
    explicit ControlClient(DispatcherState& state) : state_(state) {}
    bool OnReadable(int fd) override {
        ServeConnection(state_, fd);
        return false;
    }

private:
    DispatcherState& state_;
};

int OpenControlSocket(const std::string& path, platform::Status& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = platform::kErrorFilenameExcedRange;
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // The caller holds the status block's exclusive lock: no other process serves this service,
    // so a socket file left at the path is stale.
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = platform::LastErrorStatus();
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        error = platform::LastErrorStatus();
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the liveness lock; a starter may still hold a probe on it for a moment.
bool Attach(internal::StatusMapping& mapping) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!mapping.TryLockExclusive()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The termination signals' count, written by their handler and read by the watcher. Made once and
// never closed, so that a handler that runs at any time writes to this descriptor and no other.
std::atomic<int> g_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void OnTerminationSignal(int) {
    const int saved = errno;
    const std::uint64_t one = 1;
    (void)!::write(g_signal_fd.load(std::memory_order_relaxed), &one, sizeof one);
    errno = saved;
}

// Routes SIGTERM, and SIGINT unless it was inherited ignored, to OnTerminationSignal, and lets this
// thread take them. Returns the count's descriptor, drained; -1 with error set on failure.
int InstallTerminationHandlers(platform::Status& error) {
    static std::once_flag made;
    std::call_once(made, [] { g_signal_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    const int fd = g_signal_fd.load();
    if (fd < 0) {
        error = platform::kErrorNotEnoughMemory;
        return -1;
    }
    std::uint64_t stale = 0;
    (void)!::read(fd, &stale, sizeof stale);
    sigset_t taken;
    ::sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) {
            error = platform::LastErrorStatus();
            return -1;
        }
        if (signal == SIGINT && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnTerminationSignal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) {
            error = platform::LastErrorStatus();
            return -1;
        }
        ::sigaddset(&taken, signal);
    }
    // A mask inherited from the starter must not hold the signals back from every thread.
    (void)::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    return fd;
}

// The watcher thread: turns each termination signal into the termination control, sent like a
// controller sends it, until done_fd is readable. The control is sent once the service no longer
// starts, and only until it has been taken or the service stops.
void WatchTerminationSignals(DispatcherState& state, const std::string& name, std::uint32_t control,
                             int signal_fd, int done_fd) {
    bool finished = false;
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR: a signal of this very kind
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        std::uint64_t count = 0;
        (void)!::read(signal_fd, &count, sizeof count);
        if (finished) continue;
        {
            std::unique_lock lock(state.mutex);
            state.changed.wait(lock, [&state] {
                return state.service_ended || state.last.current_state != kServiceStartPending;
            });
            const std::uint32_t now = state.last.current_state;
            if (state.service_ended || now == kServiceStopPending || now == kServiceStopped) {
                finished = true;
                continue;
            }
        }
        const internal::ControlRequest request{internal::kRequestMagic, control, 0, 0};
        internal::ControlReply reply{};
        const platform::Status sent = internal::SendControl(name, request, reply);
        // A refusal leaves the next signal to try again.
        finished = sent == platform::kErrorServiceNotActive ||
                   (sent == platform::kSuccess && reply.result == platform::kSuccess);
    }
}

void Detach(DispatcherState& state) {
    std::lock_guard lock(state.mutex);
    state.mapping = internal::StatusMapping();  // closing the file drops the liveness lock
    state.handler = nullptr;
    state.active = false;
}

}  // namespace

platform::Status StartServiceCtrlDispatcher(std::string_view service_name,
                                            const std::function<void()>& service_main,
                                            const DispatcherOptions& options) {
    DispatcherState& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (state.active || service_name.empty()) return platform::kErrorInvalidParameter;
        if (const platform::Status s = state.mapping.Open(service_name, true, true); s != 0) {
            return s;
        }
        if (!Attach(state.mapping)) {
            state.mapping = internal::StatusMapping();
            return platform::kErrorServiceAlreadyRunning;
        }
        state.active = true;
        state.service_ended = false;
        state.name = std::string(service_name);
        ServiceStatus starting = state.mapping.Read().status;
        starting.service_type = kServiceWin32OwnProcess;
        starting.current_state = kServiceStartPending;
        starting.controls_accepted = 0;
        Publish(state, starting);
    }
    const std::string path = internal::ControlSocketPath(service_name);
    platform::Status error = platform::kSuccess;
    const int listen_fd = OpenControlSocket(path, error);
    int done_fd = listen_fd >= 0 ? ::eventfd(0, EFD_CLOEXEC) : -1;
    if (listen_fd >= 0 && done_fd < 0) error = platform::LastErrorStatus();
    int signal_fd = -1;
    if (done_fd >= 0 && options.termination_control != 0) {
        signal_fd = InstallTerminationHandlers(error);
        if (signal_fd < 0) {
            ::close(done_fd);
            done_fd = -1;
        }
    }
    if (listen_fd < 0 || done_fd < 0) {
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(path.c_str());
        }
        {
            std::lock_guard lock(state.mutex);
            ServiceStatus stopped = state.last;
            stopped.current_state = kServiceStopped;
            stopped.win32_exit_code = error;
            Publish(state, stopped);
        }
        Detach(state);
        return error;
    }

    std::thread service_thread([&state, &service_main, done_fd] {
        try {
            service_main();
        } catch (...) {
            // The service thread's end is reported below as stopped; nothing crosses here.
        }
        {
            std::lock_guard lock(state.mutex);
            state.service_ended = true;
            state.changed.notify_all();
        }
        const eventfd_t one = 1;
        ::eventfd_write(done_fd, one);
    });
    std::thread watcher;
    if (signal_fd >= 0) {
        watcher = std::thread([&state, &service_name, &options, signal_fd, done_fd] {
            WatchTerminationSignals(state, std::string(service_name), options.termination_control,
                                    signal_fd, done_fd);
        });
    }
    {
        platform::LocalServerHandlers handlers;
        handlers.accept = [&state](int, const ucred&) -> std::unique_ptr<platform::LocalClient> {
            return std::make_unique<ControlClient>(state);
        };
        // The loop ends when the service thread's end is signalled on done_fd. Should it not start
        // (no epoll), controls go unanswered and the dispatcher still waits for the service.
        if (platform::ServeLocalConnections(listen_fd, done_fd, kControlLimits, handlers) != 0) {
            pollfd done{done_fd, POLLIN, 0};
            while (::poll(&done, 1, -1) <= 0 || (done.revents & POLLIN) == 0) {
            }
        }
    }
    service_thread.join();
    // Closing the socket resets a control the watcher may still be waiting on.
    ::close(listen_fd);
    if (watcher.joinable()) watcher.join();
    ::close(done_fd);
    ::unlink(path.c_str());
    ServiceStatus final_status;
    std::string name;
    {
        std::lock_guard lock(state.mutex);
        if (state.last.current_state != kServiceStopped) {
            ServiceStatus stopped = state.last;
            stopped.current_state = kServiceStopped;
            stopped.controls_accepted = 0;
            Publish(state, stopped);
        }
        final_status = state.last;
        name = state.name;
    }
    internal::OnServiceProcessDetached(name);
    Detach(state);
    NotifySystemd(NotificationForStatus(final_status));
    return platform::kSuccess;
}

StatusHandle RegisterServiceCtrlHandlerEx(std::string_view service_name, ControlHandler handler) {
    DispatcherState& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.active || state.name != service_name || !handler) return 0;
    state.handler = std::move(handler);
    return kTheHandle;
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    DispatcherState& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (handle != kTheHandle || !state.active) return false;
        Publish(state, status);
    }
    if (status.current_state != kServiceStopped) NotifySystemd(NotificationForStatus(status));
    return true;
}

}  // namespace nfx::scm
