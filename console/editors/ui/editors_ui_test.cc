// The editors' windows offscreen: each dialog filled and saved through its controls, the Group
// Management page's New/Edit/Delete flows, Find Applications over a temporary tree (with Select
// during a search), Import/Export between two files and the system's group file. Screenshots go
// to the build folder. Afterwards python3-olefile and gsf read the group files written, and
// python3-pefile checks the versions stored for mingw-built programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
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

// The dialog is filled, accepted with button 1 and checked twice: through the stored table, then
// through a second dialog opened on the stored name. The name typed as "  Editors " is found again
// as "Editors", so the surrounding blanks are gone by the time it is stored.
TEST_F(EditorsUiTest, ApplicationGroupDialogStoresItems) {
    const std::string dir = Scratch("app");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so its bytes are on disk before the dialog looks at it.
    std::ofstream(dir + "/Editor.exe") << "MZ an editor";
    CAppGroupDlg dialog(context_, "");
    EXPECT_EQ(FindCtrl<QLineEdit>(&dialog, 1225)->maxLength(), 25);
    // Type and Click assert inside their own functions. A missing control records a failure and
    // leaves the helper, but the test itself goes on, so later failures may only be consequences
    // of the first.
    Type(dialog, 1220, QString::fromStdString(dir + "/Editor.exe"));
    Click(dialog, 1126);
    Click(dialog, 1126);  // the same program again: one row
    auto* list = FindCtrl<CFullRowListCtrl>(&dialog, 1194);
    ASSERT_EQ(list->GetItemCount(), 1);
    // An empty next_file makes the scripted chooser return nullopt, which is how a cancelled file
    // dialog reaches the editors.
    chooser_.next_file.reset();
    Click(dialog, 1219);  // browsing and cancelling empties Location
    EXPECT_TRUE(FindCtrl<QLineEdit>(&dialog, 1220)->text().isEmpty());
    // This hook takes the place of the Find Applications window. The one row it returns names a
    // file that is never created in the freshly emptied scratch folder, so the list accepts a path
    // that cannot be opened and the digest check further down has its case.
    dialog.run_find = [&]() -> std::optional<std::vector<AppRow>> {
        return std::vector<AppRow>{{"gone.exe", dir + "/gone.exe", ""}};
    };
    Click(dialog, 1221);
    EXPECT_EQ(list->GetItemCount(), 2);
    Type(dialog, 1225, "  Editors ");
    FindCtrl<QCheckBox>(&dialog, 1464)->setChecked(true);
    Screenshot(dialog, "CAppGroupDlg");
    Click(dialog, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << prompter_.last();
    storage::AppGroup stored;
    (void)storage::GetAppGroupTable().GetGroup("Editors", stored);
    // The count must be asserted, not merely expected, because the next line indexes the second
    // item. Items keep the order in which they were added: Editor.exe first, gone.exe second.
    ASSERT_EQ(stored.items.size(), 2u);
    EXPECT_EQ(std::string(stored.items[1].digest), std::string(32, '0'));  // gone: zeros

    // Opening by name loads the stored group. The name field is disabled there, so an edit cannot
    // turn into a save under another name.
    CAppGroupDlg edit(context_, "Editors");
    EXPECT_FALSE(FindCtrl<QLineEdit>(&edit, 1225)->isEnabled());
    EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&edit, 1194)->GetItemCount(), 2);
}

