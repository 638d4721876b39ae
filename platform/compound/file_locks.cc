/*
 * Coordinates a writer and many readers of one compound file through open file description locks
 * on single bytes far past the data. One byte admits a single writer, the next guards the header
 * while it is read or rewritten, and from the lease base on each generation has a byte of its own
 * that readers lock shared. A writer can then ask whether a generation outside a window is still
 * leased.
 */
#include "platform/compound/internal/file_locks.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace nfx::cfb::internal {

namespace {

using nfx::platform::kStgEAccessDenied;
using nfx::platform::kStgELockViolation;

// Far beyond the 2 TB a version 3 file can address.
constexpr off_t kLockBase = off_t{1} << 60;
constexpr off_t kWriterByte = kLockBase;
constexpr off_t kHeaderByte = kLockBase + 1;
constexpr off_t kLeaseBase = kLockBase + 16;

struct flock Range(short type, off_t start, off_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    // The F_OFD commands demand a pid of 0 and fail with EINVAL otherwise.
    lock.l_pid = 0;
    return lock;
}

int Control(int fd, int command, struct flock* lock) {
    int rc;
    do {
        rc = fcntl(fd, command, lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// True when some other open holds a lock that conflicts with a write lock on the range.
bool Conflicts(int fd, off_t start, off_t length) {
    // For fcntl a length of 0 means up to the end of the file, so an empty range is answered here.
    if (length <= 0) return false;
    struct flock lock = Range(F_WRLCK, start, length);
    // A failed query counts as a conflict, so an error never makes a range look free.
    if (Control(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

}  // namespace

Status TryLockWriter(int fd) {
    struct flock lock = Range(F_WRLCK, kWriterByte, 1);
    if (Control(fd, F_OFD_SETLK, &lock) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? kStgELockViolation : kStgEAccessDenied;
}

Status LockHeader(int fd, bool exclusive) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeaderLockWaitMs);
    long pause_us = 50;
    for (;;) {
        struct flock lock = Range(exclusive ? F_WRLCK : F_RDLCK, kHeaderByte, 1);
        if (Control(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return kStgEAccessDenied;
        if (std::chrono::steady_clock::now() >= deadline) return kStgELockViolation;
        const timespec pause = {0, pause_us * 1000};
        (void)::nanosleep(&pause, nullptr);
        // The pause doubles from 50 microseconds up to 25600: 12800 is still below 20000 and
        // doubles once more.
        pause_us = pause_us < 20000 ? pause_us * 2 : pause_us;
    }
}

void UnlockHeader(int fd) {
    struct flock lock = Range(F_UNLCK, kHeaderByte, 1);
    (void)Control(fd, F_OFD_SETLK, &lock);
}

Status AddLease(int fd, std::uint32_t generation) {
    struct flock lock = Range(F_RDLCK, kLeaseBase + generation, 1);
    return Control(fd, F_OFD_SETLK, &lock) == 0 ? 0 : kStgEAccessDenied;
}

void RemoveLease(int fd, std::uint32_t generation) {
    struct flock lock = Range(F_UNLCK, kLeaseBase + generation, 1);
    (void)Control(fd, F_OFD_SETLK, &lock);
}

bool AnyLeaseOutside(int fd, std::uint32_t oldest, std::uint32_t newest) {
    constexpr off_t kSpan = off_t{1} << 32;
    // Mostly no reader holds a lease at all: one query answers that.
    if (!Conflicts(fd, kLeaseBase, kSpan)) return false;
    // With oldest 5 and newest 7, the bytes of 0 to 4 and of 8 to 2^32 - 1 are queried.
    if (oldest <= newest) {
        return Conflicts(fd, kLeaseBase, oldest) ||
               Conflicts(fd, kLeaseBase + newest + 1, kSpan - newest - 1);
    }
    // The allowed window wraps past 2^32: everything strictly between newest and oldest.
    return Conflicts(fd, kLeaseBase + newest + 1, off_t{oldest} - newest - 1);
}

}  // namespace nfx::cfb::internal
