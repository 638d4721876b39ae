// The console's windows, offscreen, over a private state root: start-up, the users' pages,
// dialogs, the group and provider views. Screenshots go to the build folder's screenshots/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/core/groups/group_editors.h"
#include "console/editors/core/security/trust_list.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/system/optimization_page.h"
#include "console/editors/core/system/size_classes.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/password/console_password.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/security_view.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/system_config_page.h"
#include "console/editors/ui/traffic_pages.h"
#include "console/editors/ui/trust_list_dlg.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/app/app_widgets_fixture.h"
#include "console/shell/app/console_app.h"
#include "console/shell/app/dialogs.h"
#include "console/shell/app/frame_rules.h"
#include "console/shell/app/group_view.h"
#include "console/shell/app/main_frame.h"
#include "console/shell/app/report_windows.h"
#include "console/shell/app/splash.h"
#include "console/shell/app/test_environment.h"
#include "console/shell/app/traffic_views.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "console/shell/widgets/record_select_dlg.h"
#include "console/shell/widgets/testing/layout_checks.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/nfxsdk/backend.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"
#include "platform/window/window.h"
#include "platform/winsock/catalog.h"
#include "protocol/service/named_objects.h"
#include "service/host/adapters/testing/driver_fixtures.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/adapter_store.h"
#include "storage/records/app_trust.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/stream_store.h"
#include "storage/records/url_category.h"
#include "storage/storage_manager.h"

namespace nfx::console::app_test {
namespace {

// The stages build on one another: early refusals, a first run, a second process beside the
// running console, then a later start. Their order matters because profile_ carries
// LastUpdateCheck and FirstTime from one stage to the next.
TEST_F(AppWidgets, StartUpOrderRefusalAndRules) {
    // A plain user on the NT family is refused before anything is stored, "/init" or not.
    CCmdLineInfo info;
    bool init_ok = false;
    // The second argument stands for administrator rights: false gives kRefused here, while true
    // gets as far as kNoHome below.
    EXPECT_EQ(EarlyStartUp({"/init"}, false, info, init_ok), EarlyExit::kRefused);
    struct stat st {};
    // stat has to fail, which means the file is absent. The check holds only while nothing earlier
    // has created the default group file in this root.
    EXPECT_NE(::stat((ConsoleEnvironment::home() + "ichgroup.dfl").c_str(), &st), 0);
    // An administrator's "/init" without a configuration folder stores nothing anywhere (the
    // program's own folder least of all).
    {
        reg::Key product;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, common::kProductKey,
                                 reg::Access::kReadWrite, product),
                  0u);
        // Home is saved before it is deleted, because the later stages need it back. The result of
        // EarlyStartUp is checked with EXPECT, not ASSERT, so a wrong result still reaches the
        // SetString that restores the value.
        std::string home;
        ASSERT_EQ(product.GetString("Home", home), 0u);
        ASSERT_EQ(product.DeleteValue("Home"), 0u);
        CCmdLineInfo no_home;
        EXPECT_EQ(EarlyStartUp({"/init"}, true, no_home, init_ok), EarlyExit::kNoHome);
        ASSERT_EQ(product.SetString("Home", home), 0u);
        EXPECT_NE(::stat((ConsoleEnvironment::home() + "ichgroup.dfl").c_str(), &st), 0);
        EXPECT_NE(::stat((platform::ProgramDirectory() + "ichgroup.dfl").c_str(), &st), 0);
    }
    // The same lack of rights that was refused above is accepted on the 9x profile. The profile is
    // reset before the console proper starts, and the platform tests are reset after both switches
    // so that they match the profile in force.
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    common::ResetPlatformTestsForTesting();
    CCmdLineInfo on9x;
    EXPECT_EQ(EarlyStartUp({}, false, on9x, init_ok), EarlyExit::kContinue);
    platform::ResetPlatformProfile();
    common::ResetPlatformTestsForTesting();

