#pragma once
// TrayFrameLogic: the notifier's hidden main frame without its windows. Once a second the tick
// makes sure this notifier owns the alert share, shows the service's state in the icon, polls
// trust requests, starts the problem-report tool after the service changed state, and shows at
// most one alert popup. The menu's states and the settings it toggles live here too.
//
// Threads: the window thread only.

#include <cstdint>
#include <map>
#include <string>

#include "console/shell/core/profile.h"
#include "tray/core/alert_share_client.h"

namespace nfx::tray {

inline constexpr std::string_view kTraySection = "Tray";
inline constexpr std::string_view kTrayTitle = "Haloway";
inline constexpr std::uint32_t kRecentTextMs = 30'000;
inline constexpr std::uint32_t kProblemReportRetries = 10;
inline constexpr std::uint32_t kPopupAppearMs = 500;
inline constexpr std::uint32_t kPopupStayMs = 6'000;

// The icons of the notification area, by resource number.
enum class StatusIcon : std::uint16_t {
    kNone = 0,
    kNotRunning = 129,
    kRunning = 130,
    kPaused = 144,
    kMuted = 145,
    kNotConfigured = 156,
};

struct StatusFacts {
    bool service_active = false;
    bool privileged = false;  // Windows 9x, or an administrator on the NT family
    bool allow_all = false;
    bool attached = false;
    bool configured = false;
};
struct StatusChoice {
    StatusIcon icon = StatusIcon::kNone;
    std::string tip;
};
// The icon and tip for the service's state, first match wins.
[[nodiscard]] StatusChoice ChooseStatusIcon(const StatusFacts& facts);

// What the frame needs of the service and of its windows. Window thread only.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    [[nodiscard]] virtual bool IsServiceActive() = 0;
    [[nodiscard]] virtual bool IsAllowAllState() = 0;
    [[nodiscard]] virtual bool IsConfigured() = 0;
    [[nodiscard]] virtual bool Privileged() = 0;
    // True when the problem-report tool was started.
    [[nodiscard]] virtual bool LaunchProblemReport() = 0;
    virtual void RunConsole() = 0;
    // True while either alert popup is on screen.
    [[nodiscard]] virtual bool PopupVisible() = 0;
    virtual void ShowPopup(bool outbound, const std::string& title, const std::string& text) = 0;
    virtual void ShowNacDialog(const std::string& address) = 0;
    virtual void SetStatusIcon(StatusIcon icon, const std::string& tip) = 0;
};

class TrayFrameLogic {
public:
    // Reads "Show", "Warn" and "WarnOption" and hands show and warn to the client. installer:
    // started with the "installer" switch (the first tick never runs the console).
    TrayFrameLogic(TrayHost& host, AlertShareClient& client, console::Profile& profile,
                   bool installer);

    // One timer tick.
    void Tick();

    // The frame's keyboard focus (the icon's menu is open): alerts wait while it is held.
    void SetFocus(bool focused);
    void ToggleShowAlerts();
    void ToggleShowWarnings();
    // The alert options dialog's Apply: stores the settings and copies them into the share.
    void ApplyOptions(bool show, bool warn, std::uint32_t duration);

    [[nodiscard]] bool show_alerts() const { return show_; }
    [[nodiscard]] bool show_warnings() const { return warn_; }
    [[nodiscard]] std::uint32_t warn_option() const { return warn_option_; }
    [[nodiscard]] bool alerts_now() const { return alerts_now_; }
    [[nodiscard]] StatusIcon icon() const { return icon_; }

    bool logged_in = false;

private:
    void UpdateStatusIcon(bool attached);
    void ProblemReport();
    void ReadAlerts();

    TrayHost& host_;
    AlertShareClient& client_;
    console::Profile& profile_;
    bool installer_;
    bool first_tick_ = true;
    bool show_ = true;
    bool warn_ = true;
    std::uint32_t warn_option_ = 1;
    bool alerts_now_ = true;
    bool warnings_now_ = true;
    StatusIcon icon_ = StatusIcon::kNone;
    bool seen_running_ = false;
    std::uint32_t report_retries_ = 0;
    std::uint32_t last_alert_step_ = 0;
    std::map<std::string, std::uint32_t> recent_texts_;  // text -> tick it was shown
};

}  // namespace nfx::tray
