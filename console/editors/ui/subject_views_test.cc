// The subject lists (Local Users, LAN Computers, the "Add User" dialog), the System Configuration
// page, the proxy ports dialog and the Content Security page offscreen, over the group file of a
// scratch state folder and a fake frame that records the commands. Screenshots go to the build
// folder.
#include "console/editors/ui/subject_views.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <tuple>

#include "common/trace_log.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/subjects/testing_subject_host.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/ui/content_security_page.h"
#include "console/editors/ui/system_config_page.h"
#include "console/editors/ui/testing/store_test.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "platform/base/case_fold.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "storage/integrity.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::editors {
namespace {

using console::FindCtrl;
using Post = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;  // g, p, i, c

// Stands in for the main frame towards both kinds of page. Record changes really reach the store,
// so tests can load them back, while commands, removed views and saved adapters are noted in
// public members for comparison.
class Frame final : public testing::StoringSubjectHost, public SystemConfigHost {
public:
    // Notes four of the five arguments; the last one, the post mode, is dropped, so these tests
    // say nothing about it. The command is noted even when it is answered with the error.
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t) override {
        posted.emplace_back(group, parameter, instance, code);
        return code == fail_code ? 0x80041027u : 0u;
    }
    void RemoveUserView(std::uint32_t id) override { removed_views.push_back(id); }
    // Loads the record before changing it so that its other fields survive the save. A zero result
    // of Load and Save means success.
    bool UpdateLocalUserView(std::uint32_t id, const std::string& name) override {
        storage::UserRecord record;
        if (record.Load(id) != 0) return false;
        record.name = name;
        return record.Save() == 0;
    }
    bool UpdateUserView(std::uint32_t id, const ComputerGroupDraft& draft) override {
        storage::UserRecord record;
        if (record.Load(id) != 0) return false;
        record.name = draft.name;
        record.kind = draft.kind;
        // Replaces the whole list by one entry, so addresses from an earlier edit do not linger.
        record.address_entries = {draft.addresses};
        return record.Save() == 0;
    }
    std::string GetActiveUserName() override { return active_user; }
    // Searches the stored records, so a name counts as used as soon as its subject is saved. A
    // record that cannot be read is passed over.
    bool IsUserNameInUse(std::string_view name) override {
        std::vector<std::uint32_t> ids;
        (void)storage::ListUserRecords(ids);
        return std::any_of(ids.begin(), ids.end(), [name](std::uint32_t id) {
            storage::UserRecord record;
            return storage::GetUserRecord(id, record) == 0 &&
                   platform::EqualsNoCase(record.name, name);
        });
    }
    // Hands out pointers to the frame's own groups, so what a page changes in memory shows up in
    // frame_.internet and frame_.lan. Ids other than 1 and 2 have no group.
    storage::AdapterGroup* Group(std::uint32_t id) override {
        return id == 1 ? &internet : id == 2 ? &lan : nullptr;
    }
    std::vector<storage::AdapterRecord> Adapters() override { return adapters; }
    std::uint32_t AdapterListChangeCount() override { return 1; }
    // The adapters member is left alone, so Adapters() keeps giving the list the test set up even
    // after an Apply.
    bool SaveAdapters(const std::vector<storage::AdapterRecord>& records) override {
        saved_adapters = records;
        return true;
    }
    bool IsServiceActive() override { return true; }
    bool IsServiceEnforcing() override { return true; }

    std::vector<Post> posted;
    // The default matches none of the command codes expected in these tests, so Signal succeeds
    // unless a test sets another value.
    std::uint32_t fail_code = 0xFFFF;
    std::vector<std::uint32_t> removed_views;
    std::string active_user;
    storage::AdapterGroup internet;
    storage::AdapterGroup lan;
    std::vector<storage::AdapterRecord> adapters;
    std::vector<storage::AdapterRecord> saved_adapters;
};

class SubjectViewsTest : public console::testing::EditorStoreTest {
protected:
    void SetUp() override {
        EditorStoreTest::SetUp();
        // The ids match the Load(1) and Load(2) calls with which the tests read the groups back.
        frame_.internet.group_id = frame_.internet.group_type = 1;
        frame_.lan.group_id = frame_.lan.group_type = 2;
    }
    // Pending events are handled between showing and capturing, so that layout and painting are
    // done when the picture is taken. Showing also runs the widget's showEvent.
    static void Shot(QWidget& widget, const char* name) {
        widget.show();
        QApplication::processEvents();
        Screenshot(widget, name);
    }
    static QStringList Names(const QListWidget* list) {
        QStringList names;
        for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
        return names;
    }

