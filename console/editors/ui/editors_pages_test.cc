// The editors' pages that post the service's commands, offscreen: a user's properties, the
// preferences, the traffic-rate and Internet security pages, the trust list. Screenshots go to
// the build folder; python3-olefile reads what they stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/md5.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/editors_ui_fixture.h"
#include "console/editors/ui/group_access_pages.h"
#include "console/editors/ui/login_dlg.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/security_view.h"
#include "console/editors/ui/system_config_page.h"
#include "console/editors/ui/testing/store_test.h"
#include "console/editors/ui/traffic_pages.h"
#include "console/editors/ui/trust_list_dlg.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "platform/base/admin_group.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "storage/integrity.h"
#include "storage/records/app_trust.h"
#include "storage/records/content_category.h"
#include "storage/records/group_tables.h"
#include "storage/records/rule_streams.h"
#include "storage/records/stream_store.h"
#include "storage/records/url_category.h"
#include "storage/storage_manager.h"

namespace nfx::editors::ui_test {
namespace {

using console::CFullRowListCtrl;

// A new local user's property view: each page shown, access periods and a rating applied (5 for
// the first Apply, 1 for times alone, 5 again for a rating), and the stored stream read back by
// olefile.
TEST_F(EditorsUiTest, UserPropertiesApplyPostsTheCommandOfTheChange) {
    // The group must exist before the view is built, so that the Content Control page can offer
    // "Docs" in its list further down.
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Docs", "doc"));
    storage::UserRecord created;
    ASSERT_TRUE(CreateSubjectRecord("kim", 1, {}, {}, created));
    // The first local user gets id 1001. The posted commands and the stream name in the script,
    // "ichu1001.dat", both depend on it.
    ASSERT_EQ(created.id, 1001u);
    RecordingPoster poster;
    CUserProperties view(prompter_, poster, "ichgroup.dfl");
    view.resize(720, 520);
    view.LoadUser(created, true);
    auto* apply = FindCtrl<QPushButton>(&view, 1076);
    ASSERT_NE(apply, nullptr);
    EXPECT_TRUE(apply->isEnabled());  // a new subject
    // One name for each tab, in tab order, as the loop uses the tab number as the index. A page
    // added to kSubjectPages needs its name here too, or the loop would read past the end.
    const char* names[] = {"CUserAccess",        "CUserGeneral",     "CContentOptions",
                           "CUserSelectFilters", "CRestrictContent", "CTimeOfDay",
                           "CPicsLabels"};
    for (int i = 0; i < kSubjectPages; ++i) {
        view.sheet()->setCurrentIndex(i);
        Screenshot(view, (std::string("CUserProperties_") + names[i]).c_str());
    }
    Click(view, 1076);
    ASSERT_EQ(poster.posted.size(), 1u);
    // Nothing was edited, yet the first Apply of a new subject posts 5, the command for a full
    // change. It then disables the button, so the next edit has to enable it again.
    EXPECT_EQ(poster.posted[0], (std::array<std::uint32_t, 3>{1, 1001, 5}));
    EXPECT_FALSE(apply->isEnabled());

    // Monday 09:00-17:00: times alone post 1.
    auto* time_page = view.findChild<QWidget*>("CTimeOfDay");
    FindCtrl<QCheckBox>(time_page, 1004)->setChecked(true);
    auto* days = FindCtrl<console::CHScrollListBox>(time_page, 1135);
    // The period is made of the checked days and the two times. Nothing is added to the list until
    // the button 1126 is clicked.
    days->SetCheck(2, true);
    FindCtrl<QTimeEdit>(time_page, 1149)->setTime(QTime(9, 0));
    FindCtrl<QTimeEdit>(time_page, 1150)->setTime(QTime(17, 0));
    Click(*time_page, 1126);
    // The page clears the day once the period has been taken, ready for the next one, so an
    // unchecked day here shows that the click was accepted.
    EXPECT_FALSE(days->GetCheck(2));
    EXPECT_TRUE(apply->isEnabled());
    view.sheet()->setCurrentIndex(5);
    Screenshot(view, "CUserProperties_CTimeOfDay_period");
    Click(view, 1076);
    // Only access times differ from the stored record, so the command is 1 and not 5.
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 1}));

    // RSACi Violence at 2 and the file type group: 5.
    auto* pics = view.findChild<QWidget*>("CPicsLabels");
    // The control id 1004 is used on the times page as well. The search therefore starts from the
    // page and not from the view, where it could find the other box.
    FindCtrl<QCheckBox>(pics, 1004)->setChecked(true);
    auto* categories = FindCtrl<console::CHScrollListBox>(pics, 1114);
    // The slider works on the category that is current, so the row is made current before the
    // level is set. Otherwise the 2 would go to another category.
    categories->setCurrentRow(3);
    categories->SetCheck(3, true);
    FindCtrl<QSlider>(pics, 1115)->setValue(2);
    // The label follows the slider: it gives the wording of level 2 of the current category.
    EXPECT_EQ(FindCtrl<QLabel>(pics, 1179)->text(), "Killing");
    auto* content = view.findChild<QWidget*>("CContentOptions");
    FindCtrl<QCheckBox>(content, 1453)->setChecked(true);
    FindCtrl<QComboBox>(content, 1448)->setCurrentText("Docs");
    view.sheet()->setCurrentIndex(6);
    Screenshot(view, "CUserProperties_CPicsLabels_rated");
    Click(view, 1076);
    // A rating and a file type group go beyond the access times, so the command is 5 again, though
    // the subject is no longer new.
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 5}));

    // Block All Access disables the six other pages.
    view.sheet()->setCurrentIndex(0);
    // This change is shown but not applied. The stream read below is still that of the third
    // Apply, with the period, the rating and "Docs" in it.
    FindCtrl<QRadioButton>(&view, 1186)->setChecked(true);
    // The loop starts at 1, as page 0 holds the radio button itself and has to stay within reach
    // for the choice to be undone.
    for (int i = 1; i < kSubjectPages; ++i) EXPECT_FALSE(view.sheet()->isTabEnabled(i)) << i;
    Screenshot(view, "CUserProperties_block_all");

    // Without Python the test ends here as passed, not skipped, since the view has been checked in
    // full by then.
    if (::access(PYTHON3, X_OK) != 0) return;
    // The stream has a table of sections from byte 16, each entry an offset and a length of 4
    // bytes: section 5 has its entry at 16 + 8 * 5 = 56. The script prints one line each for the
    // period, the rating and the file type group, matched in that order below.
    const std::string script =
        "import olefile,struct,sys\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "d=o.openstream('ichu1001.dat').read()\n"
        "def sec(i):\n"
        "  off,ln=struct.unpack_from('<II',d,16+8*i)\n"
        "  return d[off:off+ln]\n"
        "p=sec(5)\n"
        "print(len(p), p[0], p[1], struct.unpack_from('<HH',p,2))\n"
        "print(struct.unpack_from('<I',sec(30))[0], b'v 2 ' in sec(7), b'v 3 ' in sec(9))\n"
        "c=sec(16)\n"
        "print(c[1], c[264:268])\n";
    const std::string path = ::testing::TempDir() + "read_user.py";
    std::ofstream(path) << script;
    const std::string out =
        RunCommand(std::string(PYTHON3) + " " + path + " " + HomeFile("ichgroup.dfl") + " 2>&1");
    // The period takes 6 bytes: two single bytes and two 16-bit times with the hour in the high
    // byte and the minute in the low one. 9:00 is 9 * 256 = 2304 and 17:00 is 17 * 256 = 4352.
    EXPECT_NE(out.find("6 1 1 (2304, 4352)"), std::string::npos) << out;
    // The Violence level 2 set with the slider appears as "v 2 " in section 7, while section 9
    // carries "v 3 ", one level above.
    EXPECT_NE(out.find("1 True True"), std::string::npos) << out;
    // The flag in byte 1 is the checked box, and the name of the chosen group starts at byte 264
    // of section 16.
    EXPECT_NE(out.find("1 b'Docs'"), std::string::npos) << out;
}