// Each dialog lives in its own block and is destroyed before the next one is built. The prompter
// and the chooser belong to the fixture, so their recorded messages and scripted answers carry
// over from block to block.
TEST_F(EditorsUiTest, ServiceNetworkTypeAndWebSiteDialogs) {
    {
        CServiceGroupDlg dialog(context_, "");
        Type(dialog, 1157, "Game");
        Type(dialog, 1197, "27015");
        Type(dialog, 1198, "27016");
        Click(dialog, 1199);
        // 70000 is above 65535, the highest port number, so adding it must bring up a message. The
        // range 27015 to 27016 added before it is enough for the dialog to be accepted at the end.
        Type(dialog, 1197, "70000");
        Click(dialog, 1199);
        EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
        FindCtrl<QComboBox>(&dialog, 1409)->setCurrentText("udp");
        FindCtrl<QRadioButton>(&dialog, 1327)->setChecked(true);
        Screenshot(dialog, "CServiceGroupDlg");
        Click(dialog, 1);
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << prompter_.last();
    }
    {
        CNetworkGroupDlg dialog(context_, "");
        Type(dialog, 1265, "Office");
        // Two ways of adding are used: one address through button 1260, then an address with its
        // mask through button 1273. Row 0 still shows the single address afterwards, so the second
        // entry goes in below the first.
        FindCtrl<CIPAddressCtrl>(&dialog, 1263)->SetText("192.168.1.10");
        Click(dialog, 1260);
        FindCtrl<CIPAddressCtrl>(&dialog, 1258)->SetText("10.0.0.0");
        FindCtrl<CIPAddressCtrl>(&dialog, 1259)->SetText("255.0.0.0");
        Click(dialog, 1273);
        EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&dialog, 1262)->GetItemText(0, 1), "192.168.1.10");
        Screenshot(dialog, "CNetworkGroupDlg");
        Click(dialog, 1);
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << prompter_.last();
    }
    {
        CFileTypeGroupDlg dialog(context_, kTypeContentType, "");
        Type(dialog, 1157, "Video");
        // The typed text has blanks around the first type and an empty line after it. Stored and
        // loaded again it reads "video/mp4\nvideo/webm\n": each line is trimmed, the empty one is
        // dropped, and each entry ends with a line feed.
        FindCtrl<QPlainTextEdit>(&dialog, 1292)->setPlainText(" video/mp4 \n\nvideo/webm\n");
        Screenshot(dialog, "CFileTypeGroupDlg");
        Click(dialog, 1);
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << prompter_.last();
        CFileTypeGroupDlg edit(context_, kTypeContentType, "Video");
        EXPECT_EQ(edit.windowTitle(), "Content Type Group");
        EXPECT_EQ(FindCtrl<QPlainTextEdit>(&edit, 1292)->toPlainText(), "video/mp4\nvideo/webm\n");
    }
    {
        const std::string dir = Scratch("sites");
        // Line ends change on the way through. The file has CR LF after both names, the text
        // control shows plain line feeds, and sites() joins the names with CR LF again but leaves
        // none after the last, giving "one.example\r\ntwo.example".
        std::ofstream(dir + "/sites.txt") << "one.example\r\ntwo.example\r\n";
        CWebSiteGroupDlg dialog(context_, "", "typed.example");
        chooser_.next_file = dir + "/sites.txt";
        Click(dialog, 1129);  // replaces what was typed
        EXPECT_EQ(FindCtrl<QPlainTextEdit>(&dialog, 1156)->toPlainText(),
                  "one.example\ntwo.example\n");
        Type(dialog, 1157, "Kids");
        Screenshot(dialog, "CWebSiteGroupDlg");
        Click(dialog, 1);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.sites(), "one.example\r\ntwo.example");
    }
}

TEST_F(EditorsUiTest, ComputerGroupAndBrowseNetwork) {
    // Both callables ignore their argument and give fixed answers, false and nullopt, so whatever
    // the dialog asks through them does not depend on the machine or network running the test.
    CAddComputerGroupDlg dialog(
        context_, [](const std::string&) { return false; },
        [](const std::string&) { return std::nullopt; });
    // The hook runs a real CBrowseNetwork on a fixed list of two computers, ticks both rows and
    // presses its button 1. The window is local to the hook, so its result has to be taken before
    // the return destroys it.
    dialog.run_browse = [] {
        CBrowseNetwork browse([] {
            return std::vector<BrowsedComputer>{{"printer", {0, 0x0C, 0x29, 1, 2, 3}},
                                                {"nas", {0, 0x0C, 0x29, 4, 5, 6}}};
        });
        browse.OnBrowse();
        auto* list = FindCtrl<CFullRowListCtrl>(&browse, 1468);
        list->SetCheck(0, true);
        list->SetCheck(1, true);
        Screenshot(browse, "CBrowseNetwork");
        FindCtrl<QPushButton>(&browse, 1)->click();
        return browse.result();
    };
    // IP Subnet after Computer Names: the address controls are usable again.
    FindCtrl<QRadioButton>(&dialog, 1362)->setChecked(true);
    EXPECT_FALSE(FindCtrl<CIPAddressCtrl>(&dialog, 1164)->isEnabled());
    Click(dialog, 1470);
    EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&dialog, 1473)->GetItemCount(), 2);
    Type(dialog, 1157, "laptop");
    // The address is typed as text with dashes, while the browsed computers carry theirs as six
    // bytes. Both forms end up as rows of the same list, which grows from two to three.
    Type(dialog, 1472, "00-0C-29-AB-CD-EF");
    Click(dialog, 1260);
    EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&dialog, 1473)->GetItemCount(), 3);
    Type(dialog, 1163, "Office");
    Screenshot(dialog, "CAddComputerGroupDlg");
    FindCtrl<QRadioButton>(&dialog, 1361)->setChecked(true);
    EXPECT_TRUE(FindCtrl<CIPAddressCtrl>(&dialog, 1164)->isEnabled());
    EXPECT_TRUE(FindCtrl<CIPAddressCtrl>(&dialog, 1169)->isEnabled());
    FindCtrl<CIPAddressCtrl>(&dialog, 1164)->SetText("192.168.0.0");  // mask follows the class
    EXPECT_EQ(FindCtrl<CIPAddressCtrl>(&dialog, 1169)->fields().value(), 0xFFFFFF00u);
    Click(dialog, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << prompter_.last();
    // Three computers are still in the list, but the radio button chosen last decides the kind of
    // the group, so it is saved as a subnet.
    EXPECT_EQ(dialog.editor().kind(), kComputerSubnet);
}

