// The console as an administrator drives it, against the running service and the engine: the
// real console (CNfxcntrlApp and its main frame, offscreen) makes a web site group with a site,
// makes a user with a time window and that group to block, and adds a deny traffic rule, all
// through its windows; the service runs in this process and filters through the engine's daemon
// between two network namespaces. The user's person then logs on (logind's signal on a bus of the
// test's own), the service puts their policy in force, and curl in the client namespace sees what
// passes. Then the group is changed in the open console and the engine follows. The notifier's
// popup tells of a refusal. Screenshots of the main views go to the build folder's screenshots/
// (console_live_*.png); `make screenshots` copies two of them to docs/. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/security_view.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/traffic_pages.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/app/console_app.h"
#include "console/shell/app/frame_rules.h"
#include "console/shell/app/main_frame.h"
#include "console/shell/app/report_windows.h"
#include "console/shell/core/profile.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "console/shell/widgets/testing/layout_checks.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/proc/sessions.h"
#include "platform/registry/registry.h"
#include "platform/window/testing/private_bus.h"
#include "platform/window/window.h"
#include "protocol/service/command_channel.h"
#include "protocol/service/command_codes.h"
#include "protocol/service/shared_block.h"
#include "service/engine/named_objects.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_manager.h"
#include "tray/core/alert_share_client.h"
#include "tray/core/tray_frame.h"
#include "tray/core/tray_link.h"
#include "tray/ui/skins.h"
#include "tray/ui/taskbar_notifier.h"

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::console {
namespace {

using vxd::testing::Shell;

// The web server's two addresses (AddressDemoLinks): the group first blocks the second, then the
// first. Port 8080 is a "Web" port; port 21 is "FTP", which the traffic rule denies.
constexpr const char* kFirstSite = "10.81.0.2";
constexpr const char* kSecondSite = "10.81.0.3";
constexpr int kWebPort = 8080;
constexpr int kFtpPort = 21;
constexpr const char* kGroupName = "Blocked sites";
const QSize kScreen(1280, 800);

// Answers the console's boxes: every question with No, every message recorded.
class AnsweringUi final : public ConsoleUi {
public:
    void ShowMessage(std::string_view text, std::string_view, BoxIcon) override {
        messages.emplace_back(text);
    }
    bool Ask(std::string_view, std::string_view, BoxIcon, bool) override { return false; }
    std::string SaveFileName(std::string_view) override { return {}; }
    std::string OpenFileName(std::string_view) override { return {}; }
    bool OpenLink(std::string_view) override { return true; }
    bool StartProgram(const std::vector<std::string>&) override { return true; }
    std::vector<std::string> messages;
};

// Runs `fill` on the next modal dialog of type T once it is open.
template <typename T, typename Fill>
void WhenOpen(Fill fill) {
    // Owned by the application; it deletes itself once it has served its dialog.
    auto* timer = new QTimer(QApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [timer, fill] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<T*>(window); dialog != nullptr && dialog->isVisible()) {
                timer->stop();
                timer->deleteLater();
                fill(*dialog);
                return;
            }
        }
    });
    timer->start(20);
}

// The notifier's window side over its real logic: the popups are the notifier's own windows.
class Notifier final : public tray::TrayHost, public tray::TrustPrompts {
public:
    Notifier()
        : client_(*this, probe_, static_cast<std::uint32_t>(getpid())),
          frame_(*this, client_, profile_, true) {}
    void Tick() { frame_.Tick(); }
    bool IsServiceActive() override { return tray::TrayLink::IsServiceActive(); }
    bool IsAllowAllState() override { return false; }
    bool IsConfigured() override { return true; }
    bool Privileged() override { return true; }
    bool LaunchProblemReport() override { return false; }
    void RunConsole() override {}
    bool PopupVisible() override { return false; }
    void ShowPopup(bool outbound, const std::string& title, const std::string& text) override {
        if (shown) return;  // the first alert's popup is the one kept
        shown = std::make_unique<tray::CTaskbarNotifier>(
            outbound ? tray::kSkinOutbound : tray::kSkinInbound, 1);
        shown->Show(QString::fromStdString(title), QString::fromStdString(text), 0,
                    tray::kPopupStayMs * 10);
    }
    void ShowNacDialog(const std::string&) override {}
    void SetStatusIcon(tray::StatusIcon, const std::string&) override {}
    void OpenTrustPrompt(const TrustRequest&, std::uint32_t, std::uint32_t) override {}

