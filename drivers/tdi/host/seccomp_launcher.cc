#include "drivers/tdi/host/seccomp_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/state_root.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_host {
namespace {

constexpr std::int32_t kConnectionRefused = static_cast<std::int32_t>(0xC0000236u);
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0xC0000022u);
// The largest payload of a datagram the launcher sends in the program's place; a larger one
// fails as the kernel would fail it.
constexpr std::uint64_t kLargestDatagram = 65536;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "nfxrun knows the seccomp architecture of x86-64 and AArch64 only"
#endif

// In the child: connect(), listen() and a sendto() that names an address notify the supervisor,
// everything else is allowed; a call of another architecture ends the process, an x32 call fails.
int InstallFilter() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 numbers of x86-64 would reach these calls past the checks below.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_listen, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, 0, 4),
        // sendto: only with an address (send() is sendto without one on some architectures).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4]) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

void SendFd(int channel, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    (void)::sendmsg(channel, &message, 0);
}

int ReceiveFd(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// The process (thread group) of a thread, and its name.
pid_t ThreadGroup(pid_t thread, char name[16]) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return -1;
    char line[256];
    pid_t group = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "Name:\t", 6) == 0) {
            const char* value = line + 6;
            const std::size_t length = std::min<std::size_t>(std::strcspn(value, "\n"), 15);
            std::memcpy(name, value, length);
            name[length] = '\0';
        } else if (std::strncmp(line, "Tgid:\t", 6) == 0) {
            group = static_cast<pid_t>(std::strtol(line + 6, nullptr, 10));
        }
    }
    std::fclose(file);
    return group;
}

class Feed {
public:
    explicit Feed(const std::string& path) {
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path) return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Feed() {
        if (fd_ >= 0) ::close(fd_);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    // The driver's status for a request; 0 without a host.
    std::int32_t Ask(const NfxTdiFeedRequest& request) {
        NfxTdiFeedReply reply{};
        if (fd_ < 0 || ::send(fd_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            ::recv(fd_, &reply, sizeof reply, 0) != sizeof reply) {
            return 0;
        }
        return reply.status;
    }

private:
    int fd_ = -1;
};

// An address argument as the program gave it, kept for the call the launcher makes in its place,
// and its IPv4 end point when it has one (an IPv4-mapped IPv6 address counts: the call reaches an
// IPv4 peer).
struct EndPoint {
    sockaddr_storage raw{};
    socklen_t length = 0;
    bool ipv4 = false;
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
};

EndPoint ParseEndPoint(const void* bytes, socklen_t length) {
    EndPoint found;
    found.length = std::min<socklen_t>(length, sizeof found.raw);
    std::memcpy(&found.raw, bytes, found.length);
    if (found.raw.ss_family == AF_INET && found.length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &found.raw, sizeof in);
        found.ipv4 = true;
        found.address = ntohl(in.sin_addr.s_addr);
        found.port = ntohs(in.sin_port);
    } else if (found.raw.ss_family == AF_INET6 && found.length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &found.raw, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::uint32_t address = 0;
            std::memcpy(&address, in6.sin6_addr.s6_addr + 12, sizeof address);
            found.ipv4 = true;
            found.address = ntohl(address);
            found.port = ntohs(in6.sin6_port);
        }
    }
    return found;
}

// The address argument at `at` in the program's memory; nullopt when it cannot be read whole.
std::optional<EndPoint> ReadEndPoint(pid_t pid, std::uint64_t at, std::uint64_t length) {
    sockaddr_storage raw{};
    if (length == 0 || length > sizeof raw) return std::nullopt;
    iovec local{&raw, static_cast<std::size_t>(length)};
    iovec there{reinterpret_cast<void*>(at), static_cast<std::size_t>(length)};
    if (::process_vm_readv(pid, &local, 1, &there, 1, 0) != static_cast<ssize_t>(length)) {
        return std::nullopt;
    }
    return ParseEndPoint(&raw, static_cast<socklen_t>(length));
}

bool IsDenied(std::int32_t status) {
    return status == kConnectionRefused || status == kAccessDenied;
}

