#pragma once
// Open-file-description byte-range locks (F_OFD_SETLK) far beyond any data of a compound file.
// They belong to one open file description, so two opens of a file in one process exclude each
// other as two processes do, and a close of an unrelated descriptor never drops them.
//
//   writer byte        held exclusively by the one read-write open
//   header byte        exclusive while the writer writes the header, shared while a reader reads it
//   lease bytes        one per generation; shared by every read-only open of that generation

#include <cstdint>

#include "platform/base/status.h"

namespace nfx::cfb::internal {

using Status = nfx::platform::Status;

// kStgELockViolation when another open holds the writer byte; kStgEAccessDenied when locks are
// refused for other reasons.
[[nodiscard]] Status TryLockWriter(int fd);

// A lock is held only while the 512 header bytes are copied, so a wait is short, unless another
// process keeps the byte locked on purpose: any process that can open the file for reading can
// hold a shared lock for as long as it likes. So the wait is bounded: kHeaderLockWaitMs, retried
// with growing pauses, then kStgELockViolation (the caller tries again later: a writer's changes
// stay pending). kStgEAccessDenied when locks are refused for other reasons.
inline constexpr int kHeaderLockWaitMs = 500;
[[nodiscard]] Status LockHeader(int fd, bool exclusive);
void UnlockHeader(int fd);

[[nodiscard]] Status AddLease(int fd, std::uint32_t generation);
void RemoveLease(int fd, std::uint32_t generation);

// True when any other open holds a lease on a generation outside [oldest, newest], counting modulo
// 2^32 (newest is the last committed generation). On a failing query the answer is true.
[[nodiscard]] bool AnyLeaseOutside(int fd, std::uint32_t oldest, std::uint32_t newest);

}  // namespace nfx::cfb::internal