TEST_F(EditorsUiTest, ContentWizardPages) {
    CNFXWizSheet sheet(context_, kTypeWebContent, "");
    // A QWizard has no current page until it is shown or restarted, and currentId() is -1 before
    // that. Without this call next() would have no page to leave.
    sheet.show();
    EXPECT_EQ(sheet.pageIds().size(), 3);
    auto* name = FindCtrl<QLineEdit>(&sheet, 1157);
    ASSERT_NE(name, nullptr);
    name->setText("   ");
    sheet.next();
    EXPECT_EQ(sheet.currentId(), 0);  // refused
    EXPECT_EQ(prompter_.last(), "Please enter a valid Group Name");
    name->setText("Gambling");
    // The search starts at page 0 and not at the sheet, so a control with the same id on another
    // page cannot be picked by mistake.
    sheet.page(0)->findChild<QPlainTextEdit*>(console::CtrlName(1005))->setPlainText("casino");
    Screenshot(sheet, "CNFXWizSheet");
    // Two steps lead from page 0 over page 1 to page 2, the last of the three. The group is read
    // back from storage only after accept().
    sheet.next();
    sheet.next();
    EXPECT_EQ(sheet.currentId(), 2);
    sheet.accept();
    EXPECT_EQ(sheet.group_name(), "Gambling");
    EXPECT_EQ(storage::GetWebContentCategory("Gambling").index1,
              std::vector<std::string>{"casino"});

    // An erase group needs a single page, where the web content group above has three. The type
    // passed to the constructor decides which pages the sheet gets.
    CNFXWizSheet erase(context_, kTypeEraseContent, "");
    EXPECT_EQ(erase.pageIds().size(), 1);
    Screenshot(erase, "CNFXWizSheet_erase");
    erase.reject();  // cancelling stores nothing
    EXPECT_TRUE(erase.group_name().empty());
}

