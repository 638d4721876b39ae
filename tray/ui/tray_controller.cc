/*
 * Connects the notifier's logic to its Qt surface. Start adds the icon, retrying until a
 * notification area exists, and only then starts the tick that drives TrayFrameLogic. The logic
 * works back through the TrayHost overrides, which show popups, set the icon and ask TrayLink
 * about the service. Menu items act on the link, the service or the frame, and RefreshMenu brings
 * their ticks and enabled states back in line with the real state.
 */
#include "tray/ui/tray_controller.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>

#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/shell/core/service_control.h"
#include "console/shell/widgets/qt_text.h"
#include "tray/ui/dialogs.h"
#include "tray/ui/login_dialog.h"
#include "tray/ui/skins.h"
#include "tray/ui/trust_dialog.h"

namespace nfx::tray {
namespace {

using console::Q;

constexpr int kTickMs = 1000;
// Longer tooltips are cut to this many characters in SetStatusIcon.
constexpr int kTipLength = 63;

struct MenuItem {
    int id;
    const char* text;
};

}  // namespace

// The order matters: the frame takes a reference to the client, and BuildMenu ends in RefreshMenu,
// which reads the frame. The prompter and the profile are dereferenced here, so both must be set
// in the options.
TrayController::TrayController(Options options)
    : options_(std::move(options)), link_(*options_.prompter, options_.is_admin) {
    client_ =
        std::make_unique<AlertShareClient>(*this, probe_, static_cast<std::uint32_t>(::getpid()));
    frame_ =
        std::make_unique<TrayFrameLogic>(*this, *client_, *options_.profile, options_.installer);
    const std::uint32_t step_ms = common::IsWin9x() ? 50 : 10;
    popups_[0] = std::make_unique<CTaskbarNotifier>(kSkinInbound, step_ms);
    popups_[1] = std::make_unique<CTaskbarNotifier>(kSkinOutbound, step_ms);
    for (auto& popup : popups_) {
        // Both popups share this handler, so the options area works the same in either one.
        connect(popup.get(), &CTaskbarNotifier::Clicked, this, [this](int x, int y) {
            if (IsOptionsClick(x, y)) OpenOptions();
        });
    }
    BuildMenu();
    tick_timer_.setObjectName("timer10");
    connect(&tick_timer_, &QTimer::timeout, this, &TrayController::Tick);
    // One shot per attempt: TryAddIcon starts it again itself while attempts remain.
    retry_timer_.setSingleShot(true);
    connect(&retry_timer_, &QTimer::timeout, this, &TrayController::TryAddIcon);
}

// Members end in reverse order of declaration, so the icon goes before the menu it points to, and
// the frame before the client it refers to.
TrayController::~TrayController() {
    tick_timer_.stop();
    if (icon_) icon_->hide();
}

void TrayController::BuildMenu() {
    menu_ = std::make_unique<QMenu>();
    // The menu's shape is chosen once, at construction. A later change in Privileged() does not
    // rebuild it; RefreshMenu only alters the items that exist.
    const bool full = Privileged();
    menu_->setObjectName(full ? "m146" : "m131");
    // The object name made from the id, such as "c32790", is what RefreshMenu searches for, so an
    // id changed here must change there too. The action is returned so that the caller can make it
    // checkable.
    const auto add = [this](int id, const char* text, auto slot) {
        QAction* action = menu_->addAction(text);
        action->setObjectName(QString("c%1").arg(id));
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    if (full) {
        add(32790, "&Administration", [this] { RunConsole(); });
        add(32791, "&Login", [this] { OpenLogin(); })->setCheckable(true);
        QMenu* control = menu_->addMenu("&Control Service");
        control->setObjectName("control");
        const auto add_control = [this, control](int id, const char* text, auto slot) {
            QAction* action = control->addAction(text);
            action->setObjectName(QString("c%1").arg(id));
            connect(action, &QAction::triggered, this, slot);
        };
        // The results of these three commands are dropped; the menu reads the state afresh the
        // next time it opens.
        add_control(32788, "&Allow All (Pause)", [this] { (void)link_.AllowAll(); });
        add_control(32792, "&Block All", [this] { (void)link_.BlockAll(); });
        add_control(32789, "&Enforce (Resume)", [this] { (void)link_.Enforce(); });
        control->addSeparator();
        add_control(32787, "S&top", [this] {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            const std::uint32_t result = console::StopService();
            // The wait cursor is taken off before the message box below, which would otherwise be
            // shown under it. A result other than 0 means failure.
            QApplication::restoreOverrideCursor();
            if (result != 0) {
                options_.prompter->ShowMessage("Unable to stop Service", "",
                                               console::BoxIcon::kError);
            }
        });
        add_control(32786, "&Start", [this] {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            const std::uint32_t result =
                console::StartService(*options_.prompter, options_.program_folder);
            QApplication::restoreOverrideCursor();
            if (result != 0) {
                common::TraceLog(common::kTraceError, "MainFrame: Unable to start service");
                options_.prompter->ShowMessage("Unable to start Service", "",
                                               console::BoxIcon::kError);
            }
        });
        menu_->addSeparator();
        add(32781, "&Options", [this] { OpenOptions(); });
        add(32782, "Show &Alerts", [this] { frame_->ToggleShowAlerts(); })->setCheckable(true);
        add(32783, "Show &Warnings", [this] { frame_->ToggleShowWarnings(); })->setCheckable(true);
    } else {
        add(32775, "&Options", [this] { OpenOptions(); });
        add(32778, "Show &Warnings", [this] { frame_->ToggleShowWarnings(); })->setCheckable(true);
        add(32773, "&Show Alerts", [this] { frame_->ToggleShowAlerts(); })->setCheckable(true);
    }
    menu_->addSeparator();
    add(57665, "&Exit", [] { QCoreApplication::quit(); });
    // The first item is the default: bold, and run by a double click on the icon.
    QFont bold = menu_->actions().front()->font();
    // That is "&Administration" in the full menu and "&Options" in the short one.
    bold.setBold(true);
    menu_->actions().front()->setFont(bold);
    // States are read just before the menu appears, since the service can change while it is
    // closed. The frame logic is told of the focus for as long as the menu is open.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        RefreshMenu();
        frame_->SetFocus(true);
    });
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] { frame_->SetFocus(false); });
    RefreshMenu();
}

