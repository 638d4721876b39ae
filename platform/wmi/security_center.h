#pragma once
// The Security Center's registrations of security products on the emulated platform: the
// management namespace "\\.\root\SecurityCenter" with its class FirewallProduct. Instances are
// kept in the machine hive under kSecurityCenterKey, one subkey per instance named by its
// instanceGuid, with one value per property ("instanceGuid", "displayName", "companyName",
// "versionNumber" as strings, "enabled" as a DWORD 0 or 1). Texts are UTF-8.
//
// Results are the management interface's status codes: 0 on success, a negative code (the
// high bit set) on failure. Writing needs write access to the machine hive (root on an installed
// system); a caller without it gets kWbemAccessDenied at Connect.
//
// Threads: a Services object is used by one thread at a time; distinct objects may be used in
// parallel (the registry serialises their writes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace nfx::wmi {

using Hresult = std::int32_t;

inline constexpr Hresult kWbemNoError = 0;
inline constexpr Hresult kWbemFailed = static_cast<Hresult>(0x80041001u);
inline constexpr Hresult kWbemNotFound = static_cast<Hresult>(0x80041002u);
inline constexpr Hresult kWbemAccessDenied = static_cast<Hresult>(0x80041003u);
inline constexpr Hresult kWbemInvalidParameter = static_cast<Hresult>(0x80041008u);
inline constexpr Hresult kWbemInvalidNamespace = static_cast<Hresult>(0x8004100Eu);
inline constexpr Hresult kWbemInvalidClass = static_cast<Hresult>(0x80041010u);
inline constexpr Hresult kWbemInvalidObjectPath = static_cast<Hresult>(0x8004103Au);

inline constexpr std::string_view kSecurityCenterNamespace = "\\\\.\\root\\SecurityCenter";
inline constexpr std::string_view kFirewallProductClass = "FirewallProduct";
inline constexpr std::string_view kSecurityCenterKey = "Software\\nfx\\Wmi\\root\\SecurityCenter";

struct FirewallProduct {
    std::string instance_guid;
    std::string display_name;
    bool enabled = false;
    std::optional<std::string> company_name;    // not written when absent
    std::optional<std::string> version_number;  // not written when absent
};

// A connection to one namespace.
class Services {
public:
    // Connects to the namespace (compared without regard to case; "root\SecurityCenter" and
    // "\\.\root\SecurityCenter" both name it). kWbemInvalidNamespace for any other,
    // kWbemAccessDenied when the caller may not write the machine hive, kWbemFailed for another
    // registry failure; `out` is left as it was on failure.
    [[nodiscard]] static Hresult Connect(std::string_view name, Services& out);

    // Creates the instance, or replaces the one with the same instanceGuid. kWbemInvalidParameter
    // for an empty guid or one that holds a "\"; kWbemFailed when the registry write fails.
    [[nodiscard]] Hresult PutFirewallProduct(const FirewallProduct& product) const;
    // Deletes the instance named by an object path of the form
    // FirewallProduct.instanceGuid="{...}". kWbemInvalidObjectPath for another form,
    // kWbemInvalidClass for another class, kWbemNotFound when no such instance exists.
    [[nodiscard]] Hresult DeleteInstance(std::string_view object_path) const;
    // Every FirewallProduct instance, sorted by guid.
    [[nodiscard]] Hresult ListFirewallProducts(std::vector<FirewallProduct>& out) const;

private:
    [[nodiscard]] Hresult OpenClass(reg::Access access, reg::Key& out) const;
    bool connected_ = false;
};

}  // namespace nfx::wmi