TEST_F(EditorsUiTest, GroupManagementFlows) {
    CFilterGroupView view(context_);
    CGroupMgr& page = *view.page();
    std::vector<std::string> ran;
    // An empty name on entry means a new group, a filled one means an edit. For a web site group
    // the stub only hands back the text and the page does the storing. For a file type group the
    // stub writes the table itself, as the editor would, and the page learns just the name.
    page.run_editor = [&](const std::string& type, std::string& name, std::string& sites) {
        ran.push_back(type + ":" + name);
        if (!name.empty()) return true;  // an edit
        name = "  Homework  ";
        if (type == "Web Site") sites = "school.example";
        if (type == "File Type") {
            storage::TypeGroupTable table = storage::GetFileTypeGroupTable();
            (void)table.SetGroup({"Homework", {"doc"}});
        }
        return true;
    };
    auto* list = FindCtrl<CFullRowListCtrl>(&page, 1332);
    auto* filter = FindCtrl<QComboBox>(&page, 1236);
    EXPECT_EQ(filter->itemText(0), "<All>");
    // The filter holds "<All>" and eight group types, so a new type changes this number.
    EXPECT_EQ(filter->count(), 9);
    Click(page, 1215);  // "<All>" and no selection: nothing
    EXPECT_TRUE(ran.empty());
    // The counter is read here as a base and later checks compare against it, so they hold
    // whatever its value was when the test began.
    const std::uint32_t counter = GroupChangeCounter();
    filter->setCurrentText("Web Site");
    Click(page, 1215);
    filter->setCurrentText("File Type");
    Click(page, 1215);
    EXPECT_EQ(GroupChangeCounter(), counter + 2);
    EXPECT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Homework");

    // Service rows: built-ins cannot be deleted.
    filter->setCurrentText("Service");
    // This test has stored no service group, so the rows listed here are the built-in ones, and
    // selecting the first must leave the Delete button disabled.
    ASSERT_GT(list->GetItemCount(), 0);
    list->setCurrentIndex(list->model()->index(0, 0));
    EXPECT_FALSE(FindCtrl<QPushButton>(&page, 1214)->isEnabled());

    filter->setCurrentText("<All>");
    list->setCurrentIndex(list->model()->index(0, 0));
    Screenshot(view, "CFilterGroupView");
    // Edit the web site group: its stored text reaches the editor.
    filter->setCurrentText("Web Site");
    list->setCurrentIndex(list->model()->index(0, 0));
    Click(page, 1128);
    EXPECT_EQ(ran.back(), "Web Site:Homework");
    // Delete asks; No keeps, Yes deletes and counts once.
    prompter_.answers = {false};
    Click(page, 1214);
    EXPECT_EQ(list->GetItemCount(), 1);
    prompter_.answers = {true};
    Click(page, 1214);
    EXPECT_EQ(list->GetItemCount(), 0);
    // Two new groups and one deletion make three. The edit, although its editor returned true, and
    // the refused deletion add nothing.
    EXPECT_EQ(GroupChangeCounter(), counter + 3);

    // Groups added or removed elsewhere.
    page.OnGroupsAdded({{"Web Site", "News", 0}});
    EXPECT_EQ(list->GetItemCount(), 1);
    // The type and the name are given in another case than when the row was added, and the row
    // still goes, so groups are matched without regard to case. "News" was never stored: these two
    // calls work on the list alone.
    page.OnGroupsRemoved({{"web site", "NEWS", 0}});
    EXPECT_EQ(list->GetItemCount(), 0);
}

