#pragma once
// Runs a program under seccomp user notification for connect(), listen() and sendto() with an
// address: every IPv4 stream connect and listen and every IPv4 datagram send of the program (and
// of the processes it starts) is reported to the TDI filter host's feed socket and waits for the
// driver's verdict; an IPv4-mapped IPv6 address counts as IPv4. A denied connect fails with
// ECONNREFUSED (EACCES when the driver refused with access denied), a denied listen or send with
// EACCES. Every connect and datagram send on an Internet socket (reported or not) is made by the
// launcher itself on the program's own descriptor (taken with pidfd_getfd) with the address (and
// data) it read, so the program cannot change them between the check and the call. Other calls go
// on untouched.
//
// Each call is served on its own: a call held for a verdict, or a connect to a peer that never
// answers, holds only the thread that made it, and every process (a child of fork() included) is
// reported with its own id and gets its own verdict.
//
// Threads: the supervising loop runs in the calling thread and hands each call to a worker thread
// of its own; RunSupervised returns once every worker is joined. It sets a handler for SIGUSR1
// in the calling process (used to interrupt workers at the end).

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