// The configuration view: the password changed through its page (root's protected settings), the
// optimisations saved through theirs.
TEST_F(EditorsUiTest, PreferencesChangePasswordAndOptimizations) {
    if (::geteuid() != 0) GTEST_SKIP() << "the console password is in root's protected settings";
    BlockHost host;
    // The two adapter groups need different ids, since the commands checked below are posted per
    // group.
    host.internet.group_id = host.internet.group_type = 1;
    host.lan.group_id = host.lan.group_type = 2;
    LogLimitsBlock stored;
    stored.files = {500000, 10000, 0};
    stored.lan = {16, 300, 50};
    stored.internet = {64, 31, 8};
    // The limits go into the host's block before the view is made, so that the optimisation page
    // starts from them and not from an empty block.
    ASSERT_TRUE(WriteLogLimitsBlock(stored, host.block));
    CPreferences view(
        prompter_, host, [] { return true; }, nullptr);
    view.resize(640, 480);
    Screenshot(view, "CPreferences_CSystemConfig");

    view.sheet()->setCurrentIndex(1);
    auto* password = view.findChild<QWidget*>("CPassword");
    auto* save = FindCtrl<QPushButton>(password, 1183);
    EXPECT_FALSE(save->isEnabled());
    // Keys are sent one by one, as Save is expected to react to typing. It is enabled as soon as
    // the first box has text, before the second one is filled.
    QTest::keyClicks(FindCtrl<QLineEdit>(password, 1181), "s3cret");
    EXPECT_TRUE(save->isEnabled());
    Type(*password, 1182, "s3cret");
    Screenshot(view, "CPreferences_CPassword");
    save->click();
    EXPECT_EQ(prompter_.last(), "Password was changed sucessfully");
    // After a change the page returns to its first state, with the box empty and Save disabled, so
    // a second click cannot repeat the change.
    EXPECT_TRUE(FindCtrl<QLineEdit>(password, 1181)->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    // Both directions are checked: the new password is accepted and an empty one refused. A check
    // that accepted anything would pass the first line alone.
    EXPECT_TRUE(CheckConsolePassword("s3cret").accepted);
    EXPECT_FALSE(CheckConsolePassword("").accepted);

    view.sheet()->setCurrentIndex(2);
    auto* optimization = view.findChild<QWidget*>("COptimization");
    auto* lan_activity = FindCtrl<QSpinBox>(optimization, 1466);
    ASSERT_NE(lan_activity, nullptr);
    // The page turns stored numbers into positions and words: the block written above comes out as
    // position 4 and "Large", and a file limit of 500000 is shown as "500 MB".
    EXPECT_EQ(lan_activity->value(), 4);
    EXPECT_EQ(FindCtrl<QLineEdit>(optimization, 1476)->text(), "Large");
    EXPECT_EQ(FindCtrl<QLineEdit>(optimization, 1470)->text(), "500 MB");
    FindCtrl<QSpinBox>(optimization, 1461)->setValue(3);
    Screenshot(view, "CPreferences_COptimization");
    Click(*optimization, 1183);
    // One Save posts command 58 for each adapter group, the Internet group 1 first and then the
    // LAN group 2.
    EXPECT_EQ(host.posted, (std::vector<std::array<std::uint32_t, 2>>{{1, 58}, {2, 58}}));
    // The new limits are read back from the same block that the test filled at the start, so the
    // page must have written them there. value() throws if the block holds no valid limits.
    const auto written = ReadLogLimitsBlock(host.block).value();
    // Position 3 of the spin box stands for 100000, in place of the 10000 stored at the start.
    EXPECT_EQ(written.files[1], 100000u);
    // The LAN control was not touched, yet 300 has become 541. Saving does not hand back the
    // loaded number unchanged, so do not expect untouched limits to survive a Save as they were.
    EXPECT_EQ(written.lan[1], 541u);
    EXPECT_EQ(prompter_.last(), "New settings will be effective when the service is restarted");
}

// A rule store that keeps its rules in a plain vector, so that a test can look at what a page
// stored without a group file. Load gives a copy, so a page's edits reach the vector only through
// Store.
class MemoryRules final : public TrafficRuleStore {
public:
    std::optional<std::vector<storage::TrafficRule>> Load() override { return rules; }
    bool Store(const std::vector<storage::TrafficRule>& stored) override {
        rules = stored;
        return true;
    }
    // Each type gets names of its own, so a combo box filled from the wrong type would show. Any
    // type other than service and application falls through to "Office".
    std::vector<std::string> Names(std::uint32_t type) override {
        if (type == kTypeService) return {"Web", "Mail"};
        if (type == kTypeApplication) return {"Browsers"};
        return {"Office"};
    }
    std::vector<storage::TrafficRule> rules;
};

// Follows one list of rules through the page: a refused entry, two additions, a refused duplicate,
// a move, an edit and the Apply. The steps build on each other, so the row numbers hold only in
// this order.
TEST_F(EditorsUiTest, TrafficRatePageAddsEditsMovesAndApplies) {
    MemoryRules store;
    RecordingPoster poster;
    CSecAdvPage page(false, prompter_, poster, store);
    page.resize(900, 520);
    auto* service = FindCtrl<QComboBox>(&page, 1402);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->currentText(), "<All>");
    EXPECT_EQ(FindCtrl<QComboBox>(&page, 1401)->count(), 1);  // "Rate" only
    // Adding with both rates empty is refused with a message and leaves the list as it was, which
    // the count of 2 after the next loop confirms.
    Click(page, 1413);
    EXPECT_EQ(prompter_.last(), "Rate rule should have valid In/Out Rates");
    for (const char* name : {"Web", "Mail"}) {
        service->setCurrentText(name);
        Type(page, 1408, "64");
        Click(page, 1413);
    }
    ASSERT_EQ(page.list().rules().size(), 2u);
    // Service and rate repeat the first rule, with the other fields left as they were. The page
    // refuses the duplicate, and the list still has two rules for the steps below.
    service->setCurrentText("Web");
    Type(page, 1408, "64");
    Click(page, 1413);
    EXPECT_EQ(prompter_.last(), "This entry already exists in the list");
    // Choosing an application group forces Local Network to "<All>" and disables it.
    FindCtrl<QComboBox>(&page, 1403)->setCurrentText("Browsers");
    EXPECT_FALSE(FindCtrl<QComboBox>(&page, 1404)->isEnabled());

    auto* list = FindCtrl<console::CFullRowListCtrl>(&page, 1415);
    // Row 1 is Mail, the rule added second. The buttons for moving and editing act on the current
    // row, so it is set before each of them.
    list->setCurrentIndex(list->model()->index(1, 0));
    Click(page, 1416);  // Up
    EXPECT_STREQ(page.list().rules()[0].service, "Mail");
    // After the move Web is in row 1, so the edit below changes the Web rule and not Mail.
    list->setCurrentIndex(list->model()->index(1, 0));
    Click(page, 1419);  // Edit
    // One button serves for adding and for editing. While a rule is being edited its text is
    // "Edit", and the next click changes that rule instead of adding a third.
    EXPECT_EQ(FindCtrl<QPushButton>(&page, 1413)->text(), "Edit");
    Type(page, 1409, "16");
    Screenshot(page, "CSecAdvPage_rate_editing");
    Click(page, 1413);
    // The braces hand EXPECT_EQ a plain copy of the value instead of a reference to the field
    // inside the record.
    EXPECT_EQ(std::uint32_t{page.list().rules()[1].outbound_rate_kbps}, 16u);
    // Positions count from 0 and follow the order on screen, so the rule in the second row has
    // position 1 after the move.
    EXPECT_EQ(std::uint32_t{page.list().rules()[1].list_position}, 1u);
    Click(page, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{0, 0, 61}));
    EXPECT_EQ(store.rules.size(), 2u);
    Screenshot(page, "CSecAdvPage_rate");

    // The same page class with its first argument true becomes the firewall page, which starts
    // with "Inbound" and "Deny" where the rate page had only "Rate" to offer.
    CSecAdvPage firewall(true, prompter_, poster, store);
    firewall.resize(900, 520);
    EXPECT_EQ(FindCtrl<QComboBox>(&firewall, 1400)->currentText(), "Inbound");
    EXPECT_EQ(FindCtrl<QComboBox>(&firewall, 1401)->currentText(), "Deny");
    Screenshot(firewall, "CSecAdvPage_firewall");
}