// Serves one notification: the answer the program's call gets. Calls on Internet sockets (IPv4 or
// IPv6) of the watched kinds are made by the launcher itself on the program's descriptor with the
// address it read, so the program cannot change the address between the check and the call;
// those to an IPv4 peer are reported first and fail when the driver denies them. Other calls, and
// listen (which takes no address), go on as the program made them.
void Serve(int listener, const seccomp_notif& notification, Feed& feed) {
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;  // not ours: as the program asked
    const auto pid = static_cast<pid_t>(notification.pid);
    const auto& args = notification.data.args;
    const int target_fd = static_cast<int>(args[0]);
    char name[16] = {};
    const pid_t group = ThreadGroup(pid, name);
    const int pidfd = group > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, group, 0)) : -1;
    const int socket_fd =
        pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target_fd, 0)) : -1;
    int type = 0, domain = 0;
    socklen_t option_length = sizeof type;
    if (socket_fd < 0 || ::getsockopt(socket_fd, SOL_SOCKET, SO_TYPE, &type, &option_length) != 0 ||
        ::getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &domain, &option_length) != 0 ||
        (domain != AF_INET && domain != AF_INET6)) {
        type = 0;
    }
    std::optional<EndPoint> end_point;
    std::vector<std::uint8_t> payload;
    NfxTdiFeedRequest request{};
    if (notification.data.nr == SYS_connect && type == SOCK_STREAM) {
        request.operation = NFX_FEED_CONNECT;
        end_point = ReadEndPoint(pid, args[1], args[2]);
    } else if (notification.data.nr == SYS_listen && type == SOCK_STREAM) {
        request.operation = NFX_FEED_LISTEN;
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
            end_point = ParseEndPoint(&local, local_length);
        }
    } else if (notification.data.nr == SYS_sendto && type == SOCK_DGRAM) {
        request.operation = NFX_FEED_SENDTO;
        if (args[2] > kLargestDatagram) {
            response.flags = 0;
            response.error = -EMSGSIZE;  // what the kernel answers for such a datagram
        }
        end_point = response.flags == 0 ? std::nullopt : ReadEndPoint(pid, args[4], args[5]);
        payload.resize(end_point ? static_cast<std::size_t>(args[2]) : 0);
        iovec local{payload.data(), payload.size()};
        iovec there{reinterpret_cast<void*>(args[1]), payload.size()};
        if (end_point && !payload.empty() &&
            ::process_vm_readv(pid, &local, 1, &there, 1, 0) !=
                static_cast<ssize_t>(payload.size())) {
            end_point.reset();
        }
    }
    if (!end_point && request.operation != 0 && request.operation != NFX_FEED_LISTEN &&
        response.flags != 0) {
        // An address (or data) that could not be read is not read again by the kernel.
        response.flags = 0;
        response.error = -EFAULT;
    }
    // The notification still stands: the pid and the memory read belong to the caller.
    if (end_point && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) == 0) {
        std::int32_t status = 0;
        if (end_point->ipv4) {
            request.pid = static_cast<std::uint32_t>(group);
            request.socketKey = static_cast<std::uint32_t>(target_fd);
            request.address = end_point->address;
            request.port = end_point->port;
            std::memcpy(request.image, name, sizeof request.image);
            request.image[sizeof request.image - 1] = '\0';
            status = feed.Ask(request);
            // The verdict can come after the caller is gone (it was interrupted or ended): then
            // no call is made in its place.
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) != 0) {
                status = kAccessDenied;
            }
        }
        const auto* raw = reinterpret_cast<const sockaddr*>(&end_point->raw);
        if (IsDenied(status)) {
            response.flags = 0;
            response.error = status == kConnectionRefused && request.operation == NFX_FEED_CONNECT
                                 ? -ECONNREFUSED
                                 : -EACCES;
        } else if (request.operation == NFX_FEED_CONNECT) {
            response.flags = 0;
            if (::connect(socket_fd, raw, end_point->length) != 0) response.error = -errno;
        } else if (request.operation == NFX_FEED_SENDTO) {
            response.flags = 0;
            const ssize_t sent = ::sendto(socket_fd, payload.data(), payload.size(),
                                          static_cast<int>(args[3]), raw, end_point->length);
            if (sent < 0) {
                response.error = -errno;
            } else {
                response.val = sent;
            }
        }
    }
    if (socket_fd >= 0) ::close(socket_fd);
    if (pidfd >= 0) ::close(pidfd);
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void Interrupted(int) {}