// Editing a web content group asks first: "&No" ends the edit (a ticked box stores nothing),
// "&Yes" with the box ticked goes on and stores the setting, after which no question is asked.
TEST_F(EditorsUiTest, ContentWarningBeforeWebContentIsEdited) {
    console::MemoryProfile profile;
    context_.profile = &profile;
    CFilterGroupView view(context_);
    CGroupMgr& page = *view.page();
    std::vector<std::string> ran;
    // The stub returns false, as a cancelled editor would. The suppression setting must be stored
    // all the same, because it belongs to the warning and not to the outcome of the edit.
    page.run_editor = [&](const std::string& type, std::string& name, std::string&) {
        ran.push_back(type + ":" + name);
        return false;
    };
    page.OnGroupsAdded({{"Web Content", "Rude Words", 0}});
    auto* list = FindCtrl<CFullRowListCtrl>(&page, 1332);
    int row = -1;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        if (list->GetItemText(i, 0) == "Rude Words") row = i;
    }
    ASSERT_GE(row, 0);
    list->setCurrentIndex(list->model()->index(row, 0));

    int asked = 0;
    bool tick = false;
    bool yes = false;
    QTimer poll;
    // The warning is modal, so Click on the Edit button does not return until it is closed. The
    // timer still fires inside the dialog's own event loop and answers it from there. Timeouts
    // with no visible warning do nothing, and asked therefore counts answered dialogs.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CContentWarn*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        if (++asked == 1) {
            EXPECT_EQ(dialog->windowTitle(), "Content Warning");
            auto* text = dialog->findChild<QLabel*>();
            EXPECT_NE(text, nullptr);
            if (text != nullptr) {
                EXPECT_EQ(text->text(),
                          "The content of this group may contain objectionable words.\n"
                          "Would you like to proceed?");
            }
            EXPECT_FALSE(FindCtrl<QCheckBox>(dialog, 1484)->isChecked());
            Screenshot(*dialog, "CContentWarn");
        }
        // The box is set before the button is pressed, since the press ends the dialog. Button 1
        // is Yes and button 2 is No.
        FindCtrl<QCheckBox>(dialog, 1484)->setChecked(tick);
        Click(*dialog, yes ? 1 : 2);
    });
    poll.start(10);

    tick = true;
    Click(page, 1128);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(ContentWarningSuppressed(profile));

    yes = true;
    Click(page, 1128);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ran, (std::vector<std::string>{"Web Content:Rude Words"}));
    EXPECT_TRUE(ContentWarningSuppressed(profile));

    // The timer is still running, so a warning shown here would be answered and would raise asked
    // to 3. It stays at 2 while the editor runs a second time.
    Click(page, 1128);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(EditorsUiTest, FindApplicationsSearchesAndSelects) {
    const std::string dir = Scratch("find");
    std::filesystem::create_directories(dir + "/bin");
    // These four files have the same two bytes in them, yet only C.DLL and d.exe are found, so the
    // extension matters as well as the content. The upper-case name shows that its case does not.
    for (const char* name : {"a.bat", "b.cmd", "C.DLL", "d.exe"}) {
        std::ofstream(dir + "/" + name) << "MZ";
    }
    std::ofstream(dir + "/e.txt") << "plain text";
    // The link leads to the running test program, so bin/tool is a real executable without an
    // extension. Finding it shows that the search enters subfolders and recognizes programs that
    // have no telling name.
    std::filesystem::copy_file("/proc/self/exe", dir + "/bin/tool");
    context_.program_folder = dir;
    CFindAppsDlg dialog(context_);
    dialog.show();
    EXPECT_EQ(dialog.minimumSize(), dialog.size());  // no smaller than its first visible size
    // The spy has to be connected before the search starts, or a quick search could finish unseen.
    QSignalSpy finished(&dialog, &CFindAppsDlg::searchFinished);
    Click(dialog, 1);
    // QSignalSpy::wait waits for a further signal, so the count is looked at first. If the search
    // had already finished, waiting alone would run into the ten-second limit and fail.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(10000));
    auto* list = FindCtrl<console::CListCtrlEx>(&dialog, 1006);
    QStringList names;
    for (int i = 0; i < list->GetItemCount(); ++i) names << list->GetItemText(i, 0);
    // The search promises no order, so the names are sorted before comparing. The sort is
    // case-sensitive and puts "C.DLL" before "d.exe".
    names.sort();
    EXPECT_EQ(names, (QStringList{"C.DLL", "d.exe", "tool"}));
    // "Add to List": the same folder again lists each program once.
    FindCtrl<QCheckBox>(&dialog, 1015)->setChecked(true);
    Click(dialog, 1);
    // The spy keeps counting across searches, so the end of the second one shows as a count above
    // 1.
    ASSERT_TRUE(finished.count() > 1 || finished.wait(10000));
    EXPECT_EQ(list->GetItemCount(), 3);
    Screenshot(dialog, "CFindAppsDlg");
    // Two ticked rows and a third merely selected: the ticked two come back.
    list->SetCheck(0, true);
    list->SetCheck(1, true);
    list->setCurrentIndex(list->model()->index(2, 0));
    Click(dialog, 2);
    EXPECT_EQ(dialog.selected().size(), 2u);
    // Column 4 holds the folder with its closing separator and column 0 the file name, so joining
    // the two gives the full path without adding a slash.
    EXPECT_EQ(dialog.selected()[0].path,
              list->GetItemText(0, 4).toStdString() + list->GetItemText(0, 0).toStdString());
}

TEST_F(EditorsUiTest, SelectDuringSearchWaitsForTheSearch) {
    const std::string dir = Scratch("big");
    // The three hundred folders give the search enough work to be still running when the next
    // lines look at it. With a tiny tree it could end first and the checks would test nothing.
    for (int i = 0; i < 300; ++i) {
        std::filesystem::create_directories(dir + "/d" + std::to_string(i));
        std::ofstream(dir + "/d" + std::to_string(i) + "/x.exe") << "MZ";
    }
    context_.program_folder = dir;
    CFindAppsDlg dialog(context_);
    dialog.show();
    Click(dialog, 1);
    EXPECT_TRUE(dialog.searching());
    Click(dialog, 3);  // Close is ignored while searching
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(FindCtrl<QPushButton>(&dialog, 2)->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Escape);  // as Select: stops, waits, ends
    // The key press is delivered synchronously and no events are processed afterwards, so the
    // result is there only if the Escape handling itself waited for the search to end.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.searching());
}

