// The console's windows, offscreen, over a private state root; screenshots go to the build
// folder's screenshots/.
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
#include "console/editors/core/optimization_page.h"
#include "console/editors/core/size_classes.h"
#include "console/editors/core/subject_logic.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/core/trust_list.h"
#include "console/editors/password/console_password.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/system_config_page.h"
#include "console/editors/ui/trust_list_dlg.h"
#include "console/editors/ui/user_properties.h"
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
#include "service/engine/named_objects.h"
#include "service/host/lsp_installer.h"
#include "service/host/policy_service.h"
#include "service/host/service_settings.h"
#include "service/host/testing/driver_fixtures.h"
#include "storage/records/app_trust.h"
#include "storage/records/rule_streams.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::console {
namespace {

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);

// Answers the console's questions and choosers, and records what it was asked to show or start.
class TestUi final : public ConsoleUi {
public:
    void ShowMessage(std::string_view text, std::string_view, BoxIcon) override {
        messages.emplace_back(text);
    }
    bool Ask(std::string_view text, std::string_view, BoxIcon, bool) override {
        questions.emplace_back(text);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::string SaveFileName(std::string_view) override { return save_path; }
    std::string OpenFileName(std::string_view) override { return open_path; }
    bool OpenLink(std::string_view link) override {
        links.emplace_back(link);
        return true;
    }
    bool StartProgram(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        return true;
    }
    std::vector<std::string> messages, questions, links;
    std::vector<std::vector<std::string>> programs;
    std::deque<bool> answers;
    std::string save_path, open_path;
};

class AppWidgets : public testing::OffscreenTest {
protected:
    // The picture once pending layouts and paints have run.
    static void Screenshot(QWidget& widget, const char* name) {
        QApplication::processEvents();
        OffscreenTest::Screenshot(widget, name);
    }
    // Every control of the window shows its whole text.
    static void ExpectNoClippedTexts(QWidget& window) {
        for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || button->text().isEmpty()) continue;
            EXPECT_GE(button->width(), button->sizeHint().width())
                << button->text().toStdString() << " in " << window.objectName().toStdString();
        }
    }

    TestUi ui_;
    MemoryProfile profile_;
};

// The stored adapters: 0 on the LAN side, 2 on the Internet side.
void StoreAdapters() {
    storage::AdapterRecord lan{};
    lan.instance = 0;
    std::strcpy(lan.name, "LAN card");
    lan.role = 2;
    lan.order = 1;
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(lan.mac, mac, sizeof mac);
    storage::AdapterRecord internet{};
    internet.instance = 2;
    std::strcpy(internet.name, "Internet card");
    internet.role = 1;
    internet.order = 2;
    storage::AdapterTable table;
    ASSERT_TRUE(table.SetAdapters({lan, internet}));
}

// A frame over a test UI and profile, with the views the default factory makes.
std::unique_ptr<CMainFrame> MakeFrame(TestUi& ui, Profile& profile) {
    StoreAdapters();
    auto frame = std::make_unique<CMainFrame>(CMainFrame::Options{&ui, &profile, nullptr});
    frame->OnUpdateProfile();
    frame->SetViewsReady();
    return frame;
}

// Selects the tree's root item of that text, as a click does.
void SelectTreeItem(CMainFrame& frame, const QString& text) {
    const auto items = frame.tree()->findItems(text, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    frame.tree()->setCurrentItem(items[0]);
    QApplication::processEvents();
}

host::CrcKeys Keys() { return host::ReadCrcKeys(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST_F(AppWidgets, StartUpOrderRefusalAndRules) {
    // A plain user on the NT family is refused before anything is stored, "/init" or not.
    CCmdLineInfo info;
    bool init_ok = false;
    EXPECT_EQ(EarlyStartUp({"/init"}, false, info, init_ok), EarlyExit::kRefused);
    struct stat st {};
    EXPECT_NE(::stat((ConsoleEnvironment::home() + "ichgroup.dfl").c_str(), &st), 0);
    // An administrator's "/init" without a configuration folder stores nothing anywhere (the
    // program's own folder least of all).
    {
        reg::Key product;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, common::kProductKey,
                                 reg::Access::kReadWrite, product),
                  0u);
        std::string home;
        ASSERT_EQ(product.GetString("Home", home), 0u);
        ASSERT_EQ(product.DeleteValue("Home"), 0u);
        CCmdLineInfo no_home;
        EXPECT_EQ(EarlyStartUp({"/init"}, true, no_home, init_ok), EarlyExit::kNoHome);
        ASSERT_EQ(product.SetString("Home", home), 0u);
        EXPECT_NE(::stat((ConsoleEnvironment::home() + "ichgroup.dfl").c_str(), &st), 0);
        EXPECT_NE(::stat((platform::ProgramDirectory() + "ichgroup.dfl").c_str(), &st), 0);
    }
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    common::ResetPlatformTestsForTesting();
    CCmdLineInfo on9x;
    EXPECT_EQ(EarlyStartUp({}, false, on9x, init_ok), EarlyExit::kContinue);
    platform::ResetPlatformProfile();
    common::ResetPlatformTestsForTesting();

    // Seven days after the last check the update prompt follows the configuration alert.
    constexpr std::int64_t kNow = 1'800'000'000;
    ASSERT_TRUE(WriteProfileInt(profile_, kMainFrameSection, "LastUpdateCheck",
                                static_cast<std::uint32_t>(kNow - 7 * 86'400)));
    ui_.answers = {false};
    {
        CNfxcntrlApp app({.ui = &ui_,
                          .profile = &profile_,
                          .factory = nullptr,
                          .now = [] { return kNow; },
                          .splash = true,
                          .login = {}});
        ASSERT_TRUE(app.InitInstance());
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
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == "CConfigAlertDlg" && w->isVisible()) return w;
            }
            return static_cast<QWidget*>(nullptr);
        }());
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->suppress()->isHidden());
        EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "FirstTime", 1), 0u);
        Screenshot(*alert, "configuration_alert");
        alert->close();
        Screenshot(*app.frame(), "main_window");
        ExpectNoClippedTexts(*app.frame());

        // A second instance waits for the first, asks it to come forward and ends.
        std::string output;
        std::atomic<bool> done = false;
        std::thread second([&] {
            output = RunCommand(std::string(NFX_ADMIN) + " >/dev/null 2>&1; echo rc=$?");
            done = true;
        });
        const std::uint64_t deadline = platform::TickCount64() + 20'000;
        while ((!done || app.raise_requests() == 0) && platform::TickCount64() < deadline) {
            QTest::qWait(20);
        }
        second.join();
        EXPECT_EQ(output, "rc=1\n");
        EXPECT_EQ(app.raise_requests(), 1);
    }
    // The next start: no first-run alert any more, and no prompt the day after a check.
    ui_.questions.clear();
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
    reminder->suppress()->setChecked(true);
    reminder->close();
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "SuppressTips", 0), 1u);
}