// Goes through both ways of giving a marking, a code point by name and a type of service put
// together from precedence and flags, with a refused code point in between.
TEST_F(EditorsUiTest, PacketMarkingDialogGivesTheCode) {
    CPktMarkingDlg dialog(prompter_, 0);
    auto* code_points = FindCtrl<QComboBox>(&dialog, 1490);
    code_points->setCurrentText("AF21");
    Screenshot(dialog, "CPktMarkingDlg");
    Click(dialog, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // An assured forwarding name AFxy stands for 8 * x + 2 * y, so AF21 is 8 * 2 + 2 * 1 = 18. The
    // dialog gives this bare six-bit value, not shifted into its place in the header byte.
    EXPECT_EQ(dialog.code(), 18);

    CPktMarkingDlg tos(prompter_, 0);
    code_points = FindCtrl<QComboBox>(&tos, 1490);
    // The box also takes typed text, but 5 is none of the accepted code points. The dialog answers
    // with a message and can still be used, as the steps after it show.
    code_points->setCurrentText("5");
    Click(tos, 1);
    EXPECT_EQ(prompter_.last(), "Invalid DSCP value!");
    FindCtrl<QRadioButton>(&tos, 1489)->setChecked(true);
    FindCtrl<QComboBox>(&tos, 1491)->setCurrentText("Flash");
    FindCtrl<console::CHScrollListBox>(&tos, 1492)->SetCheck(0, true);  // Delay
    Screenshot(tos, "CPktMarkingDlg_tos");
    Click(tos, 1);
    // Here the code is the whole type of service byte: Flash is precedence 3 in the top three
    // bits, 3 * 32 = 0x60, and the delay flag adds 0x10.
    EXPECT_EQ(tos.code(), 0x70);
}

// Edits the security options step by step and checks three results of each Apply where they
// matter: the commands posted, the group in memory and the record in storage.
TEST_F(EditorsUiTest, InternetSecurityPageAppliesAndPostsItsCommands) {
    storage::AdapterGroup group;
    group.group_id = group.group_type = 1;
    group.trust_settings = {0, 1, 30, 42, 0, 1, 1};
    RecordingPoster poster;
    MemoryRules rules;
    // The page gets the address of the group and writes to it on Apply. The group is declared
    // before the view and so outlives the page.
    auto* page = new CSecOptPage(prompter_, poster, &group, {});
    CSecView view(page, new QLabel("Content Security"),
                  new CSecAdvPage(true, prompter_, poster, rules));
    view.resize(700, 560);
    Screenshot(view, "CSecView");
    auto* apply = FindCtrl<QPushButton>(page, 1076);
    EXPECT_FALSE(apply->isEnabled());
    FindCtrl<QCheckBox>(page, 1421)->setChecked(true);
    EXPECT_TRUE(apply->isEnabled());
    Click(*page, 1076);
    ASSERT_EQ(poster.posted.size(), 1u);
    EXPECT_EQ(poster.posted[0], (std::array<std::uint32_t, 3>{1, 0, 4}));
    EXPECT_TRUE(group.block_unsolicited);
    // A fresh object is loaded from storage, so Apply must have saved the flag and not only set it
    // in the group it was given.
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(1));
    EXPECT_TRUE(stored.block_unsolicited);

    FindCtrl<QCheckBox>(page, 1420)->setChecked(true);
    Click(*page, 1076);
    // This one Apply posts two commands, taking the count from 1 to 3, with 2 as the last of them.
    EXPECT_EQ(poster.posted.size(), 3u);
    EXPECT_EQ(poster.posted[2], (std::array<std::uint32_t, 3>{1, 0, 2}));

    auto* timeout = FindCtrl<QLineEdit>(page, 1426);
    // The box is emptied first so that the keys make exactly 121 and are not added to the 30
    // already there. The message comes from typing alone, before Apply is clicked.
    timeout->clear();
    QTest::keyClicks(timeout, "121");
    EXPECT_EQ(prompter_.last(), "Timeout value should be between (0 and 120)");
    // With the timeout out of range Apply does nothing: no command is posted and the group keeps
    // its 30.
    Click(*page, 1076);
    EXPECT_EQ(poster.posted.size(), 3u);
    EXPECT_EQ(std::uint32_t{group.trust_settings.prompt_timeout}, 30u);

    // With the prompt off the timeout box no longer matters, so the 121 still in it does not stop
    // Apply. The group gets a timeout of 5 and an action of 0xFFFFFFFF instead.
    FindCtrl<QCheckBox>(page, 1425)->setChecked(false);  // the prompt off
    Click(*page, 1076);
    EXPECT_EQ(std::uint32_t{group.trust_settings.prompt_timeout}, 5u);
    EXPECT_EQ(std::uint32_t{group.trust_settings.timeout_action}, 0xFFFFFFFFu);
    EXPECT_FALSE(timeout->isEnabled());
    view.sheet()->setCurrentIndex(2);
    Screenshot(view, "CSecView_firewall");
}

