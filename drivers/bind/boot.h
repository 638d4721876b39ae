#pragma once
// nfxboot: the boot harness of the NT 4.0 profile. It reads the service database, loads each
// automatic-start kernel driver it hosts (nfxbind: service "NfxBind", driver object
// "\Driver\NfxBind") by calling its entry with its registry path, and then serves the driver as
// its service: the status reads running until a stop, which runs the driver's unload routine.
// The harness returns when its drivers have stopped, or at once (saying so) when none is installed.
//
// Threads: the dispatcher of platform/scm (the calling thread) and its service thread, which
// loads and unloads the driver.

#include <ostream>

namespace nfx::bind {

inline constexpr int kBootDone = 0;
inline constexpr int kBootNotNt4 = 1;  // the platform profile is not nt4
inline constexpr int kBootFailed = 2;  // the driver's service could not be served

// Runs the harness; messages go to err.
[[nodiscard]] int RunBoot(std::ostream& err);

}  // namespace nfx::bind