// With a console password set, the login comes before the splash and the window: "Exit" ends the
// program; the right password in the real dialog starts the console.
TEST_F(AppWidgets, ConsolePasswordIsAskedBeforeTheMainWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the console password is in root's protected settings";
    ASSERT_TRUE(editors::StoreConsolePassword("right").stored);
    int asked = 0;
    {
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
    EXPECT_EQ(storage::GetUserRecord(0, user), 0u);
    user.id = 1007;
    user.kind = 1;
    user.name = "kim";
    user.access_mode = access_mode;
    EXPECT_EQ(user.Save(), 0u);
    return user;
}

TEST_F(AppWidgets, LocalUserShowsItsPropertyView) {
    storage::UserRecord user = StoreKim(2);
    auto frame = MakeFrame(ui_, profile_);
    frame->resize(900, 600);
    frame->show();
    const auto items = frame->tree()->findItems("kim", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(items.size(), 1);
    frame->tree()->setCurrentItem(items[0]);
    QApplication::processEvents();
    editors::CUserProperties* shown = nullptr;
    for (auto* view : frame->findChildren<editors::CUserProperties*>()) {
        if (view->isVisible()) shown = view;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->subject_id(), 1007u);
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
    const auto views = [&frame] { return frame->findChildren<editors::CUserProperties*>().size(); };
    const auto views_at_start = views();  // kim's and the Default User's
    auto* list = FindCtrl<QListWidget>(manager, 1030);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "kim");

    AnswerAddUser("lee");
    FindCtrl<QPushButton>(manager, 2)->click();
    ASSERT_EQ(list->count(), 2);
    const std::uint32_t lee = list->item(1)->data(Qt::UserRole).toUInt();
    const auto& users = frame->Group(1).group_users;
    EXPECT_NE(std::find(users.begin(), users.end(), lee), users.end());
    EXPECT_EQ(frame->tree()->findItems("lee", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
    SelectTreeItem(*frame, "Local Internet Users");
    list->setCurrentRow(1);
    AnswerAddUser("leo");
    FindCtrl<QPushButton>(manager, 5)->click();
    EXPECT_EQ(frame->tree()->findItems("leo", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
    SelectTreeItem(*frame, "Local Internet Users");
    Screenshot(*frame, "main_window_local_users");
    EXPECT_EQ(views(), views_at_start + 1);

    list->setCurrentRow(1);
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

// The rate rules of the LAN list: edited apart from the Internet list, applied with 61, the
// list's columns kept under "LAN Rules".
TEST_F(AppWidgets, LanRateListKeepsToItsOwnList) {
    {
        const auto table = storage::GetTrafficRuleTable();
        storage::TrafficRule rule = storage::ZeroRecord<storage::TrafficRule>();
        rule.rule_type = 5;
        rule.direction = 2;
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
        list->setCurrentIndex(list->model()->index(0, 0));
        FindCtrl<QPushButton>(page.get(), 1418)->click();  // Del
        FindCtrl<QPushButton>(page.get(), 1076)->click();
        Screenshot(*page, "CSecAdvPage_lan_rates");
    }
    EXPECT_TRUE(profile_.GetBinary("LAN Rules", "State").has_value());
    storage::TrafficRuleTable stored;
    ASSERT_EQ(stored.Load(), 0u);
    EXPECT_EQ(stored.lists[0].size(), 2u);
    EXPECT_TRUE(stored.lists[1].empty());
}

TEST_F(AppWidgets, InitSwitchStoresTheDefaultsWithoutADisplay) {
    const std::string root = ConsoleEnvironment::home();
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= " + std::string(NFX_ADMIN) +
        " /init; echo rc=$?";
    EXPECT_EQ(RunCommand(command), "rc=0\n");
    const std::string listing = RunCommand(
        "/usr/bin/python3 -c \"import olefile,sys;"
        "print(sorted('/'.join(e) for e in olefile.OleFileIO(sys.argv[1]).listdir()))\" '" +
        root + "ichgroup.dfl'");
    for (const char* name : {"adap_1.agp", "adap_2.agp", "ichu1000.dat", "ichu5000.dat"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << listing;
    }
    // Refused for a user outside the administrators' group, in one line.
    if (::geteuid() == 0 && ::system("command -v runuser >/dev/null") == 0) {
        EXPECT_EQ(RunCommand("runuser -u nobody -- " + std::string(NFX_ADMIN) +
                             " /init 2>&1; echo rc=$?"),
                  "nfxAdmin: /init needs root or a member of the administrators' group\nrc=1\n");
    }
}

TEST_F(AppWidgets, DialogsAndSplash) {
    CSplashThread splash;
    splash.StartSplash(true);
    ASSERT_NE(splash.window(), nullptr);
    EXPECT_FALSE(splash.window()->mask().isEmpty());  // magenta is transparent
    Screenshot(*splash.window(), "splash");
    splash.EndSplash(nullptr);
    splash.EndSplash(nullptr);  // once only
    EXPECT_TRUE(splash.ended());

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
    FindCtrl<QLineEdit>(&option, 1489)->setText("101");
    option.accept();
    EXPECT_EQ(ui_.messages.back(), "Please enter an integer between 1 and 100.");
    FindCtrl<QCheckBox>(&option, 1488)->setChecked(false);
    FindCtrl<QLineEdit>(&option, 1489)->setText("30");
    Screenshot(option, "update_option");
    ExpectNoClippedTexts(option);
    option.accept();
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "UpdateCheck", 1), 0u);
    EXPECT_EQ(GetProfileInt(profile_, kMainFrameSection, "UpdateCheckFrequency", 0), 30u);

    CAlertReportOptionsDlg options(0x1F4);
    options.show();
    auto* rows = FindCtrl<QListWidget>(&options, 1401);
    ASSERT_EQ(rows->count(), 7);
    EXPECT_EQ(rows->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(rows->item(3)->checkState(), Qt::Unchecked);
    Screenshot(options, "alert_options");
    rows->item(6)->setCheckState(Qt::Unchecked);
    options.accept();
    EXPECT_EQ(options.mask(), 0x1B4u);
}

TEST_F(AppWidgets, ReportsOverStoredLogs) {
    const std::string folder = ConsoleEnvironment::home();
    const QDate today = QDate::currentDate();
    const std::string date = today.toString("MM/dd/yyyy").toStdString();
    const std::string day = today.toString("MMddyyyy").toStdString();
    std::string lines;
    for (int i = 0; i < 150; ++i) {
        char body[512];
        std::snprintf(body, sizeof body,
                      "192.168.1.10\t%d\t10.0.0.5\t80\t6\t%s\t07:08:%02d:010\t%s\t07:09:00:000\t"
                      "10240\t%d\tESTABLISHED\tuser\t0\t/usr/bin/browser\t00-11-22-AA-BB-CC",
                      2000 + i, date.c_str(), i % 60, date.c_str(), 100 * i);
        lines += SealLine(Keys(), body) + "\r\n";
    }
    lines +=
        SealLine(Keys(), "192.168.1.10\t3000\t192.168.1.255\t137\t17\t" + date +
                             "\t08:00:00:000\t" + date +
                             "\t08:00:01:000\t1\t1\t\tuser\t0\t/usr/bin/smb\t00-11-22-AA-BB-CC") +
        "\r\n";
    std::string tampered = SealLine(
        Keys(), "192.168.1.10\t4000\t10.0.0.9\t443\t6\t" + date + "\t09:00:00:000\t" + date +
                    "\t09:00:01:000\t1\t1\t\tuser\t0\t/usr/bin/x\t00-11-22-AA-BB-CC");
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    lines += tampered + "\r\n";
    WriteStream(folder + "reports.dfl", "cr000003e8~00~" + day + ".log", lines);
    WriteStream(
        folder + "reports.dfl", "al000003e8~00~" + day + ".log",
        SealLine(Keys(), date + "\t07:08:09\tx\t13\tRestricted port\thost.example\t/page\tx\t4444\t"
                                "eth0\t/usr/bin/app\tDefault User\t0002\tx") +
            "\r\n" +
            SealLine(Keys(), date + "\t07:08:10\tx\t14\tRestricted port\tother.example\t/\tx\t443\t"
                                    "eth0\t/usr/bin/app\tDefault User\t0000\tx") +
            "\r\n");

    auto frame = MakeFrame(ui_, profile_);
    // Adapter 0 is on the LAN side (every adapter whose role is not Internet).
    CActivityDlg activity(*frame);
    activity.show();
    FindCtrl<QCheckBox>(&activity, 1390)->setChecked(true);
    FindCtrl<QComboBox>(&activity, 1395)->setCurrentIndex(1);
    FindCtrl<QLineEdit>(&activity, 1492)->setText("99");
    activity.OnRefresh();
    EXPECT_EQ(ui_.messages.back(), "Please enter an integer between 100 and 100000.");
    FindCtrl<QLineEdit>(&activity, 1492)->setText("100");
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 100);
    EXPECT_EQ(FindCtrl<QLineEdit>(&activity, 1392)->text(), "Items: 100");
    FindCtrl<QLineEdit>(&activity, 1492)->setText("1000");
    FindCtrl<QCheckBox>(&activity, 1393)->setChecked(true);
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 151);  // the broadcast too; never the tampered line
    FindCtrl<QCheckBox>(&activity, 1393)->setChecked(false);
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 150);
    activity.OnColumnClick(7);  // "Bytes Sent" ascending
    EXPECT_EQ(activity.list()->GetItemText(0, 7), "0");
    activity.OnColumnClick(7);
    EXPECT_EQ(activity.list()->GetItemText(0, 7), "14900");
    Screenshot(activity, "network_activity");
    ExpectNoClippedTexts(activity);
    ui_.save_path = folder + "activity.txt";
    activity.OnExport();
    const std::string exported = ReadFile(ui_.save_path);
    EXPECT_TRUE(exported.starts_with("From Date\tFrom Time\tTo Date\tTo Time\tProtocol\t"))
        << exported.substr(0, 100);
    EXPECT_NE(exported.find("\t14900\t10240\t"), std::string::npos);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 151);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\r'), 151);
    // To before From: refused and the list keeps its rows.
    FindCtrl<QDateEdit>(&activity, 1351)->setDate(today.addDays(1));
    activity.OnRefresh();
    EXPECT_EQ(ui_.messages.back(), "From date/time should be less than To date/time");
    EXPECT_EQ(activity.list()->GetItemCount(), 150);

    CViolationDlg alerts(*frame);
    alerts.show();
    ASSERT_EQ(alerts.list()->GetItemCount(), 2);
    EXPECT_EQ(alerts.list()->GetItemText(0, 1), "07:08:10");  // newest first
    EXPECT_EQ(alerts.list()->GetItemText(1, 3), "Application blocked");
    alerts.OnColumnClick(5);
    EXPECT_EQ(alerts.list()->GetItemText(0, 5), "host.example");
    Screenshot(alerts, "alerts_report");
    ExpectNoClippedTexts(alerts);
    FindCtrl<QDateEdit>(&alerts, 1354)->setDate(today.addDays(1));
    alerts.OnRefresh();
    EXPECT_EQ(ui_.messages.back(), "Invalid date range selected");
}

// An Ethernet frame of one UDP datagram from 192.168.1.10.
std::vector<std::uint8_t> OneUdpFrame() {
    return {0,    1,    2,  3,  4, 5,  0, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0x08, 0x00,  // Ethernet
            0x45, 0,    0,  32, 0, 1,  0, 0,    64,   17,   0,    0,    192,  168,
            1,    10,   10, 0,  0, 5,                                    // IPv4
            0x04, 0x13, 0,  53, 0, 12, 0, 0,    'h',  'e',  'y',  '!'};  // UDP
}

// A pcap file of that datagram, byte for byte.
std::string OnePacketCapture() {
    const std::uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    const std::vector<std::uint8_t> frame = OneUdpFrame();
    const std::uint32_t record[4] = {1'700'000'000, 0, static_cast<std::uint32_t>(frame.size()),
                                     static_cast<std::uint32_t>(frame.size())};
    bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    return bytes;
}

TEST_F(AppWidgets, RecordingViewStartStopDisplayAndExport) {
    auto frame = MakeFrame(ui_, profile_);
    CTrafficRecordView* view = frame->recording_view();
    ASSERT_NE(view, nullptr);
    frame->show();
    SelectTreeItem(*frame, "Traffic Recording");
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kTrafficRecording));
    FindCtrl<QLineEdit>(view, 1303)->setText("2001");
    view->OnStart();
    EXPECT_EQ(ui_.messages.back(), "Please specify a valid recording size between 1 and 2000");
    EXPECT_EQ(frame->Group(1).record_status, 0u);
    FindCtrl<QLineEdit>(view, 1303)->setText("5");
    FindCtrl<QCheckBox>(view, 1455)->setChecked(true);
    view->OnStart();  // the service is stopped: stored, and told
    EXPECT_NE(ui_.messages.back().find("The service is currently stopped."), std::string::npos);
    EXPECT_TRUE(view->recording());
    storage::AdapterGroup stored;
    ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
    EXPECT_EQ(stored.record_status, 1u);
    EXPECT_EQ(stored.record_size, 5u);
    EXPECT_EQ(stored.record_mode, 1u);
    frame->StatusTick();
    Screenshot(*frame, "traffic_recording");
    view->OnStop();
    ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
    EXPECT_EQ(stored.record_status, 0u);

    // A recording of adapter 0 and an empty one: shown through the viewer, exported unchanged.
    const std::string capture = OnePacketCapture();
    const std::string store = ConsoleEnvironment::home() + "records.dfl";
    WriteStream(store, "ml000003e8~00.log", capture);
    WriteStream(store, "ml00001388~00.log", "");
    ASSERT_FALSE(frame->Adapters().empty()) << "the test needs one adapter";
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* select = qobject_cast<CRecordSelectDlg*>(w)) select->accept();
        }
    });
    view->OnDisplay();
    ASSERT_EQ(ui_.programs.size(), 1u);
    const std::string transcript = ReadFile(ui_.programs[0].at(1));
    EXPECT_NE(transcript.find("192.168.1.10"), std::string::npos) << transcript;

    ui_.messages.clear();
    FindCtrl<QLineEdit>(view, 1457)
        ->setText(QString::fromStdString(ConsoleEnvironment::home() + "export.pcap"));
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* select = qobject_cast<CRecordSelectDlg*>(w)) select->accept();
        }
    });
    view->OnExport();
    const std::string exported_path = ConsoleEnvironment::home() + "export.pcap";
    ASSERT_EQ(ReadFile(exported_path), capture);
    EXPECT_NE(RunCommand("capinfos -c '" + exported_path + "'").find("Number of packets:   1"),
              std::string::npos);
    EXPECT_NE(RunCommand("tshark -r '" + exported_path + "' 2>&1").find("192.168.1.10"),
              std::string::npos);
    FindCtrl<QLineEdit>(view, 1457)->setText("/no/such/folder/x.pcap");
    view->OnExport();
    EXPECT_EQ(ui_.messages.back(), "Select a valid file path for exporting");

    SelectTreeItem(*frame, "Traffic Rate");
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kTrafficRate));
    Screenshot(*frame, "traffic_rate");
}