    // Seven days after the last check the update prompt follows the configuration alert.
    constexpr std::int64_t kNow = 1'800'000'000;
    // This sits exactly on the limit: 7 * 86,400 is 604,800 seconds, so 1,799,395,200 is stored. A
    // rule that asked for more than seven days would show no prompt and fail the step list below.
    ASSERT_TRUE(WriteProfileInt(profile_, kMainFrameSection, "LastUpdateCheck",
                                static_cast<std::uint32_t>(kNow - 7 * 86'400)));
    // The prompt is answered with No, and LastUpdateCheck must still move to kNow: being asked
    // counts as the check, whatever the answer.
    ui_.answers = {false};
    {
        // The block ends this instance before the next one is built further down, so the two do
        // not overlap in this process.
        CNfxcntrlApp app({.ui = &ui_,
                          .profile = &profile_,
                          .factory = nullptr,
                          .now = [] { return kNow; },
                          .splash = true,
                          .login = {}});
        ASSERT_TRUE(app.InitInstance());
        // The whole list is compared, so a missing, extra or swapped step fails. The prompt has to
        // come after the alert, and the alert after the splash has ended.
        EXPECT_EQ(app.steps(),
                  (std::vector<std::string>{"mutex", "splash", "frame", "shown", "splash ended",
                                            "config alert", "update prompt"}));
        EXPECT_TRUE(app.splash().ended());
        ASSERT_EQ(ui_.questions.size(), 1u);
        EXPECT_EQ(ui_.questions[0], "Would you like to check for product updates now?");
        EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "LastUpdateCheck", 0),
                  static_cast<std::uint32_t>(kNow));
        // First run: the alert shows without its check box, and FirstTime is cleared.
        auto* alert = qobject_cast<CConfigAlertDlg*>([] {
            // The alert is looked up among the top-level windows by name and visibility. When none
            // matches, the lambda gives nullptr, the cast passes it on and the ASSERT stops the
            // test before it is used.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == "CConfigAlertDlg" && w->isVisible()) return w;
            }
            return static_cast<QWidget*>(nullptr);
        }());
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->suppress()->isHidden());
        // The default of 1 makes a missing entry fail too; just a stored 0 passes.
        EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "FirstTime", 1), 0u);
        Screenshot(*alert, "configuration_alert");
        alert->close();
        Screenshot(*app.frame(), "main_window");
        ExpectNoClippedTexts(*app.frame());

        // A second instance waits for the first, asks it to come forward and ends.
        std::string output;
        std::atomic<bool> done = false;
        // RunCommand blocks until the other process ends, so it runs on its own thread while this
        // one keeps handling events in qWait. The output string is read after join, so the two
        // threads do not touch it at the same time.
        std::thread second([&] {
            // The program's own output is thrown away, which leaves the echoed exit code as the
            // whole result, "rc=1" and a newline.
            output = RunCommand(std::string(NFX_ADMIN) + " >/dev/null 2>&1; echo rc=$?");
            done = true;
        });
        const std::uint64_t deadline = platform::TickCount64() + 20'000;
        // The end of the process and the raise request can be seen in either order, so the loop
        // waits for both. After 20 seconds it gives up and the checks below report what is
        // missing, though join still waits for the process.
        while ((!done || app.raise_requests() == 0) && platform::TickCount64() < deadline) {
            QTest::qWait(20);
        }
        second.join();
        EXPECT_EQ(output, "rc=1\n");
        EXPECT_EQ(app.raise_requests(), 1);
    }
    // The next start: no first-run alert any more, and no prompt the day after a check.
    ui_.questions.clear();
    // The clock stands one second short of a full day after the check stored at kNow. The same
    // profile_ is passed in, so this start sees FirstTime already cleared.
    CNfxcntrlApp again({.ui = &ui_,
                        .profile = &profile_,
                        .factory = nullptr,
                        .now = [] { return kNow + 86'399; },
                        .splash = false,
                        .login = {}});
    ASSERT_TRUE(again.InitInstance());
    EXPECT_TRUE(ui_.questions.empty());
    // The reminder shows (FirstTime 0, SuppressTips 0) with its check box; ticking it suppresses.
    CConfigAlertDlg* reminder = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "CConfigAlertDlg" && w->isVisible()) {
            reminder = qobject_cast<CConfigAlertDlg*>(w);
        }
    }
    ASSERT_NE(reminder, nullptr);
    EXPECT_FALSE(reminder->suppress()->isHidden());
    // The profile is read after the window has closed, so the check holds whether the tick is
    // stored at once or on closing.
    reminder->suppress()->setChecked(true);
    reminder->close();
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "SuppressTips", 0), 1u);
}

// With a console password set, the login comes before the splash and the window: "Exit" ends the
// program; the right password in the real dialog starts the console.
TEST_F(AppWidgets, ConsolePasswordIsAskedBeforeTheMainWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the console password is in root's protected settings";
    // The password is kept outside profile_ and outlives the app objects, which is why the last
    // line of the test has to clear it again.
    ASSERT_TRUE(editors::StoreConsolePassword("right").stored);
    int asked = 0;
    {
        // The login callback counts its call, and the comma expression then gives false, as "Exit"
        // would. The steps must end at "login": the splash is switched on here, yet neither it nor
        // the frame may be reached.
        CNfxcntrlApp app({.ui = &ui_,
                          .profile = &profile_,
                          .factory = nullptr,
                          .now = [] { return std::int64_t{0}; },
                          .splash = true,
                          .login = [&] { return ++asked, false; }});
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(app.steps(), (std::vector<std::string>{"mutex", "login"}));
    }
    bool typed = false;
    QTimer poll;
    // InitInstance blocks in the modal login dialog, but the dialog's own event loop still fires
    // this timer. Each tick looks for a modal CLoginDlg, and the typed flag keeps later ticks from
    // filling it in again while it closes.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != "CLoginDlg" || typed) return;
        typed = true;
        FindCtrl<QLineEdit>(dialog, 1188)->setText(QStringLiteral("right"));
        FindCtrl<QPushButton>(dialog, 1)->click();
    });
    poll.start(10);
    {
        CNfxcntrlApp app({.ui = &ui_,
                          .profile = &profile_,
                          .factory = nullptr,
                          .now = [] { return std::int64_t{0}; },
                          .splash = false,
                          .login = {}});
        ASSERT_TRUE(app.InitInstance());
        EXPECT_TRUE(typed);
        // The size check makes indexes 1 and 2 valid. With the splash switched off, "frame" must
        // follow "login" directly; later steps are not compared.
        ASSERT_GE(app.steps().size(), 3u);
        EXPECT_EQ(app.steps()[1], "login");
        EXPECT_EQ(app.steps()[2], "frame");
    }
    poll.stop();
    ASSERT_TRUE(editors::StoreConsolePassword("").stored);  // no password for the other tests
}