void TrayController::RefreshMenu() {
    // findChild searches nested children as well, so the items of the "&Control Service" submenu
    // are found from the top menu.
    const auto find = [this](int id) { return menu_->findChild<QAction*>(QString("c%1").arg(id)); };
    // An id that the current menu lacks is skipped, which lets one list of ids serve both menus.
    // Without a checked value the tick stays as it is.
    const auto set = [&](int id, bool enabled, std::optional<bool> checked = {}) {
        if (QAction* action = find(id)) {
            action->setEnabled(enabled);
            if (checked) action->setChecked(*checked);
        }
    };
    // Each pair is the same switch in the full and the short menu. setChecked does not emit
    // triggered, so setting the tick here does not toggle the option again.
    for (int id : {32782, 32773}) set(id, true, frame_->show_alerts());
    for (int id : {32783, 32778}) set(id, true, frame_->show_warnings());
    // Only the full menu has the login item; the short one is finished here and needs no service
    // state.
    if (find(32791) == nullptr) return;
    const bool active = link_.IsServiceActive();
    const bool maps = link_.MapSharedBlock();
    const MenuStates states = ComputeMenuStates(frame_->logged_in, active, maps,
                                                link_.IsAllowAllState(), link_.IsBlockAllState());
    set(32791, true, frame_->logged_in);
    set(32788, states.allow_all);
    set(32792, states.allow_all);
    set(32789, states.enforce);
    set(32787, states.stop);
    set(32786, states.start);
}

void TrayController::Start() {
    attempts_ = 0;
    TryAddIcon();
}

void TrayController::TryAddIcon() {
    // The first attempt is immediate, so the default 40 attempts have 39 waits of 5 seconds
    // between them: failed() comes after about 195 seconds.
    ++attempts_;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (attempts_ < options_.tray_attempts) {
            retry_timer_.start(options_.tray_retry_ms);
            return;
        }
        common::TraceLog(common::kTraceError, "Failed in Shell_NotifyIcon [%s]",
                         "no notification area");
        common::TraceLog(common::kTraceError, "TrapApp: Failed to create tray icon");
        emit failed();
        return;
    }
    // Until the first tick chooses: running or not running.
    const bool running = IsServiceActive();
    icon_ = std::make_unique<QSystemTrayIcon>(
        StatusIconImage(running ? StatusIcon::kRunning : StatusIcon::kNotRunning));
    icon_->setObjectName("CTrayNotifyIcon");
    icon_->setToolTip(running ? "Haloway Running" : "Haloway Not Running");
    // QSystemTrayIcon does not take ownership of the menu; menu_ keeps it and must outlive the
    // icon.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) menu_->actions().front()->trigger();
            });
    icon_->show();
    // The tick starts only here, so the frame logic does not run before there is an icon to
    // update.
    tick_timer_.start(kTickMs);
}