// The trust list merges the service's table after command 62 (its count above the table's
// capacity), adds, verifies and applies with command 60.
TEST_F(EditorsUiTest, TrustListMergesTheServiceTableAndApplies) {
    const std::string dir = Scratch("trust");
    std::ofstream(dir + "/Stored.exe") << "stored program";
    std::ofstream(dir + "/Added.exe") << "added program";
    storage::TrustRecord stored;
    // The record is initialised before MakeTrustRecord fills it from the file, and the state is
    // set last.
    storage::InitTrustRecord(stored);
    ASSERT_TRUE(MakeTrustRecord(dir + "/Stored.exe", stored));
    stored.state = kTrustAllowed;
    storage::TrustList list;
    // The list is stored under this name and loaded again by the same name at the end, so the two
    // must stay equal.
    list.name = "Default Trusted";
    list.records.insert(stored);
    ASSERT_EQ(storage::SaveTrustList(storage::kTrustFile, list), 0u);

    BlockHost host;
    const std::uint32_t count = 1000;
    // The count is at byte 607194 and the records follow right after its 4 bytes, 1598 bytes each:
    // the first at 607198, the second at 608796. The count's offset is not a multiple of 4, so the
    // bytes are copied and not written through a cast pointer.
    std::memcpy(host.block.data() + 607194, &count, sizeof count);
    for (int i = 0; i < 2; ++i) {
        storage::TrustRecord service;
        storage::InitTrustRecord(service);
        std::snprintf(service.name, sizeof service.name, "svc%d", i);
        std::snprintf(service.path, sizeof service.path, "/opt/svc%d", i);
        // "%032d" gives 32 digits, the length of an MD5 digest in hex, and a different key for
        // each record: 31 zeros followed by 0 or 1.
        std::snprintf(service.key, sizeof service.key, "%032d", i);
        std::memcpy(host.block.data() + 607198 + static_cast<std::size_t>(i) * 1598, &service,
                    sizeof service);
    }
    // The chooser answers New with this file, so it has to be set before that button is clicked.
    chooser_.next_file = dir + "/Added.exe";
    CTrustListDlg dialog(prompter_, host, chooser_);
    // The dialog asks the service for its table while being built, before any button is used, so
    // the command is the first one posted.
    EXPECT_EQ(host.posted.front(), (std::array<std::uint32_t, 2>{1, 62}));
    // The table's two filled slots of the 50 read, and the stored one.
    EXPECT_EQ(dialog.list().records().size(), 3u);
    // Merging the service's records does not count as a change by the user, so closing at this
    // point would have nothing to ask about. New does count.
    EXPECT_FALSE(dialog.list().modified());
    Click(dialog, 1419);  // New
    EXPECT_TRUE(dialog.list().modified());
    Click(dialog, 1353);  // Verify: the service's made-up digests fail
    // The stored and the added program match their files and pass. Failing only marks a record:
    // the two stay in the list and are saved with the rest.
    EXPECT_EQ(dialog.failed().size(), 2u);
    Screenshot(dialog, "CTrustListDlg");

    // One answer is queued, for the question that Close asks while there are unsaved changes.
    prompter_.answers = {false};
    Click(dialog, 2);                 // Close
    EXPECT_TRUE(dialog.isVisible());  // "No" keeps it open
    Click(dialog, 1);                 // Apply
    EXPECT_EQ(host.posted.back(), (std::array<std::uint32_t, 2>{1, 60}));
    EXPECT_FALSE(dialog.list().modified());
    storage::TrustList reread;
    ASSERT_EQ(storage::LoadTrustList(storage::kTrustFile, "Default Trusted", reread), 0u);
    // Three records after the merge and the one added with New make four, so Apply writes the
    // service's records into the file as well.
    EXPECT_EQ(reread.records.size(), 4u);
    // No answer is queued this time: Apply has cleared the modified state, so Close goes through
    // without a question.
    Click(dialog, 2);  // Close
    EXPECT_FALSE(dialog.isVisible());
}

// The row of a name and type in a group list, -1 when none.

}  // namespace
}  // namespace nfx::editors::ui_test