// A stored local user has its property view under the Users item, loaded with its record.
// Stores a local user "kim" (1007) with that access mode.
storage::UserRecord StoreKim(std::uint32_t access_mode) {
    storage::UserRecord user;
    // The record starts as a copy of record 0, so the fields not set below keep that record's
    // values. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(storage::GetUserRecord(0, user), 0u);
    user.id = 1007;
    user.kind = 1;
    user.name = "kim";
    user.access_mode = access_mode;
    EXPECT_EQ(user.Save(), 0u);
    // The caller keeps the record so that it can delete the stream at the end and leave no kim for
    // other tests.
    return user;
}

// kim is stored before the frame is made, because the tree is expected to list him without a
// refresh.
TEST_F(AppWidgets, LocalUserShowsItsPropertyView) {
    storage::UserRecord user = StoreKim(2);
    auto frame = MakeFrame(ui_, profile_);
    frame->resize(900, 600);
    frame->show();
    // kim's item is nested, so the search has to be recursive; SelectTreeItem would not find it.
    const auto items = frame->tree()->findItems("kim", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(items.size(), 1);
    frame->tree()->setCurrentItem(items[0]);
    QApplication::processEvents();
    editors::CUserProperties* shown = nullptr;
    // The frame also holds property views that are hidden, so taking the first child of this class
    // could give another user's view.
    for (auto* view : frame->findChildren<editors::CUserProperties*>()) {
        if (view->isVisible()) shown = view;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->subject_id(), 1007u);
    // Button 1185 is the one checked for access mode 2, the value given to StoreKim. Loading a
    // record into the view must not count as an edit, so IsModified stays false.
    EXPECT_TRUE(FindCtrl<QRadioButton>(shown, 1185)->isChecked());
    EXPECT_FALSE(shown->IsModified());
    Screenshot(*frame, "main_window_user_properties");
    SelectTreeItem(*frame, "Security");
    EXPECT_NE(frame->findChild<QWidget*>("CSecOptPage"), nullptr);
    Screenshot(*frame, "main_window_security");
    user.DeleteStream();
}

// Answers the next "Add User" dialog with a name.
void AnswerAddUser(const QString& name) {
    // Call this before the click that opens the dialog: click() blocks in the dialog's event loop,
    // and the zero timer fires inside that loop. It fires once, so each dialog needs a call of its
    // own, and it does nothing when no such dialog is open. The name is captured by value because
    // this function has returned by then.
    QTimer::singleShot(0, [name] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<editors::CAddUserDlg*>(w)) {
                FindCtrl<QLineEdit>(dialog, 1174)->setText(name);
                FindCtrl<QPushButton>(dialog, 1)->click();
            }
        }
    });
}