void TrayController::Tick() {
    // The repeating timer rests while the frame works. If the tick runs an event loop of its own,
    // it is not entered a second time, and the next one comes a full kTickMs after this one ends.
    tick_timer_.stop();
    frame_->Tick();
    tick_timer_.start(kTickMs);
}

bool TrayController::IsServiceActive() { return TrayLink::IsServiceActive(); }
bool TrayController::IsAllowAllState() { return link_.IsAllowAllState(); }
bool TrayController::IsConfigured() { return link_.IsConfigured(); }
bool TrayController::Privileged() { return link_.Privileged(); }

bool TrayController::LaunchProblemReport() {
    // The tray:: prefix is needed here and in RunConsole: without it the name would resolve to the
    // member itself, not to the free function.
    return tray::LaunchProblemReport(options_.program_folder,
                                     common::GetHomeDirectory(common::kProductKey, "Home"));
}

void TrayController::RunConsole() { tray::RunConsole(options_.program_folder, *options_.prompter); }

bool TrayController::PopupVisible() {
    // A popup that is still sliding counts as visible, as any state but kHidden does.
    return popups_[0]->state() != PopupAnimator::State::kHidden ||
           popups_[1]->state() != PopupAnimator::State::kHidden;
}

void TrayController::ShowPopup(bool outbound, const std::string& title, const std::string& text) {
    // The index follows the constructor: 0 is the inbound popup, 1 the outbound one.
    popups_[outbound ? 1 : 0]->Show(Q(title), Q(text), kPopupAppearMs, kPopupStayMs);
}

void TrayController::ShowNacDialog(const std::string& address) {
    (new nfxNacDlg(Q(address), *options_.shell))->show();
}

void TrayController::SetStatusIcon(StatusIcon icon, const std::string& tip) {
    // Icon and tip are recorded even when there is no icon yet to show them. A tip of 80
    // characters keeps its first 63.
    shown_icon_ = icon;
    tip_ = Q(tip).left(kTipLength);
    if (!icon_) return;
    icon_->setIcon(StatusIconImage(icon));
    icon_->setToolTip(tip_);
}

void TrayController::OpenTrustPrompt(const TrustRequest& request, std::uint32_t time_left_ms,
                                     std::uint32_t duration) {
    // The prompt is a window without a parent and can outlive the controller. The guarded pointer
    // then turns null and a late answer is dropped instead of reaching a destroyed client.
    QPointer<TrayController> self(this);
    auto answer = [self](const TrustResponse& response, const TrustRequest& answered) {
        if (self) self->client_->AnswerTrustRequest(response, answered);
    };
    (new TrustDialog(request, answer, time_left_ms, duration, common::IsWin9x()))->show();
}

void TrayController::OpenOptions() {
    // The dialog opens with the frame's current flags, and new values come back through this
    // callback into ApplyOptions.
    auto apply = [this](bool show, bool warn, std::uint32_t duration) {
        frame_->ApplyOptions(show, warn, duration);
    };
    (new AlertOptionsDialog(*options_.profile, frame_->show_alerts(), frame_->show_warnings(),
                            apply))
        ->show();
}

void TrayController::OpenLogin() {
    if (frame_->logged_in) {
        // Logging out asks for nothing; only logging in goes through the password check.
        frame_->logged_in = false;
    } else {
        // The location is copied into the check, so the dialog does not reach into options_ for
        // it.
        auto check = [where = options_.password_location](const std::string& password) {
            return CheckLoginPassword(password, where);
        };
        auto* dialog = new LoginDialog(std::move(check), *options_.prompter);
        connect(dialog, &LoginDialog::loggedIn, this, [this] {
            frame_->logged_in = true;
            RefreshMenu();
        });
        // show() returns at once, so the refresh below still sees logged_in false and removes the
        // tick. It comes back when loggedIn fires.
        dialog->show();
    }
    // The item ticks itself when triggered; the flag decides.
    RefreshMenu();
}

}  // namespace nfx::tray
