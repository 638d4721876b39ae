/*
 * Keeps the name and hive key of the user at the console and turns logon and logoff notifications
 * into hook calls. A notification resolves its session to an account, stores name and key together
 * under one mutex, then runs the logon or logoff reaction, which reads the stored name back. The
 * Windows family decides how the initial search is made and what a logoff leaves behind. The exit
 * mode of a 9x session is worked out separately from a value in the user's hive.
 */
#include "service/host/adapters/logged_on_user.h"

#include <algorithm>
#include <cctype>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

enum class Family { k9x, kNt4, kW2k, kXpOrLater };

// The 9x test has to come first: Windows 98 and ME report major version 4 and would otherwise pass
// for NT 4. After it, 5.0 is Windows 2000 and 5.1 falls through to the last line.
Family CurrentFamily() {
    const auto profile = platform::CurrentPlatformProfile();
    if (platform::IsWin9xFamily(profile)) return Family::k9x;
    if (profile.major < 5) return Family::kNt4;
    if (profile.major == 5 && profile.minor == 0) return Family::kW2k;
    return Family::kXpOrLater;
}

std::string FullName(const proc::UserAccount& account, bool with_domain) {
    if (!with_domain || account.domain.empty()) return account.name;
    return account.domain + "\\" + account.name;
}

std::string Cut(std::string name) {
    if (name.size() > kMaxUserNameLength) name.resize(kMaxUserNameLength);
    return name;
}

}  // namespace

// Both references are kept, so the session source and the hooks must outlive this object. The name
// stays empty until a later call sets it.
LoggedOnUser::LoggedOnUser(const proc::SessionSource& sessions, LogonHooks& hooks, AdapterLog log)
    : sessions_(sessions), hooks_(hooks), log_(std::move(log)) {}

std::string LoggedOnUser::CurrentUserName() const {
    std::lock_guard lock(lock_);
    return name_;
}

// A stored 2 gives reboot (2) on Windows 98 but power off (9) on ME; a stored 4 gives shutdown (1)
// on 98 but reboot (2) on ME.
std::uint32_t ShutdownFlagsFor(std::optional<std::uint32_t> stored,
                               const platform::PlatformProfile& profile) {
    if (!stored || profile.platform_id != platform::PlatformId::kWin9x) return kExitShutdown;
    const bool me = profile.minor == 90;
    switch (*stored) {
        case 0:
            return kExitLogoff;
        case 2:
            return me ? kExitPowerOff : kExitReboot;
        case 3:
            return kExitPowerOff;
        case 4:
            return me ? kExitReboot : kExitShutdown;
        default:
            return kExitShutdown;
    }
}

std::uint32_t GetShutdownFlags(std::string_view user_hive_key) {
    std::optional<std::uint32_t> stored;
    if (!user_hive_key.empty()) {
        stored = reg::ReadDword(
            reg::RootKey::kUsers,
            std::string(user_hive_key) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer",
            "Shutdown Setting");
    }
    return ShutdownFlagsFor(stored, platform::CurrentPlatformProfile());
}

std::string LoggedOnUser::UserHiveKey() const {
    std::lock_guard lock(lock_);
    return hive_key_;
}

void LoggedOnUser::SetCurrentUserName(std::string_view name) {
    // The search walks the registry and the accounts, so it runs before the lock is taken and
    // readers wait just for the two fields to be replaced.
    std::string hive_key = name.empty() ? std::string() : GetUserRegistryKey(name, true);
    std::lock_guard lock(lock_);
    name_ = Cut(std::string(name));
    hive_key_ = std::move(hive_key);
}

std::string LoggedOnUser::GetUserRegistryKey(std::string_view name, bool with_domain) {
    reg::Key users;
    if (reg::Key::Open(reg::RootKey::kUsers, "", reg::Access::kRead, users) != 0) return {};
    std::string subkey;
    // A subkey matches when its SID maps to a uid, the uid to an account, and the account's name
    // in the requested form equals `name`; a failure at any step moves on to the next subkey.
    for (std::uint32_t i = 0; users.EnumSubKey(i, subkey) == 0; ++i) {
        if (platform::EqualsNoCase(subkey, ".default") ||
            subkey.find("Classes") != std::string::npos) {
            continue;
        }
        const auto sid = proc::ParseSidString(subkey);
        if (!sid) continue;
        const auto uid = proc::UidOfSid(*sid);
        if (!uid) continue;
        const auto account = proc::AccountOfUid(*uid);
        if (account && platform::EqualsNoCase(FullName(*account, with_domain), name)) return subkey;
    }
    return {};
}