    testing::ScriptedPrompter prompter_;
    Frame frame_;
};

// Walks one dialog through two refusals and one acceptance, which also proves that a refused Save
// leaves it open and usable.
TEST_F(SubjectViewsTest, AddUserDialogRefusesNamesInUseAndSaysSave) {
    std::uint32_t kim = 0;
    ASSERT_TRUE(frame_.AddLocalUserView("kim", kim));
    CAddUserDlg edit(prompter_, frame_, "kim");
    EXPECT_EQ(edit.windowTitle(), "Edit User Name");
    auto* save = FindCtrl<QPushButton>(&edit, 1);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), "Save");
    Shot(edit, "CAddUserDlg_edit");
    save->click();  // unchanged: the stored subject carries the name
    EXPECT_EQ(prompter_.last(), "User name is already in use");
    EXPECT_NE(edit.result(), QDialog::Accepted);
    // Tests the default subject's name with other case and outer spaces. The expected text has a
    // capital "Name", unlike the one for a stored user above, so the two checks can be told apart.
    FindCtrl<QLineEdit>(&edit, 1174)->setText(" default user ");
    save->click();
    EXPECT_EQ(prompter_.last(), "User Name is already in use");
    // The outer spaces must be gone from name(): "  lee " gives "lee".
    FindCtrl<QLineEdit>(&edit, 1174)->setText("  lee ");
    save->click();
    EXPECT_EQ(edit.result(), QDialog::Accepted);
    EXPECT_EQ(edit.name(), "lee");
}

TEST_F(SubjectViewsTest, LocalUsersNewEditAndRemove) {
    // Taken from the front, one per question: "kim" and "lee" for the two New clicks, "leo" for
    // the Edit. Once they are used up the callback answers as if cancelled.
    std::vector<std::string> answers = {"kim", "lee", "leo"};
    auto* page = new CLocalUsers(prompter_, frame_, [&answers](const std::string&) {
        std::optional<std::string> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
        }
        return answer;
    });
    // The view puts the page into its tab sheet, which then owns it, so the test does not delete
    // the page.
    CUserManager view(page);
    view.resize(480, 300);
    view.AddUser(1000, "Default User");  // never listed
    auto* list = FindCtrl<QListWidget>(&view, 1030);
    ASSERT_NE(list, nullptr);
    FindCtrl<QPushButton>(&view, 4)->click();  // nothing listed: no message
    EXPECT_TRUE(prompter_.shown.empty());
    // On this side button 2 is New, 4 is Remove and 5 is Edit.
    FindCtrl<QPushButton>(&view, 2)->click();
    FindCtrl<QPushButton>(&view, 2)->click();
    EXPECT_EQ(Names(list), (QStringList{"kim", "lee"}));
    // Kept for the rest of the test: the rename must leave this id in place, and the removal must
    // name it.
    const std::uint32_t lee = list->item(1)->data(Qt::UserRole).toUInt();
    EXPECT_EQ(lee, 1002u);
    FindCtrl<QPushButton>(&view, 5)->click();  // renames the selected "lee"
    EXPECT_EQ(Names(list), (QStringList{"kim", "leo"}));
    // Loaded from the store to show that the rename reached the record and not just the list.
    storage::UserRecord record;
    ASSERT_EQ(record.Load(lee), 0u);
    EXPECT_EQ(record.name, "leo");
    EXPECT_TRUE(frame_.posted.empty());  // neither New nor a rename posts
    Shot(view, "CUserManager");

    // The item stays current although nothing is selected, which is the case Selected has to tell
    // apart. As the list is not empty, a message is due this time.
    list->clearSelection();
    FindCtrl<QPushButton>(&view, 4)->click();
    EXPECT_EQ(prompter_.last(), "Select User to remove");
    list->setCurrentRow(1);
    // The scripted answer is No, so the question appears but both entries must remain.
    prompter_.answers = {false};
    FindCtrl<QPushButton>(&view, 4)->click();
    EXPECT_EQ(prompter_.last(), "Please confirm to remove User 'leo'");
    EXPECT_EQ(list->count(), 2);
    // The active user's name differs from the entry in case alone. The removal is expected to post
    // one command carrying the record id, and to drop the view as well.
    frame_.active_user = "LEO";
    prompter_.answers = {true};
    FindCtrl<QPushButton>(&view, 4)->click();
    EXPECT_EQ(Names(list), (QStringList{"kim"}));
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{1, lee, 0xFFFFFFFF, 11}}));
    EXPECT_EQ(frame_.removed_views, (std::vector<std::uint32_t>{lee}));
    std::vector<std::uint32_t> ids;
    (void)storage::ListUserRecords(ids);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), lee), 0);  // its stream is gone
}