// Accepts the open recording choice with the text that holds `part`, once the dialog shows.
void ChooseRecordingLater(const QString& part) {
    QTimer::singleShot(0, [part] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* select = qobject_cast<CRecordSelectDlg*>(w);
            if (select == nullptr) continue;
            auto* list = select->findChild<QListWidget*>();
            const auto items = list->findItems(part, Qt::MatchContains);
            if (!items.isEmpty()) list->setCurrentItem(items[0]);
            select->accept();
        }
    });
}

// The whole service in this process over the recording driver with adapter 7: the view's Start
// makes the service record the frames the driver delivers into "records.dfl", Stop closes the
// recording, and the view shows it through the viewer setting's program and exports the stream
// unchanged, read by capinfos and tshark.
TEST_F(AppWidgets, RecordingMadeByTheServiceIsShownAndExported) {
    platform::SetTimeoutScale(0.2);
    auto frame = MakeFrame(ui_, profile_);
    storage::AdapterRecord seven{};
    seven.instance = 7;
    std::strcpy(seven.name, "Gigabit Ethernet");
    seven.role = 1;
    seven.order = 3;
    {
        storage::AdapterTable table = storage::GetAdapterTable();
        std::vector<storage::AdapterRecord> records = table.records();
        std::erase_if(records, [](const storage::AdapterRecord& r) { return r.instance == 7; });
        records.push_back(seven);
        ASSERT_TRUE(table.SetAdapters(records));
    }
    host::testing::RegisterAdapter7();
    const std::string home = ConsoleEnvironment::home();
    ASSERT_EQ(host::WriteServiceParameters(home.substr(0, home.size() - 1)), 0u);
    reg::Key product;  // the viewer setting points at a stub
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                               reg::Access::kReadWrite, product),
              0u);
    ASSERT_EQ(product.SetString("Transcript Viewer", "/usr/bin/true"), 0u);

    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    host::PolicyService service;
    std::thread work([&] { service.RunWorkThreadForTesting(50); });
    struct Quit {  // stops the service whatever the test's end
        std::thread& work;
        ~Quit() {
            for (int tries = 0; tries < 2000 && work.joinable(); ++tries) {
                if (auto w = window::FindWindow(host::PolicyService::WindowTitle())) {
                    (void)w->Post(window::Message{window::kWmQuit, 0, 0});
                    break;
                }
                std::this_thread::yield();
            }
            if (work.joinable()) work.join();
        }
    } quit{work};
    // Ready once its own two start-up commands are done and the session of adapter 7 is open.
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(100000);
    while (platform::TickCount64() < deadline &&
           !(ServiceLink::IsServiceActive() && frame->Block().valid() &&
             frame->Block().U32(engine::block::kCompletedSequence) >= 2)) {
        QTest::qWait(20);
        frame->StatusTick();
    }
    ASSERT_GE(frame->Block().U32(engine::block::kCompletedSequence), 2u);
    frame->StatusTick();

    CTrafficRecordView* view = frame->recording_view();
    frame->show();
    SelectTreeItem(*frame, "Traffic Recording");
    FindCtrl<QLineEdit>(view, 1303)->setText("5");
    ui_.messages.clear();
    view->OnStart();  // command 20 to every adapter
    ASSERT_TRUE(ui_.messages.empty()) << ui_.messages[0];
    std::vector<std::uint8_t> second = OneUdpFrame();
    second[19] = 2;  // another IP id
    ASSERT_TRUE(backend.InjectMonitorRecord(
        7, host::testing::MonitorRecord(7, OneUdpFrame(), 1'772'719'629, 1)));
    ASSERT_TRUE(
        backend.InjectMonitorRecord(7, host::testing::MonitorRecord(7, second, 1'772'719'630, 0)));
    ASSERT_TRUE(backend.WaitDelivered(7, std::chrono::milliseconds(platform::ScaleTimeout(20000))));
    view->OnStop();  // command 21: the recording is closed and committed
    ASSERT_TRUE(ui_.messages.empty()) << ui_.messages[0];

    // The adapter's recording, as a tool nobody here wrote reads it out of the store.
    std::string stream =
        RunCommand("gsf list '" + home + "records.dfl' | awk '{print $NF}' | grep '~07.log$'");
    while (!stream.empty() && stream.back() == '\n') stream.pop_back();
    ASSERT_FALSE(stream.empty());
    const std::string extracted = home + "service_recording_gsf.pcap";
    ASSERT_EQ(RunCommand("gsf cat '" + home + "records.dfl' '" + stream + "' > '" + extracted +
                         "' && echo ok"),
              "ok\n");
    const std::string recorded = ReadFile(extracted);
    ASSERT_EQ(recorded.size(), 24u + 2 * (16 + OneUdpFrame().size()));

    ChooseRecordingLater("[7]");
    view->OnDisplay();
    ASSERT_EQ(ui_.programs.size(), 1u) << (ui_.messages.empty() ? "" : ui_.messages.back());
    EXPECT_EQ(ui_.programs[0].at(0), "/usr/bin/true");
    const std::string transcript = ReadFile(ui_.programs[0].at(1));
    EXPECT_NE(transcript.find("192.168.1.10"), std::string::npos) << transcript;

    const std::string exported_path = home + "service_recording.pcap";
    FindCtrl<QLineEdit>(view, 1457)->setText(QString::fromStdString(exported_path));
    ChooseRecordingLater("[7]");
    view->OnExport();
    EXPECT_EQ(ReadFile(exported_path), recorded);
    EXPECT_NE(RunCommand("capinfos -c '" + exported_path + "'").find("Number of packets:   2"),
              std::string::npos);
    EXPECT_EQ(RunCommand("tshark -r '" + exported_path +
                         "' -T fields -e frame.time_epoch -e ip.src -e ip.id 2>/dev/null"),
              "1772719629.000001000\t192.168.1.10\t0x0001\n"
              "1772719630.000000000\t192.168.1.10\t0x0002\n");
    EXPECT_TRUE(backend.Violations().empty());
    (void)product.DeleteValue("Transcript Viewer");
    platform::SetTimeoutScale(0);
}

// The tree's Groups item shows the group editors' Group Management view, whose questions go
// through the console's own boxes.
TEST_F(AppWidgets, GroupsItemShowsGroupManagement) {
    auto frame = MakeFrame(ui_, profile_);
    frame->resize(900, 560);
    frame->show();
    SelectTreeItem(*frame, "Groups");
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kGroups));
    auto* view = qobject_cast<editors::CFilterGroupView*>(frame->splitter()->currentWidget());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), "CFilterGroupView");
    editors::CGroupMgr& page = *view->page();
    auto* list = FindCtrl<CFullRowListCtrl>(&page, 1332);
    auto* filter = FindCtrl<QComboBox>(&page, 1236);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(filter, nullptr);
    EXPECT_GT(list->GetItemCount(), 0);  // the configuration's built-in groups

    page.run_editor = [](const std::string&, std::string& name, std::string& sites) {
        name = "Homework";
        sites = "school.example";
        return true;
    };
    filter->setCurrentText("Web Site");
    FindCtrl<QPushButton>(&page, 1215)->click();
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Homework");
    Screenshot(*frame, "main_window_groups");

    // Delete asks through the console's boxes: No keeps the group, Yes deletes it.
    ui_.answers = {false, true};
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
    QTimer::singleShot(0, [&] {
        auto* dialog =
            qobject_cast<editors::CImportExportGroupsDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        opened = true;
        dialog->resize(560, 360);
        Screenshot(*dialog, "import_export_groups");
        emit dialog->groupsAdded({{"Web Site", "Imported", 0}});
        dialog->reject();
    });
    frame->Action(cmd::kImportExport)->trigger();
    EXPECT_TRUE(opened);
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Imported");
}

// On the Windows 9x family the provider commands follow the machine's Winsock catalog, read when
// the frame takes its profile; a catalog that cannot be read counts as holding our provider.
TEST_F(AppWidgets, ProviderCommandsFollowTheCatalog) {
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    common::ResetPlatformTestsForTesting();
    auto frame = MakeFrame(ui_, profile_);
    std::vector<winsock::ProtocolInfo> entries;
    const bool had_catalog = winsock::EnumProtocols(entries) == 0;
    if (!had_catalog) {
        EXPECT_FALSE(frame->Action(cmd::kInstallLsp)->isEnabled());
        EXPECT_TRUE(frame->Action(cmd::kUninstallLsp)->isEnabled());
        ASSERT_EQ(winsock::SeedCatalog(), 0u);
        ASSERT_EQ(winsock::EnumProtocols(entries), 0u);
    }
    frame->OnUpdateProfile();
    EXPECT_TRUE(frame->Action(cmd::kInstallLsp)->isEnabled());
    EXPECT_FALSE(frame->Action(cmd::kUninstallLsp)->isEnabled());
    winsock::ProtocolInfo ours = entries.front();
    ours.chain_length = 0;
    ours.protocol_name = "Zanthor Velmora LSP";
    ASSERT_EQ(winsock::InstallProvider(host::kLspProviderGuid, "/opt/nfx/nfxlsp.dll",
                                       std::span(&ours, 1)),
              0u);
    frame->OnUpdateProfile();
    EXPECT_FALSE(frame->Action(cmd::kInstallLsp)->isEnabled());
    EXPECT_TRUE(frame->Action(cmd::kUninstallLsp)->isEnabled());
    EXPECT_EQ(winsock::DeinstallProvider(host::kLspProviderGuid), 0u);
    platform::ResetPlatformProfile();
    common::ResetPlatformTestsForTesting();
}

// The console against the real service, started through service control in the test's state
// root; the console maps the service's real block from this process.
class WithService : public AppWidgets {
protected:
    void SetUp() override {
        platform::SetTimeoutScale(0.2);
        ::setenv("NFX_TIMEOUT_SCALE", "0.2", 1);
        const std::string installed =
            RunCommand(std::string(NFX_SVC) + " -i " +
                       ConsoleEnvironment::home().substr(0, ConsoleEnvironment::home().size() - 1));
        ASSERT_EQ(installed, "nfxsvc Version 3.8.0.0 installed.\n");
        ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerAllAccess, manager_), 0u);
        ASSERT_EQ(manager_.OpenService("nfxsvc", scm::kServiceAllAccess, service_), 0u);
    }
    void TearDown() override {
        scm::ServiceStatus s;
        (void)service_.Control(128, s);
        (void)WaitFor(scm::kServiceStopped);
        // The next test of the program installs the service again.
        (void)RunCommand(std::string(NFX_SVC) + " -u QORBUNDEL");
        platform::SetTimeoutScale(0);
        ::unsetenv("NFX_TIMEOUT_SCALE");
    }
    std::uint32_t WaitFor(std::uint32_t state) {
        return scm::testing::WaitForState(service_, state).current_state;
    }
    // Starts the service and makes a frame over its block once the service's own two start-up
    // commands (the system configuration and the log limits) are done, so that the console's
    // commands come after them. nullptr (with a failure) when it does not get there.
    std::unique_ptr<CMainFrame> StartWithFrame() {
        EXPECT_EQ(service_.Start(), 0u);
        EXPECT_EQ(WaitFor(scm::kServiceRunning), scm::kServiceRunning);
        const std::uint64_t deadline = platform::TickCount64() + 20000;
        while (!ServiceLink::IsServiceActive() && platform::TickCount64() < deadline) {
            QTest::qWait(20);
        }
        auto frame = MakeFrame(ui_, profile_);
        frame->StatusTick();
        EXPECT_TRUE(frame->Block().valid());
        while (frame->Block().valid() &&
               frame->Block().U32(engine::block::kCompletedSequence) < 2 &&
               platform::TickCount64() < deadline) {
            QTest::qWait(20);
        }
        const bool ready =
            frame->Block().valid() && frame->Block().U32(engine::block::kCompletedSequence) >= 2;
        EXPECT_TRUE(ready);
        return ready ? std::move(frame) : nullptr;
    }
    // Triggers `action` and gives the code of the command it posted. The block has one command
    // record, and the service's own tasks post into it too (its timer posts a user change once
    // it has started); a round into which another post came is tried again.
    static std::uint32_t PostedCode(CMainFrame& frame, QAction& action) {
        std::uint32_t code = 0;
        for (int round = 0; round < 3; ++round) {
            const std::uint32_t before = frame.Block().U32(engine::block::kPostSequence);
            action.trigger();
            const std::uint32_t after = frame.Block().U32(engine::block::kPostSequence);
            code = frame.Block().ReadCommand().code;
            if (after == before + 1 && frame.Block().U32(engine::block::kPostSequence) == after) {
                return code;
            }
        }
        return code;
    }
    scm::ServiceManager manager_;
    scm::Service service_;
};

