#pragma once
// The service's configuration command codes: what a poster stores in the command record's code
// field (command_channel.h) and the configuration task runs. Constant; thread-safe.

#include <cstdint>

namespace nfx::engine {

inline constexpr std::uint32_t kCmdSystemConfiguration = 0;
inline constexpr std::uint32_t kCmdUserTimeSettings = 1;
inline constexpr std::uint32_t kCmdFirewallConfiguration = 2;
inline constexpr std::uint32_t kCmdSystemWebsiteConfiguration = 3;
inline constexpr std::uint32_t kCmdSystemFeaturesConfiguration = 4;
inline constexpr std::uint32_t kCmdUserConfiguration = 5;
inline constexpr std::uint32_t kCmdUserFeaturesConfiguration = 6;
inline constexpr std::uint32_t kCmdAddUser = 10;
inline constexpr std::uint32_t kCmdRemoveUser = 11;
inline constexpr std::uint32_t kCmdLoggedOnUserChanged = 12;
inline constexpr std::uint32_t kCmdStartRecording = 20;
inline constexpr std::uint32_t kCmdStopRecording = 21;
inline constexpr std::uint32_t kCmdProvisionAdapter = 30;
inline constexpr std::uint32_t kCmdUnprovisionAdapter = 31;
inline constexpr std::uint32_t kCmdBindAdapter = 32;
inline constexpr std::uint32_t kCmdUnbindAdapter = 33;
inline constexpr std::uint32_t kCmdDisableAdapter = 34;
inline constexpr std::uint32_t kCmdEnableAdapter = 35;
inline constexpr std::uint32_t kCmdSuspendFiltering = 40;
inline constexpr std::uint32_t kCmdResumeFiltering = 41;
inline constexpr std::uint32_t kCmdRebuildSystemRules = 50;
inline constexpr std::uint32_t kCmdApplicationFilters = 51;
inline constexpr std::uint32_t kCmdRebuildSystemRules2 = 52;
inline constexpr std::uint32_t kCmdRateControls = 53;
inline constexpr std::uint32_t kCmdExportActivityRecords = 54;
inline constexpr std::uint32_t kCmdExportConnections = 55;
inline constexpr std::uint32_t kCmdApplySchedules = 56;
inline constexpr std::uint32_t kCmdReadLogLimits = 57;
inline constexpr std::uint32_t kCmdWriteLogLimits = 58;
inline constexpr std::uint32_t kCmdStartRecordingAlt = 59;
inline constexpr std::uint32_t kCmdReloadTrust = 60;
inline constexpr std::uint32_t kCmdTrafficRules = 61;
inline constexpr std::uint32_t kCmdExportTrustedApps = 62;

}  // namespace nfx::engine
