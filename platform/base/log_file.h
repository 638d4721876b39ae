#pragma once
// Opening a log file for appending, safely in a folder that somebody else may have prepared.

#include <sys/types.h>

#include <string>

namespace nfx::platform {

// Opens path for appending (O_APPEND), creating it with mode when missing; never through a
// symbolic link at its last component (O_NOFOLLOW), never inherited by programs this process
// starts (O_CLOEXEC). An existing file that is not a regular file or belongs to another user is
// refused: it may be another user's plant, and appending to it would write with this process's
// rights. Returns the descriptor, or -1 with errno set (ELOOP for a link, EACCES for another
// owner, EINVAL for a file that is not regular).
[[nodiscard]] int OpenLogFile(const std::string& path, mode_t mode = 0644);

}  // namespace nfx::platform