TEST_F(WithService, FrameFollowsTheService) {
    auto frame = StartWithFrame();
    ASSERT_NE(frame, nullptr);
    frame->show();
    EXPECT_EQ(frame->PaneText(kServicePane), "Running");
    EXPECT_TRUE(frame->Action(cmd::kBlockAllTool)->isEnabled());
    EXPECT_FALSE(frame->Action(cmd::kEnforceTool)->isEnabled());

    // The menu and the toolbar's Block All post the same command; the pane follows the result.
    for (const std::uint32_t id : {cmd::kBlockAllMenu, cmd::kBlockAllTool}) {
        frame->Block().SetU8(engine::block::kServiceMode, engine::kModeEnforce);
        ui_.messages.clear();
        EXPECT_EQ(PostedCode(*frame, *frame->Action(id)), 40u);
        // A refused command is told in a box with its code, and the mode stays.
        frame->StatusTick();
        EXPECT_EQ(frame->PaneText(kServicePane).toStdString(),
                  ui_.messages.empty() ? "Block All" : "Running")
            << (ui_.messages.empty() ? "" : ui_.messages[0]);
    }
    frame->Block().SetU8(engine::block::kServiceMode, engine::kModeBlockAll);
    frame->StatusTick();
    EXPECT_EQ(frame->PaneText(kServicePane), "Block All");
    EXPECT_TRUE(frame->Action(cmd::kEnforceTool)->isEnabled());
    EXPECT_EQ(PostedCode(*frame, *frame->Action(cmd::kEnforceTool)), 41u);
    Screenshot(*frame, "main_window_service");

    // A set configuration-changed event while recording is full reaches only the recording view.
    const std::uint32_t refreshes = frame->refresh_count();
    frame->Block().SetU32(engine::block::kRecordingFull, 1);
    engine::SetConfigChangedEvent();
    frame->ConfigTick();
    EXPECT_EQ(frame->Block().U32(engine::block::kRecordingFull), 0u);
    EXPECT_EQ(frame->refresh_count(), refreshes);

    // A second "Alerts" brings the open window forward instead of opening another.
    frame->OnCommand(cmd::kAlertsTool);
    QPointer<CViolationDlg> first = frame->alerts_window();
    ASSERT_FALSE(first.isNull());
    frame->OnCommand(cmd::kAlertsMenu);
    EXPECT_EQ(frame->alerts_window(), first.data());
    first->close();
    QApplication::processEvents();
    EXPECT_TRUE(frame->alerts_window() == nullptr);

    // Application activity: the request event is set while the window is open.
    kobj::Event request;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(engine::kAppViewRequestEventName),
                                kobj::kSynchronize, request),
              0u);
    frame->OnCommand(cmd::kAppActivityTool);
    ASSERT_NE(frame->app_activity_window(), nullptr);
    EXPECT_TRUE(request.WaitFor(0));
    CAppActivityDlg* app_view = frame->app_activity_window();
    app_view->OnPause();
    EXPECT_FALSE(app_view->running());
    EXPECT_EQ(FindCtrl<QPushButton>(app_view, 1353)->text(), "Resume");
    Screenshot(*app_view, "application_activity");
    ExpectNoClippedTexts(*app_view);
    app_view->close();
    QApplication::processEvents();
    EXPECT_FALSE(request.WaitFor(0));

    // Stopped outside the console: one status tick later the pane and the mode byte follow.
    scm::ServiceStatus s;
    ASSERT_EQ(service_.Control(128, s), 0u);
    ASSERT_EQ(WaitFor(scm::kServiceStopped), scm::kServiceStopped);
    frame->StatusTick();
    EXPECT_EQ(frame->PaneText(kServicePane), "Stopped");
    EXPECT_EQ(frame->Block().U8(engine::block::kServiceMode), 0u);
    EXPECT_TRUE(frame->Action(cmd::kStartTool)->isEnabled());
    EXPECT_FALSE(frame->Action(cmd::kAppActivityTool)->isEnabled());
}