TEST_F(EditorsUiTest, ImportExportBetweenFilesAndSystem) {
    // Groups in the system file, exported to a new file, then imported into a third.
    { CWebSiteGroupDlg unused(context_, "", ""); }
    storage::UrlCategory sites;
    sites.name = "News";
    ASSERT_TRUE(sites.SaveText("news.example"));
    storage::ServiceGroup game;
    game.name = "Game";
    game.port_ranges = {storage::PortRange(27015, 27015)};
    ASSERT_EQ(storage::SaveServiceGroup(game), 0u);

    const std::string dir = Scratch("ie");
    CImportExportGroupsDlg dialog(context_);
    std::vector<std::vector<GroupEntry>> added;
    QObject::connect(&dialog, &CImportExportGroupsDlg::groupsAdded,
                     [&](std::vector<GroupEntry> e) { added.push_back(e); });
    auto* from = FindCtrl<QComboBox>(&dialog, 1319);
    from->setCurrentText("Haloway");
    // Setting the text from code does not emit activated(), which Qt keeps for a choice made by
    // the user. The test emits it so that the dialog loads the chosen file.
    emit from->activated(from->currentIndex());
    chooser_.next_file = dir + "/export";  // no extension: ".dfl" appended
    // Groups are copied from the kExport side, combo 1319 with list 1305, to the kImport side,
    // combo 1320 with list 1306. Browsing for kImport therefore picks the file that receives the
    // groups.
    dialog.Browse(Side::kImport);
    EXPECT_EQ(FindCtrl<QComboBox>(&dialog, 1320)->currentText().toStdString(), dir + "/export.dfl");
    auto* left = FindCtrl<CFullRowListCtrl>(&dialog, 1305);
    ASSERT_EQ(left->GetItemCount(), 2);  // no built-in services
    left->selectAll();
    Click(dialog, 1308);
    EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&dialog, 1306)->GetItemCount(), 2);
    EXPECT_TRUE(added.empty());  // not the system file
    // The same file on both sides is refused.
    chooser_.next_file = dir + "/export.dfl";
    dialog.Browse(Side::kExport);
    EXPECT_EQ(prompter_.last(), "Import and Export file names can not be the same");
    EXPECT_EQ(FindCtrl<QComboBox>(&dialog, 1319)->currentText(), "Haloway");
    Screenshot(dialog, "CImportExportGroupsDlg");

    // Into the system file: a replace question per existing group; new ones are announced.
    ASSERT_TRUE(storage::OpenServiceTable(dir + "/export.dfl").RemoveService("Game") == 0);
    // With "Game" removed and "Chat" added, the exported file holds News and Chat while the system
    // file holds News and Game. Copying back thus meets one group that exists and one that is new.
    storage::ServiceGroup chat;
    chat.name = "Chat";
    chat.port_ranges = {storage::PortRange(6667, 6667)};
    ASSERT_EQ(storage::OpenServiceTable(dir + "/export.dfl").SetService(chat), 0u);
    CImportExportGroupsDlg second(context_);
    QObject::connect(&second, &CImportExportGroupsDlg::groupsAdded,
                     [&](std::vector<GroupEntry> e) { added.push_back(e); });
    chooser_.next_file = dir + "/export.dfl";
    second.Browse(Side::kExport);
    auto* to = FindCtrl<QComboBox>(&second, 1320);
    to->setCurrentText("Haloway");
    emit to->activated(to->currentIndex());
    FindCtrl<CFullRowListCtrl>(&second, 1305)->selectAll();
    // The refusal above left a message in the list, so it is cleared to make the count below cover
    // this copy alone. One scripted answer is enough, because only News needs a question.
    prompter_.shown.clear();
    prompter_.answers = {true};
    Click(second, 1308);
    EXPECT_EQ(prompter_.shown.size(), 1u);  // "News" exists in the system file
    ASSERT_EQ(added.size(), 1u);
    // The replaced News is not announced. The signal carries just the group that was not there
    // before.
    ASSERT_EQ(added[0].size(), 1u);
    EXPECT_EQ(added[0][0].name, "Chat");

    // olefile lists both files.
    const std::string script =
        "import olefile,sys\n"
        "for f in sys.argv[1:]:\n"
        "    print(sorted('/'.join(e) for e in olefile.OleFileIO(f).listdir()))\n";
    // HomeFile closes the open storages while the command text is being built, so that happens
    // before the reader starts. The script can stand between double quotes in the shell because it
    // contains none itself, and no dollar sign or backslash either.
    const std::string listing = RunCommand(std::string(PYTHON3) + " -c \"" + script + "\" " +
                                           HomeFile("ichgroup.dfl") + " " + dir + "/export.dfl");
    EXPECT_NE(listing.find("'News.uct'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("'ichtc.dat'"), std::string::npos) << listing;
    // The script prints one line per file. RunCommand returns standard output only, so a script
    // that fails with an error gives too few lines here.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
}

// The real file dialog of "...": a new file's name typed without ".dfl" is taken, with ".dfl".
TEST_F(EditorsUiTest, ImportExportTakesANameTypedWithoutItsExtension) {
    const std::string dir = Scratch("ie_typed");
    QtFileChooser files;
    // This test needs its own context because the fixture's is bound to the scripted chooser. The
    // chooser is declared first and so outlives the context that refers to it.
    EditorContext context{prompter_, files};
    CImportExportGroupsDlg dialog(context);
    bool typed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (chooser == nullptr || typed) return;
        // The flag is set before the typing because Screenshot processes events, and a timeout
        // handled there must not type the name a second time.
        typed = true;
        chooser->setDirectory(QString::fromStdString(dir));
        auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        QTest::keyClicks(name, "export");
        Screenshot(*chooser, "CImportExportGroupsDlg_file_dialog");
        QTest::keyClick(name, Qt::Key_Return);
    });
    // Browse blocks in the modal file dialog, so the timer must be running before the call. It is
    // the timer that types the name and presses Return to let Browse come back.
    poll.start(20);
    dialog.Browse(Side::kImport);
    poll.stop();
    EXPECT_TRUE(typed);
    EXPECT_TRUE(prompter_.shown.empty()) << prompter_.last();
    EXPECT_EQ(FindCtrl<QComboBox>(&dialog, 1320)->currentText().toStdString(), dir + "/export.dfl");
}

