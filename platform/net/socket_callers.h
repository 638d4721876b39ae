#pragma once
// Who made a socket's last connect() or datagram send to an address: a cgroup BPF program
// (bpf/socket_callers.bpf.c, embedded) attached to the root of the cgroup v2 hierarchy on IPv4
// connects and datagram sends records, for each such call, the calling process against the
// socket's cookie (TcpSocketEnds::cookie, as sock_diag reports it). The program lets every call
// go on: it only records, so a host that ends without Stop leaves nothing that changes a call's
// result (its link is the host's descriptor, and goes with the host). Its map holds the last
// kEntries sockets written, least recently written going first: no user can grow it.
//
// The process is numbered as the kernel's initial pid namespace numbers it, so the recording is
// had only by a process of that namespace (whose /proc numbers processes the same way).
//
// Threads: Start and Stop from one owner thread; Caller from any thread between them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nfx::net {

class SocketCallers {
public:
    SocketCallers() = default;
    ~SocketCallers() { Stop(); }
    SocketCallers(const SocketCallers&) = delete;
    SocketCallers& operator=(const SocketCallers&) = delete;

    // Whether this build has the recording at all (libbpf).
    [[nodiscard]] static bool Built();

    // Loads the program and attaches it to the cgroup v2 root (found in /proc/self/mountinfo, or
    // else mounted for the moment of its opening): empty, or one line saying why it cannot be had
    // (no libbpf, a pid namespace other than the machine's, no cgroup v2, no privilege, a kernel
    // without these hooks); nothing is left attached then.
    [[nodiscard]] std::string Start();
    // Detaches the program and frees its map. Idempotent.
    void Stop();

    // The process that made the last recorded call on the socket whose cookie is `cookie`;
    // nullopt when none is recorded (or the recording is not started). The process may have
    // ended since, and its number may name another process now.
    [[nodiscard]] std::optional<pid_t> Caller(std::uint64_t cookie) const;

    static constexpr std::uint32_t kEntries = 65536;

private:
    struct Loaded;
    Loaded* loaded_ = nullptr;
};

// The mount point of the first cgroup v2 file system in a /proc/<pid>/mountinfo text (its octal
// escapes undone); empty when it lists none. Each line is read within its own length; lines of
// fewer fields than a mount's are passed over.
[[nodiscard]] std::string Cgroup2MountPoint(std::string_view mountinfo);

}  // namespace nfx::net
