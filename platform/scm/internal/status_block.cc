/*
 * Publishes one service's status through a small memory-mapped file and uses a second file, whose
 * lock shows whether a service process is attached. Open checks the status file before mapping it
 * and records the path of the lock file, so it has to succeed before the other operations do
 * anything. Write raises the sequence word before and after its stores and wakes the futex on it;
 * Read and WaitForChange go by the parity and value of that word. TryLockExclusive claims the lock
 * for the service, and IsAttached probes it from outside.
 */
#include "platform/scm/internal/status_block.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/base/state_root.h"
#include "platform/scm/event_log.h"

namespace nfx::scm::internal {

namespace {

std::string ScmFolder() { return platform::CurrentStatePaths().run_dir + "/scm"; }

// A null timeout bounds nothing and suits FUTEX_WAKE, which ignores it. Both callers drop the
// result, because a waiter looks at the sequence word again after whatever return.
long Futex(const std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
           const timespec* timeout) {
    // Shared (not FUTEX_PRIVATE) operations: waiters and wakers are in different processes.
    return ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), op, value, timeout,
                     nullptr, 0);
}

}  // namespace

std::string StatusFilePath(std::string_view service_name) {
    return ScmFolder() + "/" + std::string(service_name) + ".status";
}

std::string LivenessFilePath(std::string_view service_name) {
    return ScmFolder() + "/" + std::string(service_name) + ".live";
}

std::string ControlSocketPath(std::string_view service_name) {
    return ScmFolder() + "/" + std::string(service_name) + ".sock";
}

platform::Status EnsureScmFolder() {
    platform::Status status = platform::kSuccess;
    // Nobody else can tell: the event log says what was found in place of a state folder.
    for (const platform::FolderOutcome& outcome : platform::PrepareStateFolders()) {
        // Folders in order are not logged. Another outcome is reported, but only a refusal fails
        // the call, and the loop runs on so that later folders are still reported.
        if (outcome.state == platform::FolderState::kTrusted) continue;
        ReportFolderOutcome(outcome);
        if (outcome.state == platform::FolderState::kRefused) status = platform::kErrorAccessDenied;
    }
    // The users' hive folders and session namespaces (one planted while their parents were open
    // to all, or left by an ended session); a refusal there concerns that user alone.
    if (status == platform::kSuccess) {
        for (const platform::FolderOutcome& outcome : platform::ReclaimUserFolders()) {
            ReportFolderOutcome(outcome);
        }
    }
    return status;
}

// Two attempts are enough: the first may find a file open to others and unlink it, and the second
// then makes a new one. If a file open to others turns up again, the call ends with EACCES.
int OpenPrivateLockFile(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The mode counts only when the file is made, so an existing file's mode is checked below.
        // O_NOFOLLOW refuses a symbolic link instead of locking its target.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            // Set after close, which may itself change errno.
            errno = EACCES;
            return -1;
        }
        // 0600 & 077 is 0, so the file is used; 0644 & 077 is 044, so it is replaced.
        if ((st.st_mode & 077) == 0) return fd;
        ::close(fd);
        if (::unlink(path.c_str()) != 0) return -1;
    }
    errno = EACCES;
    return -1;
}

StatusMapping::StatusMapping(StatusMapping&& other) noexcept
    : fd_(other.fd_),
      live_fd_(other.live_fd_),
      live_path_(std::move(other.live_path_)),
      shared_(other.shared_),
      writable_(other.writable_) {
    // The source gives up its descriptors and mapping, otherwise its destructor would release what
    // this object now owns.
    other.fd_ = -1;
    other.live_fd_ = -1;
    other.shared_ = nullptr;
}

StatusMapping& StatusMapping::operator=(StatusMapping&& other) noexcept {
    // Without this test a self-assignment would close its own descriptors and mapping, then copy
    // back the emptied members.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        live_fd_ = other.live_fd_;
        live_path_ = std::move(other.live_path_);
        shared_ = other.shared_;
        writable_ = other.writable_;
        other.fd_ = -1;
        other.live_fd_ = -1;
        other.shared_ = nullptr;
    }
    return *this;
}

StatusMapping::~StatusMapping() { Close(); }

// Closing live_fd_ also lets go of a liveness lock taken through it. The members are reset so that
// a second call does nothing.
void StatusMapping::Close() {
    if (shared_ != nullptr) ::munmap(shared_, sizeof(SharedStatus));
    if (fd_ >= 0) ::close(fd_);
    if (live_fd_ >= 0) ::close(live_fd_);
    shared_ = nullptr;
    fd_ = -1;
    live_fd_ = -1;
}

platform::Status StatusMapping::Open(std::string_view service_name, bool writable, bool create) {
    // A mapping held before is given up first, together with its liveness lock, even when the new
    // open then fails.
    Close();
    if (create) {
        if (const platform::Status s = EnsureScmFolder(); s != 0) return s;
    }
    const std::string path = StatusFilePath(service_name);
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    if (create) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return platform::LastErrorStatus();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return platform::kErrorInvalidData;
    }
    // The status block is root's (or, in a state root of one user, that user's), and nobody else
    // may write it.
    const bool trusted_owner = st.st_uid == 0 || (::geteuid() != 0 && st.st_uid == ::geteuid());
    if (!trusted_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return platform::kErrorAccessDenied;
    }
    bool fresh = false;
    // A size of 64 is an existing block. A size of 0 with create is a new file, which ftruncate
    // fills with zeros; other sizes are refused rather than overwritten.
    if (st.st_size != sizeof(SharedStatus)) {
        if (!create || st.st_size != 0 || ::ftruncate(fd, sizeof(SharedStatus)) != 0) {
            ::close(fd);
            return platform::kErrorInvalidData;
        }
        fresh = true;
    }
    void* p = ::mmap(nullptr, sizeof(SharedStatus), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const platform::Status s = platform::LastErrorStatus();
        ::close(fd);
        return s;
    }
    // The members are set before the block is filled, since Write does nothing without shared_ and
    // writable_. The descriptor stays open because TryLockExclusive and IsAttached take fd_ as the
    // sign of an open mapping.
    fd_ = fd;
    live_path_ = LivenessFilePath(service_name);
    shared_ = static_cast<SharedStatus*>(p);
    writable_ = writable;
    if (fresh) {
        shared_->magic = kStatusMagic;
        shared_->version = kStatusVersion;
        // The sequence starts at 0 in the zeroed file, so this first write leaves it at 2.
        Write(ServiceStatus{}, 0);
    } else if (shared_->magic != kStatusMagic || shared_->version != kStatusVersion) {
        // The members own the descriptor and the mapping by now, so Close releases both.
        Close();
        return platform::kErrorInvalidData;
    }
    return platform::kSuccess;
}