TEST_F(SubjectViewsTest, LanComputersNewEditAndRemove) {
    // The second address value is addresses.last. The edit step below checks it to see that the
    // dialog gets the stored record's contents.
    ComputerGroupDraft office{"office", 4, {0x0A000001, 0x0A000009, 0, 0}, {}};
    // next is what the dialog will answer and shown is what it was given. Both are captured by
    // reference, so the test can alter the answer between clicks.
    std::optional<ComputerGroupDraft> next = office;
    std::optional<ComputerGroupDraft> shown;
    auto* page = new CLanComputers(prompter_, frame_, [&](const ComputerGroupDraft* initial) {
        // New passes nullptr, so shown stays empty until Edit passes a stored group.
        if (initial != nullptr) shown = *initial;
        return next;
    });
    CICSSoftware view(page);
    view.resize(480, 300);
    // The default computer group must be left out whatever its case, so "office" is the sole entry
    // below.
    view.AddComputerGroup(5000, "DEFAULT COMPUTER");
    FindCtrl<QPushButton>(&view, 1126)->click();
    auto* list = FindCtrl<QListWidget>(&view, 1160);
    ASSERT_EQ(Names(list), (QStringList{"office"}));
    const std::uint32_t id = list->item(0)->data(Qt::UserRole).toUInt();
    EXPECT_EQ(id, 5001u);
    EXPECT_TRUE(frame_.posted.empty());

    // Alters the name alone; the dialog must still be given the old name, since it is filled
    // before it answers.
    next->name = "front office";
    FindCtrl<QPushButton>(&view, 1128)->click();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->name, "office");
    EXPECT_EQ(shown->addresses.last, 0x0A000009u);
    EXPECT_EQ(Names(list), (QStringList{"front office"}));
    // Unlike the rename of a local user, editing a group posts a command, with the record id as
    // its parameter.
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{2, id, 0xFFFFFFFF, 5}}));
    Shot(view, "CICSSoftware");

    prompter_.answers = {true};
    FindCtrl<QPushButton>(&view, 1127)->click();
    // The first text of the whole test, so New and Edit have shown no message before it.
    EXPECT_EQ(prompter_.shown.front().text,
              "Please confirm to remove the LAN Computer Group 'front office'");
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(frame_.posted.back(), (Post{2, id, 0xFFFFFFFF, 11}));
    // Reads the LAN group from the store: removing the subject must also take its id off the
    // group's user list.
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(2));
    EXPECT_EQ(std::count(stored.group_users.begin(), stored.group_users.end(), id), 0);
}

// Builds an adapter record from zeroed memory. With mac_last 0 the hardware address stays all
// zero, which gives the tests an adapter without one; 0xA1 gives 52-00-00-00-00-A1.
storage::AdapterRecord Adapter(std::uint32_t instance, std::uint32_t role, const char* name,
                               std::uint8_t mac_last) {
    storage::AdapterRecord record = storage::ZeroRecord<storage::AdapterRecord>();
    record.instance = instance;
    record.role = role;
    std::snprintf(record.name, sizeof record.name, "%s", name);
    if (mac_last != 0) {
        record.mac[0] = 0x52;
        record.mac[5] = mac_last;
    }
    return record;
}