// The Local Users page creates, renames and removes users with their tree items and views.
TEST_F(AppWidgets, LocalUsersPageKeepsTreeAndViews) {
    storage::UserRecord user = StoreKim(0);
    auto frame = MakeFrame(ui_, profile_);
    frame->resize(900, 600);
    frame->show();
    SelectTreeItem(*frame, "Local Internet Users");
    auto* manager = frame->findChild<editors::CUserManager*>();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->isVisible());
    // The views are counted afresh at each call. Adding a user must give one more, renaming must
    // leave that number alone, and removal must bring it back to the start.
    const auto views = [&frame] { return frame->findChildren<editors::CUserProperties*>().size(); };
    const auto views_at_start = views();  // kim's and the Default User's
    auto* list = FindCtrl<QListWidget>(manager, 1030);
    // The list holds kim alone, although the Default User has a property view as well.
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "kim");

    AnswerAddUser("lee");
    FindCtrl<QPushButton>(manager, 2)->click();
    ASSERT_EQ(list->count(), 2);
    // The row carries the user's id as item data. The same id must be among the users of group 1
    // in the frame's copy, which shows that the new user joined the group and not just the list.
    const std::uint32_t lee = list->item(1)->data(Qt::UserRole).toUInt();
    const auto& users = frame->Group(1).group_users;
    EXPECT_NE(std::find(users.begin(), users.end(), lee), users.end());
    EXPECT_EQ(frame->tree()->findItems("lee", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
    // Creating a user switches the frame to that user's own view, so the page is selected again
    // before the rename.
    SelectTreeItem(*frame, "Local Internet Users");
    list->setCurrentRow(1);
    AnswerAddUser("leo");
    FindCtrl<QPushButton>(manager, 5)->click();
    EXPECT_EQ(frame->tree()->findItems("leo", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
    SelectTreeItem(*frame, "Local Internet Users");
    Screenshot(*frame, "main_window_local_users");
    EXPECT_EQ(views(), views_at_start + 1);

    // The row is chosen again, so the removal does not depend on the selection surviving the
    // change of page.
    list->setCurrentRow(1);
    // Removal needs this answer: with an empty queue the test UI says No and the user would stay.
    ui_.answers = {true};
    FindCtrl<QPushButton>(manager, 4)->click();
    EXPECT_EQ(ui_.questions.back(), "Please confirm to remove User 'leo'");
    EXPECT_EQ(list->count(), 1);
    EXPECT_TRUE(frame->tree()->findItems("leo", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
    EXPECT_EQ(views(), views_at_start);

    SelectTreeItem(*frame, "Configuration");
    auto* system = frame->findChild<editors::CSystemConfig*>();
    ASSERT_NE(system, nullptr);
    EXPECT_TRUE(system->isVisible());
    Screenshot(*frame, "main_window_configuration");
    user.DeleteStream();
}

using testing::ExpectButtonsOnScreen;
using testing::ExpectWholeTreeLabels;

// The main window comes up at its asked size with every tree label whole, and the first-run
// Configuration Alert stands over it as a window of its own that has the focus.
TEST_F(AppWidgets, MainWindowSizeTreeLabelsAndAlertOnTop) {
    storage::UserRecord user = StoreKim(0);
    storage::AdapterTable adapters;  // no adapter assigned yet: the first-run alert shows
    // The table is emptied before InitInstance, and the test builds its own app because MakeFrame
    // would store the two adapters again.
    ASSERT_TRUE(adapters.SetAdapters({}));
    CNfxcntrlApp app({.ui = &ui_,
                      .profile = &profile_,
                      .factory = nullptr,
                      .now = [] { return std::int64_t{0}; },
                      .splash = false,
                      .login = {}});
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.frame();
    QApplication::processEvents();
    // This is a condition on the screen and not on the console: on a narrower one the window might
    // not get its 740 pixels, and the size check would blame the wrong part.
    ASSERT_GE(QApplication::primaryScreen()->availableGeometry().width(), 740);
    EXPECT_EQ(frame.size(), QSize(740, 560));
    EXPECT_GE(frame.tree()->width(), 180);
    ExpectWholeTreeLabels(*frame.tree());

    CConfigAlertDlg* alert = frame.findChild<CConfigAlertDlg*>("CConfigAlertDlg");
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    // The alert is a child of the frame and must still be a window of its own. Its native window
    // also has to name the frame's as transient parent, the link by which a window manager keeps
    // it above the frame. The handle is null until a native window exists, hence the ASSERT before
    // it is used.
    EXPECT_TRUE(alert->isWindow());
    ASSERT_NE(alert->windowHandle(), nullptr);
    EXPECT_EQ(alert->windowHandle()->transientParent(), frame.windowHandle());
    EXPECT_EQ(QApplication::activeWindow(), alert);
    Screenshot(frame, "main_window_first_start");
    Screenshot(*alert, "configuration_alert_over_main_window");
    alert->close();
    // Every view of the tree keeps the window at its size.
    for (QTreeWidgetItemIterator it(frame.tree()); *it != nullptr; ++it) {
        // The iterator reaches nested items too. Events are processed before the size is compared,
        // because layout changes arrive as posted events; a view whose minimum size exceeds the
        // space would make the window grow from 740 by 560.
        frame.tree()->setCurrentItem(*it);
        QApplication::processEvents();
        EXPECT_EQ(frame.size(), QSize(740, 560)) << (*it)->text(0).toStdString();
    }
    user.DeleteStream();
}

// A frame whose commands are recorded instead of posted to a service.
class RecordingFrame final : public CMainFrame {
public:
    using CMainFrame::CMainFrame;
    // The answer is 0, the value the editors take as success, so they carry on as if the service
    // had accepted the command. The instance and the mode are not recorded.
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t,
                         std::uint32_t code, std::uint32_t) override {
        posted.push_back({group, parameter, code});
        return 0;
    }
    std::vector<std::array<std::uint32_t, 3>> posted;  // group, parameter, code
};

// A widget counts as visible only when its ancestors are shown too, so the frame must be shown
// first. The result is nullptr while some other page is in front, and callers assert on it.
editors::CUserProperties* ShownUserView(CMainFrame& frame) {
    for (auto* view : frame.findChildren<editors::CUserProperties*>()) {
        if (view->isVisible()) return view;
    }
    return nullptr;
}

// A user made on the Local Users page opens with Apply enabled; its first Apply posts 5, a
// change of its access periods alone then 1. Shown again on the same page, the view offers a web
// site group made meanwhile; so do the traffic rule pages.
TEST_F(AppWidgets, NewUserAppliesAndListsFollowTheGroups) {
    auto frame = MakeFrame<RecordingFrame>(ui_, profile_);
    frame->resize(900, 600);
    frame->show();
    SelectTreeItem(*frame, "Local Internet Users");
    auto* manager = frame->findChild<editors::CUserManager*>();
    ASSERT_NE(manager, nullptr);
    AnswerAddUser("lee");
    FindCtrl<QPushButton>(manager, 2)->click();
    QApplication::processEvents();
    editors::CUserProperties* view = ShownUserView(*frame);
    ASSERT_NE(view, nullptr);
    const std::uint32_t lee = view->subject_id();
    EXPECT_GT(lee, 1000u);
    auto* apply = FindCtrl<QPushButton>(view, 1076);
    EXPECT_TRUE(apply->isEnabled());
    Screenshot(*frame, "main_window_new_user");
    // Creating the user may have posted commands of its own; clearing them lets the next check
    // demand exactly one.
    frame->posted.clear();
    apply->click();
    ASSERT_EQ(frame->posted.size(), 1u);
    // The parameter is the user's id, which ties the command to the record that was just applied.
    EXPECT_EQ(frame->posted[0], (std::array<std::uint32_t, 3>{1, lee, 5}));
    EXPECT_FALSE(apply->isEnabled());
    view->sheet()->setCurrentIndex(5);
    auto* time_page = view->findChild<QWidget*>("CTimeOfDay");
    FindCtrl<QCheckBox>(time_page, 1004)->setChecked(true);
    FindCtrl<QListWidget>(time_page, 1135)->item(2)->setCheckState(Qt::Checked);
    // This button hands the periods to the view and Apply must be enabled afterwards. The two
    // clicks together add a single post, taking the count from 1 to 2, and its code is 1 because
    // the user already exists.
    FindCtrl<QPushButton>(time_page, 1126)->click();
    EXPECT_TRUE(apply->isEnabled());
    apply->click();
    ASSERT_EQ(frame->posted.size(), 2u);
    EXPECT_EQ(frame->posted[1], (std::array<std::uint32_t, 3>{1, lee, 1}));

    // Web Filters, left for another view, a web site group made, shown again on the same page.
    view->sheet()->setCurrentIndex(3);
    // The pointer is kept across the changes of view below. The same widget must show the new
    // group later, so the view has to refresh its list and not be built anew.
    auto* allow_groups =
        FindCtrl<QListWidget>(view->findChild<QWidget*>("CUserSelectFilters"), 1190);
    EXPECT_TRUE(allow_groups->findItems("Schools", Qt::MatchExactly).isEmpty());
    // The frame holds more than one CSecAdvPage, so this one is reached through its parent view;
    // the Security view has another, fetched below.
    auto* rate_page = frame->findChild<CTrafficRateView*>()->findChild<editors::CSecAdvPage*>();
    ASSERT_NE(rate_page, nullptr);
    SelectTreeItem(*frame, "Security");
    auto* security = frame->findChild<editors::CSecView*>();
    ASSERT_NE(security, nullptr);
    security->sheet()->setCurrentIndex(2);
    QApplication::processEvents();
    auto* firewall_page = security->findChild<editors::CSecAdvPage*>();
    ASSERT_NE(firewall_page, nullptr);
    EXPECT_EQ(FindCtrl<QComboBox>(firewall_page, 1402)->findText("Chat"), -1);
    // The pages that list groups are all hidden while the groups are stored, so what they show
    // afterwards comes from being shown again.
    SelectTreeItem(*frame, "Configuration");
    // These groups go straight into the store and not through the Groups page, so the change
    // counter has to be raised by hand. That happens after both saves, so a page that reloads
    // finds both of them.
    storage::UrlCategory schools;
    schools.name = "Schools";
    ASSERT_TRUE(schools.SaveText("school.example"));
    storage::ServiceGroup chat;
    chat.name = "Chat";
    chat.port_ranges = {storage::PortRange(6667, 6667)};
    ASSERT_EQ(storage::SaveServiceGroup(chat), 0u);
    editors::RaiseGroupChangeCounter();  // as the group editors do after storing
    const auto items = frame->tree()->findItems("lee", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(items.size(), 1);
    frame->tree()->setCurrentItem(items[0]);
    QApplication::processEvents();
    // Coming back must give the same view on the same tab, 3. Taking in the new group is not an
    // edit by the user, so Apply has to stay disabled.
    ASSERT_EQ(ShownUserView(*frame), view);
    EXPECT_EQ(view->sheet()->currentIndex(), 3);
    EXPECT_EQ(allow_groups->findItems("Schools", Qt::MatchExactly).size(), 1);
    EXPECT_FALSE(apply->isEnabled());
    SelectTreeItem(*frame, "Security");
    // findText gives -1 for a missing text, so 0 or more means that Chat is now offered. Refilling
    // the box must not move the current choice, which is still "<All>".
    EXPECT_GE(FindCtrl<QComboBox>(firewall_page, 1402)->findText("Chat"), 0);
    EXPECT_EQ(FindCtrl<QComboBox>(firewall_page, 1402)->currentText(), "<All>");
    SelectTreeItem(*frame, "Traffic Rate");
    EXPECT_GE(FindCtrl<QComboBox>(rate_page, 1402)->findText("Chat"), 0);
    Screenshot(*frame, "main_window_traffic_rate_new_group");
    // Both groups are deleted again because other tests count groups: the Group Management test
    // expects exactly one Web Site group after adding its own, and a leftover Schools could break
    // that.
    std::unique_ptr<editors::CGroupCatalog> catalog;
    ASSERT_EQ(editors::CGroupCatalog::Open("ichgroup.dfl", catalog), 0u);
    EXPECT_EQ(catalog->DeleteGroup("Web Site", "Schools"), 0u);
    EXPECT_EQ(catalog->DeleteGroup("Service", "Chat"), 0u);
}

// A user's name holds at most 127 characters: a longer one is refused with a message; with one of
// 127 the window still fits a 1280x800 screen with every button on it.
TEST_F(AppWidgets, SubjectNamesAreBoundedAndTheWindowFits) {
    auto frame = MakeFrame<RecordingFrame>(ui_, profile_);
    frame->resize(1280, 800);
    frame->show();
    SelectTreeItem(*frame, "Local Internet Users");
    auto* manager = frame->findChild<editors::CUserManager*>();
    ASSERT_NE(manager, nullptr);
    auto* list = FindCtrl<QListWidget>(manager, 1030);
    // The starting count is measured and not assumed to be 0, since a user made by another test
    // may still be stored.
    const int listed = list->count();
    // 128 is the first length over the limit of 127, so an off-by-one in the check would let this
    // name through.
    const QString too_long(128, QChar('n'));
    ui_.messages.clear();
    // The two timers depend on their order: at 0 ms the name is entered and refused, and at 50 ms
    // the dialog is cancelled. Without the second one the click below would not return.
    AnswerAddUser(too_long);
    QTimer::singleShot(50, [] {  // the refused dialog stays open: cancel it
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<editors::CAddUserDlg*>(w)) dialog->reject();
        }
    });
    FindCtrl<QPushButton>(manager, 2)->click();
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_EQ(ui_.messages[0], editors::kLongNameText);
    EXPECT_EQ(list->count(), listed);

    // The letter w is wide in proportional fonts, so 127 of them strain the layout more than most
    // names of that length.
    const QString longest = QString(127, QChar('w'));
    AnswerAddUser(longest);
    FindCtrl<QPushButton>(manager, 2)->click();
    ASSERT_EQ(list->count(), listed + 1);
    QApplication::processEvents();
    editors::CUserProperties* view = ShownUserView(*frame);
    ASSERT_NE(view, nullptr);
    const QSize screen(1280, 800);
    // A minimum width above 1280 would push the window past the screen. The hint shows what the
    // layout asks for, and the size check shows that the window did not grow.
    EXPECT_LE(frame->minimumSizeHint().width(), screen.width());
    EXPECT_EQ(frame->size(), screen);
    // The pages of the sheet are shown one at a time, so each is made current and laid out before
    // its buttons are checked.
    for (int page = 0; page < view->sheet()->count(); ++page) {
        view->sheet()->setCurrentIndex(page);
        QApplication::processEvents();
        ExpectButtonsOnScreen(*frame, screen);
    }
    view->sheet()->setCurrentIndex(0);
    Screenshot(*frame, "main_window_longest_user_name");
    SelectTreeItem(*frame, "Local Internet Users");
    ExpectButtonsOnScreen(*frame, screen);
    Screenshot(*frame, "main_window_local_users_longest_name");
}

// The rate rules of the LAN list: edited apart from the Internet list, applied with 61, the
// list's columns kept under "LAN Rules".
TEST_F(AppWidgets, LanRateListKeepsToItsOwnList) {
    {
        const auto table = storage::GetTrafficRuleTable();
        storage::TrafficRule rule = storage::ZeroRecord<storage::TrafficRule>();
        rule.rule_type = 5;
        rule.direction = 2;
        // The two lists differ in length so that the row count tells which one a page has loaded:
        // the first holds two rules and the second, the LAN list, holds one. The table is saved
        // before the frame and the page are made.
        table->lists = {std::vector<storage::TrafficRule>{rule, rule},
                        std::vector<storage::TrafficRule>{rule}};
        ASSERT_EQ(table->Save(), 0u);
    }
    auto frame = MakeFrame(ui_, profile_);
    {
        std::unique_ptr<QWidget> page(CreateTrafficRulePage(*frame, false, nullptr, false));
        auto* list = FindCtrl<CFullRowListCtrl>(page.get(), 1415);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetItemCount(), 1);
        // A current row gives the Del button below something to delete.
        list->setCurrentIndex(list->model()->index(0, 0));
        FindCtrl<QPushButton>(page.get(), 1418)->click();  // Del
        FindCtrl<QPushButton>(page.get(), 1076)->click();
        Screenshot(*page, "CSecAdvPage_lan_rates");
    }
    EXPECT_TRUE(profile_.GetBinary("LAN Rules", "State").has_value());
    // A separate table is loaded from the store, so the check sees what was saved and not the
    // page's own copy. The page is already destroyed, which lets column state written at its end
    // count as well. The LAN list went from one rule to none, and the other list keeps its two.
    storage::TrafficRuleTable stored;
    ASSERT_EQ(stored.Load(), 0u);
    EXPECT_EQ(stored.lists[0].size(), 2u);
    EXPECT_TRUE(stored.lists[1].empty());
}

TEST_F(AppWidgets, InitSwitchStoresTheDefaultsWithoutADisplay) {
    const std::string root = ConsoleEnvironment::home();
    // The real program runs as a child process with both display variables removed from its
    // environment alone, so it has to finish without a window. The echoed code must be everything
    // on standard output; a stray line of text would fail the comparison.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= " + std::string(NFX_ADMIN) +
        " /init; echo rc=$?";
    EXPECT_EQ(RunCommand(command), "rc=0\n");
    // The streams are listed by the olefile package, which shares no code with the storage library
    // that wrote them. If Python or the package is absent, the listing comes back empty and each
    // name below fails.
    const std::string listing = RunCommand(
        "/usr/bin/python3 -c \"import olefile,sys;"
        "print(sorted('/'.join(e) for e in olefile.OleFileIO(sys.argv[1]).listdir()))\" '" +
        root + "ichgroup.dfl'");
    for (const char* name : {"adap_1.agp", "adap_2.agp", "ichu1000.dat", "ichu5000.dat"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << listing;
    }
    // Refused for a user outside the administrators' group, in one line.
    if (::geteuid() == 0 && ::system("command -v runuser >/dev/null") == 0) {
        // Switching to another user needs root and runuser, so without them this part is passed
        // over. RunCommand reads standard output alone, so 2>&1 brings in error text too, and
        // comparing the whole string proves that the refusal is a single line.
        EXPECT_EQ(RunCommand("runuser -u nobody -- " + std::string(NFX_ADMIN) +
                             " /init 2>&1; echo rc=$?"),
                  "nfxAdmin: /init needs root or a member of the administrators' group\nrc=1\n");
    }
}

// The dialogs here are shown without a modal loop and accept() is called on them directly, so no
// timer has to answer them.
TEST_F(AppWidgets, DialogsAndSplash) {
    CSplashThread splash;
    splash.StartSplash(true);
    ASSERT_NE(splash.window(), nullptr);
    EXPECT_FALSE(splash.window()->mask().isEmpty());  // magenta is transparent
    Screenshot(*splash.window(), "splash");
    splash.EndSplash(nullptr);
    splash.EndSplash(nullptr);  // once only
    EXPECT_TRUE(splash.ended());

    // This shell opens nothing, so the About box cannot start a browser during the test.
    struct NoShell final : Shell {
        bool OpenLink(std::string_view) override { return false; }
    } shell;
    CAboutDlg about("Haloway", "3.8.0.0", "https://support.example/", shell);
    about.show();
    const auto* text = FindCtrl<QTextEdit>(&about, 1370);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->toPlainText().startsWith("Product: Haloway\nVersion: 3.8.0.0"));
    Screenshot(about, "about");

    CUpdateCheckOption option(profile_, ui_);
    option.show();
    // 101 is the first value above the range. It must bring up the message, and the dialog must
    // then take 30 in a second accept().
    FindCtrl<QLineEdit>(&option, 1489)->setText("101");
    option.accept();
    EXPECT_EQ(ui_.messages.back(), "Please enter an integer between 1 and 100.");
    FindCtrl<QCheckBox>(&option, 1488)->setChecked(false);
    FindCtrl<QLineEdit>(&option, 1489)->setText("30");
    Screenshot(option, "update_option");
    ExpectNoClippedTexts(option);
    option.accept();
    // The defaults, 1 and 0, differ from the expected 0 and 30, so an entry that was not written
    // cannot pass.
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "UpdateCheck", 1), 0u);
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "UpdateCheckFrequency", 0), 30u);

    // Row n stands for bit n of the mask. 0x1F4 has bits 2 and 4 to 8 set, so row 2 is checked and
    // row 3 is not.
    CAlertReportOptionsDlg options(0x1F4);
    options.show();
    auto* rows = FindCtrl<QListWidget>(&options, 1401);
    ASSERT_EQ(rows->count(), 7);
    EXPECT_EQ(rows->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(rows->item(3)->checkState(), Qt::Unchecked);
    Screenshot(options, "alert_options");
    rows->item(6)->setCheckState(Qt::Unchecked);
    options.accept();
    // Unchecking row 6 clears bit 6, 0x40, and 0x1F4 becomes 0x1B4. Bits 7 and 8 have no row among
    // the seven and must come through unchanged.
    EXPECT_EQ(options.mask(), 0x1B4u);
}

