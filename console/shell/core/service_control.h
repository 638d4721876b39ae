#pragma once
// Starting and stopping the policy service from the console (and the notifier). On the NT family
// through the service control manager; on Windows 9x profiles the service program is started from
// the console's own folder and stopped by writing the halt value, which the service polls for.
//
// Threads: the window thread (both block it while they wait; waits are scaled).

#include <cstdint>
#include <string>

#include "console/shell/core/interfaces.h"

namespace nfx::console {

inline constexpr std::string_view kServiceName = "nfxsvc";
inline constexpr std::uint32_t kServiceHaltControl = 128;

// The folder of the system's programs with a trailing '/' (common::ProgramFolder: the installed
// program folder, else the running program's own); empty when unknown.
[[nodiscard]] std::string GetModuleFolder();

// The number of running processes whose program file is named "nfxsvc" and that serve this
// process's state root (the emulated machine): a service started with another root, or with none
// when this one has a root, runs on another machine. A process whose environment cannot be read
// (another user's) counts.
[[nodiscard]] std::uint32_t FindServiceProcess();

// 0 started (or already running), 1 failed. On 9x profiles a failure to find or start the program
// is also shown in a box. program_folder: where the 9x service program is (GetModuleFolder unless
// a test says otherwise).
[[nodiscard]] std::uint32_t StartService(Prompter& prompter, const std::string& program_folder);
// 0 stopped (or not running), 1 failed, also when the 9x halt value cannot be written.
[[nodiscard]] std::uint32_t StopService();

}  // namespace nfx::console
