#pragma once
// Which process holds a socket: the socket's inode (as sock_diag reports it) against the
// descriptors of /proc/<pid>/fd, whose links read "socket:[inode]".
//
// Threads: any.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace nfx::net {

// A process that holds a descriptor of the socket `inode`: the processes in `first` are looked at
// before the others (a program that connected a moment ago likely connects again). nullopt when
// no process of this pid namespace holds one (the socket was closed, or its holder lives where
// /proc does not show it). Processes whose descriptors cannot be read are passed over. A socket
// several processes hold (shared over fork) answers one of them; `descriptor` (when given) is
// set to the descriptor through which it holds it.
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

}  // namespace nfx::net
