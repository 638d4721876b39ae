// The console's report and recording windows, offscreen, over a private state root; screenshots
// go to the build folder's screenshots/.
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

// Stores sealed log lines under today's date in "reports.dfl", then drives the activity and alert
// windows over them: row limit, broadcast filter, sorting, export and date checks. The steps build
// on each other, since each refresh uses the controls as the earlier steps left them. The export,
// for instance, writes the 150 rows left after the filter was cleared, in the order of the last
// column click.
TEST_F(AppWidgets, ReportsOverStoredLogs) {
    const std::string folder = ConsoleEnvironment::home();
    // The same day goes into the log lines and, without slashes, into the stream names. Neither
    // window is given a date before its first load, so the rows have to fall within the range it
    // opens with.
    const QDate today = QDate::currentDate();
    const std::string date = today.toString("MM/dd/yyyy").toStdString();
    const std::string day = today.toString("MMddyyyy").toStdString();
    std::string lines;
    for (int i = 0; i < 150; ++i) {
        char body[512];
        // Row i gets port 2000 + i and 100 * i in the field after 10240. That makes the rows
        // distinct and gives the sort known ends: 0 for the first and 100 * 149 = 14900 for the
        // last.
        std::snprintf(body, sizeof body,
                      "192.168.1.10\t%d\t10.0.0.5\t80\t6\t%s\t07:08:%02d:010\t%s\t07:09:00:000\t"
                      "10240\t%d\tESTABLISHED\tuser\t0\t/usr/bin/browser\t00-11-22-AA-BB-CC",
                      2000 + i, date.c_str(), i % 60, date.c_str(), 100 * i);
        // Each line is sealed on its own and the line end is added afterwards, so CR LF is not
        // part of the sealed text.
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
    // Replaces the last character with one that is sure to differ: '0' becomes '1', and anything
    // else becomes '0'. The line keeps its length and fields but no longer matches its seal.
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    lines += tampered + "\r\n";
    WriteStream(folder + "reports.dfl", "cr000003e8~00~" + day + ".log", lines);
    // Two alerts one second apart, stored oldest first, so the newest-first order checked below
    // cannot come from simply keeping the stored order. Their hosts differ as well, which gives
    // the sort on column 5 a known first row.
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
    // Field 1492 is the row limit. 99 is one below the accepted minimum and brings up the message;
    // 100, the minimum itself, is accepted and cuts the 150 ordinary rows down to 100.
    FindCtrl<QComboBox>(&activity, 1395)->setCurrentIndex(1);
    FindCtrl<QLineEdit>(&activity, 1492)->setText("99");
    activity.OnRefresh();
    EXPECT_EQ(ui_.messages.back(), "Please enter an integer between 100 and 100000.");
    FindCtrl<QLineEdit>(&activity, 1492)->setText("100");
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 100);
    EXPECT_EQ(FindCtrl<QLineEdit>(&activity, 1392)->text(), "Items: 100");
    // With the limit above the number of stored lines, the count depends on the filter alone: 150
    // ordinary rows plus the broadcast give 151 with box 1393 checked, and 150 without it.
    FindCtrl<QLineEdit>(&activity, 1492)->setText("1000");
    FindCtrl<QCheckBox>(&activity, 1393)->setChecked(true);
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 151);  // the broadcast too; never the tampered line
    FindCtrl<QCheckBox>(&activity, 1393)->setChecked(false);
    activity.OnRefresh();
    EXPECT_EQ(activity.list()->GetItemCount(), 150);
    activity.OnColumnClick(7);  // "Bytes Sent" ascending
    EXPECT_EQ(activity.list()->GetItemText(0, 7), "0");
    // A second click on the same column reverses the order. The expected top row also shows that
    // the sort is numeric: compared as text, "9900" would come before "14900" in descending order.
    activity.OnColumnClick(7);
    EXPECT_EQ(activity.list()->GetItemText(0, 7), "14900");
    Screenshot(activity, "network_activity");
    ExpectNoClippedTexts(activity);
    ui_.save_path = folder + "activity.txt";
    activity.OnExport();
    const std::string exported = ReadFile(ui_.save_path);
    EXPECT_TRUE(exported.starts_with("From Date\tFrom Time\tTo Date\tTo Time\tProtocol\t"))
        << exported.substr(0, 100);
    // The export puts the two byte counts the other way round from the stored line, where 10240
    // comes first. Finding them side by side checks both the column order and the last row's
    // values.
    EXPECT_NE(exported.find("\t14900\t10240\t"), std::string::npos);
    // 151 line ends are one heading line plus 150 rows. Equal counts of CR and LF fit lines that
    // each end in CR LF.
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 151);
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\r'), 151);
    // To before From: refused and the list keeps its rows.
    FindCtrl<QDateEdit>(&activity, 1351)->setDate(today.addDays(1));
    activity.OnRefresh();
    EXPECT_EQ(ui_.messages.back(), "From date/time should be less than To date/time");
    EXPECT_EQ(activity.list()->GetItemCount(), 150);

    CViolationDlg alerts(*frame);
    alerts.show();
    // The window has filled its list without a call to OnRefresh. This is an ASSERT because the
    // checks below read rows 0 and 1.
    ASSERT_EQ(alerts.list()->GetItemCount(), 2);
    EXPECT_EQ(alerts.list()->GetItemText(0, 1), "07:08:10");  // newest first
    // Row 1 is the older alert, stamped 07:08:09. Its stored text says "Restricted port" and
    // "Application blocked" appears nowhere in the line, so the window works this column out
    // instead of copying that text.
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
    // 46 bytes in all: 14 of Ethernet, 20 of IPv4, 8 of UDP and 4 of payload. The length fields
    // must follow any change to the payload: the IPv4 total is 32 (20 + 8 + 4) and the UDP length
    // is 12 (8 + 4). Bytes 18 and 19 hold the IP id, here 1, and a later test alters byte 19 to
    // tell two frames apart.
    return {0,    1,    2,  3,  4, 5,  0, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0x08, 0x00,  // Ethernet
            0x45, 0,    0,  32, 0, 1,  0, 0,    64,   17,   0,    0,    192,  168,
            1,    10,   10, 0,  0, 5,                                    // IPv4
            0x04, 0x13, 0,  53, 0, 12, 0, 0,    'h',  'e',  'y',  '!'};  // UDP
}