    std::unique_ptr<tray::CTaskbarNotifier> shown;

private:
    console::MemoryProfile profile_;
    tray::ProcOwnerProbe probe_;
    tray::AlertShareClient client_;
    tray::TrayFrameLogic frame_;
};

class ConsoleLiveTest : public testing::OffscreenTest {
protected:
    void SetUp() override {
        if (const std::string why = vxd::testing::LiveNetnsSkipReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "no dbus-daemon";
        const std::string id = std::to_string(getpid());
        client_ = std::make_unique<vxd::testing::ScratchNetns>("conc" + id);
        server_ = std::make_unique<vxd::testing::ScratchNetns>("cons" + id);
        ASSERT_TRUE(client_->made() && server_->made());
        www_ = root_.path() + "/www";
        std::filesystem::create_directories(www_);
        std::ofstream(www_ + "/index.html") << "a page\n";

        std::filesystem::create_directories(platform::CurrentStatePaths().run_dir);
        vxd::DaemonOptions options;
        options.socket_path = nfxsdk::device::SocketPath();
        options.stack_netns = client_->name();
        options.wire_netns = server_->name();
        options.register_adapter = true;
        options.io = vxd::FrameIo::kTap;
        daemon_ = std::make_unique<vxd::EngineDaemon>(options);
        std::string error;
        ASSERT_TRUE(daemon_->Start(&error)) << error;
        ASSERT_EQ(vxd::testing::AddressDemoLinks(client_->name(), server_->name()), 0);
        for (const int port : {kWebPort, kFtpPort}) {
            web_.push_back(
                std::make_unique<vxd::testing::NetnsWebServer>(server_->name(), www_, port, 600));
        }
        for (const int port : {kWebPort, kFtpPort}) {
            ASSERT_TRUE(Eventually([&] { return Fetch(kFirstSite, port); }))
                << "the web server answers on " << port;
        }
        StoreConfiguration();
        bus_ = std::make_unique<window::testing::PrivateBus>();
        ASSERT_TRUE(bus_->up()) << "a private bus for logind's signals";
        logind_ = std::make_unique<window::testing::BusClient>(bus_->address());
        ASSERT_TRUE(logind_->ok() && logind_->Own("org.freedesktop.login1"));
    }

    // The person at the console logs on to a local session, as logind tells of it.
    void LogOn(const char* id, std::uint32_t uid, const char* user) {
        sessions_->Set({{id, uid, user, true, false, "user"}});
        const std::string path = std::string("/org/freedesktop/login1/session/") + id;
        logind_->Signal("SessionNew", DBUS_TYPE_STRING, &id, nullptr, path.c_str());
        logind_->RoundTrip();
    }

    void TearDown() override {
        StopService();
        web_.clear();
        daemon_.reset();
        server_.reset();
        client_.reset();
    }

    // The engine's adapter 0 serves the Internet side; activity reports and alerts are on.
    void StoreConfiguration() {
        const std::string config = root_.path() + "/config";
        std::filesystem::create_directories(config);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, storage::kProductKey,
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString(storage::kHomeValue, config), 0u);
        if (const char* trace = std::getenv("NFX_LIVE_TRACE")) {
            ASSERT_EQ(key.SetString("Trace File Server", trace), 0u);
            ASSERT_EQ(key.SetDword("Trace Level", 5), 0u);
        }
        storage::ResetStorageFoldersForTesting();
        storage::testconfig::TestConfiguration stored;
        storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
        adapter.instance = 0;
        storage::SetFixedField(adapter.name, "Engine adapter");
        adapter.role = 1;
        adapter.order = 1;
        adapter.present = 1;
        stored.adapters = {adapter};
        for (std::uint32_t group = 1; group <= 2; ++group) {
            storage::AdapterGroup& g = stored.adapter_groups[group - 1];
            g.group_id = g.group_type = group;
            g.group_name = group == 1 ? "Internet Group" : "LAN Group";
        }
        stored.adapter_groups[0].group_users = {storage::kDefaultUserId};
        stored.adapter_groups[0].activity_reports = true;
        stored.adapter_groups[0].alert_reports = true;
        stored.adapter_groups[0].alert_options = 0x7F;  // every kind of alert
        storage::UserRecord everyone;
        everyone.id = storage::kDefaultUserId;
        everyone.name = "Default User";
        everyone.kind = 1;
        stored.users = {everyone};
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(stored), 0u);
        storage::StorageManager::Instance().CloseAll();
        // The service's stores; no logon server and no layered provider here.
        ASSERT_EQ(host::WriteServiceParameters(root_.path() + "/home"), 0u);
        reg::Key parameters;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, host::kParametersKey,
                                 reg::Access::kReadWrite, parameters),
                  0u);
        ASSERT_EQ(parameters.SetDword("TaskMask", host::kTaskUserInit | host::kTaskCatalogMonitor),
                  0u);
    }

    // The service on a thread of its own, with a session table the test sets.
    void StartService() {
        host::ResetServiceLogForTesting();
        if (const char* tmp = std::getenv("TMP")) saved_tmp_ = tmp;
        // Nobody is logged on: the Default User's policy applies. logind's signals come over a
        // bus of the test's own.
        host::ServiceComponents components;
        components.sessions = sessions_;
        components.system_bus_address = bus_->address();
        service_ = std::make_unique<host::PolicyService>(components);
        service_thread_ = std::thread([this] { service_->RunWorkThreadForTesting(50); });
        ASSERT_TRUE(Eventually([&] {
            window_ = window::FindWindow(host::PolicyService::WindowTitle());
            return window_ != nullptr;
        })) << "the service started";
        // The engine's adapter and the system's rules, as the installed service's start-up has
        // them before any console opens.
        ASSERT_EQ(Post(0, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(
            Post(engine::kAllInstances, storage::kDefaultUserId, engine::kCmdSystemConfiguration),
            0u);
    }

    void StopService() {
        if (!service_) return;
        if (window_) {
            EXPECT_TRUE(window_->Post({window::kWmQuit, 0, 0}));
        }
        window_.reset();
        if (service_thread_.joinable()) service_thread_.join();
        service_.reset();
        logind_.reset();
        bus_.reset();
        EXPECT_TRUE(engine::Factory::Instance().Cleanup(true));
        if (saved_tmp_) {
            ::setenv("TMP", saved_tmp_->c_str(), 1);
        } else {
            ::unsetenv("TMP");
        }
    }

    // A command posted as the console posts it, tried again while the engine is not ready.
    static std::uint32_t Post(std::uint32_t instance, std::uint32_t parameter, std::uint32_t code) {
        engine::CommandPoster poster(engine::ConsolePosterLimits());
        engine::PostOutcome outcome{};
        (void)Eventually([&] {
            outcome = poster.Post({0, instance, parameter, code});
            return outcome.status == 0;
        });
        return outcome.status == 0 ? outcome.result : outcome.status;
    }

    // Polls the condition (the window system's events run meanwhile) for at most 20 s, scaled.
    template <typename Condition>
    static bool Eventually(Condition condition) {
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        while (!condition()) {
            if (platform::TickCount64() >= deadline) return false;
            if (QApplication::instance() != nullptr) {
                QTest::qWait(50);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return true;
    }

    // Whether curl in the client namespace gets the page.
    bool Fetch(const std::string& address, int port) {
        return Shell("ip netns exec " + client_->name() + " curl -s -f -o /dev/null --max-time 4 " +
                     "http://" + address + ":" + std::to_string(port) + "/index.html") == 0;
    }
    void ExpectFetch(const std::string& address, int port, bool passes) {
        EXPECT_EQ(Fetch(address, port), passes)
            << address << ":" << port << (passes ? " is refused" : " passes");
    }

    // Selects the tree's root item of that text, as a click does.
    static void Select(CMainFrame& frame, const QString& text) {
        const auto items = frame.tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        ASSERT_EQ(items.size(), 1) << text.toStdString();
        frame.tree()->setCurrentItem(items[0]);
        QApplication::processEvents();
    }

    // The picture of the frame once its layouts ran, and its buttons on a 1280x800 screen.
    static void Shoot(CMainFrame& frame, const char* name) {
        QApplication::processEvents();
        testing::ExpectButtonsOnScreen(frame, kScreen);
        Screenshot(frame, name);
    }

    // Fills the web site group dialog that opens next and saves it.
    static void AnswerSiteGroup(const QString& sites) {
        WhenOpen<editors::CWebSiteGroupDlg>([sites](editors::CWebSiteGroupDlg& dialog) {
            auto* name = FindCtrl<QLineEdit>(&dialog, 1157);
            if (name->isEnabled()) name->setText(kGroupName);
            FindCtrl<QPlainTextEdit>(&dialog, 1156)->setPlainText(sites);
            Screenshot(dialog, "console_live_site_group");
            FindCtrl<QPushButton>(&dialog, 1)->click();
        });
    }

    platform::ScopedStateRoot root_;
    std::unique_ptr<vxd::testing::ScratchNetns> client_, server_;
    std::string www_;
    std::unique_ptr<vxd::EngineDaemon> daemon_;
    std::vector<std::unique_ptr<vxd::testing::NetnsWebServer>> web_;
    std::shared_ptr<proc::SimulatedSessionSource> sessions_ =
        std::make_shared<proc::SimulatedSessionSource>();
    std::unique_ptr<window::testing::PrivateBus> bus_;
    std::unique_ptr<window::testing::BusClient> logind_;
    std::unique_ptr<host::PolicyService> service_;
    std::thread service_thread_;
    std::shared_ptr<window::Window> window_;
    std::optional<std::string> saved_tmp_;
};

TEST_F(ConsoleLiveTest, PolicyMadeInTheConsoleHoldsOnLiveTraffic) {
    StartService();
    ASSERT_FALSE(HasFatalFailure());
    // Nothing is refused before the console's policy.
    ExpectFetch(kFirstSite, kWebPort, true);
    ExpectFetch(kSecondSite, kWebPort, true);
    ExpectFetch(kFirstSite, kFtpPort, true);

    AnsweringUi ui;
    MemoryProfile profile;
    CNfxcntrlApp app({.ui = &ui,
                      .profile = &profile,
                      .factory = nullptr,
                      .now = [] { return std::int64_t{0}; },
                      .splash = false,
                      .login = {}});
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.frame();
    // The window as large as the screen the administrator has.
    frame.resize(kScreen);
    ASSERT_TRUE(Eventually([&] {
        frame.StatusTick();
        return frame.service_active();
    }));
    testing::ExpectWholeTreeLabels(*frame.tree());
    Shoot(frame, "console_live_configuration");

    // The web site group, on the Groups view.
    Select(frame, "Groups");
    auto* groups = frame.findChild<editors::CGroupMgr*>();
    ASSERT_NE(groups, nullptr);
    FindCtrl<QComboBox>(groups, 1236)->setCurrentText("Web Site");
    AnswerSiteGroup(kSecondSite);
    FindCtrl<QPushButton>(groups, 1215)->click();
    auto* group_list = FindCtrl<CFullRowListCtrl>(groups, 1332);
    ASSERT_EQ(group_list->GetItemCount(), 1);
    EXPECT_EQ(group_list->GetItemText(0, 0), kGroupName);
    Shoot(frame, "console_live_groups");

    // The user of the person who logs on at this computer, made on the Local Internet Users page.
    const QString user_name = QStringLiteral("nobody");
    Select(frame, "Local Internet Users");
    auto* users = frame.findChild<editors::CUserManager*>();
    ASSERT_NE(users, nullptr);
    WhenOpen<editors::CAddUserDlg>([user_name](editors::CAddUserDlg& dialog) {
        FindCtrl<QLineEdit>(&dialog, 1174)->setText(user_name);
        FindCtrl<QPushButton>(&dialog, 1)->click();
    });
    FindCtrl<QPushButton>(users, 2)->click();
    QApplication::processEvents();
    editors::CUserProperties* view = nullptr;
    for (auto* shown : frame.findChildren<editors::CUserProperties*>()) {
        if (shown->isVisible()) view = shown;
    }
    ASSERT_NE(view, nullptr);
    const std::uint32_t user_id = view->subject_id();
    ASSERT_GT(user_id, storage::kDefaultUserId);
    auto* apply = FindCtrl<QPushButton>(view, 1076);
    // A time window of every day around the clock: the user's rules are in force.
    view->sheet()->setCurrentIndex(5);
    auto* time_page = view->findChild<QWidget*>("CTimeOfDay");
    FindCtrl<QCheckBox>(time_page, 1004)->setChecked(true);
    FindCtrl<QListWidget>(time_page, 1135)->item(0)->setCheckState(Qt::Checked);
    FindCtrl<QPushButton>(time_page, 1126)->click();
    Shoot(frame, "console_live_user_time");
    // The group blocked on the Web Filters page.
    view->sheet()->setCurrentIndex(3);
    auto* filters = view->findChild<QWidget*>("CUserSelectFilters");
    auto* block_groups = FindCtrl<QListWidget>(filters, 1191);
    const auto rows = block_groups->findItems(kGroupName, Qt::MatchExactly);
    ASSERT_EQ(rows.size(), 1);
    rows[0]->setCheckState(Qt::Checked);
    Shoot(frame, "console_live_user_web_filters");
    apply->click();
    EXPECT_TRUE(ui.messages.empty()) << ui.messages.back();
    EXPECT_FALSE(apply->isEnabled());

    // The deny rule: outbound FTP, on the Security view's traffic rules.
    Select(frame, "Security");
    auto* security = frame.findChild<editors::CSecView*>();
    ASSERT_NE(security, nullptr);
    security->sheet()->setCurrentIndex(2);
    QApplication::processEvents();
    auto* rules = qobject_cast<editors::CSecAdvPage*>(security->sheet()->currentWidget());
    ASSERT_NE(rules, nullptr);
    auto choose = [rules](std::uint32_t id, const char* text) {
        auto* combo = FindCtrl<QComboBox>(rules, id);
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text;
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    };
    choose(1400, "Outbound");
    choose(1401, "Deny");
    choose(1402, "FTP");
    FindCtrl<QPushButton>(rules, 1413)->click();
    ASSERT_EQ(rules->list().rules().size(), 1u);
    Shoot(frame, "console_live_traffic_rules");
    FindCtrl<QPushButton>(rules, 1076)->click();
    EXPECT_TRUE(ui.messages.empty()) << ui.messages.back();

    // The notifier of the session, whose popup tells of what the engine refuses.
    Notifier notifier;
    notifier.Tick();

    // Until the person logs on, the Default User's policy holds: the group's site passes.
    EXPECT_EQ(frame.Block().U32(engine::block::kActiveUser), storage::kDefaultUserId);
    ExpectFetch(kSecondSite, kWebPort, true);
    ExpectFetch(kFirstSite, kFtpPort, false);

    // The person logs on: the engine applies the new user's policy.
    LogOn("c7", 65534, "nobody");
    EXPECT_TRUE(Eventually([&] {
        return frame.Block().U32(engine::block::kActiveUser) == user_id;
    })) << "the logged-on user's policy is in force "
        << service_->LoggedOnUserForTesting();
    frame.StatusTick();
    EXPECT_EQ(frame.PaneText(kUserPane), user_name);
    ExpectFetch(kFirstSite, kWebPort, true);
    ExpectFetch(kSecondSite, kWebPort, false);
    ExpectFetch(kFirstSite, kFtpPort, false);
    EXPECT_TRUE(Eventually([&] {
        notifier.Tick();
        return notifier.shown != nullptr;
    })) << "the notifier shows an alert";
    if (notifier.shown) {
        QTest::qWait(100);
        Screenshot(*notifier.shown, "console_live_notifier_popup");
    }

    // Network Activity: its first view shows the recent connections that a refresh shows.
    frame.OnCommand(cmd::kNetActivityTool);
    ASSERT_NE(frame.activity_window(), nullptr);
    CActivityDlg& activity = *frame.activity_window();
    const int first_view = activity.list()->GetItemCount();
    FindCtrl<QPushButton>(&activity, 1353)->click();
    const int refreshed = activity.list()->GetItemCount();
    EXPECT_GT(first_view, 0);
    EXPECT_EQ(first_view, refreshed);
    Screenshot(activity, "console_live_network_activity");
    activity.close();

    // The group now holds the first site: edited in the open console and applied again.
    Select(frame, "Groups");
    FindCtrl<QComboBox>(groups, 1236)->setCurrentText("Web Site");
    group_list->setCurrentIndex(group_list->model()->index(0, 0));
    AnswerSiteGroup(kFirstSite);
    FindCtrl<QPushButton>(groups, 1128)->click();
    Select(frame, user_name);
    ASSERT_TRUE(view->isVisible());
    Shoot(frame, "console_live_user_after_group_change");
    if (!apply->isEnabled()) {
        // Nothing of the user changed: a right click lets the administrator apply again.
        QTest::mouseClick(apply, Qt::RightButton);
    }
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    EXPECT_TRUE(ui.messages.empty()) << ui.messages.back();
    ExpectFetch(kFirstSite, kWebPort, false);
    ExpectFetch(kSecondSite, kWebPort, true);
    ExpectFetch(kFirstSite, kFtpPort, false);

    app.ExitInstance();
}

}  // namespace
}  // namespace nfx::console
