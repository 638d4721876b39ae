#pragma once
// Which process holds a socket: the socket's inode (as sock_diag reports it) against the
// descriptors of /proc/<pid>/fd, whose links read "socket:[inode]".
//
// Threads: any.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nfx::net {

// A process that holds a descriptor of the socket `inode`: the processes in `first` are looked at
// before the others (a program that connected a moment ago likely connects again). nullopt when
// no process of this pid namespace holds one (the socket was closed, or its holder lives where
// /proc does not show it). Processes whose descriptors cannot be read are passed over. The
// processes are read a slice of descriptors at a time, in turn (those in `first` for their first
// 1,344 descriptors before the others), so that none delays the search by the number it holds:
// beside those first ones it reads at most about four times as many descriptors of any process as
// the holder lists before the socket. A socket several processes hold (shared over fork) answers
// one of them, the one that lists it among the fewest descriptors where that differs by more than
// that; `descriptor` (when given) is set to the descriptor through which it holds it.
[[nodiscard]] std::optional<pid_t> FindSocketOwner(std::uint32_t inode,
                                                   std::span<const pid_t> first = {},
                                                   int* descriptor = nullptr);

// The inode of the socket that descriptor `fd` of process `pid` names; nullopt when it names no
// socket or cannot be read (the process or the descriptor is gone).
[[nodiscard]] std::optional<std::uint32_t> DescriptorSocketInode(pid_t pid, int fd);

// Whether process `pid` is in the calling thread's network namespace (whose sockets its sock_diag
// requests show); false when it cannot be told (the process is gone). Each thread's own namespace
// is read once, at its first call: a thread that enters another namespace for a moment (setns)
// must not ask from there.
[[nodiscard]] bool InOwnNetworkNamespace(pid_t pid);

// The real user of process `pid` (the "Uid:" line of /proc/<pid>/status: what the process cannot
// change as it can its /proc folder's owner, though a root process may change it while it runs,
// so it is read afresh by each call); nullopt when it cannot be read (the process is gone).
[[nodiscard]] std::optional<std::uint32_t> ProcessRealUser(pid_t pid);

// The process's start time in clock ticks after boot (field 22 of /proc/<pid>/stat), which with
// the pid names one process for the machine's uptime; nullopt when it has ended.
[[nodiscard]] std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// One process's /proc folder, kept open, and its name and status files: each read goes through
// them to this process only (once it has ended, every read fails, and a new process given its
// pid is not seen through them) and without looking the paths up again. What is kept is the
// opening, never what was read (but for the start time): each call reads afresh, since a process
// may run another program or take another user while it runs.
//
// Threads: any, each call on its own (the descriptors are only read).
class KeptProcess {
public:
    // nullptr when the process is gone or its folder cannot be opened.
    [[nodiscard]] static std::unique_ptr<KeptProcess> Open(pid_t pid);
    ~KeptProcess();
    KeptProcess(const KeptProcess&) = delete;
    KeptProcess& operator=(const KeptProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // As DescriptorSocketInode, for this process.
    [[nodiscard]] std::optional<std::uint32_t> DescriptorSocketInode(int fd) const;
    // The lowest-listed descriptor through which this process holds the socket `inode` (every
    // descriptor it holds is read, as many as it has); nullopt when it holds none (or has ended).
    [[nodiscard]] std::optional<int> SocketDescriptor(std::uint32_t inode) const;
    // The name of the process's program (its main thread's, /proc/<pid>/comm, at most 15 bytes);
    // empty when it cannot be read.
    [[nodiscard]] std::string Image() const;
    // As ProcessRealUser, for this process.
    [[nodiscard]] std::optional<std::uint32_t> RealUser() const;
    // As ProcessStartTime, for this process: read at the first call that can read it and kept
    // (the one thing kept, as a process's start time never changes: with the pid it names this
    // process, and the read takes long for a process of many threads).
    [[nodiscard]] std::optional<std::uint64_t> StartTime() const;

private:
    static constexpr std::uint64_t kUnread = ~std::uint64_t{0};
    KeptProcess() = default;
    mutable std::atomic<std::uint64_t> start_time_{kUnread};
    pid_t pid_ = 0;
    int folder_ = -1;  // O_PATH
    int name_ = -1;
    int status_ = -1;
};

}  // namespace nfx::net