// A pcap file of that datagram, byte for byte.
std::string OnePacketCapture() {
    // The pcap file header in little-endian order: magic number, version 2.4, two zero words, a
    // snapshot length of 65535 and link type 1, which is Ethernet.
    const std::uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    // The length is passed explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    const std::vector<std::uint8_t> frame = OneUdpFrame();
    // The record header holds seconds, microseconds, captured length and original length. The
    // words are appended in the machine's own byte order, which agrees with the file header on a
    // little-endian machine. The whole file is 24 + 16 + 46 = 86 bytes.
    const std::uint32_t record[4] = {1'700'000'000, 0, static_cast<std::uint32_t>(frame.size()),
                                     static_cast<std::uint32_t>(frame.size())};
    bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    return bytes;
}

// Runs the recording view while the service is stopped. Start and Stop can then only change the
// stored adapter group, so the recordings to display and export are written into the store by
// hand.
TEST_F(AppWidgets, RecordingViewStartStopDisplayAndExport) {
    auto frame = MakeFrame(ui_, profile_);
    CTrafficRecordView* view = frame->recording_view();
    ASSERT_NE(view, nullptr);
    frame->show();
    SelectTreeItem(*frame, "Traffic Recording");
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kTrafficRecording));
    // 2001 is one above the accepted maximum. The refusal must come before anything is changed,
    // hence the check that the group's record status is still 0.
    FindCtrl<QLineEdit>(view, 1303)->setText("2001");
    view->OnStart();
    EXPECT_EQ(ui_.messages.back(), "Please specify a valid recording size between 1 and 2000");
    EXPECT_EQ(frame->Group(1).record_status, 0u);
    FindCtrl<QLineEdit>(view, 1303)->setText("5");
    FindCtrl<QCheckBox>(view, 1455)->setChecked(true);
    view->OnStart();  // the service is stopped: stored, and told
    EXPECT_NE(ui_.messages.back().find("The service is currently stopped."), std::string::npos);
    EXPECT_TRUE(view->recording());
    // Read back from storage rather than from the frame, to show that Start saved the status, the
    // size of 5 and the mode set by check box 1455 even though no service was there to act on
    // them.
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
    // The choice dialog blocks inside OnDisplay, so its answer has to be queued first. The zero
    // timer fires once the dialog's event loop runs and accepts whatever entry is selected at that
    // moment. Queued after the call, it would never get its turn.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* select = qobject_cast<CRecordSelectDlg*>(w)) select->accept();
        }
    });
    view->OnDisplay();
    // The program call is recorded as a list with the program at 0 and the transcript file at 1.
    // The ASSERT guards the indexing on the next line.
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
    // Beyond the byte comparison, two independent readers must accept the file: capinfos has to
    // count one packet and tshark has to decode the sender's address. Both tools must be installed
    // for the test to pass.
    EXPECT_NE(RunCommand("capinfos -c '" + exported_path + "'").find("Number of packets:   1"),
              std::string::npos);
    EXPECT_NE(RunCommand("tshark -r '" + exported_path + "' 2>&1").find("192.168.1.10"),
              std::string::npos);
    // No answer is queued this time, so the path has to be refused before any recording choice
    // opens; a dialog would wait here with nobody to accept it.
    FindCtrl<QLineEdit>(view, 1457)->setText("/no/such/folder/x.pcap");
    view->OnExport();
    EXPECT_EQ(ui_.messages.back(), "Select a valid file path for exporting");

    SelectTreeItem(*frame, "Traffic Rate");
    EXPECT_EQ(frame->splitter()->current_id(), frame->ViewId(ViewKind::kTrafficRate));
    Screenshot(*frame, "traffic_rate");
}