// Serves the notifications of one listener, each in a worker thread of its own: a call waiting
// for a verdict, or a connect the launcher makes to a peer that never answers, delays no other
// call. A worker is started when none is idle; workers stay until Finish. Each worker keeps its
// own feed connection, so each verdict is read by the worker that asked for it.
class Workers {
public:
    Workers(int listener, std::string feed_path)
        : listener_(listener), feed_path_(std::move(feed_path)) {}
    ~Workers() { Finish(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Hands a notification to an idle worker (a new one when none is idle); served in the calling
    // thread when no thread can be had.
    void Submit(const seccomp_notif& notification) {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(notification);
            if (queue_.size() <= idle_) {
                wake_.notify_one();
                return;
            }
            try {
                threads_.emplace_back([this] { Run(); });
                wake_.notify_one();
                return;
            } catch (const std::system_error&) {
                queue_.pop_back();
            }
        }
        Feed feed(feed_path_);
        Serve(listener_, notification, feed);
    }

    // No process is left under the filter: calls still being made for them are interrupted (the
    // answers have no one to go to) and every worker is joined.
    void Finish() {
        {
            std::lock_guard lock(lock_);
            if (stopping_) return;
            stopping_ = true;
            for (std::thread& thread : threads_) {
                (void)::pthread_kill(thread.native_handle(), SIGUSR1);
            }
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    void Run() {
        Feed feed(feed_path_);
        std::unique_lock lock(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            const seccomp_notif notification = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Serve(listener_, notification, feed);
            lock.lock();
        }
    }

    const int listener_;
    const std::string feed_path_;
    std::mutex lock_;  // guards queue_, idle_, stopping_ and threads_
    std::condition_variable wake_;
    std::deque<seccomp_notif> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::list<std::thread> threads_;
};

}  // namespace

std::string DefaultFeedPath() {
    const char* explicit_path = std::getenv("NFX_TDI_FEED");
    if (explicit_path != nullptr && explicit_path[0] != '\0') return explicit_path;
    return platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
}

int RunSupervised(const std::vector<std::string>& argv, const std::string& feed_path) {
    if (argv.empty()) return 127;
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return 127;
    const pid_t child = ::fork();
    if (child < 0) return 127;
    if (child == 0) {
        ::close(channel[0]);
        const int listener = InstallFilter();
        if (listener < 0) {
            std::fprintf(stderr, "nfxrun: seccomp: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        SendFd(channel[1], listener);
        ::close(listener);
        ::close(channel[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "nfxrun: %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(channel[1]);
    const int listener = ReceiveFd(channel[0]);
    ::close(channel[0]);
    // Workers are interrupted by SIGUSR1 at the end; the handler does nothing but end their call.
    struct sigaction interrupt {};
    interrupt.sa_handler = Interrupted;
    (void)::sigaction(SIGUSR1, &interrupt, nullptr);
    if (listener >= 0) {
        Workers workers(listener, feed_path);
        for (;;) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Hung up: no process under the filter is left.
            if (wait.revents & (POLLHUP | POLLERR)) break;
            seccomp_notif notification{};
            if ((wait.revents & POLLIN) &&
                ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0) {
                workers.Submit(notification);
            }
        }
        workers.Finish();
        ::close(listener);
    }
    Feed feed(feed_path);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    NfxTdiFeedRequest exited{};
    exited.operation = NFX_FEED_PROCESS_EXIT;
    exited.pid = static_cast<std::uint32_t>(child);
    exited.parentPid = static_cast<std::uint32_t>(::getpid());
    (void)feed.Ask(exited);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

}  // namespace nfx::tdi_host
