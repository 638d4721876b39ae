#pragma once
// The logged-on user: who is at the console, the user hive that is theirs, and the reactions to
// a logon and a logoff (a profile pass over the adapters, the meters archived at a logoff, the
// engine told through the user-changed event).
//
// The current user name ("DOMAIN\user", at most 272 characters, empty when nobody is logged on)
// and the hive key name are written by the threads that receive notifications and read by the
// adapters' session threads; both are guarded by one mutex and read as copies.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/profile.h"
#include "platform/proc/sessions.h"
#include "service/host/adapters/adapter_log.h"

namespace nfx::host {

inline constexpr std::size_t kMaxUserNameLength = 272;

// Exit-windows modes: how a Windows 9x session that the service held up ends.
inline constexpr std::uint32_t kExitLogoff = 0;
inline constexpr std::uint32_t kExitShutdown = 1;
inline constexpr std::uint32_t kExitReboot = 2;
inline constexpr std::uint32_t kExitPowerOff = 9;

// The exit-windows mode of the user's last choice in the shutdown dialog: `stored` is the DWORD
// "Shutdown Setting" (nullopt when missing); the numbers differ between Windows 95/98 and ME, and
// every other platform shuts down.
[[nodiscard]] std::uint32_t ShutdownFlagsFor(std::optional<std::uint32_t> stored,
                                             const platform::PlatformProfile& profile);
// ShutdownFlagsFor with the value of the user whose hive is HKEY_USERS\\user_hive_key
// (Software\\Microsoft\\Windows\\CurrentVersion\\Explorer) on the platform in force.
[[nodiscard]] std::uint32_t GetShutdownFlags(std::string_view user_hive_key);

// What a logon or logoff does beyond the name.
class LogonHooks {
public:
    virtual ~LogonHooks() = default;
    // True while the work thread starts the sessions: logons and logoffs are then ignored.
    [[nodiscard]] virtual bool SessionsStarting() { return false; }
    virtual void StartSessionProfiles() {}  // StartSessionProfile for every adapter
    virtual void ArchiveAllMeters() {}      // ArchiveAdapterMeters for every provisioned adapter
    virtual void SetUserChangedEvent() {}
};

class LoggedOnUser {
public:
    LoggedOnUser(const proc::SessionSource& sessions, LogonHooks& hooks, AdapterLog log);

    // Finds the user at the console and their hive key; logs who it found.
    void InitLoggedOnUser();
    void NFXHandleUserLogon();
    // Windows 9x: asks for the user at the console again; when one is there, they become the
    // current user (logged) and the logon handling runs. False, with nothing changed or logged,
    // when nobody is there.
    bool Poll9xUser();
    void NFXHandleUserLogoff();
    // A session's logon or logoff: the session's user becomes the current user (at a logon an
    // unknown session falls back to InitLoggedOnUser), then as above.
    void HandleSessionLogon(std::string_view session_id);
    void HandleSessionLogoff(std::string_view session_id);

    [[nodiscard]] std::string CurrentUserName() const;
    [[nodiscard]] std::string UserHiveKey() const;
    void SetCurrentUserName(std::string_view name);

    // The subkey of HKEY_USERS whose identifier stands for the account `name` ("DOMAIN\user" with
    // the domain, else "user"), compared without regard to case; empty when none.
    [[nodiscard]] static std::string GetUserRegistryKey(std::string_view name, bool with_domain);

private:
    // The user of the active local session, "DOMAIN\user"; empty when none.
    [[nodiscard]] std::string FindLoggedOnUser() const;
    [[nodiscard]] std::string Get9xUser() const;
    void SetUserFromSession(std::string_view session_id, bool logon);

    const proc::SessionSource& sessions_;
    LogonHooks& hooks_;
    AdapterLog log_;
    mutable std::mutex lock_;  // guards name_ and hive_key_
    std::string name_;
    std::string hive_key_;
};

}  // namespace nfx::host
