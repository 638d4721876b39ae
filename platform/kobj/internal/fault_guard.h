#pragma once
// Shared pages that another user may shrink. Internal to platform/kobj.
//
// A page of a shared file that is truncated away under its mapping raises SIGBUS at the next
// touch. Objects and mappings that other users may write (and so truncate) must not let them kill
// a holder that way, however privileged it is. Each such mapping is registered here; a SIGBUS whose
// address lies in a registered range replaces the whole range with private zero pages (MAP_FIXED)
// and returns, so the faulting instruction goes on against them: the object reads as reset and
// empty from then on in this process, and the process lives. Any other SIGBUS goes to the handler
// that was there before (the crash report, or the default action).
//
// The handler is installed with the first registration and installed again whenever a later
// registration finds another handler in its place (one installed after it), keeping that one as
// the handler it passes foreign faults to.
//
// Threads: any thread may register and unregister; a range is unregistered before it is unmapped.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace nfx::kobj::internal {

// A registration; 0 means none.
using GuardId = std::uint32_t;

// Registers [start, start + length); 0 when the table is full (4,096 ranges per process).
[[nodiscard]] GuardId GuardRange(void* start, std::size_t length);
// Removes a registration (0 does nothing).
void UnguardRange(GuardId id);

// True when someone other than this process's user may shrink the file: another owner, or write
// for group or others.
[[nodiscard]] bool ShrinkableByOthers(const struct stat& file);

// How many guarded ranges were replaced by zero pages in this process (for tests and tools).
[[nodiscard]] std::uint64_t LostRanges();

}  // namespace nfx::kobj::internal