TEST_F(AppWidgets, GroupsItemShowsGroupManagement) {
    auto frame = MakeFrame(ui_, profile_);
    frame->resize(900, 560);
    frame->show();
    SelectTreeItem(*frame, "Groups");
    // The id shows that the tree item leads to the right pane, and the cast below shows that the
    // pane holds the expected kind of view.
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kGroups));
    auto* view = qobject_cast<editors::CFilterGroupView*>(
        frame->splitter()->GetView(frame->splitter()->current_id()));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), "CFilterGroupView");
    editors::CGroupMgr& page = *view->page();
    auto* list = FindCtrl<CFullRowListCtrl>(&page, 1332);
    auto* filter = FindCtrl<QComboBox>(&page, 1236);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(filter, nullptr);
    EXPECT_GT(list->GetItemCount(), 0);  // the configuration's built-in groups

    // This hook takes the place of the modal group editor, which would block the test. The name
    // and the sites are its outputs, and true reports that the user confirmed them.
    page.run_editor = [](const std::string&, std::string& name, std::string& sites) {
        name = "Homework";
        sites = "school.example";
        return true;
    };
    // The list is narrowed first, so that a count of 1 can be expected although built-in groups
    // are stored as well.
    filter->setCurrentText("Web Site");
    FindCtrl<QPushButton>(&page, 1215)->click();
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Homework");
    Screenshot(*frame, "main_window_groups");

    // Delete asks through the console's boxes: No keeps the group, Yes deletes it.
    ui_.answers = {false, true};
    // The loop values are the rows left after each answer: No leaves 1, Yes leaves 0. The row is
    // made current again each time because Delete works on the current row.
    for (const int left : {1, 0}) {
        list->setCurrentIndex(list->model()->index(0, 0));
        FindCtrl<QPushButton>(&page, 1214)->click();
        EXPECT_EQ(list->GetItemCount(), left);
    }
    ASSERT_EQ(ui_.questions.size(), 2u);
    EXPECT_NE(ui_.questions[0].find("Web Site group 'Homework'"), std::string::npos);
    EXPECT_TRUE(ui_.messages.empty());

    // Import/Export Groups opens modally from the menu; a group it copies into the system's file
    // appears in the open Group Management page.
    bool opened = false;
    // The timer is set before trigger(), which blocks while the modal dialog is open. If the
    // dialog does not appear, the lambda returns early and opened stays false, which the check
    // below reports.
    QTimer::singleShot(0, [&] {
        auto* dialog =
            qobject_cast<editors::CImportExportGroupsDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        opened = true;
        dialog->resize(560, 360);
        Screenshot(*dialog, "import_export_groups");
        // The signal is sent by hand and no group is copied, so this covers the path from the
        // dialog's signal to the open page. reject() comes last because it ends the modal loop.
        emit dialog->groupsAdded({{"Web Site", "Imported", 0}});
        dialog->reject();
    });
    frame->Action(cmd::kImportExport)->trigger();
    EXPECT_TRUE(opened);
    // Homework was deleted above and the filter still shows Web Site groups, so the one row left
    // has to be the imported group.
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Imported");
}