std::string LoggedOnUser::FindLoggedOnUser() const {
    const auto session = proc::ActiveLocalSession(sessions_);
    if (!session) return {};
    const auto account = proc::AccountOfUid(session->uid);
    return account ? Cut(FullName(*account, true)) : std::string();
}

std::string LoggedOnUser::Get9xUser() const {
    const auto session = proc::ActiveLocalSession(sessions_);
    if (!session) return {};
    const auto account = proc::AccountOfUid(session->uid);
    if (!account) return {};
    std::string domain = account->domain;
    reg::Key logon;
    std::uint32_t lm_logon = 0;
    // With LMLogon present and nonzero the domain comes from AuthenticatingAgent, cut to 15
    // characters; otherwise the account's own domain is used, cut to 31.
    if (reg::Key::Open(reg::RootKey::kLocalMachine, "Network\\Logon", reg::Access::kRead, logon) ==
            0 &&
        logon.GetDword("LMLogon", lm_logon) == 0 && lm_logon != 0) {
        domain.clear();
        reg::Key provider;
        if (reg::Key::Open(reg::RootKey::kLocalMachine,
                           "System\\CurrentControlSet\\Services\\MSNP32\\NetworkProvider",
                           reg::Access::kRead, provider) == 0 &&
            provider.GetString("AuthenticatingAgent", domain) == 0) {
            domain.resize(std::min<std::size_t>(domain.size(), 15));
        }
    } else {
        domain.resize(std::min<std::size_t>(domain.size(), 31));
    }
    // A 15-character domain leaves room for a name of 255, since 15 + 2 + 255 is exactly 272; from
    // 256 on the domain is dropped whole.
    if (domain.size() + 2 + account->name.size() > kMaxUserNameLength) return account->name;
    return domain + "\\" + account->name;
}

void LoggedOnUser::InitLoggedOnUser() {
    const std::string name = CurrentFamily() == Family::k9x ? Get9xUser() : FindLoggedOnUser();
    SetCurrentUserName(name);
    if (name.empty()) {
        log_("Iface", "InitLoggedOnUser", "I", "No user logged on");
    } else {
        log_("Iface", "InitLoggedOnUser", "I", FormatText("User %s logon", name.c_str()));
    }
}

bool LoggedOnUser::Poll9xUser() {
    const std::string name = Get9xUser();
    if (name.empty()) return false;
    // Stored first, because the handler reads the name back. The result is true even if the
    // handler returns early while sessions start.
    SetCurrentUserName(name);
    NFXHandleUserLogon();
    return true;
}

void LoggedOnUser::NFXHandleUserLogon() {
    if (hooks_.SessionsStarting()) return;
    const std::string name = CurrentUserName();
    if (name.empty()) {
        log_("Iface", "NFXHandleUserLogon", "I", "No logged on user identification");
        return;
    }
    log_("Iface", "NFXHandleUserLogon", "I", FormatText("User %s logon", name.c_str()));
    hooks_.StartSessionProfiles();
    hooks_.SetUserChangedEvent();
}

void LoggedOnUser::NFXHandleUserLogoff() {
    if (hooks_.SessionsStarting()) return;
    // Logging and archiving come before the switch, while the departing user's name is still
    // stored; the profile pass after it sees the name that remains.
    log_("Iface", "NFXHandleUserLogoff", "I",
         FormatText("User %s logoff", CurrentUserName().c_str()));
    hooks_.ArchiveAllMeters();
    switch (CurrentFamily()) {
        case Family::kXpOrLater:
        case Family::kNt4:
            SetCurrentUserName("");
            break;
        case Family::kW2k:
            SetCurrentUserName(FindLoggedOnUser());  // another interactive user may remain
            break;
        case Family::k9x:
            break;
    }
    hooks_.StartSessionProfiles();
    hooks_.SetUserChangedEvent();
}

void LoggedOnUser::SetUserFromSession(std::string_view session_id, bool logon) {
    const auto session = proc::FindSession(sessions_, session_id);
    // An unknown session at a logoff leaves the stored name alone, and NFXHandleUserLogoff then
    // settles it by family.
    if (!session) {
        if (logon) InitLoggedOnUser();
        return;
    }
    const auto account = proc::AccountOfUid(session->uid);
    // The session exists but its uid has no usable account: the name is cleared so that the
    // previous user does not linger.
    if (!account || account->name.empty()) {
        SetCurrentUserName("");
        return;
    }
    SetCurrentUserName(FullName(*account, true));
}

void LoggedOnUser::HandleSessionLogon(std::string_view session_id) {
    SetUserFromSession(session_id, true);
    NFXHandleUserLogon();
}

void LoggedOnUser::HandleSessionLogoff(std::string_view session_id) {
    SetUserFromSession(session_id, false);
    NFXHandleUserLogoff();
}

}  // namespace nfx::host