StatusSnapshot StatusMapping::Read() const {
    StatusSnapshot snap;
    if (shared_ == nullptr) return snap;
    // A writer that died in the middle of an update leaves the sequence odd; after this many
    // tries the fields are taken as they stand.
    constexpr int kMaxTries = 100000;
    for (int tries = 0;; ++tries) {
        const std::uint32_t before = shared_->sequence.load(std::memory_order_acquire);
        const bool settled = tries >= kMaxTries;
        if ((before & 1u) != 0 && !settled) continue;  // a writer is in the middle of an update
        ServiceStatusWords f{};
        for (std::size_t i = 0; i < f.size(); ++i) {
            f[i] = shared_->fields[i].load(std::memory_order_relaxed);
        }
        const std::uint32_t pid = shared_->pid.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // If the sequence was 6 before the copy and is 6 now, the copy belongs to one update; if
        // it is 8, the copy may mix two and is taken again. The fence above keeps the field loads
        // from moving past this check.
        if (shared_->sequence.load(std::memory_order_relaxed) != before && !settled) continue;
        snap.status = FromWords(f);
        snap.pid = pid;
        snap.sequence = before;
        return snap;
    }
}

void StatusMapping::Write(const ServiceStatus& s, std::uint32_t pid) {
    // A store through a read-only mapping would raise a signal, so the call is dropped here.
    if (shared_ == nullptr || !writable_) return;
    shared_->sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: update in progress
    std::atomic_thread_fence(std::memory_order_release);
    const ServiceStatusWords f = ToWords(s);
    for (std::size_t i = 0; i < f.size(); ++i) {
        shared_->fields[i].store(f[i], std::memory_order_relaxed);
    }
    shared_->pid.store(pid, std::memory_order_relaxed);
    // Release order: a reader that sees this number also sees the fields stored before it.
    shared_->sequence.fetch_add(1, std::memory_order_release);
    // The count is the largest int, so all waiters wake. Waking before the increment above would
    // send them back to sleep on an unfinished update.
    Futex(&shared_->sequence, FUTEX_WAKE, 0x7FFFFFFF, nullptr);
}

bool StatusMapping::WaitForChange(std::uint32_t known, std::uint32_t timeout_ms) const {
    if (shared_ == nullptr) return false;
    // The deadline is fixed once, so early wake-ups do not lengthen the wait. For 1500 ms from 10
    // s and 700,000,000 ns the sum is 11 s and 1,200,000,000 ns, carried over to 12 s and
    // 200,000,000 ns.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    for (;;) {
        const std::uint32_t now = shared_->sequence.load(std::memory_order_acquire);
        // Checked before the clock, so a change already made is reported even with a time-out of
        // 0.
        if (now != known && (now & 1u) == 0) return true;
        timespec current{};
        ::clock_gettime(CLOCK_MONOTONIC, &current);
        timespec left{deadline.tv_sec - current.tv_sec, deadline.tv_nsec - current.tv_nsec};
        // Borrows a second: 1 s and -500,000,000 ns become 0 s and 500,000,000 ns. Past the
        // deadline the seconds end up negative.
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1'000'000'000L;
        }
        if (left.tv_sec < 0) return false;
        // The kernel sleeps only while the word still equals now, so a change made since the load
        // is not missed.
        Futex(&shared_->sequence, FUTEX_WAIT, now, &left);
    }
}

bool StatusMapping::TryLockExclusive() {
    if (fd_ < 0) return false;
    // The descriptor is kept, as the lock lasts only while it is open; a later try uses it again.
    if (live_fd_ < 0) live_fd_ = OpenPrivateLockFile(live_path_);
    if (live_fd_ < 0) return false;
    return ::flock(live_fd_, LOCK_EX | LOCK_NB) == 0;
}

bool StatusMapping::IsAttached() const {
    if (fd_ < 0) return false;
    // A description of the file of its own: flock conflicts between descriptions even in one
    // process.
    const int probe = ::open(live_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0) {
        if (errno != EACCES) return false;  // missing: no service has attached since the boot
        // Not this user's to open: the process the block names tells.
        const auto pid = static_cast<pid_t>(shared_->pid.load(std::memory_order_acquire));
        // Signal 0 only tests for existence, and EPERM means the process exists under another
        // user. A pid of 0 would address the caller's own process group, hence the first test.
        return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    }
    // A shared lock lets several readers probe at once without taking each other for a service;
    // the exclusive lock of a service makes it fail.
    const bool free = ::flock(probe, LOCK_SH | LOCK_NB) == 0;
    ::close(probe);
    return !free;
}

}  // namespace nfx::scm::internal
