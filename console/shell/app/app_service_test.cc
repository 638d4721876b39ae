// The console against the real service, offscreen, over a private state root; screenshots go to
// the build folder's screenshots/.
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
#include "console/editors/core/security/trust_list.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/system/optimization_page.h"
#include "console/editors/core/system/size_classes.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/password/console_password.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/system_config_page.h"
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
#include "console/shell/widgets/testing/offscreen_test.h"
#include "platform/base/clock.h"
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
#include "storage/records/app_trust.h"
#include "storage/records/rule_streams.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::console::app_test {
namespace {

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
        if (code == engine::kCmdExportTrustedApps && result == 0 && planted) {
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
}  // namespace nfx::console::app_test