// Covers the page from loading to Apply: which rows can be checked, the alert options callback,
// the history field, and what reaches the commands, the groups and the store.
TEST_F(SubjectViewsTest, SystemConfigurationChecksAdaptersAndApplies) {
    frame_.internet.server_type = 3;
    frame_.internet.alert_reports = true;
    frame_.internet.alert_options = 0x7;
    // The first adapter has role 1 and starts checked in the Internet list. The second has role 0
    // and no hardware address.
    frame_.adapters = {Adapter(0, 1, "veth-wan", 0xA1), Adapter(1, 0, "veth-lan", 0)};
    std::uint32_t offered = 0;
    CSystemConfig page(
        prompter_, frame_,
        [&offered](std::uint32_t mask) {
            offered = mask;
            return std::optional<std::uint32_t>(0x5);
        },
        [] {});
    page.resize(640, 480);
    auto* internet = FindCtrl<console::CHScrollListBox>(&page, 1410);
    auto* lan = FindCtrl<console::CHScrollListBox>(&page, 1411);
    ASSERT_NE(internet, nullptr);
    ASSERT_EQ(internet->count(), 2);
    EXPECT_EQ(internet->item(0)->text(), "veth-wan [0] [52-00-00-00-00-A1]");
    // Without a hardware address the label ends after the instance number.
    EXPECT_EQ(internet->item(1)->text(), "veth-lan [1]");
    EXPECT_TRUE(internet->GetCheck(0));
    // An adapter checked in the Internet list cannot be chosen in the LAN list, so its row there
    // is disabled.
    EXPECT_FALSE(lan->item(0)->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(lan->isEnabled());
    EXPECT_TRUE(FindCtrl<QRadioButton>(&page, 1401)->isChecked());  // NAT Router
    EXPECT_FALSE(FindCtrl<QRadioButton>(&page, 1401)->isEnabled());
    EXPECT_FALSE(FindCtrl<QPushButton>(&page, 1404)->isEnabled());
    EXPECT_EQ(FindCtrl<QLineEdit>(&page, 1409)->text(), "10");
    auto* apply = FindCtrl<QPushButton>(&page, 1076);
    EXPECT_FALSE(apply->isEnabled());

    // Checking row 1 here must disable row 1 of the LAN list at once, before Apply.
    internet->SetCheck(1, true);
    EXPECT_FALSE(lan->item(1)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(apply->isEnabled());
    FindCtrl<QPushButton>(&page, 1406)->click();
    EXPECT_EQ(offered, 0x7u);
    EXPECT_EQ(prompter_.shown.back().caption, "Alert Options");
    // The key is added to the "10" already there, making "100". The stored history is expected to
    // be 15, so the larger entry is brought down to that.
    QTest::keyClicks(FindCtrl<QLineEdit>(&page, 1409), "0");  // "100": 15 days
    Shot(page, "CSystemConfig");
    apply->click();
    // The whole list is compared, so the order of the three commands and the absence of a fourth
    // are checked too.
    EXPECT_EQ(frame_.posted,
              (std::vector<Post>{{0, 0, 0xFFFFFFFF, 4}, {1, 0, 1, 30}, {0, 0, 1, 0}}));
    // The mask must reach both groups, although the test set alert options for the Internet group
    // alone.
    EXPECT_EQ(frame_.internet.alert_options, 0x5u);
    EXPECT_EQ(frame_.lan.alert_options, 0x5u);
    EXPECT_EQ(frame_.internet.report_history, 15u);
    ASSERT_EQ(frame_.saved_adapters.size(), 2u);
    // The second adapter started with role 0 and gets role 1 from being checked in the Internet
    // list.
    EXPECT_EQ(std::uint32_t{frame_.saved_adapters[1].role}, 1u);
    EXPECT_EQ(frame_.internet.adapters.size(), 2u);
    EXPECT_FALSE(apply->isEnabled());
    // A fresh object is loaded, so the value must have been saved and not just changed in memory.
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(1));
    EXPECT_EQ(stored.alert_options, 0x5u);
}

TEST_F(SubjectViewsTest, ProxyPortsDialogAddsRemovesAndStores) {
    CProxyPortsDlg dialog(prompter_);
    auto* list = FindCtrl<console::CFullRowListCtrl>(&dialog, 1440);
    ASSERT_NE(list, nullptr);
    // The test stores no port table beforehand, so the dialog starts from five default rows. Row 2
    // is a real range, 20 to 21.
    ASSERT_EQ(list->GetItemCount(), 5);  // the defaults
    EXPECT_EQ(list->GetItemText(2, 0), "20");
    EXPECT_EQ(list->GetItemText(2, 1), "21");
    // Fills both fields and presses the add button. An empty second field means a single port.
    auto type = [&dialog](const char* from, const char* to) {
        FindCtrl<QLineEdit>(&dialog, 1441)->setText(from);
        FindCtrl<QLineEdit>(&dialog, 1442)->setText(to);
        FindCtrl<QPushButton>(&dialog, 1443)->click();
    };
    type("8080", "");  // listed already
    // The one entry of the four that is accepted. 8080 is a duplicate, 70000 lies above 65535, the
    // highest port, and 9000 to 8000 runs backwards, so the count goes from 5 to 6. Its second
    // column repeats 3128.
    type("3128", "");
    type("70000", "");
    EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
    type("9000", "8000");
    EXPECT_EQ(prompter_.last(), "'From' port should be less than or equal to 'To' port");
    ASSERT_EQ(list->GetItemCount(), 6);
    EXPECT_EQ(list->GetItemText(5, 1), "3128");
    Shot(dialog, "CProxyPortsDlg");

    // Rows that are not adjacent, so the removal has to cope with indexes that shift as rows go.
    // Select adds to the selection, and of six rows 2, 4 and 5 remain.
    for (const int row : {0, 1, 3}) {  // 80, 8080, 443
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    FindCtrl<QPushButton>(&dialog, 1444)->click();
    ASSERT_EQ(list->GetItemCount(), 3);
    // The ports are expected in the store after this click, read back through a separate table
    // object.
    FindCtrl<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    storage::ProxyPortTable table;
    ASSERT_EQ(table.Load(), 0u);
    EXPECT_EQ(table.ranges,
              (std::vector<std::uint32_t>{storage::PortRange(20, 21), storage::PortRange(110, 110),
                                          storage::PortRange(3128, 3128)}));
}

TEST_F(SubjectViewsTest, ContentSecurityAppliesToBothAdapterGroups) {
    // Two options are on, each with a group name. "scripts" is among the names offered below,
    // while "gone" is not.
    frame_.internet.content_scanning = 1;
    frame_.internet.content_scanning_group = "scripts";
    frame_.internet.disarm_mail = 1;
    frame_.internet.disarm_mail_group = "gone";
    // Supplies the group names by type: 8 and 128 have their own lists, and any other type gets
    // "bank" and "school".
    const auto names = [](std::uint32_t type) {
        switch (type) {
            case 8:
                return std::vector<std::string>{"programs", "documents"};
            case 128:
                return std::vector<std::string>{"scripts"};
            default:
                return std::vector<std::string>{"bank", "school"};
        }
    };
    // Frame has two host bases, and the cast names the one the page is to use.
    CSecOptContentPage page(prompter_, static_cast<SystemConfigHost&>(frame_), &frame_.internet,
                            &frame_.lan, names);
    page.resize(640, 360);
    EXPECT_FALSE(FindCtrl<QCheckBox>(&page, 1480)->isChecked());  // its group is gone
    EXPECT_TRUE(FindCtrl<QCheckBox>(&page, 1482)->isChecked());
    EXPECT_EQ(FindCtrl<QComboBox>(&page, 1492)->currentText(), "scripts");
    auto* apply = FindCtrl<QPushButton>(&page, 1076);
    EXPECT_TRUE(apply->isEnabled());  // the shown disarm option differs from the stored one

    FindCtrl<QCheckBox>(&page, 1484)->setChecked(true);
    auto* sites = FindCtrl<QComboBox>(&page, 1494);
    // Index 2 must give "school" below. As "bank" and "school" are the first and second names
    // supplied, one entry stands before them in the box.
    sites->setCurrentIndex(2);
    Shot(page, "CSecOptContentPage");
    apply->click();
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{0, 0, 0xFFFFFFFF, 4}, {0, 0, 0xFFFFFFFF, 2}}));
    EXPECT_FALSE(apply->isEnabled());
    // Both groups are read back from the store. The LAN group started without any of these
    // settings, so its values can come from this Apply alone.
    for (const std::uint32_t id : {1u, 2u}) {
        storage::AdapterGroup stored;
        ASSERT_TRUE(stored.Load(id));
        EXPECT_EQ(stored.active_code_off, 1);
        EXPECT_EQ(stored.active_code_group, "school");
        // The test never touches this option: it was shown as off because its group is missing,
        // and Apply stores what is shown.
        EXPECT_EQ(stored.disarm_mail, 0);
        EXPECT_EQ(stored.content_scanning_group, "scripts");
    }
}

}  // namespace
}  // namespace nfx::editors
