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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/tdi/host/program_message.h"
#include "platform/base/hop_stamps.h"
#include "platform/base/state_root.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_host {
namespace {

constexpr std::int32_t kConnectionRefused = static_cast<std::int32_t>(0xC0000236u);
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0xC0000022u);

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "nfxrun knows the seccomp architecture of x86-64 and AArch64 only"
#endif

// In the child: the socket calls the supervisor serves notify it, everything else is allowed; a
// call of another architecture ends the process, an x32 call fails. Every sendto() is served (a
// send() on a connected datagram socket is a sendto() without an address), and so is every
// write(), writev() and pwritev2() (on a connected datagram socket each sends a datagram to its
// peer); the supervisor lets those on files, pipes, stream and non-Internet sockets go at once.
int InstallFilter() {
    static constexpr std::uint32_t kServed[] = {SYS_connect, SYS_listen, SYS_bind,    SYS_accept,
                                                SYS_accept4, SYS_sendto, SYS_sendmsg, SYS_sendmmsg,
                                                SYS_write,   SYS_writev, SYS_pwritev2};
    constexpr auto kCount = static_cast<std::uint8_t>(sizeof kServed / sizeof kServed[0]);
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 numbers of x86-64 would reach these calls past the checks below.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        // Calls queued to an io_uring are made by the kernel with no system call of the program's
        // to serve: the program gets the answer of a kernel without io_uring, and uses its plain
        // calls.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_register, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    for (std::uint8_t i = 0; i < kCount; ++i) {
        // A match jumps past the remaining checks and the allow to the notification.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kServed[i],
                                   static_cast<std::uint8_t>(kCount - i), 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// The child's notification listener, taken from it by the number it writes on `channel` before
// its filter stands (write() is served by the filter, and nobody would serve it yet); it shuts
// its side for writing once the filter stands. The child is told the listener was taken. -1 when
// it cannot be had (the child then ends).
int TakeListener(pid_t child, int channel) {
    int number = -1;
    char rest = 0;
    if (::read(channel, &number, sizeof number) != sizeof number ||
        ::read(channel, &rest, 1) != 0) {
        return -1;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const int listener =
        pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0)) : -1;
    if (pidfd >= 0) ::close(pidfd);
    if (listener >= 0) (void)::fcntl(listener, F_SETFD, FD_CLOEXEC);
    const char taken = 1;
    if (listener >= 0 && ::write(channel, &taken, 1) != 1) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// The name of a thread (its comm); false when it cannot be read.
bool ThreadName(pid_t thread, char name[16]) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const std::size_t length = std::min<std::size_t>(std::strcspn(text, "\n"), 15);
    std::memcpy(name, text, length);
    name[length] = '\0';
    return true;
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

// One connection to the host's feed socket. Requests are answered in order, one reply each; a
// request that needs no verdict (a close) may be posted: it is sent with the next request and its
// reply read before that request's, so it costs the caller no round trip of its own, and the host
// has it before the next request. Used by one thread at a time.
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
        Flush();
        if (fd_ >= 0) ::close(fd_);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    // The driver's status for a request (sent after the posted ones); 0 without a host.
    std::int32_t Ask(const NfxTdiFeedRequest& request) { return Send(&request); }

    // Posts a request whose status nobody needs: `delivered` is called once the host has taken it
    // (its reply read), or once it never can (no host, the connection broken).
    void Post(const NfxTdiFeedRequest& request, std::function<void()> delivered) {
        posted_.push_back({request, std::move(delivered)});
    }

    // Sends what is posted and waits for the host to have taken it.
    void Flush() {
        if (!posted_.empty()) (void)Send(nullptr);
    }

private:
    struct Posted {
        NfxTdiFeedRequest request;
        std::function<void()> delivered;
    };

    // Sends the posted requests and `request` (when given) in one call and reads their replies in
    // order: the status of `request`, 0 when it got none.
    std::int32_t Send(const NfxTdiFeedRequest* request) {
        std::vector<Posted> posted;
        posted.swap(posted_);
        std::vector<mmsghdr> messages(posted.size() + (request != nullptr ? 1 : 0));
        std::vector<iovec> parts(messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const NfxTdiFeedRequest& one = i < posted.size() ? posted[i].request : *request;
            parts[i] = {const_cast<NfxTdiFeedRequest*>(&one), sizeof one};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        bool sent = fd_ >= 0;
        NfxHop_Stamp("nfxrun", 1);
        for (std::size_t done = 0; sent && done < messages.size();) {
            const int n = ::sendmmsg(fd_, messages.data() + done,
                                     static_cast<unsigned>(messages.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                sent = false;
            }
        }
        std::int32_t status = 0;
        bool replied = sent;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            NfxTdiFeedReply reply{};
            replied = replied && ::recv(fd_, &reply, sizeof reply, 0) == sizeof reply;
            if (i < posted.size()) {
                posted[i].delivered();
            } else if (replied) {
                status = reply.status;
            }
        }
        NfxHop_Stamp("nfxrun", 12);
        return status;
    }

    int fd_ = -1;
    std::vector<Posted> posted_;
};

// The end point of an address the kernel wrote (getsockname, getpeername, accept).
EndPoint EndPointOf(const sockaddr_storage& raw, socklen_t length) {
    return ParseEndPoint(std::span(reinterpret_cast<const std::uint8_t*>(&raw),
                                   std::min<std::size_t>(length, sizeof raw)));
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
    return ParseEndPoint(
        std::span(reinterpret_cast<const std::uint8_t*>(&raw), static_cast<std::size_t>(length)));
}

bool IsDenied(std::int32_t status) {
    return status == kConnectionRefused || status == kAccessDenied;
}

// The inode of the socket descriptor `fd` of thread `thread` names; 0 when it names no socket.
std::uint64_t DescriptorInode(pid_t thread, int fd) {
    char path[64], target[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(thread), fd);
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = '\0';
    unsigned long long inode = 0;
    return std::sscanf(target, "socket:[%llu]", &inode) == 1 ? inode : 0;
}

// The sockets reported to the host, by process and descriptor, until they close.
//
// A socket's close is learned from its descriptor no longer naming it, not from close(): a
// notification for every close() of every descriptor (files and pipes included) would make each
// one a round trip to this process, while the driver's close event is a notification that holds
// nothing and needs no verdict. The kernel's sock_diag destroy groups would cost nothing per close
// but need CAP_NET_ADMIN in the program's network namespace (this launcher runs as its user), and
// name a socket only when its last reference goes (a TCP socket after its closing handshake). So
// the reported descriptors are looked at (one readlink each) every kSweep, and a descriptor's
// earlier socket is reported closed before any later call on that descriptor, so the host sees
// the close before the next socket's events. A socket moved to another descriptor (dup2 and close)
// counts as closed.
class Tracked {
public:
    struct Entry {
        std::uint64_t inode = 0;
        std::uint32_t key =
            0;  // the host's key for it (the descriptor; an accepted socket's inode)
        bool peer_known = false;  // a datagram socket's connected peer was reported
        std::uint32_t peer_address = 0;
        std::uint16_t peer_port = 0;
    };

    explicit Tracked(const std::string& feed_path) : feed_(feed_path) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // Closes are then reported at the descriptor's next call and at the end only.
        }
    }
    ~Tracked() { Finish(); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    // Before a call on descriptor `fd` of `group`, which now names `inode`: the socket reported
    // there before, when it is gone, is reported closed first. The report is posted on `feed`: it
    // goes with the caller's next request on `feed` (or its Flush), which the host then takes
    // after it. A call on that descriptor through another feed waits until the host has it.
    void Check(pid_t group, int fd, std::uint64_t inode, Feed& feed) {
        const std::pair<pid_t, int> key{group, fd};
        std::unique_lock lock(lock_);
        // A close the sweeper or another feed is reporting for this descriptor reaches the host
        // first.
        closed_.wait(lock, [&] {
            const auto posted = posted_.find(key);
            return !closing_.contains(key) && (posted == posted_.end() || posted->second == &feed);
        });
        const auto found = entries_.find(key);
        if (found == entries_.end() || found->second.inode == inode) return;
        NfxTdiFeedRequest closed{};
        closed.operation = NFX_FEED_CLOSE;
        closed.pid = static_cast<std::uint32_t>(group);
        closed.socketKey = found->second.key;
        entries_.erase(found);
        posted_[key] = &feed;
        feed.Post(closed, [this, key] {
            {
                std::lock_guard delivered(lock_);
                posted_.erase(key);
            }
            closed_.notify_all();
        });
    }

    // The entry of descriptor `fd` of `group` when it still names `inode`.
    std::optional<Entry> Find(pid_t group, int fd, std::uint64_t inode) {
        std::lock_guard lock(lock_);
        const auto found = entries_.find({group, fd});
        if (found == entries_.end() || found->second.inode != inode) return std::nullopt;
        return found->second;
    }

    void Add(pid_t group, int fd, const Entry& entry) {
        std::lock_guard lock(lock_);
        entries_[{group, fd}] = entry;
    }

    // Sockets whose sends need nothing from the host (stream and non-Internet sockets): their
    // sendto() is let go on at once. Inodes are not reused while the socket lives.
    bool Passive(std::uint64_t inode) {
        std::lock_guard lock(lock_);
        return passive_.contains(inode);
    }
    void AddPassive(std::uint64_t inode) {
        std::lock_guard lock(lock_);
        if (passive_.size() >= kPassiveKept) passive_.clear();
        passive_.insert(inode);
    }

    // Connected datagram sockets whose peer was reported, by inode, with the process that
    // reported it: that process's later sends without an address go on at once. A connect on
    // the socket forgets it (and changes its generation, so a report made meanwhile for the old
    // peer is not taken for the new one).
    std::uint64_t PeerGeneration(std::uint64_t inode) {
        std::lock_guard lock(lock_);
        return generations_[inode];
    }
    void PeerReported(std::uint64_t inode, pid_t group, std::uint64_t generation) {
        std::lock_guard lock(lock_);
        if (generations_[inode] != generation) return;
        if (reported_peers_.size() >= kPassiveKept) reported_peers_.clear();
        reported_peers_[inode] = group;
    }
    void PeerChanging(std::uint64_t inode) {
        std::lock_guard lock(lock_);
        reported_peers_.erase(inode);
        if (generations_.size() >= kPassiveKept) generations_.clear();
        ++generations_[inode];
    }
    // The process that reported the peer of socket `inode`, when one did.
    std::optional<pid_t> PeerReportedBy(std::uint64_t inode) {
        std::lock_guard lock(lock_);
        const auto found = reported_peers_.find(inode);
        if (found == reported_peers_.end()) return std::nullopt;
        return found->second;
    }

    // A connection the launcher took for an accept() whose caller went away before it was
    // handed over (a signal interrupted the call): kept for the next accept() on that listening
    // socket, as the kernel keeps it queued.
    struct Kept {
        int fd = -1;  // the launcher's
        sockaddr_storage peer{};
        socklen_t peer_length = 0;
        pid_t decided_for = -1;  // the process the host decided it for (-1: not asked yet)
        std::int32_t verdict = 0;
    };

    // Keeps `kept` for the next accept on the listening socket `listener_inode`, which
    // descriptor `listener_fd` of `group` names. When that descriptor no longer names it (the
    // listener closed, or its process gone), the connection is closed as the kernel would close
    // it with the listener.
    //
    // The kernel's queue no longer holds the connection, so a program waiting in poll or epoll
    // for the listener would not be woken for it: the launcher connects to the listener itself
    // (`listener_end`, its local end), and that connection (a knock) makes it readable. The
    // knock is never handed to the program: an accept that takes it from the kernel closes it
    // and goes on (DropKnock); the next accept gets the kept connection first.
    void Keep(std::uint64_t listener_inode, pid_t group, int listener_fd, const Kept& kept,
              const sockaddr_storage& listener_end, socklen_t listener_length) {
        std::lock_guard lock(lock_);
        if (stopping_) {
            ::close(kept.fd);
            return;
        }
        kept_.push_back({listener_inode, group, listener_fd, kept});
        Knock knock{listener_inode, -1, {}, 0};
        if (KnockAt(listener_end, listener_length, knock)) knocks_.push_back(knock);
    }

    // Whether the connection accepted on `listener_inode` from `peer` is a knock of the
    // launcher's: then its side is closed and it is forgotten.
    bool DropKnock(std::uint64_t listener_inode, const sockaddr_storage& peer,
                   socklen_t peer_length) {
        std::lock_guard lock(lock_);
        const auto found = std::find_if(knocks_.begin(), knocks_.end(), [&](const Knock& knock) {
            return knock.listener_inode == listener_inode && knock.length == peer_length &&
                   std::memcmp(&knock.end, &peer, peer_length) == 0;
        });
        if (found == knocks_.end()) return false;
        ::close(found->fd);
        knocks_.erase(found);
        return true;
    }

    // The oldest connection kept for listening socket `listener_inode`, taken out.
    std::optional<Kept> TakeKept(std::uint64_t listener_inode) {
        std::lock_guard lock(lock_);
        const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const KeptFor& entry) {
            return entry.listener_inode == listener_inode;
        });
        if (found == kept_.end()) return std::nullopt;
        const Kept kept = found->kept;
        kept_.erase(found);
        return kept;
    }

    // No process is left: every socket still reported is closed, and every connection kept.
    void Finish() {
        {
            std::lock_guard lock(lock_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(lock_);
        while (!entries_.empty()) ReportClosed(entries_.begin(), feed_);
        for (const KeptFor& entry : kept_) ::close(entry.kept.fd);
        kept_.clear();
        for (const Knock& knock : knocks_) ::close(knock.fd);
        knocks_.clear();
    }

private:
    using Entries = std::map<std::pair<pid_t, int>, Entry>;
    struct KeptFor {
        std::uint64_t listener_inode;
        pid_t group;
        int listener_fd;
        Kept kept;
    };
    // The launcher's connection to a listener holding a kept connection, and its end as the
    // listener's accept gives it.
    struct Knock {
        std::uint64_t listener_inode;
        int fd;
        sockaddr_storage end;
        socklen_t length;
    };

    // Connects (without waiting) to the listener whose local end is `listener`: a listener on
    // every address is reached on the loopback. False when no connect could be started.
    static bool KnockAt(const sockaddr_storage& listener, socklen_t length, Knock& knock) {
        sockaddr_storage to = listener;
        if (to.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
            auto& in = reinterpret_cast<sockaddr_in&>(to);
            if (in.sin_addr.s_addr == htonl(INADDR_ANY))
                in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (to.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
            if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) in6.sin6_addr = in6addr_loopback;
        } else {
            return false;
        }
        knock.fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (knock.fd < 0) return false;
        knock.length = sizeof knock.end;
        if ((::connect(knock.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0 &&
             errno != EINPROGRESS) ||
            ::getsockname(knock.fd, reinterpret_cast<sockaddr*>(&knock.end), &knock.length) != 0) {
            ::close(knock.fd);
            return false;
        }
        return true;
    }
    static constexpr auto kSweep = std::chrono::milliseconds(250);
    static constexpr std::size_t kPassiveKept = 65536;

    // Under lock_: the report reaches the host before any later report on that descriptor.
    void ReportClosed(Entries::iterator entry, Feed& feed) {
        NfxTdiFeedRequest closed{};
        closed.operation = NFX_FEED_CLOSE;
        closed.pid = static_cast<std::uint32_t>(entry->first.first);
        closed.socketKey = entry->second.key;
        entries_.erase(entry);
        (void)feed.Ask(closed);
    }

    // The sweeper reports closes outside lock_ (sends and other calls go on meanwhile); a later
    // call on a descriptor being reported waits for its report in Check.
    void Run() {
        std::unique_lock lock(lock_);
        while (!wake_.wait_for(lock, kSweep, [this] { return stopping_; })) {
            std::vector<NfxTdiFeedRequest> gone;
            for (auto entry = entries_.begin(); entry != entries_.end();) {
                const auto next = std::next(entry);
                if (DescriptorInode(entry->first.first, entry->first.second) !=
                    entry->second.inode) {
                    NfxTdiFeedRequest closed{};
                    closed.operation = NFX_FEED_CLOSE;
                    closed.pid = static_cast<std::uint32_t>(entry->first.first);
                    closed.socketKey = entry->second.key;
                    gone.push_back(closed);
                    closing_.insert(entry->first);
                    entries_.erase(entry);
                }
                entry = next;
            }
            // A knock the listener's end refused or reset (it closed) is gone.
            std::erase_if(knocks_, [](const Knock& knock) {
                pollfd state{knock.fd, 0, 0};
                if (::poll(&state, 1, 0) <= 0 || (state.revents & (POLLERR | POLLHUP)) == 0) {
                    return false;
                }
                ::close(knock.fd);
                return true;
            });
            for (auto entry = kept_.begin(); entry != kept_.end();) {
                if (DescriptorInode(entry->group, entry->listener_fd) == entry->listener_inode) {
                    ++entry;
                    continue;
                }
                ::close(entry->kept.fd);
                const std::uint64_t listener_inode = entry->listener_inode;
                entry = kept_.erase(entry);
                std::erase_if(knocks_, [&](const Knock& knock) {
                    if (knock.listener_inode != listener_inode) return false;
                    ::close(knock.fd);
                    return true;
                });
            }
            if (gone.empty()) continue;
            lock.unlock();
            for (const NfxTdiFeedRequest& closed : gone) (void)feed_.Ask(closed);
            lock.lock();
            closing_.clear();
            closed_.notify_all();
        }
    }

    Feed feed_;  // the sweeper's
    // guards entries_, closing_, posted_, passive_, reported_peers_, generations_, kept_, knocks_
    // and stopping_; held across a close's report at the end (Finish), never across a feed's
    // exchange otherwise
    std::mutex lock_;
    std::condition_variable wake_, closed_;
    Entries entries_;
    std::list<KeptFor> kept_;  // oldest first
    std::list<Knock> knocks_;
    std::set<std::pair<pid_t, int>> closing_;  // descriptors whose close the sweeper reports
    // descriptors whose close is posted on a feed and not yet taken by the host, with that feed
    std::map<std::pair<pid_t, int>, const Feed*> posted_;
    std::set<std::uint64_t> passive_;
    std::map<std::uint64_t, pid_t> reported_peers_;
    std::map<std::uint64_t, std::uint64_t> generations_;
    bool stopping_ = false;
    std::thread thread_;
};

// Reads `length` bytes of the program's memory at `at`; false when they cannot be read whole.
bool ReadMemory(pid_t pid, std::uint64_t at, void* into, std::size_t length) {
    if (length == 0) return true;
    iovec local{into, length};
    iovec there{reinterpret_cast<void*>(at), length};
    return ::process_vm_readv(pid, &local, 1, &there, 1, 0) == static_cast<ssize_t>(length);
}

bool WriteMemory(pid_t pid, std::uint64_t at, const void* from, std::size_t length) {
    if (length == 0) return true;
    iovec local{const_cast<void*>(from), length};
    iovec there{reinterpret_cast<void*>(at), length};
    return ::process_vm_writev(pid, &local, 1, &there, 1, 0) == static_cast<ssize_t>(length);
}

// A message of sendmsg()/sendmmsg() as read from the program, for the send the launcher makes in
// its place: its address, its data in one piece (one datagram) and its control data.
struct ProgramMessage {
    std::optional<EndPoint> name;  // absent: the socket's connected peer
    std::vector<std::uint8_t> data, control;
};

// Reads the msghdr at `at` and what it points to: 0, or the negative errno the kernel would
// answer.
int ReadMessage(pid_t pid, std::uint64_t at, ProgramMessage& message) {
    std::array<std::uint8_t, sizeof(msghdr)> header;
    if (!ReadMemory(pid, at, header.data(), header.size())) return -EFAULT;
    MessageLayout layout;
    if (const int error = ParseMessageHeader(header, layout); error != 0) return error;
    if (layout.name_length != 0) {
        message.name = ReadEndPoint(pid, layout.name_at, layout.name_length);
        if (!message.name) return -EFAULT;
    }
    std::vector<std::uint8_t> vectors(layout.vector_count * sizeof(iovec));
    if (!ReadMemory(pid, layout.vectors_at, vectors.data(), vectors.size())) return -EFAULT;
    std::vector<DataPiece> pieces;
    std::size_t total = 0;
    if (const int error = ParseDataVectors(vectors, layout.vector_count, pieces, total);
        error != 0) {
        return error;
    }
    message.data.resize(total);
    std::span<std::uint8_t> left(message.data);
    for (const DataPiece& piece : pieces) {
        if (!ReadMemory(pid, piece.at, left.data(), piece.length)) return -EFAULT;
        left = left.subspan(piece.length);
    }
    message.control.resize(layout.control_length);
    if (!ReadMemory(pid, layout.control_at, message.control.data(), message.control.size())) {
        return -EFAULT;
    }
    return 0;
}

// Sends a message read from the program on the program's socket: the bytes sent, or -errno.
long SendMessage(int socket_fd, const ProgramMessage& message, int flags) {
    msghdr header{};
    if (message.name) {
        header.msg_name = const_cast<sockaddr_storage*>(&message.name->raw);
        header.msg_namelen = message.name->length;
    }
    iovec data{const_cast<std::uint8_t*>(message.data.data()), message.data.size()};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    if (!message.control.empty()) {
        header.msg_control = const_cast<std::uint8_t*>(message.control.data());
        header.msg_controllen = message.control.size();
    }
    const ssize_t sent = ::sendmsg(socket_fd, &header, flags);
    return sent < 0 ? -errno : static_cast<long>(sent);
}

// Whether a send asks for TCP Fast Open: a stream socket's send with an address that connects it
// (its SYN carrying the data). The flags are in a register, so the program cannot change them.
bool AsksFastOpen(const seccomp_notif& notification) {
    const auto nr = static_cast<long>(notification.data.nr);
    const std::uint64_t flags = nr == SYS_sendmsg                        ? notification.data.args[2]
                                : nr == SYS_sendto || nr == SYS_sendmmsg ? notification.data.args[3]
                                                                         : 0;
    return (flags & MSG_FASTOPEN) != 0;
}

// write(), writev() and pwritev2(): on a connected datagram socket, a send to its peer.
bool IsWrite(const seccomp_notif& notification) {
    const auto nr = static_cast<long>(notification.data.nr);
    return nr == SYS_write || nr == SYS_writev || nr == SYS_pwritev2;
}

bool IsSend(const seccomp_notif& notification) {
    const auto nr = static_cast<long>(notification.data.nr);
    return nr == SYS_sendto || nr == SYS_sendmsg || nr == SYS_sendmmsg || IsWrite(notification);
}

// A write to anything but a socket, a send on a stream or non-Internet socket seen before, or a
// send() or write to the connected peer a datagram socket's process reported, has nothing to
// report: it goes on at once (true). Cheap enough (a readlink and at most an access) for the
// thread that reads the notifications.
bool PassedThrough(int listener, const seccomp_notif& notification, Tracked& tracked) {
    if (AsksFastOpen(notification)) return false;
    const auto thread = static_cast<pid_t>(notification.pid);
    const std::uint64_t inode =
        DescriptorInode(thread, static_cast<int>(notification.data.args[0]));
    // A file, pipe or other descriptor (or none: the kernel answers EBADF).
    const bool not_a_socket = inode == 0 && IsWrite(notification);
    if (!not_a_socket && !tracked.Passive(inode)) {
        // A send() or write on a connected datagram socket whose peer this thread's process
        // reported.
        const bool to_peer = IsWrite(notification) ||
                             (notification.data.nr == SYS_sendto && notification.data.args[4] == 0);
        if (!to_peer) return false;
        const std::optional<pid_t> group = tracked.PeerReportedBy(inode);
        char task[64];
        std::snprintf(task, sizeof task, "/proc/%d/task/%d", group ? static_cast<int>(*group) : 0,
                      static_cast<int>(thread));
        if (!group || ::access(task, F_OK) != 0) return false;
    }
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    return true;
}

// One notification being served: the caller, its process and its socket.
struct Call {
    const seccomp_notif& notification;
    int listener;
    pid_t thread;
    pid_t group;
    char name[16];
    int target_fd;
    int socket_fd;  // the launcher's copy of the program's descriptor
    int type;       // 0: not an Internet socket (or none)
    std::uint64_t inode;
    // A datagram socket's protocol as its sends are reported: 1 for a ping socket (whose echo
    // requests the driver sees as a raw address's sends of protocol 1), else 17.
    std::uint16_t datagram_protocol = IPPROTO_UDP;
};

// Whether the call's caller still waits for its answer: false once it went away (a signal
// interrupted the call, or the thread ended).
bool CallerWaits(const Call& call) {
    return ::ioctl(call.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.notification.id) == 0;
}

// Reports one call to the host: the driver's status, access denied when the caller went away
// while it waited (no call is then made in its place).
std::int32_t Report(const Call& call, NfxTdiFeedRequest& request, Feed& feed) {
    request.pid = static_cast<std::uint32_t>(call.group);
    std::memcpy(request.image, call.name, sizeof request.image);
    request.image[sizeof request.image - 1] = '\0';
    const std::int32_t status = feed.Ask(request);
    if (!CallerWaits(call)) return kAccessDenied;
    return status;
}

// A connect or datagram send to an IPv6 peer (not IPv4-mapped), which the driver's records
// cannot carry: true when the host refuses it (while it would ask about the program's IPv4
// calls). The call then fails with ENETUNREACH, as on a machine with no IPv6 route: programs that
// also have an IPv4 address for their peer go on to it (curl and python's create_connection do,
// as they do for any connect that fails), where they are asked.
bool Unaskable(const EndPoint& end) { return !end.ipv4 && end.raw.ss_family == AF_INET6; }
bool UnaskableRefused(const Call& call, Feed& feed) {
    NfxTdiFeedRequest request{};
    request.operation = NFX_FEED_UNASKABLE;
    request.socketKey = static_cast<std::uint32_t>(call.target_fd);
    return IsDenied(Report(call, request, feed));
}

// A datagram send without an address goes to the socket's connected peer: the first send to a
// peer is reported, later ones go on without asking the host. 0 (go on), -EACCES, or
// -ENETUNREACH for a refused IPv6 peer (asked at each send).
int ConnectedSend(const Call& call, Feed& feed, Tracked& tracked) {
    const std::uint64_t generation = tracked.PeerGeneration(call.inode);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Not connected: the kernel answers the call.
    if (::getpeername(call.socket_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    const EndPoint end = EndPointOf(peer, length);
    if (Unaskable(end)) return UnaskableRefused(call, feed) ? -ENETUNREACH : 0;
    if (!end.ipv4) return 0;
    const std::optional<Tracked::Entry> known =
        tracked.Find(call.group, call.target_fd, call.inode);
    if (known && known->peer_known && known->peer_address == end.address &&
        known->peer_port == end.port) {
        tracked.PeerReported(call.inode, call.group, generation);
        return 0;
    }
    NfxTdiFeedRequest request{};
    request.operation = NFX_FEED_SENDTO;
    request.protocol = call.datagram_protocol;
    request.socketKey = static_cast<std::uint32_t>(call.target_fd);
    request.address = end.address;
    request.port = end.port;
    if (IsDenied(Report(call, request, feed))) return -EACCES;
    Tracked::Entry entry{call.inode, request.socketKey, true, end.address, end.port};
    tracked.Add(call.group, call.target_fd, entry);
    tracked.PeerReported(call.inode, call.group, generation);
    return 0;
}

// accept()/accept4() on an Internet stream socket: the launcher takes the connection itself, so
// its peer is known before the program has it; reported, and refused with EACCES (the connection
// is closed), or handed to the program as a new descriptor. Returns true when the notification
// was answered (the descriptor sent with it), else fills `response`.
//
// A caller may go away once the connection is taken (a signal interrupts its call: the kernel
// answers it EINTR, or restarts it under SA_RESTART). The connection is then kept and given to
// the next accept on that listening socket, by any thread or process, as the kernel would have
// left it queued. A blocking listener is waited on as the kernel waits: until a connection comes
// (or one is kept), the caller goes away, or the listener's SO_RCVTIMEO passes (EAGAIN).
bool Accept(const Call& call, Feed& feed, Tracked& tracked, seccomp_notif_resp& response) {
    const auto& args = call.notification.data.args;
    const int flags = call.notification.data.nr == SYS_accept4 ? static_cast<int>(args[3]) : 0;
    response.flags = 0;
    if ((flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) != 0) {
        response.error = -EINVAL;
        return false;
    }
    std::optional<Tracked::Kept> taken;
    const int status_flags = ::fcntl(call.socket_fd, F_GETFL);
    // Until a connection is had: a knock of the launcher's taken from the kernel is dropped and
    // the accept goes on as if it had not been there.
    while (!taken) {
        taken = tracked.TakeKept(call.inode);
        if (!taken && status_flags >= 0 && (status_flags & O_NONBLOCK) == 0) {
            timeval timeout{};
            socklen_t timeout_length = sizeof timeout;
            if (::getsockopt(call.socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeout_length) !=
                0) {
                timeout = {};
            }
            const bool timed = timeout.tv_sec != 0 || timeout.tv_usec != 0;
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(timeout.tv_sec) +
                                  std::chrono::microseconds(timeout.tv_usec);
            for (;;) {
                int wait_ms = 100;
                if (timed) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
                }
                pollfd ready{call.socket_fd, POLLIN, 0};
                const int polled = ::poll(&ready, 1, wait_ms);
                if (!CallerWaits(call)) {
                    response.error = -EINTR;  // the caller is gone: nobody reads this
                    return false;
                }
                taken = tracked.TakeKept(call.inode);
                if (taken || polled > 0) break;
                if (timed && std::chrono::steady_clock::now() >= deadline) {
                    response.error = -EAGAIN;
                    return false;
                }
            }
        }
        if (!taken) {
            Tracked::Kept accepted;
            accepted.peer_length = sizeof accepted.peer;
            accepted.fd = ::accept4(call.socket_fd, reinterpret_cast<sockaddr*>(&accepted.peer),
                                    &accepted.peer_length, SOCK_CLOEXEC | (flags & SOCK_NONBLOCK));
            if (accepted.fd < 0) {
                response.error = -errno;
                return false;
            }
            if (tracked.DropKnock(call.inode, accepted.peer, accepted.peer_length)) {
                ::close(accepted.fd);
            } else {
                taken = accepted;
            }
        }
    }
    // Kept for the next accept when the caller went away with the connection allowed.
    const auto keep = [&] {
        sockaddr_storage listener_end{};
        socklen_t listener_length = sizeof listener_end;
        if (IsDenied(taken->verdict)) {
            ::close(taken->fd);
        } else if (::getsockname(call.socket_fd, reinterpret_cast<sockaddr*>(&listener_end),
                                 &listener_length) == 0) {
            tracked.Keep(call.inode, call.group, call.target_fd, *taken, listener_end,
                         listener_length);
        } else {
            ::close(taken->fd);
        }
        response.error = -EINTR;  // nobody reads this
        return false;
    };
    const EndPoint remote = EndPointOf(taken->peer, taken->peer_length);
    struct stat status {};
    (void)::fstat(taken->fd, &status);
    NfxTdiFeedRequest request{};
    request.operation = NFX_FEED_ACCEPT;
    request.socketKey = static_cast<std::uint32_t>(status.st_ino);
    // Asked again when another process takes a connection kept for the one it was decided for.
    if (taken->decided_for != call.group) {
        sockaddr_storage local_raw{};
        socklen_t local_length = sizeof local_raw;
        taken->verdict = 0;
        if (remote.ipv4 &&
            ::getsockname(taken->fd, reinterpret_cast<sockaddr*>(&local_raw), &local_length) == 0) {
            const EndPoint local = EndPointOf(local_raw, local_length);
            request.address = remote.address;
            request.port = remote.port;
            request.localAddress = local.address;
            request.localPort = local.port;
            request.pid = static_cast<std::uint32_t>(call.group);
            std::memcpy(request.image, call.name, sizeof request.image);
            request.image[sizeof request.image - 1] = '\0';
            taken->verdict = feed.Ask(request);
        }
        taken->decided_for = call.group;
        if (!CallerWaits(call)) return keep();
    }
    if (IsDenied(taken->verdict)) {
        ::close(taken->fd);
        response.error = -EACCES;
        return false;
    }
    // The peer's address for the program, as much as its buffer takes, and its whole length.
    socklen_t room = 0;
    if (args[1] != 0 &&
        (!ReadMemory(call.thread, args[2], &room, sizeof room) ||
         !WriteMemory(call.thread, args[1], &taken->peer, std::min(room, taken->peer_length)) ||
         !WriteMemory(call.thread, args[2], &taken->peer_length, sizeof taken->peer_length))) {
        if (!CallerWaits(call)) return keep();
        // As the kernel, which drops the connection when it cannot write the peer's address.
        ::close(taken->fd);
        response.error = -EFAULT;
        return false;
    }
    // A kept connection was taken with its first caller's flags.
    const int taken_flags = ::fcntl(taken->fd, F_GETFL);
    if (taken_flags >= 0) {
        (void)::fcntl(
            taken->fd, F_SETFL,
            (flags & SOCK_NONBLOCK) != 0 ? taken_flags | O_NONBLOCK : taken_flags & ~O_NONBLOCK);
    }
    seccomp_notif_addfd add{};
    add.id = call.notification.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<std::uint32_t>(taken->fd);
    add.newfd_flags = (flags & SOCK_CLOEXEC) != 0 ? O_CLOEXEC : 0;
    const int given = ::ioctl(call.listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    // Gone before the descriptor was added (no such notification, or interrupted meanwhile).
    if (given < 0 && (errno == ENOENT || errno == ESRCH)) return keep();
    ::close(taken->fd);
    if (given < 0) {
        response.error = -EMFILE;
        return false;
    }
    if (remote.ipv4) {
        tracked.Add(call.group, given, {status.st_ino, request.socketKey, false, 0, 0});
    }
    tracked.AddPassive(status.st_ino);
    return true;
}

// Serves one notification: the answer the program's call gets. Calls on Internet sockets (IPv4 or
// IPv6) of the watched kinds are made by the launcher itself on the program's descriptor with the
// address and data it read, so the program cannot change them between the check and the call;
// those to (or, for bind and accept, on) an IPv4 end are reported first and fail when the driver
// denies them. Sends without an address on a connected datagram socket are reported for their
// first send to each peer; a send() (its arguments all in registers) is then made by the program,
// a sendmsg() or sendmmsg() by the launcher as it read it. Other calls go on as the program made
// them.
void Serve(int listener, const seccomp_notif& notification, Feed& feed, Tracked& tracked) {
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;  // not ours: as the program asked
    const auto nr = static_cast<long>(notification.data.nr);
    const auto& args = notification.data.args;
    Call call{notification, listener, static_cast<pid_t>(notification.pid), -1, {}, 0, -1, 0, 0};
    call.target_fd = static_cast<int>(args[0]);
    const bool sending = IsSend(notification);
    if (sending && PassedThrough(listener, notification, tracked)) return;
    // A process's first thread (most calls) is its own group: pidfd_open takes only such a
    // thread, and its name is read from the short comm file. Another thread's group is read from
    // its status.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, call.thread, 0));
    if (pidfd >= 0 && ThreadName(call.thread, call.name)) {
        call.group = call.thread;
    } else {
        if (pidfd >= 0) ::close(pidfd);
        call.group = ThreadGroup(call.thread, call.name);
        pidfd = call.group > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, call.group, 0)) : -1;
    }
    call.socket_fd =
        pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, call.target_fd, 0)) : -1;
    int domain = 0;
    socklen_t option_length = sizeof call.type;
    struct stat status {};
    if (call.socket_fd < 0 ||
        ::getsockopt(call.socket_fd, SOL_SOCKET, SO_TYPE, &call.type, &option_length) != 0 ||
        ::getsockopt(call.socket_fd, SOL_SOCKET, SO_DOMAIN, &domain, &option_length) != 0 ||
        (domain != AF_INET && domain != AF_INET6) || ::fstat(call.socket_fd, &status) != 0) {
        if (call.socket_fd >= 0 && sending && ::fstat(call.socket_fd, &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            tracked.AddPassive(status.st_ino);
        }
        call.type = 0;
    } else {
        call.inode = status.st_ino;
        int protocol = 0;
        option_length = sizeof protocol;
        if (call.type == SOCK_DGRAM &&
            ::getsockopt(call.socket_fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &option_length) == 0 &&
            protocol == IPPROTO_ICMP) {
            call.datagram_protocol = IPPROTO_ICMP;
        }
        tracked.Check(call.group, call.target_fd, call.inode, feed);
        // A stream connect's report follows at once and takes a posted close with it; any other
        // call may wait (an accept) or report nothing, so a close is sent now.
        if (nr != SYS_connect || call.type != SOCK_STREAM) feed.Flush();
        if (sending && call.type == SOCK_STREAM) tracked.AddPassive(call.inode);
    }
    const bool stream = call.type == SOCK_STREAM;
    const bool datagram = call.type == SOCK_DGRAM;
    if (sending && stream && AsksFastOpen(notification)) {
        // A connect that would not be reported: answered as by a kernel whose Fast Open is off for
        // clients, so the program connects as usual (and is asked about) instead.
        response.flags = 0;
        response.error = -EOPNOTSUPP;
        if (call.socket_fd >= 0) ::close(call.socket_fd);
        if (pidfd >= 0) ::close(pidfd);
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        return;
    }
    std::optional<EndPoint> end_point;
    std::vector<std::uint8_t> payload;
    ProgramMessage message;
    NfxTdiFeedRequest request{};
    bool answered = false;
    if (nr == SYS_connect && datagram) tracked.PeerChanging(call.inode);
    if (nr == SYS_connect && stream) {
        request.operation = NFX_FEED_CONNECT;
        end_point = ReadEndPoint(call.thread, args[1], args[2]);
    } else if (nr == SYS_listen && stream) {
        request.operation = NFX_FEED_LISTEN;
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (::getsockname(call.socket_fd, reinterpret_cast<sockaddr*>(&local), &local_length) ==
            0) {
            end_point = EndPointOf(local, local_length);
        }
    } else if (nr == SYS_bind && (stream || datagram)) {
        // The kernel binds first and the driver decides on the end it took, as the transport
        // opens an address before its association is decided.
        request.operation = NFX_FEED_BIND;
        request.protocol = stream ? std::uint16_t{IPPROTO_TCP} : call.datagram_protocol;
        response.flags = 0;
        const std::optional<EndPoint> asked = ReadEndPoint(call.thread, args[1], args[2]);
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (!asked) {
            response.error = -EFAULT;
        } else if (::bind(call.socket_fd, reinterpret_cast<const sockaddr*>(&asked->raw),
                          asked->length) != 0) {
            response.error = -errno;
        } else if (::getsockname(call.socket_fd, reinterpret_cast<sockaddr*>(&local),
                                 &local_length) == 0) {
            end_point = EndPointOf(local, local_length);
        }
    } else if ((nr == SYS_accept || nr == SYS_accept4) && stream) {
        answered = Accept(call, feed, tracked, response);
    } else if (nr == SYS_sendto && datagram) {
        request.operation = NFX_FEED_SENDTO;
        request.protocol = call.datagram_protocol;
        if (args[4] == 0) {
            response.flags = 0;
            response.error = ConnectedSend(call, feed, tracked);
            if (response.error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            request.operation = 0;
        } else if (args[2] > kLargestDatagram) {
            response.flags = 0;
            response.error = -EMSGSIZE;  // what the kernel answers for such a datagram
        } else {
            end_point = ReadEndPoint(call.thread, args[4], args[5]);
            payload.resize(end_point ? static_cast<std::size_t>(args[2]) : 0);
            if (end_point && !ReadMemory(call.thread, args[1], payload.data(), payload.size())) {
                end_point.reset();
            }
        }
    } else if (IsWrite(notification) && datagram) {
        // A datagram to the connected peer, as a send() without an address; the program makes
        // the call (its arguments are in registers).
        response.flags = 0;
        response.error = ConnectedSend(call, feed, tracked);
        if (response.error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (nr == SYS_sendmsg && datagram) {
        request.operation = NFX_FEED_SENDTO;
        request.protocol = call.datagram_protocol;
        const int error = ReadMessage(call.thread, args[1], message);
        if (error != 0) {
            response.flags = 0;
            response.error = error;
        } else if (!message.name) {
            // Sent here as it was read, as every message the launcher checked: the program's
            // other threads could name another peer in its message before the kernel read it.
            response.flags = 0;
            response.error = ConnectedSend(call, feed, tracked);
            if (response.error == 0) {
                const long sent = SendMessage(call.socket_fd, message, static_cast<int>(args[2]));
                if (sent < 0) {
                    response.error = static_cast<int>(sent);
                } else {
                    response.val = sent;
                }
            }
            request.operation = 0;
        } else {
            end_point = message.name;
        }
    } else if (nr == SYS_sendmmsg && datagram) {
        answered = false;
        request.operation = 0;
        // Each message's peer is reported (once per call); the messages up to the first one
        // refused are sent by the launcher, as the kernel stops at a message that fails.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(args[2], kMostVectors));
        std::vector<ProgramMessage> messages(count);
        std::size_t sendable = 0;
        int error = 0;
        for (; sendable < count && error == 0; ++sendable) {
            const std::optional<MultipleMessageAt> at = LocateMultipleMessage(args[1], sendable);
            error = at ? ReadMessage(call.thread, at->header_at, messages[sendable]) : -EFAULT;
        }
        if (error != 0) --sendable;
        // The messages are sent here as they were read, named or not (see sendmsg above).
        {
            std::vector<std::pair<std::uint32_t, std::uint16_t>> allowed;
            std::size_t sent = 0;
            long result = 0;
            for (; sent < sendable && result >= 0; ++sent) {
                const ProgramMessage& next = messages[sent];
                if (next.name && next.name->ipv4 &&
                    std::find(allowed.begin(), allowed.end(),
                              std::make_pair(next.name->address, next.name->port)) ==
                        allowed.end()) {
                    NfxTdiFeedRequest asked{};
                    asked.operation = NFX_FEED_SENDTO;
                    asked.protocol = call.datagram_protocol;
                    asked.socketKey = static_cast<std::uint32_t>(call.target_fd);
                    asked.address = next.name->address;
                    asked.port = next.name->port;
                    if (IsDenied(Report(call, asked, feed))) {
                        result = -EACCES;
                        break;
                    }
                    allowed.emplace_back(next.name->address, next.name->port);
                } else if (next.name && Unaskable(*next.name) && UnaskableRefused(call, feed)) {
                    result = -ENETUNREACH;
                    break;
                } else if (!next.name) {
                    if (const int refused = ConnectedSend(call, feed, tracked); refused != 0) {
                        result = refused;
                        break;
                    }
                }
                result = SendMessage(call.socket_fd, next, static_cast<int>(args[3]));
                if (result < 0) break;
                const auto length = static_cast<unsigned>(result);
                if (const std::optional<MultipleMessageAt> at =
                        LocateMultipleMessage(args[1], sent)) {
                    (void)WriteMemory(call.thread, at->length_at, &length, sizeof length);
                }
            }
            if (!allowed.empty()) {
                tracked.Add(call.group, call.target_fd,
                            {call.inode, static_cast<std::uint32_t>(call.target_fd), false, 0, 0});
            }
            response.flags = 0;
            if (sent > 0) {
                response.val = static_cast<std::int64_t>(sent);
            } else {
                response.error = static_cast<int>(result < 0 ? result : error);
            }
        }
    }
    const bool needs_end =
        request.operation == NFX_FEED_CONNECT || request.operation == NFX_FEED_SENDTO;
    if (!end_point && needs_end && response.flags != 0) {
        // An address (or data) that could not be read is not read again by the kernel.
        response.flags = 0;
        response.error = -EFAULT;
    }
    // The notification still stands: the pid and the memory read belong to the caller.
    if (!answered && end_point && response.error == 0 &&
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) == 0) {
        std::int32_t status_code = 0;
        bool unaskable = false;
        if (end_point->ipv4) {
            request.socketKey = static_cast<std::uint32_t>(call.target_fd);
            request.address = end_point->address;
            request.port = end_point->port;
            status_code = Report(call, request, feed);
            if (!IsDenied(status_code)) {
                tracked.Add(call.group, call.target_fd,
                            {call.inode, request.socketKey, false, 0, 0});
            }
        } else if (needs_end && Unaskable(*end_point)) {
            unaskable = UnaskableRefused(call, feed);
        }
        feed.Flush();  // before a call of the kernel's that may wait
        const auto* raw = reinterpret_cast<const sockaddr*>(&end_point->raw);
        if (unaskable) {
            response.flags = 0;
            response.error = -ENETUNREACH;
        } else if (IsDenied(status_code)) {
            response.flags = 0;
            response.error =
                status_code == kConnectionRefused && request.operation == NFX_FEED_CONNECT
                    ? -ECONNREFUSED
                    : -EACCES;
        } else if (request.operation == NFX_FEED_CONNECT) {
            response.flags = 0;
            if (::connect(call.socket_fd, raw, end_point->length) != 0) response.error = -errno;
        } else if (request.operation == NFX_FEED_SENDTO && nr == SYS_sendto) {
            response.flags = 0;
            const ssize_t sent = ::sendto(call.socket_fd, payload.data(), payload.size(),
                                          static_cast<int>(args[3]), raw, end_point->length);
            if (sent < 0) {
                response.error = -errno;
            } else {
                response.val = sent;
            }
        } else if (request.operation == NFX_FEED_SENDTO) {
            response.flags = 0;
            const long sent = SendMessage(call.socket_fd, message, static_cast<int>(args[2]));
            if (sent < 0) {
                response.error = static_cast<int>(sent);
            } else {
                response.val = sent;
            }
        }
    }
    if (call.socket_fd >= 0) ::close(call.socket_fd);
    if (pidfd >= 0) ::close(pidfd);
    NfxHop_Stamp("nfxrun", 31);
    if (!answered) (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    NfxHop_Stamp("nfxrun", 32);
    feed.Flush();  // a close posted for a call that reported nothing
}

void Interrupted(int) {}

// Serves the notifications of one listener, each in a worker thread of its own: a call waiting
// for a verdict, or a connect the launcher makes to a peer that never answers, delays no other
// call. Idle workers wait in the listener's receive themselves, so the kernel hands a notification
// straight to one of them (no other thread is woken to pass it on); a worker that takes one while
// no other is idle starts another first. Workers stay until Finish. Each worker keeps its own feed
// connection, so each verdict is read by the worker that asked for it.
class Workers {
public:
    Workers(int listener, std::string feed_path, Tracked& tracked)
        : listener_(listener), feed_path_(std::move(feed_path)), tracked_(tracked) {}
    ~Workers() { Finish(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts the first worker; false when no thread can be had.
    bool Start() {
        std::lock_guard lock(lock_);
        return StartOneLocked();
    }

    // No process is left under the filter: calls still being made for them, and the workers'
    // receives, are interrupted (the answers have no one to go to) and every worker is joined. A
    // worker may be between its checks and its next call when a signal comes, so it is signalled
    // again until it has ended.
    void Finish() {
        std::unique_lock lock(lock_);
        if (stopping_) return;
        stopping_ = true;
        while (ended_ < threads_.size()) {
            for (std::thread& thread : threads_)
                (void)::pthread_kill(thread.native_handle(), SIGUSR1);
            (void)ended_wake_.wait_for(lock, std::chrono::milliseconds(5));
        }
        lock.unlock();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    // Under lock_.
    bool StartOneLocked() {
        try {
            threads_.emplace_back([this] { Run(); });
            ++idle_;  // counted idle from the start, so no second one is started for it
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void Run() {
        Feed feed(feed_path_);
        for (;;) {
            seccomp_notif notification{};
            const bool received = ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0;
            NfxHop_Stamp("nfxrun", 30);
            {
                std::lock_guard lock(lock_);
                if (stopping_) break;
                if (!received) continue;  // interrupted, or the caller went away meanwhile
                --idle_;
                // Served even when no other worker can be had: the kernel keeps later
                // notifications until a worker is back.
                if (idle_ == 0) (void)StartOneLocked();
            }
            if (!(IsSend(notification) && PassedThrough(listener_, notification, tracked_))) {
                Serve(listener_, notification, feed, tracked_);
            }
            std::lock_guard lock(lock_);
            ++idle_;
        }
        std::lock_guard lock(lock_);
        ++ended_;
        ended_wake_.notify_all();
    }

    const int listener_;
    const std::string feed_path_;
    Tracked& tracked_;
    std::mutex lock_;  // guards idle_, ended_, stopping_ and threads_
    std::condition_variable ended_wake_;
    std::size_t idle_ = 0;   // workers waiting in the listener's receive (or about to)
    std::size_t ended_ = 0;  // workers whose loop has ended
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
        // The listener's number is said before the filter stands: write() is served by it.
        // The filter's listener takes the lowest free number, and this process has one thread.
        const int number = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (number < 0 || ::close(number) != 0 ||
            ::write(channel[1], &number, sizeof number) != sizeof number) {
            ::_exit(127);
        }
        const int listener = InstallFilter();
        if (listener < 0) {
            std::fprintf(stderr, "nfxrun: seccomp: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        // The supervisor takes the listener from this process by its number (pidfd_getfd) once
        // this side is shut for writing, and says when it has it.
        char taken = 0;
        if (listener != number && (::dup2(listener, number) != number || ::close(listener) != 0)) {
            ::_exit(127);
        }
        if (::shutdown(channel[1], SHUT_WR) != 0 || ::read(channel[1], &taken, 1) != 1) {
            ::_exit(127);
        }
        ::close(number);
        ::close(channel[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "nfxrun: %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(channel[1]);
    const int listener = TakeListener(child, channel[0]);
    ::close(channel[0]);
    // Workers are interrupted by SIGUSR1 at the end; the handler does nothing but end their call.
    struct sigaction interrupt {};
    interrupt.sa_handler = Interrupted;
    (void)::sigaction(SIGUSR1, &interrupt, nullptr);
    if (listener >= 0) {
        Tracked tracked(feed_path);
        Workers workers(listener, feed_path, tracked);
        const bool workers_serve = workers.Start();
        std::optional<Feed> feed;  // this thread's, when no worker can be had
        if (!workers_serve) feed.emplace(feed_path);
        for (;;) {
            // With workers, this thread waits only for the hang-up (a wait for no event is not
            // woken by each notification).
            pollfd wait{listener, static_cast<short>(workers_serve ? 0 : POLLIN), 0};
            if (::poll(&wait, 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Hung up: no process under the filter is left.
            if (wait.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
            seccomp_notif notification{};
            if (!workers_serve && (wait.revents & POLLIN) &&
                ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0 &&
                !(IsSend(notification) && PassedThrough(listener, notification, tracked))) {
                Serve(listener, notification, *feed, tracked);
            }
        }
        feed.reset();
        workers.Finish();
        tracked.Finish();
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
