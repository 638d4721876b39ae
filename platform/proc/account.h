#pragma once
// Who the calling thread runs as, and the privilege switch of this process.
//
// The kernel keeps credentials per thread, so a thread that serves a client may act as that
// client's user while the rest of the process keeps its own identity; ThreadAccount answers for
// the calling thread only. A privilege is the capability that stands for it. Any thread may call
// these; nothing here keeps state.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace nfx::proc {

struct AccountName {
    std::string name;    // the user name
    std::string domain;  // the computer's name (platform::ComputerName): accounts are local
};

// The account of the calling thread's effective user id (the identity it acts as). nullopt when
// the id has no user entry.
[[nodiscard]] std::optional<AccountName> ThreadAccount();

// Enables (or disables) a privilege of this process by its name: "SeDebugPrivilege"
// (CAP_SYS_PTRACE), "SeShutdownPrivilege" (CAP_SYS_BOOT), "SeBackupPrivilege"
// (CAP_DAC_READ_SEARCH), "SeRestorePrivilege" (CAP_DAC_OVERRIDE), "SeTakeOwnershipPrivilege"
// (CAP_CHOWN), "SeLoadDriverPrivilege" (CAP_SYS_MODULE), "SeSystemtimePrivilege" (CAP_SYS_TIME),
// "SeIncreaseBasePriorityPrivilege" (CAP_SYS_NICE), "SeTcbPrivilege" and "SeSecurityPrivilege"
// (CAP_SYS_ADMIN). Enabling raises the capability into the effective set when the process is
// permitted to hold it; disabling drops it. True when that succeeded; false for an unknown name
// or a capability the process is not permitted to hold, leaving the sets unchanged.
[[nodiscard]] bool SetPrivilege(std::string_view privilege_name, bool enable);

}  // namespace nfx::proc
