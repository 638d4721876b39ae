/*
 * Decides on each tick what the notifier shows, and acts only through the host, the share client
 * and the profile. Tick runs its steps in a fixed order, because the icon must change even without
 * the share and ReadAlerts depends on the service state that ProblemReport records. show_ and
 * warn_ hold the stored settings, while alerts_now_ and warnings_now_ are what Tick obeys. The
 * setters write settings to the profile and pass show and warn to the client.
 */
#include "tray/core/tray_frame.h"

#include "platform/base/clock.h"
#include "tray/core/alert_text.h"

namespace nfx::tray {
namespace {

bool Elapsed(std::uint32_t since, std::uint32_t now, std::uint32_t ms) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    return static_cast<std::uint32_t>(now - since) > ms;
}

}  // namespace

StatusChoice ChooseStatusIcon(const StatusFacts& facts) {
    const std::string title(kTrayTitle);
    if (!facts.service_active) return {StatusIcon::kNotRunning, title + " Not Running"};
    // Tested before attached, so a privileged notifier without the share still shows the pause.
    if (facts.privileged && facts.allow_all) return {StatusIcon::kPaused, title + " Paused"};
    if (!facts.attached) return {StatusIcon::kMuted, title + " Muted Instance"};
    if (facts.configured) return {StatusIcon::kRunning, title + " Running"};
    return {StatusIcon::kNotConfigured, title + " Not Configured"};
}

TrayFrameLogic::TrayFrameLogic(TrayHost& host, AlertShareClient& client, console::Profile& profile,
                               bool installer)
    : host_(host), client_(client), profile_(profile), installer_(installer) {
    show_ = console::GetProfileInt(profile_, kTraySection, "Show", 1) != 0;
    warn_ = console::GetProfileInt(profile_, kTraySection, "Warn", 1) != 0;
    warn_option_ = console::GetProfileInt(profile_, kTraySection, "WarnOption", 1);
    alerts_now_ = show_;
    warnings_now_ = warn_;
    client_.SetSettings(show_, warn_);
    last_alert_step_ = platform::TickCount();
}

void TrayFrameLogic::Tick() {
    if (first_tick_ && !installer_) {
        if (console::GetProfileInt(profile_, kTraySection, "FirstTime", 1) != 0) {
            (void)console::WriteProfileInt(profile_, kTraySection, "FirstTime", 0);
            if (host_.Privileged()) host_.RunConsole();
        }
    }
    first_tick_ = false;

    const bool attached = client_.AttachAlertShare();
    UpdateStatusIcon(attached);
    if (!attached) return;
    if (warnings_now_) client_.PollTrustRequest(warn_option_);
    ProblemReport();
    if (!seen_running_) return;
    // While a popup is up, or alerts are held back, nothing is read and the alerts stay in the
    // ring.
    if (alerts_now_ && !host_.PopupVisible()) ReadAlerts();
}

void TrayFrameLogic::UpdateStatusIcon(bool attached) {
    StatusFacts facts;
    facts.service_active = host_.IsServiceActive();
    if (facts.service_active) {
        facts.privileged = host_.Privileged();
        facts.allow_all = facts.privileged && host_.IsAllowAllState();
        facts.attached = attached;
        facts.configured = attached && host_.IsConfigured();
    }
    const StatusChoice choice = ChooseStatusIcon(facts);
    // The host is called only on a change. icon_ starts as kNone, which ChooseStatusIcon never
    // returns, so the first tick sets an icon.
    if (choice.icon == icon_) return;
    icon_ = choice.icon;
    host_.SetStatusIcon(choice.icon, choice.tip);
}

void TrayFrameLogic::ProblemReport() {
    const bool running = host_.IsServiceActive();
    if (running != seen_running_) {
        seen_running_ = running;
        // seen_running_ starts false, so finding the service running on the first check counts as
        // a change. A failed launch leaves 10 retries, one for each later call, and another change
        // starts the count afresh.
        report_retries_ = host_.LaunchProblemReport() ? 0 : kProblemReportRetries;
    } else if (report_retries_ > 0) {
        report_retries_ = host_.LaunchProblemReport() ? 0 : report_retries_ - 1;
    }
}

void TrayFrameLogic::ReadAlerts() {
    const std::uint32_t now = platform::TickCount();
    // After more than 30 seconds without a read no remembered text can still hold back a repeat,
    // so the map is emptied and does not keep growing across quiet spells.
    if (Elapsed(last_alert_step_, now, kRecentTextMs)) recent_texts_.clear();
    last_alert_step_ = now;
    const std::uint32_t options =
        console::GetProfileInt(profile_, kTraySection, "AlertOptions", 0xFFFFFFFFu);
    AlertSlot slot;
    while (client_.ReadNextAlert(slot)) {
        const std::uint8_t type = AlertShowType(slot);
        const auto mask = AlertTypeMask(type);
        // A type without a mask cannot be switched off. Filtered alerts are skipped within the
        // same tick, unlike a repeat, which ends it.
        if (mask && (options & *mask) == 0) continue;
        if (type == kAlertTypeNetworkAdmission) {
            host_.ShowNacDialog(std::string(host::FieldView(slot.detail)));
            return;
        }
        const AlertText text = FormatAlertText(slot, options);
        if (text.title.empty()) continue;
        const auto recent = recent_texts_.find(text.text);
        // The minus 1 turns Elapsed's strict test into "at least 30 seconds": a repeat after
        // 29,999 ms is dropped, one after 30,000 ms is shown. The time is stored only on showing,
        // so dropped repeats do not prolong the silence.
        if (recent != recent_texts_.end() && !Elapsed(recent->second, now, kRecentTextMs - 1)) {
            return;
        }
        host_.ShowPopup(slot.direction != 0, text.title, text.text);
        recent_texts_[text.text] = now;
        return;
    }
}

// Losing the focus goes back to show_, so a setting changed meanwhile is kept.
void TrayFrameLogic::SetFocus(bool focused) { alerts_now_ = focused ? false : show_; }

void TrayFrameLogic::ToggleShowAlerts() {
    show_ = !show_;
    alerts_now_ = show_;
    (void)console::WriteProfileInt(profile_, kTraySection, "Show", show_ ? 1 : 0);
    client_.SetSettings(show_, warn_);
}

void TrayFrameLogic::ToggleShowWarnings() {
    warn_ = !warn_;
    warnings_now_ = warn_;
    (void)console::WriteProfileInt(profile_, kTraySection, "Warn", warn_ ? 1 : 0);
    client_.SetSettings(show_, warn_);
}

void TrayFrameLogic::ApplyOptions(bool show, bool warn, std::uint32_t duration) {
    show_ = show;
    warn_ = warn;
    // Not part of SetSettings: the duration reaches the client with the next PollTrustRequest.
    warn_option_ = duration;
    alerts_now_ = show;
    warnings_now_ = warn;
    (void)console::WriteProfileInt(profile_, kTraySection, "Show", show ? 1 : 0);
    (void)console::WriteProfileInt(profile_, kTraySection, "Warn", warn ? 1 : 0);
    (void)console::WriteProfileInt(profile_, kTraySection, "WarnOption", duration);
    client_.SetSettings(show, warn);
}

}  // namespace nfx::tray