// The editors' road to the running service through the frame's link and mapping, with every post
// and its answer recorded. After the service answers command 62, a record can be put into the
// block's trust table with an over-range count, as a faulty or hostile writer of the block could.
class RecordingFrameHost final : public editors::OptimizationHost {
public:
    explicit RecordingFrameHost(CMainFrame& frame) : frame_(frame) {}
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t mode) override {
        const std::uint32_t result = frame_.Signal(group, parameter, instance, code, mode);
        posted.push_back({group, parameter, code, result});
        if (code == editors::kCmdExportTrustedApps && result == 0 && planted) {
            std::memcpy(Block().data() + engine::block::kTrust, &*planted, sizeof *planted);
            frame_.Block().SetU32(engine::block::kTrustCount, 0xFFFFFFFF);
        }
        return result;
    }
    std::span<std::uint8_t> Block() override {
        const std::span<std::byte> bytes = frame_.Block().bytes();
        return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    }
    storage::AdapterGroup* Group(std::uint32_t id) override { return &frame_.Group(id); }

    std::vector<std::array<std::uint32_t, 4>> posted;  // group, parameter, code, result
    std::optional<storage::TrustRecord> planted;

private:
    CMainFrame& frame_;
};

class ScriptedFiles final : public editors::FileChooser {
public:
    std::optional<std::string> OpenFile(QWidget*, const QString&) override { return {}; }
    std::optional<std::string> ChooseFolder(QWidget*, const QString&) override { return {}; }
};

