#pragma once
// Process starts, program changes and exits as the kernel's process connector reports them
// (netlink NETLINK_CONNECTOR, multicast group CN_IDX_PROC: PROC_EVENT_FORK, PROC_EVENT_EXEC,
// PROC_EVENT_EXIT), for every process of the machine. The connector serves the initial network
// namespace only: a listener opened from another namespace opens its socket there (root).
//
// Threads: one owner thread opens, reads and closes a listener; Parse from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace nfx::net {

struct ProcessEvent {
    enum class Kind {
        kStart,  // a new process (a fork that made a thread group; threads are left out)
        kImage,  // the process runs another program now (exec)
        kExit,   // the process's main thread ended
    };
    Kind kind = Kind::kStart;
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;  // 0 where the kernel does not tell (exec)
    auto operator<=>(const ProcessEvent&) const = default;
};

// Reads the netlink messages of one datagram from the connector and appends the events it carries
// to out; messages of other kinds and other connector ids are passed over. Each message's length is
// checked against the header and the bytes left, and the connector record's length against the
// message: false when the bytes are not netlink messages (what was read before stays in out).
[[nodiscard]] bool ParseProcessEventDatagram(std::span<const std::uint8_t> datagram,
                                             std::vector<ProcessEvent>& out);

class ProcessEventListener {
public:
    ProcessEventListener() = default;
    ~ProcessEventListener();
    ProcessEventListener(const ProcessEventListener&) = delete;
    ProcessEventListener& operator=(const ProcessEventListener&) = delete;

    // Opens the socket and subscribes: 0, or an errno (nothing open). Needs root.
    [[nodiscard]] int Open();
    // The socket, for poll (readable when events wait); -1 when not open.
    [[nodiscard]] int fd() const { return fd_; }
    // Reads one datagram without waiting and appends its events: 0, EAGAIN when none waits,
    // ENOBUFS when the kernel dropped events (the reader was too slow), or another errno.
    [[nodiscard]] int Read(std::vector<ProcessEvent>& out);
    void Close();

private:
    int fd_ = -1;
};

}  // namespace nfx::net
