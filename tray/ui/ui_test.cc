// The notifier's windows offscreen: both popups, the trust prompt with and without its list
// links, the component list, the alert options, the login and the network-admission notice, with
// screenshots in the build folder; the prompt's answers and time-out; the controller's menus, the
// service commands a login unlocks, and its end when no notification area comes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <string>
#include <string_view>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "common/testing/state_root_environment.h"
#include "console/editors/password/console_password.h"
#include "console/shell/widgets/static_link.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "platform/kobj/objects.h"
#include "platform/registry/registry.h"
#include "protocol/reports/alert_share.h"
#include "protocol/reports/report_lines.h"
#include "protocol/service/named_objects.h"
#include "protocol/service/shared_block.h"
#include "tray/core/alert_text.h"
#include "tray/ui/dialogs.h"
#include "tray/ui/login_dialog.h"
#include "tray/ui/skins.h"
#include "tray/ui/taskbar_notifier.h"
#include "tray/ui/tray_controller.h"
#include "tray/ui/trust_dialog.h"

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::tray {
namespace {

// Registered during static initialization, so it is in place before any test runs. googletest owns
// the object and deletes it; the pointer exists for that side effect alone, hence maybe_unused.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

// The upper bound in milliseconds for each qWaitFor. The wait returns as soon as its condition
// holds, so a large bound costs time on failure alone and tolerates a slow machine.
constexpr int kWaitMs = 20'000;

// Takes the place of real message boxes, which would wait for a user who is not there. Texts are
// kept in the order shown; title and icon are dropped.
class RecordingPrompter final : public console::Prompter {
public:
    void ShowMessage(std::string_view text, std::string_view, console::BoxIcon) override {
        // Copies the text into a std::string, since the view need not outlive the call.
        boxes.emplace_back(text);
    }
    std::vector<std::string> boxes;
};

// Records each link instead of opening it, and reports success so that callers go on as after a
// real launch.
class RecordingShell final : public console::Shell {
public:
    bool OpenLink(std::string_view link) override {
        opened.emplace_back(link);
        return true;
    }
    std::vector<std::string> opened;
};

// googletest builds a new fixture for each test, so both records start empty. They are destroyed
// after the test body's locals, so a controller declared there may keep pointers to them.
class UiTest : public console::testing::OffscreenTest {
protected:
    RecordingPrompter prompter_;
    RecordingShell shell_;
};

TEST_F(UiTest, PopupsSlideOutStayAndCloseOnTheirCorner) {
    const Rect available = AvailableRect();
    CTaskbarNotifier inbound(kSkinInbound, 10);
    CTaskbarNotifier outbound(kSkinOutbound, 10);
    inbound.Show("Blocked Host", "firefox: Blocked restricted address 203.0.113.9", 50, 60'000);
    outbound.Show("Blocked Application",
                  "curl: Blocked access to www.example.com:443 while the policy holds "
                  "this program back from the network until somebody trusts it",
                  50, 60'000);
    // Both popups are shown before the first wait, and the event loop run by one wait moves both
    // animations on. The second may therefore already be waiting when its turn comes.
    for (CTaskbarNotifier* popup : {&inbound, &outbound}) {
        EXPECT_TRUE(popup->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(popup->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_TRUE(popup->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(QTest::qWaitFor(
            [popup] { return popup->state() == PopupAnimator::State::kWaiting; }, kWaitMs));
        // At full size, touching the taskbar at the screen's right end.
        EXPECT_EQ(popup->geometry().bottom() + 1, available.bottom);
        // QRect's right() is the last pixel inside, while available.right lies one past it: a
        // popup 200 wide at x = 600 has right() 799, and 799 + 1 = 800 is the edge.
        EXPECT_EQ(popup->geometry().right() + 1, available.right);
        EXPECT_EQ(popup->height(), kSkinHeight);
        EXPECT_FALSE(popup->hasFocus());
    }
    Screenshot(inbound, "popup_inbound");
    Screenshot(outbound, "popup_outbound");

    QSignalSpy clicks(&inbound, &CTaskbarNotifier::Clicked);
    QTest::mouseClick(&inbound, Qt::LeftButton, {}, QPoint(10, 10));  // the options corner
    EXPECT_EQ(inbound.state(), PopupAnimator::State::kWaiting);
    // Five pixels in from the top right is the closing corner. The state is checked without a
    // wait, so this click has to hide the popup at once rather than slide it back.
    QTest::mouseClick(&inbound, Qt::LeftButton, {}, QPoint(inbound.width() - 5, 5));
    EXPECT_EQ(inbound.state(), PopupAnimator::State::kHidden);
    EXPECT_FALSE(inbound.isVisible());
    // The closing click is reported through Clicked too, not just the one that left the popup
    // open.
    ASSERT_EQ(clicks.count(), 2);
    EXPECT_EQ(clicks[0][0].toInt(), 10);
}

// Builds the request both prompt tests use. With lists it names one parent and two components;
// without, both counts stay 0 and the prompt hides its list links.
TrustRequest MakeRequest(bool lists) {
    TrustRequest request;
    // Clears everything, including padding and unused array entries, so the fields not set below
    // are zero. This is valid as long as TrustRequest stays trivially copyable.
    std::memset(&request, 0, sizeof request);
    host::SetField(request.name, "curl");
    host::SetField(request.path, "/usr/bin/curl");
    host::SetField(request.host, "www.example.com");
    request.pid = 4321;
    request.connectionId = 77;
    // IP protocol number 6 is TCP.
    request.protocol = 6;
    request.remoteAddress = 0x5DB8D822;
    request.remotePort = 443;
    request.reason = lists ? 7 : 1;
    if (lists) {
        request.parentCount = 1;
        host::SetField(request.parents[0].path, "/usr/bin/bash");
        request.componentCount = 2;
        host::SetField(request.components[0].path, "/usr/lib/x86_64-linux-gnu/libcurl.so.4");
        host::SetField(request.components[1].path, "/usr/lib/x86_64-linux-gnu/libssl.so.3");
    }
    return request;
}

// Collects answers in the order they are given. The callback captures this, so an Answers object
// must stay in place and outlive the prompts that hold its callback; the tests declare it first.
struct Answers {
    std::vector<TrustResponse> responses;
    TrustAnswer Callback() {
        return [this](const TrustResponse& response, const TrustRequest&) {
            responses.push_back(response);
        };
    }
};

TEST_F(UiTest, TrustPromptAnswersAndLinks) {
    Answers answers;
    // A prompt deletes itself once closed, so it is made with new and watched through a QPointer,
    // which turns null then. The 60 s limit is meant to keep the time-out from answering first.
    // Duration 1 preselects "once", as the answer to \"Block\" further down confirms.
    QPointer<TrustDialog> plain =
        new TrustDialog(MakeRequest(false), answers.Callback(), 60'000, 1, false);
    plain->show();
    // isVisibleTo asks whether the widget would show along with its prompt, so the result depends
    // on the link's own hidden state and not on the window's.
    EXPECT_FALSE(plain->findChild<QWidget*>("c1023")->isVisibleTo(plain));
    EXPECT_FALSE(plain->findChild<QWidget*>("c1025")->isVisibleTo(plain));
    EXPECT_TRUE(plain->findChild<QRadioButton*>("c1011")->isChecked());
    EXPECT_EQ(plain->findChild<QLabel*>("c1007")->text(),
              "Attempting network activity to www.example.com:443.\nDo you want to trust curl?");
    Screenshot(*plain, "trust_prompt");

    QPointer<TrustDialog> listed =
        new TrustDialog(MakeRequest(true), answers.Callback(), 60'000, 2, false);
    listed->show();
    EXPECT_TRUE(listed->findChild<QWidget*>("c1023")->isVisibleTo(listed));
    EXPECT_TRUE(listed->findChild<QWidget*>("c1025")->isVisibleTo(listed));
    EXPECT_TRUE(listed->findChild<QRadioButton*>("c1010")->isChecked());
    // A later prompt of the same title is cascaded behind the earlier one.
    EXPECT_LT(listed->pos().x(), plain->pos().x());
    Screenshot(*listed, "trust_prompt_with_lists");

    // The program link shows the program's properties, never runs it.
    QTest::mouseClick(listed->findChild<QWidget*>("c1019"), Qt::LeftButton);
    // The click returns with the properties open, so they do not block the caller. Being found as
    // a descendant of the prompt, they are also destroyed with it.
    EXPECT_NE(listed->findChild<FilePropertiesDialog*>(), nullptr);

    // Replaces the preselected duration 2 with "always", which shows that the answer follows the
    // button chosen last.
    listed->findChild<QRadioButton*>("c1009")->click();
    listed->findChild<QPushButton*>("c1")->click();  // Allow, always
    // The second prompt is answered first, so responses[0] belongs to listed and responses[1] to
    // plain. Both requests carry the same pid and connection, so the decision is what tells them
    // apart.
    plain->findChild<QPushButton*>("c2")->click();   // Block, once
    ASSERT_EQ(answers.responses.size(), 2u);
    // The unary plus yields a temporary value. EXPECT_EQ takes its arguments by reference, and
    // this keeps it from binding to the message's member itself, which a packed layout would not
    // allow.
    EXPECT_EQ(+answers.responses[0].decision, appcontrol::kAllowAlways);
    EXPECT_EQ(+answers.responses[0].pid, 4321u);
    EXPECT_EQ(+answers.responses[0].connectionId, 77u);
    EXPECT_EQ(+answers.responses[1].decision, appcontrol::kBlockOnce);
    EXPECT_TRUE(QTest::qWaitFor([&] { return plain.isNull() && listed.isNull(); }, kWaitMs));
}

TEST_F(UiTest, TrustPromptTimesOutUnlessItsListWasOpened) {
    Answers answers;
    QPointer<TrustDialog> alone =
        new TrustDialog(MakeRequest(false), answers.Callback(), 30, 0, false);
    alone->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.responses.size() == 1; }, kWaitMs));
    // The preselected duration was 0, "always", yet the time-out blocks once: an unattended prompt
    // must not leave a lasting rule.
    EXPECT_EQ(+answers.responses[0].decision, appcontrol::kBlockOnce);

    QPointer<TrustDialog> kept =
        new TrustDialog(MakeRequest(true), answers.Callback(), 30, 0, false);
    kept->show();
    // Runs before control returns to the event loop, so the 30 ms timer has no chance to fire
    // first.
    kept->ShowComponentList();
    auto* list = kept->findChild<CComponentList*>();
    ASSERT_NE(list, nullptr);
    auto* tree = list->findChild<QTreeWidget*>("c1030");
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Parent Applications");
    EXPECT_EQ(tree->topLevelItem(1)->childCount(), 2);
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
    Screenshot(*list, "component_list");
    // A component shows its read-only properties; nothing is opened or run.
    QTreeWidgetItem* component = tree->topLevelItem(1)->child(0);
    // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to the
    // tree. The rectangle is valid only while the item is laid out, which needs its group
    // expanded.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(component).center());
    EXPECT_NE(list->findChild<FilePropertiesDialog*>(), nullptr);
    EXPECT_TRUE(shell_.opened.empty());
    // Opening the list stops the timer for good, instead of merely ignoring its next tick.
    EXPECT_FALSE(kept->findChild<QTimer*>("c100005")->isActive());
    EXPECT_EQ(answers.responses.size(), 1u);
    // Same duration 0 as the prompt that timed out, but a different result: closing counts as the
    // user's own answer and so keeps the duration. The answer is posted before close() returns.
    kept->close();  // closing answers "Block" for the duration: always
    ASSERT_EQ(answers.responses.size(), 2u);
    EXPECT_EQ(+answers.responses[1].decision, appcontrol::kBlockAlways);
}

TEST_F(UiTest, PropertiesDialogShowsTheFileWithoutOpeningIt) {
    FilePropertiesDialog dialog("/usr/bin/env");
    dialog.show();
    const auto labels = dialog.findChildren<QLabel*>();
    // Finds the digest by its shape, because the labels are not looked up by name: MD5 has 16
    // bytes, hence 32 hex digits, here in lower case.
    const bool has_md5 = std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
        return label->text().size() == 32 && label->text() == label->text().toLower();
    });
    EXPECT_TRUE(has_md5);
    Screenshot(dialog, "file_properties");
}

TEST_F(UiTest, AlertOptionsKeepChecksAndHighBits) {
    console::MemoryProfile profile;
    // Row n of the list stands for bit n. 0x41 sets bits 0 and 6, so rows 0 and 6 start checked;
    // 0x10000 is bit 16, beyond the 14 rows, and has to survive saving.
    ASSERT_TRUE(console::WriteProfileInt(profile, kTraySection, "AlertOptions", 0x10000u | 0x41u));
    ASSERT_TRUE(console::WriteProfileInt(profile, kTraySection, "WarnOption", 2));
    // Each variable starts with a value the callback must change, so a callback that is not run,
    // or passes the wrong value, shows up.
    bool applied = false, shown = true, warned = false;
    std::uint32_t duration = 9;
    auto* dialog =
        new AlertOptionsDialog(profile, true, true, [&](bool show, bool warn, std::uint32_t d) {
            applied = true;
            shown = show;
            warned = warn;
            duration = d;
        });
    QPointer<AlertOptionsDialog> guard(dialog);
    dialog->show();
    auto* list = dialog->findChild<QListWidget*>("c1000");
    ASSERT_EQ(list->count(), 14);
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(list->item(6)->checkState(), Qt::Checked);
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(dialog->findChild<QRadioButton*>("c1010")->isChecked());
    Screenshot(*dialog, "alert_options");

    list->item(1)->setCheckState(Qt::Checked);
    // Disabling the list must not clear it: the saved value below still contains its checks.
    dialog->findChild<QCheckBox*>("c1006")->click();  // Show Alerts off: the list keeps its checks
    EXPECT_FALSE(list->isEnabled());
    dialog->findChild<QCheckBox*>("c1007")->click();
    EXPECT_FALSE(dialog->findChild<QWidget*>("c1015")->isEnabled());
    dialog->findChild<QPushButton*>("c1001")->click();
    EXPECT_TRUE(applied);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(warned);
    // The duration is passed on even with the warning switched off, so the choice is not lost.
    EXPECT_EQ(duration, 2u);
    // Checking row 1 adds bit 1: 0x41 | 0x02 = 0x43, and with the untouched bit 16 that makes
    // 0x10043.
    EXPECT_EQ(console::GetProfileInt(profile, kTraySection, "AlertOptions", 0), 0x10043u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, kWaitMs));
}

// The enabled service commands of menu 146, in the order Allow All, Block All, Enforce, Stop,
// Start, and whether "&Login" is ticked.
std::string ServiceCommands(TrayController& controller) {
    // The menu brings its commands up to date when it is about to show. Emitting the signals does
    // that without opening a popup, and the second one ends the cycle as a real menu would.
    emit controller.menu()->aboutToShow();
    emit controller.menu()->aboutToHide();
    std::string states;
    for (const char* id : {"c32788", "c32792", "c32789", "c32787", "c32786", "c32791"}) {
        const QAction* action = controller.menu()->findChild<QAction*>(id);
        // A missing action gives '?' instead of a null dereference. For example, "xx-x-v" means
        // Allow All, Block All and Stop enabled, Enforce and Start disabled, and "&Login" ticked.
        states += action == nullptr                  ? '?'
                  : std::string_view(id) == "c32791" ? (action->isChecked() ? 'v' : '-')
                  : action->isEnabled()              ? 'x'
                                                     : '-';
    }
    return states;
}

LoginDialog* OpenLoginDialog(TrayController& controller) {
    // The same action logs out when somebody is logged in. No dialog appears then, and the
    // function returns null.
    controller.menu()->findChild<QAction*>("c32791")->trigger();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<LoginDialog*>(widget);
        // The visibility check passes over a dialog that was closed but is not deleted yet.
        if (dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Types password into an open login dialog and presses "&Login"; true when it closed.
bool TryLogin(LoginDialog* dialog, const char* password) {
    QPointer<LoginDialog> guard(dialog);
    dialog->findChild<QLineEdit*>("c1188")->setText(password);
    dialog->findChild<QPushButton*>("c1")->click();
    // A refused password leaves the dialog open, so the caller can try again with the same
    // pointer. After true the pointer is dangling.
    if (guard && guard->isVisible()) return false;
    return QTest::qWaitFor([&] { return guard.isNull(); }, kWaitMs);
}

TEST_F(UiTest, LoginWithTheConsolePasswordUnlocksTheServiceCommands) {
    const editors::PasswordLocation where{reg::RootKey::kLocalMachine,
                                          "Software\\Zanthor\\Velmora\\TrayLogin"};
    ASSERT_TRUE(editors::StoreConsolePassword("secret", where).stored);
    // A running service, as the notifier sees one: its configure event and its shared block.
    kobj::Event configure;
    ASSERT_EQ(kobj::Event::Create(common::GlobalObjectName(engine::kConfigureEventName), true,
                                  false, nullptr, configure),
              0u);
    common::SharedMemoryView block;
    block.Create(engine::kServiceSharedBlockSize,
                 common::GlobalObjectName(engine::kServiceSharedBlockName), nullptr);
    // Points into the shared block itself: writing through it changes the mode the controller
    // sees, as a running service would. It is valid as long as block is, and block is declared
    // before the controller, so it outlives it.
    auto* mode = static_cast<std::uint8_t*>(block.view()) + engine::block::kServiceMode;
    *mode = engine::kModeEnforce;

    console::MemoryProfile profile;
    TrayController controller({.profile = &profile,
                               .prompter = &prompter_,
                               .shell = &shell_,
                               .installer = true,
                               .program_folder = "/nonexistent/",
                               .is_admin = true,
                               .password_location = where});
    // Administrator rights and a running service are not enough; the commands wait for the login.
    EXPECT_EQ(ServiceCommands(controller), "------");

    LoginDialog* dialog = OpenLoginDialog(controller);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ServiceCommands(controller), "------");  // not ticked before the password passed
    Screenshot(*dialog, "login");
    EXPECT_FALSE(TryLogin(dialog, "wrong"));
    EXPECT_EQ(prompter_.boxes, std::vector<std::string>{"Invalid password!"});
    EXPECT_FALSE(controller.frame().logged_in);
    EXPECT_EQ(ServiceCommands(controller), "------");
    ASSERT_TRUE(TryLogin(dialog, "secret"));
    EXPECT_TRUE(controller.frame().logged_in);
    // Enforcing: Allow All, Block All and Stop; Start only when the service's block is gone.
    EXPECT_EQ(ServiceCommands(controller), "xx-x-v");
    *mode = engine::kModeBlockAll;
    // No new login or restart is needed, because the mode is read again when the menu is about to
    // show. Blocking everything leaves Enforce and Stop.
    EXPECT_EQ(ServiceCommands(controller), "--xx-v");

    // "&Login" again logs out.
    EXPECT_EQ(OpenLoginDialog(controller), nullptr);
    EXPECT_FALSE(controller.frame().logged_in);
    EXPECT_EQ(ServiceCommands(controller), "------");

    // A stored password that cannot be read (a value of the wrong type) lets nobody in, not even
    // with the empty password that passes when none is set.
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(where.root, where.path, reg::Access::kReadWrite, key), 0u);
    // Replaces the stored password with a DWORD, so the value exists but cannot be read as one.
    // That must count as a failure, not as "no password set".
    ASSERT_EQ(key.SetDword(editors::kPasswordValue, 0), 0u);
    dialog = OpenLoginDialog(controller);
    ASSERT_NE(dialog, nullptr);
    for (const char* typed : {"secret", ""}) {
        SCOPED_TRACE(typed);
        EXPECT_FALSE(TryLogin(dialog, typed));
        EXPECT_EQ(prompter_.boxes.back(), "Invalid password!");
    }
    // One box from the first wrong password and two from this loop.
    EXPECT_EQ(prompter_.boxes.size(), 3u);
    EXPECT_FALSE(controller.frame().logged_in);
    EXPECT_EQ(ServiceCommands(controller), "------");
    // Closed so that the next OpenLoginDialog finds the new dialog and not this one.
    dialog->close();

    // With no password stored, any password logs in.
    ASSERT_EQ(key.DeleteValue(editors::kPasswordValue), 0u);
    dialog = OpenLoginDialog(controller);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(TryLogin(dialog, "anything"));
    // The mode is still the block-all one written earlier, so the commands match it again.
    EXPECT_EQ(ServiceCommands(controller), "--xx-v");
}

TEST_F(UiTest, NetworkAdmissionNoticeLinksOnlyWebAddresses) {
    struct Case {
        const char* address;
        bool link;
        bool visible;
    };
    // An address is a link just when it is http or https. Other text is still shown, as plain
    // text, and an empty address hides the widget.
    const Case cases[] = {
        {"http://updates.example.com/patches", true, true},
        {"https://updates.example.com/", true, true},
        {"file:///etc/passwd", false, true},
        {"/usr/bin/xterm", false, true},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto* dialog = new nfxNacDlg(c.address, shell_);
        dialog->show();
        QWidget* link = dialog->findChild<QWidget*>("c1031");
        ASSERT_NE(link, nullptr);
        // Both kinds of widget carry the name c1031, so the type is what tells a link from plain
        // text.
        EXPECT_EQ(qobject_cast<console::CStaticLink*>(link) != nullptr, c.link);
        EXPECT_EQ(link->isVisibleTo(dialog), c.visible);
        // c is a reference into the array, so comparing addresses picks out the first case; with a
        // copy this would not match.
        if (&c == cases) Screenshot(*dialog, "network_admission");
        dialog->close();
    }
}

TEST_F(UiTest, ControllerMenusAndNoNotificationArea) {
    console::MemoryProfile profile;
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin);
        TrayController controller({.profile = &profile,
                                   .prompter = &prompter_,
                                   .shell = &shell_,
                                   .installer = true,
                                   .tray_attempts = 3,
                                   .tray_retry_ms = 1,
                                   .program_folder = "/nonexistent/",
                                   .is_admin = admin});
        QMenu* menu = controller.menu();
        EXPECT_EQ(menu->objectName(), admin ? "m146" : "m131");
        EXPECT_EQ(menu->actions().front()->objectName(), admin ? "c32790" : "c32775");
        EXPECT_TRUE(menu->actions().front()->font().bold());
        // Without a login the service commands stay disabled.
        if (admin) {
            EXPECT_FALSE(menu->findChild<QAction*>("c32788")->isEnabled());
        }

        // The offscreen platform has no notification area: the notifier gives up.
        QSignalSpy failed(&controller, &TrayController::failed);
        // The spy is connected before Start, so a failure reported during the call is counted as
        // well.
        controller.Start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, kWaitMs));
        EXPECT_EQ(controller.icon(), nullptr);
    }
}

}  // namespace
}  // namespace nfx::tray
