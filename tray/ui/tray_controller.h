#pragma once
// TrayController: the notifier's hidden main frame. It owns the icon in the notification area
// (CTrayNotifyIcon) with its menu, the two alert popups, the alert share client and the frame's
// logic, and runs the one-second tick. The icon is added once a notification area exists (40
// attempts 5 seconds apart); without one the notifier ends. When the notification area restarts,
// Qt adds the icon again.
//
// Threads: the window thread only.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <array>
#include <memory>
#include <string>

#include "console/editors/password/console_password.h"
#include "console/shell/core/interfaces.h"
#include "console/shell/core/profile.h"
#include "tray/core/alert_share_client.h"
#include "tray/core/tray_frame.h"
#include "tray/core/tray_link.h"
#include "tray/ui/taskbar_notifier.h"

namespace nfx::tray {

inline constexpr int kTrayAttempts = 40;
inline constexpr int kTrayRetryMs = 5000;

class TrayController : public QObject, public TrayHost, public TrustPrompts {
    Q_OBJECT

public:
    struct Options {
        console::Profile* profile = nullptr;
        console::Prompter* prompter = nullptr;
        console::Shell* shell = nullptr;
        bool installer = false;
        int tray_attempts = kTrayAttempts;
        int tray_retry_ms = kTrayRetryMs;
        std::string program_folder;  // where nfxAdmin and nfxeh are (ends with '/')
        bool is_admin = false;
        // The console password the login checks.
        editors::PasswordLocation password_location = editors::DefaultPasswordLocation();
    };

    explicit TrayController(Options options);
    ~TrayController() override;

    // Adds the icon (retrying) and then starts the tick; failed() when no notification area came.
    void Start();

    // TrayHost
    bool IsServiceActive() override;
    bool IsAllowAllState() override;
    bool IsConfigured() override;
    bool Privileged() override;
    bool LaunchProblemReport() override;
    void RunConsole() override;
    bool PopupVisible() override;
    void ShowPopup(bool outbound, const std::string& title, const std::string& text) override;
    void ShowNacDialog(const std::string& address) override;
    void SetStatusIcon(StatusIcon icon, const std::string& tip) override;

    // TrustPrompts
    void OpenTrustPrompt(const TrustRequest& request, std::uint32_t time_left_ms,
                         std::uint32_t duration) override;

    void OpenOptions();
    // "&Login": logs out when logged in, else opens the login dialog; a right password logs in.
    // The service commands of the menu follow at once.
    void OpenLogin();
    [[nodiscard]] QMenu* menu() const { return menu_.get(); }
    [[nodiscard]] CTaskbarNotifier* popup(bool outbound) const { return popups_[outbound].get(); }
    [[nodiscard]] TrayFrameLogic& frame() { return *frame_; }
    [[nodiscard]] QSystemTrayIcon* icon() const { return icon_.get(); }

signals:
    // No notification area came within the attempts.
    void failed();

private:
    void BuildMenu();
    void RefreshMenu();
    void TryAddIcon();
    void Tick();

    Options options_;
    TrayLink link_;
    ProcOwnerProbe probe_;
    std::unique_ptr<AlertShareClient> client_;
    std::unique_ptr<TrayFrameLogic> frame_;
    std::array<std::unique_ptr<CTaskbarNotifier>, 2> popups_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QTimer tick_timer_;
    QTimer retry_timer_;
    int attempts_ = 0;
    StatusIcon shown_icon_ = StatusIcon::kNone;
    QString tip_;
};

}  // namespace nfx::tray