// Accepts the open recording choice with the text that holds `part`, once the dialog shows.
void ChooseRecordingLater(const QString& part) {
    // Call this before the blocking OnDisplay or OnExport. The text is captured by value because
    // the lambda runs after this function has returned.
    QTimer::singleShot(0, [part] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* select = qobject_cast<CRecordSelectDlg*>(w);
            if (select == nullptr) continue;
            auto* list = select->findChild<QListWidget*>();
            const auto items = list->findItems(part, Qt::MatchContains);
            // The first match wins. With no match the dialog keeps its own selection and is still
            // accepted, so the caller does not hang, and a wrong choice has to show in the
            // caller's later checks.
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
        // Drops any stored record with instance 7 before adding the new one, so the number stays
        // unique while the other adapters are kept.
        std::erase_if(records, [](const storage::AdapterRecord& r) { return r.instance == 7; });
        records.push_back(seven);
        ASSERT_TRUE(table.SetAdapters(records));
    }
    host::testing::RegisterAdapter7();
    const std::string home = ConsoleEnvironment::home();
    // The folder path ends in a separator, as the file names appended to it elsewhere show. The
    // service parameter is written without that last character.
    ASSERT_EQ(host::WriteServiceParameters(home.substr(0, home.size() - 1)), 0u);
    reg::Key product;  // the viewer setting points at a stub
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                               reg::Access::kReadWrite, product),
              0u);
    ASSERT_EQ(product.SetString("Transcript Viewer", "/usr/bin/true"), 0u);

    // The order of these locals matters, since they are destroyed in reverse. The guard declared
    // last joins the thread first, and only then do the thread object, the service it uses by
    // reference, the installed backend and the backend itself go away.
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    host::PolicyService service;
    std::thread work([&] { service.RunWorkThreadForTesting(50); });
    // A failed ASSERT returns from the test body early, and destroying a thread that is still
    // joinable would end the process. The destructor retries because the service's window may not
    // exist yet, posts one quit message once it is found, and then joins.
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
    // Waits for the service to be active, the shared block to be valid and two commands to be
    // completed, or for the deadline. The block is checked for validity before it is read. Each
    // round lets Qt handle events for 20 ms and then refreshes the frame's status. The ASSERT
    // after the loop turns a timeout into a failure.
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
    // Cleared so that a message found after Start can only come from Start. With the service
    // running there must be none, unlike the stopped case, where the user is told.
    ui_.messages.clear();
    view->OnStart();  // command 20 to every adapter
    ASSERT_TRUE(ui_.messages.empty()) << ui_.messages[0];
    std::vector<std::uint8_t> second = OneUdpFrame();
    second[19] = 2;  // another IP id
    ASSERT_TRUE(backend.InjectMonitorRecord(
        7, host::testing::MonitorRecord(7, OneUdpFrame(), 1'772'719'629, 1)));
    ASSERT_TRUE(
        backend.InjectMonitorRecord(7, host::testing::MonitorRecord(7, second, 1'772'719'630, 0)));
    // Stop must not overtake the two frames. Without this wait the recording could be closed
    // before the service had been handed both of them.
    ASSERT_TRUE(backend.WaitDelivered(7, std::chrono::milliseconds(platform::ScaleTimeout(20000))));
    view->OnStop();  // command 21: the recording is closed and committed
    ASSERT_TRUE(ui_.messages.empty()) << ui_.messages[0];

    // The adapter's recording, as a tool nobody here wrote reads it out of the store.
    std::string stream =
        RunCommand("gsf list '" + home + "records.dfl' | awk '{print $NF}' | grep '~07.log$'");
    while (!stream.empty() && stream.back() == '\n') stream.pop_back();
    ASSERT_FALSE(stream.empty());
    const std::string extracted = home + "service_recording_gsf.pcap";
    // The stream's bytes are redirected into a file, and "ok" is printed only if gsf succeeded, so
    // the comparison checks the command's success and not the data.
    ASSERT_EQ(RunCommand("gsf cat '" + home + "records.dfl' '" + stream + "' > '" + extracted +
                         "' && echo ok"),
              "ok\n");
    const std::string recorded = ReadFile(extracted);
    // One file header and two records, each with its own 16-byte header: 24 + 2 * (16 + 46) = 148
    // bytes.
    ASSERT_EQ(recorded.size(), 24u + 2 * (16 + OneUdpFrame().size()));

    ChooseRecordingLater("[7]");
    view->OnDisplay();
    ASSERT_EQ(ui_.programs.size(), 1u) << (ui_.messages.empty() ? "" : ui_.messages.back());
    // The configured program is the one started. /usr/bin/true exits at once and ignores its
    // arguments, so the test reads the transcript file itself.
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
    // Checks time, sender and IP id of each packet, in order. The last two arguments given to
    // MonitorRecord come back as seconds and microseconds: 1'772'719'629 and 1 are printed as
    // 1772719629.000001000. The ids 1 and 2 show that both frames were kept, in the order they
    // were delivered.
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

}  // namespace
}  // namespace nfx::console::app_test
