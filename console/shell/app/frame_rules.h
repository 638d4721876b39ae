#pragma once
// The main frame's rules without a window: which commands are enabled for a service state, the
// service pane's text, the first-run alert, and what a set configuration-changed event does.
//
// Threads: none of their own; pure functions.

#include <cstdint>
#include <string_view>

namespace nfx::console {

// Menu and toolbar ids of the main frame.
namespace cmd {
inline constexpr std::uint32_t kStartService = 231;
inline constexpr std::uint32_t kStopService = 232;
inline constexpr std::uint32_t kAlertsMenu = 22771;
inline constexpr std::uint32_t kAllowAllTool = 22774;
inline constexpr std::uint32_t kImportExport = 22790;
inline constexpr std::uint32_t kNetActivityMenu = 22792;
inline constexpr std::uint32_t kAppActivityMenu = 22793;
inline constexpr std::uint32_t kAllowAllMenu = 22794;
inline constexpr std::uint32_t kEnforceMenu = 22795;
inline constexpr std::uint32_t kInstallLsp = 22797;
inline constexpr std::uint32_t kUninstallLsp = 22798;
inline constexpr std::uint32_t kCheckUpdatesNow = 22799;
inline constexpr std::uint32_t kEnforceTool = 22800;
inline constexpr std::uint32_t kNetActivityTool = 22801;
inline constexpr std::uint32_t kAppActivityTool = 22802;
inline constexpr std::uint32_t kAlertsTool = 22803;
inline constexpr std::uint32_t kShutdownTool = 22804;
inline constexpr std::uint32_t kStartTool = 22805;
inline constexpr std::uint32_t kImportExportAlt = 22806;
inline constexpr std::uint32_t kAppTrustTool = 22814;
inline constexpr std::uint32_t kBlockAllTool = 22816;
inline constexpr std::uint32_t kBlockAllMenu = 22818;
inline constexpr std::uint32_t kUpdateOption = 22831;
inline constexpr std::uint32_t kSupportForums = 22834;
inline constexpr std::uint32_t kReportProblem = 22836;
inline constexpr std::uint32_t kAbout = 57664;
inline constexpr std::uint32_t kExit = 57665;
inline constexpr std::uint32_t kHelpContents = 57670;
}  // namespace cmd

// Status-bar panes.
inline constexpr std::uint32_t kMessagePane = 0;
inline constexpr std::uint32_t kUserPane = 21205;
inline constexpr std::uint32_t kRecordingPane = 4;
inline constexpr std::uint32_t kServicePane = 104;

struct FrameEnabling {
    bool app_activity = false;
    bool allow_all = false;  // menu and toolbar
    bool block_all = false;  // menu and toolbar
    bool enforce = false;
    bool start_tool = false;
    bool shutdown_tool = false;
    bool start_menu = false;  // "&Start Service" (Windows 9x only)
    bool stop_menu = false;   // "S&top Service" (Windows 9x only)
    bool install_lsp = false;
    bool uninstall_lsp = false;
    bool operator==(const FrameEnabling&) const = default;
};

// active: the frame's service-active flag; mode: the block's mode byte; win9x: the platform family;
// lsp_installed: the provider-installed flag.
[[nodiscard]] FrameEnabling ComputeEnabling(bool active, std::uint8_t mode, bool win9x,
                                            bool lsp_installed);

// "Stopped" while down; by the mode byte "Allow All", "Block All" or "Running" while up.
[[nodiscard]] std::string_view ServiceStateText(bool active, std::uint8_t mode);

// What the frame's 10-second tick does with a set configuration-changed event.
enum class ConfigChangeAction { kRefreshAdapters, kMonitorFull };
[[nodiscard]] ConfigChangeAction OnConfigChanged(bool block_mapped, std::uint32_t recording_full);

}  // namespace nfx::console
