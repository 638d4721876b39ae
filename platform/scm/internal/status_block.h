#pragma once
// The status block of one service in shared memory: <run folder>/scm/<name>.status, a 64-byte
// file mapped by the service (writer) and by every controller (readers).
//
// Consistency: a sequence word that is odd while a writer changes the fields (a seqlock); readers
// retry until they see the same even value before and after. The sequence word is also a
// process-shared futex: writers wake it after every change, so controllers can wait for a change
// with a deadline instead of polling.
//
// Liveness: the dispatcher of the running service holds an exclusive flock on the liveness file
// <name>.live beside it for its whole life. The kernel drops the lock when the process ends,
// however it ends; a reader that can take the lock knows no service process is attached, whatever
// the fields say. Any process that can open a file can lock it, so the liveness file is open to
// the service's own user only (mode 0600): no other user can hold it to pass for a running service
// or to keep the service from starting. A reader who may not open it asks whether the process the
// block names runs.
//
// Who writes: the starter (StartService) while no service process holds the lock, then the
// service's dispatcher; inside the service process writers serialise on Writer's mutex.
//
// Threads: a StatusMapping's Read, WaitForChange and IsAttached may run on any thread at once
// (they only read the mapping); Write from one thread at a time (the dispatcher's state mutex in
// the service process); Open, TryLockExclusive, moves and destruction by the mapping's owner while
// no other thread uses it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/scm/service_types.h"

namespace nfx::scm::internal {

// Layout of the shared file. Native byte order (the file lives in the run folder of this machine
// only).
struct SharedStatus {
    std::uint32_t magic;
    std::uint32_t version;
    std::atomic<std::uint32_t> sequence;
    std::atomic<std::uint32_t> pid;  // the service process, or the process the starter spawned
    std::atomic<std::uint32_t> fields[7];
    std::uint32_t reserved[5];
};
static_assert(sizeof(SharedStatus) == 64);
static_assert(offsetof(SharedStatus, sequence) == 8 && offsetof(SharedStatus, fields) == 16);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr std::uint32_t kStatusMagic = 0x5346584E;  // "NFXS"
inline constexpr std::uint32_t kStatusVersion = 1;

// Paths of a service's status file, liveness file and control socket in the run folder in force.
[[nodiscard]] std::string StatusFilePath(std::string_view service_name);
[[nodiscard]] std::string LivenessFilePath(std::string_view service_name);
[[nodiscard]] std::string ControlSocketPath(std::string_view service_name);
// Opens (making it when missing) a lock file of the scm folder for reading and writing, as a
// regular file of the calling user open to nobody else (mode 0600). One that another user could
// open, as an older build left it, is replaced: a lock someone else already holds on it stays on
// the old file. -1 (errno set) when it cannot be had, or belongs to somebody else.
[[nodiscard]] int OpenPrivateLockFile(const std::string& path);
// Prepares the state folders (platform::PrepareStateFolders), <run folder>/scm among them, and
// reports every folder that was not as it should be to the event log. 5 when one was refused.
[[nodiscard]] platform::Status EnsureScmFolder();

struct StatusSnapshot {
    ServiceStatus status;
    std::uint32_t pid = 0;
    std::uint32_t sequence = 0;
};

// A mapping of a status file.
class StatusMapping {
public:
    StatusMapping() = default;
    StatusMapping(const StatusMapping&) = delete;
    StatusMapping& operator=(const StatusMapping&) = delete;
    StatusMapping(StatusMapping&& other) noexcept;
    StatusMapping& operator=(StatusMapping&& other) noexcept;
    ~StatusMapping();

    // Opens (and with create, creates with mode 0644 and initialises to stopped) the status file.
    // 2 when it does not exist and create is false.
    [[nodiscard]] platform::Status Open(std::string_view service_name, bool writable, bool create);

    [[nodiscard]] StatusSnapshot Read() const;
    // Writes the fields and wakes waiters. Callers in one process serialise (Writer below).
    void Write(const ServiceStatus& status, std::uint32_t pid);
    // Waits until the sequence differs from known or timeout_ms passes; false on time-out.
    bool WaitForChange(std::uint32_t known, std::uint32_t timeout_ms) const;

    // The liveness lock: exclusive, held while the process serves the service (the liveness file
    // is made, mode 0600, when missing).
    [[nodiscard]] bool TryLockExclusive();
    // True when some process holds the exclusive lock (a service process is attached).
    [[nodiscard]] bool IsAttached() const;

    [[nodiscard]] bool is_open() const { return shared_ != nullptr; }

private:
    void Close();
    int fd_ = -1;
    int live_fd_ = -1;  // the liveness file, once TryLockExclusive opened it
    std::string live_path_;
    SharedStatus* shared_ = nullptr;
    bool writable_ = false;
};

}  // namespace nfx::scm::internal
