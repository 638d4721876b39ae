#pragma once
// Security Center registration: the service registers itself as a firewall product so that the
// operating system's security status shows whether its firewall is on. The firewall counts as on
// while an adapter belongs to the Internet group and the engine is not disabled.
//
// Requests (SetFirewallState, RemoveFirewall) wait at most 2 s (scaled) for their state to be
// written; one worker thread, started when a request finds none running, writes the latest wanted
// state until no newer one is waiting, so a slow write never overwrites a newer one. The last
// reported state changes only when a write succeeded; a failed write is retried by the next
// request, also of the same state.
//
// Threads: any thread may request (the engine thread, the configuration task, the service's
// uninstall command). lock_ guards every member; the registration runs outside it. The object
// waits for its worker on destruction. The service's one instance is owned by its PolicyService,
// which builds it first and destroys it last; nothing else makes one but tests.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/wmi/security_center.h"

namespace nfx::engine {

inline constexpr std::string_view kFirewallInstanceGuid = "{1A76647D-A5B3-458E-ADB3-700D1EFDE462}";
inline constexpr std::string_view kFirewallCompanyName = "Zanthor";
inline constexpr std::string_view kDefaultDisplayName = "Zanthor Haloway";
inline constexpr std::string_view kDefaultVersionText = "3.8";
inline constexpr std::uint32_t kSecurityCenterWaitMs = 2000;

enum FirewallReportState : std::uint32_t {
    kFirewallActive = 0,
    kFirewallDisabled = 1,
    kFirewallRemoved = 2,
    kFirewallNotReported = 3,
};

// True where a system of that version has no Security Center: below 5, 5.0, 5.2, and 5.1 below
// service pack 2.
[[nodiscard]] bool SecurityCenterMissing(std::uint32_t major, std::uint32_t minor,
                                         std::uint32_t service_pack);
// SecurityCenterMissing for the emulated platform in force.
[[nodiscard]] bool IsSecurityCenterUnavailable();

// Writes the service's FirewallProduct instance; the management status (negative on failure).
[[nodiscard]] wmi::Hresult RegisterFirewallProduct(std::string_view guid, std::string_view version,
                                                   std::string_view display_name, bool enabled,
                                                   std::string_view company_name);
// Deletes the instance with that guid; the management status.
[[nodiscard]] wmi::Hresult UnregisterFirewallProduct(std::string_view guid);

// Where the worker writes; tests put a slow or failing one in place of the platform's.
class FirewallRegistration {
public:
    virtual ~FirewallRegistration() = default;
    [[nodiscard]] virtual wmi::Hresult Register(std::string_view guid, std::string_view version,
                                                std::string_view display_name, bool enabled,
                                                std::string_view company_name);
    [[nodiscard]] virtual wmi::Hresult Unregister(std::string_view guid);
};

class SecurityCenter {
public:
    // `registration` outlives this object.
    explicit SecurityCenter(FirewallRegistration& registration);
    ~SecurityCenter();
    SecurityCenter(const SecurityCenter&) = delete;
    SecurityCenter& operator=(const SecurityCenter&) = delete;

    // Requests "Firewall Active" (on) or "Firewall Disabled"; nothing when that state is the last
    // one reported. Where Security Center is missing nothing is written ("Not XP Sp2" at level 4
    // on Windows XP).
    void SetFirewallState(bool on);
    // Requests the removal of the registration (the service's uninstall).
    void RemoveFirewall();

    [[nodiscard]] std::uint32_t last_reported_state() const;
    // Waits until the worker has ended; false when it still runs after the time-out.
    [[nodiscard]] bool WaitIdle(std::uint32_t timeout_ms);

private:
    void Request(std::uint32_t state, bool skip_unchanged);
    void Work();
    [[nodiscard]] wmi::Hresult Apply(std::uint32_t state);

    FirewallRegistration& registration_;
    mutable std::mutex lock_;  // guards every member below
    std::condition_variable changed_;
    std::uint32_t last_reported_ = kFirewallNotReported;
    std::uint32_t wanted_ = kFirewallNotReported;
    std::uint64_t requested_ = 0;  // generation of the latest request
    std::uint64_t applied_ = 0;    // generation of the latest finished write
    bool worker_running_ = false;
};

}  // namespace nfx::engine
