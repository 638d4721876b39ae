#pragma once
// The service's machine settings: the Parameters key of the service, the product key values it
// reads, and the defaults of the protected settings (authorization code and keyed-CRC keys).
//
// The protected settings and their readers are the door of protocol/settings
// (protected_settings.h), shared with the console and the installer; here the service writes
// their defaults.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "protocol/reports/keyed_crc.h"
#include "protocol/settings/protected_settings.h"
#include "service/host/core/log_limits.h"

namespace nfx::host {

inline constexpr std::string_view kServiceName = "nfxsvc";
inline constexpr std::string_view kDisplayName = "Zanthor Haloway";
inline constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\nfxsvc";
inline constexpr std::string_view kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\nfxsvc\\Parameters";
inline constexpr std::string_view kInstallOptionsKey = "SOFTWARE\\Zanthor\\Velmora\\InstallOptions";
inline constexpr std::string_view kRunServicesKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
inline constexpr std::string_view kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\nfxsvc";
inline constexpr std::uint32_t kDefaultTraceLogKB = 256;
[[nodiscard]] constexpr std::uint32_t ClampTraceLogKB(std::uint32_t kb) {
    return kb < 2 ? 2 : (kb > 1024 ? 1024 : kb);
}

// Writes the defaults of the protected settings that are missing, after moving what older
// versions kept in root's own hive (MoveProtectedSettings, as root); makes the console password's
// key. 0 or the registry status.
[[nodiscard]] platform::Status WriteProtectedDefaults();
struct ProductVersion {
    std::uint32_t ms = 0;  // major << 16 | minor
    std::uint32_t ls = 0;  // build << 16 | revision
};

// From the product key ("Product" equal to "Haloway" without regard to case, "Version" as
// "major.minor.build"); nullopt when either fails.
[[nodiscard]] std::optional<ProductVersion> ReadProductVersion();
// The program's own version (the build's version).
[[nodiscard]] ProductVersion GetModuleVersion();
[[nodiscard]] ProductVersion CurrentProductVersion();

struct ServiceParameters {
    std::string home_directory;  // the store folder
    LogLimits limits;
    std::uint32_t trace_limit = kDefaultTraceLogKB * 1024u;  // bytes
};

// Defaults, then the Parameters values with their clamps. A missing "HomeDirectoryPath" gives
// the current directory (at most 128 bytes), else "/".
[[nodiscard]] ServiceParameters ReadServiceParameters();

// Writes the Parameters key for an installation in folder. 0, or the failed step: 1 key,
// 2 folder, 3 and 4 versions, 6 to 8 log limits, 19 trace limit.
[[nodiscard]] std::uint32_t WriteServiceParameters(std::string_view folder);
// Writes what every program of the system reads from the product key: "Program Folder" (this
// program's folder, where the installation put them all), "Product" and "Version" (this build's),
// and "Home" = home (without a trailing "/") when no existing configuration folder is set yet
// (an administrator's choice is kept). 0, or the number of the failing step.
[[nodiscard]] std::uint32_t WriteProductValues(std::string_view home);

// Removes the Parameters key with its subtree (NT family) or the whole service key (Windows 9x).
// Returns the number of failures.
std::uint32_t DeleteServiceParameters(bool win9x);

// Writes the three log limits (KB, each clamped to 32..1,000,000) into the Parameters key,
// created when missing. 0, or 1 key, 2 recording, 3 alert, 4 activity value.
[[nodiscard]] std::uint32_t SetLogSizeLimits(const LogLimitTriple& limits);

// Adapter buffer sizes as they read from the registry.
[[nodiscard]] std::uint32_t ReadMeterBufferSize(std::uint32_t stored);
[[nodiscard]] std::uint32_t ReadPacketBufferSize(std::uint32_t stored);
[[nodiscard]] std::uint32_t ReadAlertBufferSize(std::uint32_t stored);
// And as they are written.
[[nodiscard]] std::uint32_t WritePacketBufferSize(std::uint32_t value);
[[nodiscard]] std::uint32_t WriteAlertBufferSize(std::uint32_t value);

}  // namespace nfx::host