// After the editors wrote it, outside readers see the streams and the raw records.
TEST_F(EditorsUiTest, OutsideReadersSeeTheGroupFile) {
    if (::access(PYTHON3, X_OK) != 0 || ::access("/usr/bin/gsf", X_OK) != 0) {
        GTEST_SKIP() << "python3 or gsf missing";
    }
    const std::string dir = Scratch("outside");
    std::ofstream(dir + "/Prog.exe") << "MZ program bytes";
    AppGroupEditor apps(prompter_);
    ASSERT_TRUE(apps.AddLocation(dir + "/Prog.exe"));
    ASSERT_TRUE(apps.Save("Apps", false));
    NetworkGroupEditor nets(prompter_);
    ASSERT_TRUE(
        nets.AddRange(AddressFields::FromValue(0x0A000001), AddressFields::FromValue(0x0A000009)));
    ASSERT_TRUE(nets.Save("Lan", false));
    ServiceGroupEditor services(prompter_);
    ASSERT_TRUE(services.AddRange(7000, 7001));
    ASSERT_TRUE(services.Save("Custom", "TCP", true));
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Docs", "doc"));
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeContentType).Save("Pdf", "application/pdf"));
    ContentWizard words(prompter_, kTypeWebContent, "");
    words.set_typed_name("Words");
    ASSERT_EQ(words.Finish(), "Words");
    ContentWizard erase(prompter_, kTypeEraseContent, "");
    erase.set_typed_name("Rude");
    ASSERT_EQ(erase.Finish(), "Rude");
    GroupManager page(prompter_);
    ASSERT_TRUE(page.Init());
    ASSERT_TRUE(page.GroupCreated("Web Site", "Sites", "a.example"));

    // HomeFile closes the open storages before it returns the path, so both outside readers below
    // find what the editors wrote.
    const std::string file = HomeFile("ichgroup.dfl");
    const std::string gsf = RunCommand("/usr/bin/gsf list " + file);
    // Web site, web content and erase groups have a stream each, named after the group. The other
    // kinds are kept in shared tables, the .dat streams.
    for (const char* stream : {"Sites.uct", "Words.cat", "Rude.era", "ichag.dat", "ichhg.dat",
                               "ichtc.dat", "ichfg.dat", "ichcg.dat"}) {
        EXPECT_NE(gsf.find(stream), std::string::npos) << stream << "\n" << gsf;
    }
    // Raw bytes by olefile: the application table (version, count, then the group's name field,
    // item count and items; see group_tables.cc) holds one 573-byte item whose digest is
    // md5sum's; the network table one 12-byte item.
    const std::string script =
        "import olefile,sys\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "a=o.openstream('ichag.dat').read()\n"
        "i=a.find(b'Prog.exe')\n"
        "item=a[i:i+573]\n"
        "print(item[540:572].decode(), item[260:520].rstrip(b'\\0').decode())\n"
        "h=o.openstream('ichhg.dat').read()\n"
        "print(h.find(bytes.fromhex('0100000a0900000a00000000')) >= 0)\n";
    // The script goes to a file and not on the command line because it contains a backslash
    // sequence that the shell could change between double quotes.
    std::ofstream(dir + "/read.py") << script;
    const std::string out = RunCommand(std::string(PYTHON3) + " " + dir + "/read.py " + file);
    const std::string md5 = RunCommand("md5sum " + dir + "/Prog.exe").substr(0, 32);
    std::string lower_path = dir + "/prog.exe";
    // The record keeps the name as "Prog.exe" but the path in lower case. That is also why the
    // script's search for "Prog.exe" lands on the start of the item and not inside its path. The
    // whole expected path is lowered, since the temporary folder may contain capitals too.
    std::transform(lower_path.begin(), lower_path.end(), lower_path.begin(), ::tolower);
    EXPECT_EQ(out, md5 + " " + lower_path + "\nTrue\n");
}

