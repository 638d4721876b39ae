#pragma once
// The emulated platform: the Windows family and version the product believes it runs on. The
// product's family-dependent behaviour (object names, service mode, descriptors) follows this
// profile; everything else runs on Linux as it is.
//
// The setting is the environment variable NFX_PLATFORM: "win95", "win98", "winme", "nt4", "w2k" or
// "xp" (default), optionally followed by ":workstation" (default), ":server" or ":dc" (domain
// controller), and by ":sp<N>" for another service pack than the profile's last one (nt4 6, w2k
// 4, xp 2; the Windows 9x profiles have none). A test may replace it in-process with
// SetPlatformProfile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nfx::platform {

enum class PlatformId : std::uint32_t { kWin9x = 1, kNt = 2 };

// Product types of the extended version query.
enum class ProductType : std::uint8_t { kWorkstation = 1, kDomainController = 2, kServer = 3 };

struct PlatformProfile {
    std::string name;  // "xp", "w2k", ...
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    PlatformId platform_id = PlatformId::kNt;
    ProductType product_type = ProductType::kWorkstation;
    std::uint32_t service_pack = 0;  // major service pack number; 0 for none
    // NT 4.0 before its extended version query answers the product type only through the
    // registry; the platform tests then read "ProductType" from the machine hive.
    bool has_extended_version_info = true;
};

// Parses a setting text as described above; nullopt for an unknown name or role.
[[nodiscard]] std::optional<PlatformProfile> ParsePlatformProfile(std::string_view setting);

// The profile in force: the last SetPlatformProfile, else NFX_PLATFORM, else "xp". An unknown
// NFX_PLATFORM value falls back to "xp". Thread-safe.
[[nodiscard]] PlatformProfile CurrentPlatformProfile();

// True when the profile is of the Windows 9x family (95, 98 or ME).
[[nodiscard]] inline bool IsWin9xFamily(const PlatformProfile& profile) {
    return profile.platform_id == PlatformId::kWin9x;
}
// True when the profile in force is of the Windows 9x family. Thread-safe.
[[nodiscard]] bool IsWin9xFamily();

// Replaces the profile for this process. Returns false (and changes nothing) for an unknown
// setting. For tests and for tools that emulate another family.
[[nodiscard]] bool SetPlatformProfile(std::string_view setting);

// Forgets SetPlatformProfile; NFX_PLATFORM is read again.
void ResetPlatformProfile();

// Every profile name, in family order; tests of family-dependent behaviour iterate over these.
inline constexpr std::string_view kPlatformProfileNames[] = {"win95", "win98", "winme",
                                                             "nt4",   "w2k",   "xp"};

}  // namespace nfx::platform
