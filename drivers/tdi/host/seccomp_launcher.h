#pragma once
// Runs a program under seccomp user notification for its socket calls: every IPv4 stream
// connect, listen and accept, every bind of an IPv4 stream or datagram socket and every IPv4
// datagram send (sendto, sendmsg and sendmmsg with an address, and the first send to each peer of
// a connected datagram socket, by send, write, writev or pwritev2 alike) of the program (and of the
// processes it starts) is reported to the TDI filter host's feed socket and waits for the driver's
// verdict; an IPv4-mapped IPv6 address counts as IPv4. A stream connect or a datagram send (with
// an address, or a connected socket's send) to any other IPv6 peer, which the driver's records
// cannot carry, fails with ENETUNREACH while the host says it would ask about the program's IPv4
// calls (not for root's feeder), so that programs go on to an IPv4 address of their peer; a
// connected datagram socket's sends to such a peer are so checked each time. A denied connect
// fails with ECONNREFUSED (EACCES when the driver refused with access denied); a denied bind,
// listen, accept or send with EACCES (a denied accept's connection is closed). Connects, binds,
// accepts and datagram sends with an address on an Internet socket (reported or not) are made by
// the launcher itself on the program's own descriptor (taken with pidfd_getfd) with the address
// (and data) it read, so the program cannot change them between the check and the call; an accepted
// connection is handed to the program as a new descriptor with the answer. An accept interrupted by
// a signal after the launcher took its connection fails (or restarts) as the kernel answers it, and
// the connection goes to the next accept on that listening socket, whose waiters in poll or epoll
// the launcher wakes with a connection of its own to the listener (never handed to the program); a
// blocking accept honours the listener's SO_RCVTIMEO. A bind is made before it is reported, so the
// driver decides on the end the kernel gave. Sends on stream and non-Internet sockets, writes to
// anything but a datagram socket, and later sends of a connected datagram socket to a peer already
// reported, go on without asking the host (each write still costs a round trip to the supervisor).
// Setting up or using an io_uring fails with ENOSYS (its queued calls would reach the kernel
// unseen). Other calls go on untouched.
//
// A reported socket's close is reported when its descriptor no longer names it: looked at every
// quarter second and before the next call on that descriptor, and for every socket left when the
// program ends (seccomp_launcher.cc says why close() itself is not caught).
//
// Each call is served on its own: a call held for a verdict, or a connect to a peer that never
// answers, holds only the thread that made it, and every process (a child of fork() included) is
// reported with its own id and gets its own verdict.
//
// Threads: the supervising loop runs in the calling thread and hands each call to a worker thread
// of its own; one more thread looks for closed sockets; RunSupervised returns once every one is
// joined. It sets a handler for SIGUSR1 in the calling process (used to interrupt workers at the
// end).

#include <string>
#include <vector>

namespace nfx::tdi_host {

// The feed socket: $NFX_TDI_FEED, else in the run folder in force.
[[nodiscard]] std::string DefaultFeedPath();

// Starts argv[0] (searched in PATH) with argv and supervises it until it exits. Returns its exit
// status as a shell gives it (128 + signal for a signal), or 127 when it could not be started
// (a message on standard error says why). Without a host on feed_path the connects go on
// unreported.
[[nodiscard]] int RunSupervised(const std::vector<std::string>& argv, const std::string& feed_path);

}  // namespace nfx::tdi_host