// Versions stored for application groups equal python3-pefile's "FileVersion".
TEST_F(EditorsUiTest, StoredVersionsAgreeWithPefile) {
    if (::access("/usr/bin/x86_64-w64-mingw32-windres", X_OK) != 0 ||
        ::access(PYTHON3, X_OK) != 0) {
        GTEST_SKIP() << "mingw-w64 binutils or python3 missing";
    }
    const std::string dir = Scratch("pe");
    const std::string build =
        "/usr/bin/x86_64-w64-mingw32-windres --preprocessor=cpp "
        "--preprocessor-arg=-P " NFX_SHELL_TESTDATA "/version.rc -O coff -o " +
        dir + "/v.o && /usr/bin/x86_64-w64-mingw32-ld " + dir + "/v.o -o " + dir + "/v.exe -e 0";
    // The two commands are joined with &&, so zero means that both the resource compiler and the
    // linker succeeded. The program needs no working entry point because it is only read, never
    // run.
    ASSERT_EQ(std::system(build.c_str()), 0);
    const std::string reference =
        RunCommand(std::string(PYTHON3) + " " NFX_SHELL_TESTDATA "/pe_version.py " + dir +
                   "/v.exe | sed -n 's/^FileVersion=//p'");
    // The version line must be there before its length is used: taking one from the size of an
    // empty string would wrap round to a huge number.
    ASSERT_FALSE(reference.empty());
    AppGroupEditor editor(prompter_);
    ASSERT_TRUE(editor.AddLocation(dir + "/v.exe"));
    ASSERT_TRUE(editor.AddLocation("/proc/self/exe"));
    ASSERT_TRUE(editor.Save("Versions", false));
    storage::AppGroup stored;
    (void)storage::GetAppGroupTable().GetGroup("Versions", stored);
    ASSERT_EQ(stored.items.size(), 2u);
    std::string expected = reference.substr(0, reference.size() - 1).substr(0, 19);
    EXPECT_STREQ(stored.items[0].version, expected.c_str());
    EXPECT_STREQ(stored.items[1].version, "");  // an ELF program has none
}

// The login as the console shows it on xp as root: three messages, then the reset offer; the
// password in root's protected settings.
TEST_F(EditorsUiTest, LoginDialogOffersTheResetAfterThreeInvalidPasswords) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protected settings are root's";
    // The profile is switched before anything else, so that storing the password and filling in
    // the environment below both happen under it.
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    ASSERT_TRUE(StoreConsolePassword("right").stored);
    ASSERT_TRUE(ConsolePasswordSet());
    const LoginLogic::Environment environment{common::IsWinNT(),
                                              ::geteuid() == 0 || platform::InAdministratorsGroup(),
                                              DefaultPasswordLocation()};
    CLoginDlg dialog(prompter_, environment);
    Screenshot(dialog, "CLoginDlg");
    auto* edit = FindCtrl<QLineEdit>(&dialog, 1188);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Four wrong tries give four messages: entries 0 to 2 are the plain refusals and entry 3 is
    // the reset offer, told apart by its caption and by the text naming who made the request.
    for (int i = 0; i < 4; ++i) {
        Type(dialog, 1188, QStringLiteral("wrong"));
        Click(dialog, 1);
    }
    ASSERT_EQ(prompter_.shown.size(), 4u);
    EXPECT_EQ(prompter_.shown[2].text, "Invalid Password");
    EXPECT_EQ(prompter_.shown[3].caption, "Invalid Password");
    EXPECT_NE(prompter_.shown[3].text.find("made by [root] on ["), std::string::npos)
        << prompter_.shown[3].text;
    EXPECT_EQ(accepted.count(), 0);
    // The right password still opens the console after the offer, so showing the offer neither
    // replaces the stored password nor locks the dialog.
    Type(dialog, 1188, QStringLiteral("right"));
    Click(dialog, 1);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    platform::ResetPlatformProfile();
}

}  // namespace
}  // namespace nfx::editors::ui_test