// On the Windows 9x family the provider commands follow the machine's Winsock catalog, read when
// the frame takes its profile; a catalog that cannot be read counts as holding our provider.
TEST_F(AppWidgets, ProviderCommandsFollowTheCatalog) {
    // The platform is switched before the frame is made, because MakeFrame already calls
    // OnUpdateProfile and the catalog is read there.
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    common::ResetPlatformTestsForTesting();
    auto frame = MakeFrame(ui_, profile_);
    std::vector<winsock::ProtocolInfo> entries;
    // The machine may already have a catalog, for instance one seeded by an earlier run. The
    // unreadable case can be checked only when there is none; then one is seeded and read again,
    // so that entries has a first element to copy below.
    const bool had_catalog = winsock::EnumProtocols(entries) == 0;
    if (!had_catalog) {
        EXPECT_FALSE(frame->Action(cmd::kInstallLsp)->isEnabled());
        EXPECT_TRUE(frame->Action(cmd::kUninstallLsp)->isEnabled());
        ASSERT_EQ(winsock::SeedCatalog(), 0u);
        ASSERT_EQ(winsock::EnumProtocols(entries), 0u);
    }
    // The catalog is read again only in this call, so each change to the catalog is followed by it
    // before the commands are checked.
    frame->OnUpdateProfile();
    EXPECT_TRUE(frame->Action(cmd::kInstallLsp)->isEnabled());
    EXPECT_FALSE(frame->Action(cmd::kUninstallLsp)->isEnabled());
    // An existing entry is copied so that the remaining fields hold usable values. In Winsock a
    // chain length of 0 marks a layered provider, as opposed to a base protocol.
    winsock::ProtocolInfo ours = entries.front();
    ours.chain_length = 0;
    ours.protocol_name = "Zanthor Velmora LSP";
    ASSERT_EQ(winsock::InstallProvider(host::kLspProviderGuid, "/opt/nfx/nfxlsp.dll",
                                       std::span(&ours, 1)),
              0u);
    frame->OnUpdateProfile();
    EXPECT_FALSE(frame->Action(cmd::kInstallLsp)->isEnabled());
    EXPECT_TRUE(frame->Action(cmd::kUninstallLsp)->isEnabled());
    // The provider is removed and the platform put back, so other tests find neither. A catalog
    // seeded above stays in place.
    EXPECT_EQ(winsock::DeinstallProvider(host::kLspProviderGuid), 0u);
    platform::ResetPlatformProfile();
    common::ResetPlatformTestsForTesting();
}

// The console against the real service, started through service control in the test's state
// root; the console maps the service's real block from this process.

}  // namespace
}  // namespace nfx::console::app_test
