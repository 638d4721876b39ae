#include "platform/proc/account.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/computer_name.h"

namespace nfx::proc {
namespace {

struct PrivilegeCapability {
    std::string_view name;
    int capability;
};

constexpr PrivilegeCapability kPrivileges[] = {
    {"SeDebugPrivilege", CAP_SYS_PTRACE},       {"SeShutdownPrivilege", CAP_SYS_BOOT},
    {"SeBackupPrivilege", CAP_DAC_READ_SEARCH}, {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {"SeTakeOwnershipPrivilege", CAP_CHOWN},    {"SeLoadDriverPrivilege", CAP_SYS_MODULE},
    {"SeSystemtimePrivilege", CAP_SYS_TIME},    {"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
    {"SeTcbPrivilege", CAP_SYS_ADMIN},          {"SeSecurityPrivilege", CAP_SYS_ADMIN},
};

}  // namespace

std::optional<AccountName> ThreadAccount() {
    // geteuid answers for the calling thread: the kernel keeps credentials per thread.
    const uid_t uid = ::geteuid();
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        break;
    }
    AccountName account;
    account.name = entry.pw_name;
    account.domain = platform::ComputerName();
    return account;
}

bool SetPrivilege(std::string_view privilege_name, bool enable) {
    int capability = -1;
    for (const PrivilegeCapability& privilege : kPrivileges) {
        if (privilege.name == privilege_name) capability = privilege.capability;
    }
    if (capability < 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const auto word = static_cast<std::size_t>(capability / 32);
    const std::uint32_t bit = 1u << (capability % 32);
    if (enable && (data[word].permitted & bit) == 0) return false;
    if (enable) {
        data[word].effective |= bit;
    } else {
        data[word].effective &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace nfx::proc