// The editors against the real service's block, mapped by this process: the optimisation page
// writes the nine log-limit words and posts 58 for both adapter groups; the trust list merges the
// service's table after 62 (an over-range count read as what the table holds); a user's access
// time applied posts 1, which the service answers with 0.
TEST_F(WithService, EditorsPostToTheService) {
    const std::string dir = ::testing::TempDir() + "editors_service_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    storage::TrustList list;
    list.name = std::string(storage::kDefaultTrustList);
    list.flag = 1;
    std::array<storage::TrustRecord, 2> records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string path = dir + (i == 0 ? "/held" : "/stored");
        std::ofstream(path) << path;
        storage::InitTrustRecord(records[i]);
        ASSERT_TRUE(editors::MakeTrustRecord(path, records[i]));
    }
    list.records.insert(records[1]);
    ASSERT_EQ(storage::SaveTrustList(storage::kTrustFile, list), 0u);
    auto frame = StartWithFrame();
    ASSERT_NE(frame, nullptr);
    // No driver runs here: the adapter table is emptied, so the commands for every instance of a
    // group run over none (an adapter the driver does not list is refused).
    storage::AdapterTable table;
    ASSERT_TRUE(table.SetAdapters({}));
    for (const std::uint32_t id : {1u, 2u}) {
        ASSERT_EQ(frame->Group(id).group_id, id);  // the frame's copy is the stored group
    }
    RecordingFrameHost host(*frame);
    editors::testing::ScriptedPrompter prompter;

    // The service answers 62 (it has gathered nothing here); then "held" sits in the table,
    // whose count says 0xFFFFFFFF: the dialog reads the one record the table holds.
    host.planted = records[0];
    ScriptedFiles files;
    {
        editors::CTrustListDlg dialog(prompter, host, files);
        ASSERT_EQ(host.posted.back(), (std::array<std::uint32_t, 4>{1, 0, 62, 0}));
        std::set<std::string> paths;
        for (const auto& r : dialog.list().records()) paths.insert(storage::FixedFieldText(r.path));
        EXPECT_EQ(paths, (std::set<std::string>{dir + "/held", dir + "/stored"}));
    }

    // Optimisations: LAN activity to 3 writes the words, then 58 for groups 1 and 2.
    {
        editors::CPreferences view(
            prompter, host, [] { return true; }, nullptr);
        view.sheet()->setCurrentIndex(2);
        auto* optimization = view.findChild<QWidget*>("COptimization");
        auto* spin = FindCtrl<QSpinBox>(optimization, 1461);
        ASSERT_NE(spin, nullptr);
        spin->setValue(3);
        // Every word the page writes replaces this mark.
        std::memset(host.Block().data() + engine::block::kLogLimits, 0xFF, 9 * 4);
        host.posted.clear();
        FindCtrl<QPushButton>(optimization, 1183)->click();
        ASSERT_EQ(host.posted.size(), 2u) << (ui_.messages.empty() ? "" : ui_.messages.back());
        EXPECT_EQ(host.posted[0], (std::array<std::uint32_t, 4>{1, 0, 58, 0}));
        EXPECT_EQ(host.posted[1], (std::array<std::uint32_t, 4>{2, 0, 58, 0}));
        const auto words = editors::ReadLogLimitsBlock(host.Block());
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(words->files[1], 100000u);
        // The frame's copy of the Internet group is the stored one: its own stream takes them.
        storage::AdapterGroup stored;
        ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
        EXPECT_EQ(stored.log_sizes, words->files);
        for (const auto* side : {&words->files, &words->lan, &words->internet}) {
            for (const std::uint32_t word : *side) EXPECT_NE(word, 0xFFFFFFFFu);
        }
    }

    // A new local user: the first Apply posts 5, its access period alone then 1; both answered 0.
    storage::UserRecord created;
    ASSERT_TRUE(editors::CreateSubjectRecord("kim", 1, {}, {}, created));
    editors::CUserProperties view(prompter, host, "ichgroup.dfl");
    view.LoadUser(created, true);
    host.posted.clear();
    FindCtrl<QPushButton>(&view, 1076)->click();
    auto* time_page = view.findChild<QWidget*>("CTimeOfDay");
    FindCtrl<QCheckBox>(time_page, 1004)->setChecked(true);
    FindCtrl<QListWidget>(time_page, 1135)->item(2)->setCheckState(Qt::Checked);
    FindCtrl<QPushButton>(time_page, 1126)->click();
    FindCtrl<QPushButton>(&view, 1076)->click();
    ASSERT_EQ(host.posted.size(), 2u);
    EXPECT_EQ(host.posted[0], (std::array<std::uint32_t, 4>{1, created.id, 5, 0}));
    EXPECT_EQ(host.posted[1], (std::array<std::uint32_t, 4>{1, created.id, 1, 0}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nfx::console
