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

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::editors {
namespace {

using console::CFullRowListCtrl;
using console::FindCtrl;

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
    ::pclose(pipe);
    return out;
}

class ScriptedChooser final : public FileChooser {
public:
    std::optional<std::string> OpenFile(QWidget*, const QString&) override { return next_file; }
    std::optional<std::string> ChooseFolder(QWidget*, const QString&) override {
        return next_folder;
    }
    std::optional<std::string> next_file;
    std::optional<std::string> next_folder;
};

class EditorsUiTest : public console::testing::EditorStoreTest {
protected:
    static void Screenshot(QWidget& widget, const char* name) {
        widget.show();
        QApplication::processEvents();
        const QString path = QString(NFX_SCREENSHOTS) + "/" + name + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }
    static void Click(QWidget& window, std::uint32_t id) {
        auto* button = FindCtrl<QPushButton>(&window, id);
        ASSERT_NE(button, nullptr) << id;
        button->click();
    }
    static void Type(QWidget& window, std::uint32_t id, const QString& text) {
        auto* edit = FindCtrl<QLineEdit>(&window, id);
        ASSERT_NE(edit, nullptr) << id;
        edit->setText(text);
    }
    // A file of the home folder, for the outside readers.
    [[nodiscard]] std::string HomeFile(std::string_view name) const {
        storage::StorageManager::Instance().CloseAll();
        return home_ + std::string(name);
    }

    testing::ScriptedPrompter prompter_;
    ScriptedChooser chooser_;
    EditorContext context_{prompter_, chooser_};
};

// A scratch folder with a program and a text file.
std::string Scratch(const std::string& name) {
    const std::string dir =
        ::testing::TempDir() + "editors_ui_" + std::to_string(::getpid()) + "_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(EditorsUiTest, ApplicationGroupDialogStoresItems) {
    const std::string dir = Scratch("app");
    std::ofstream(dir + "/Editor.exe") << "MZ an editor";
    CAppGroupDlg dialog(context_, "");
    EXPECT_EQ(FindCtrl<QLineEdit>(&dialog, 1225)->maxLength(), 25);
    Type(dialog, 1220, QString::fromStdString(dir + "/Editor.exe"));
    Click(dialog, 1126);
    Click(dialog, 1126);  // the same program again: one row
    auto* list = FindCtrl<CFullRowListCtrl>(&dialog, 1194);
    ASSERT_EQ(list->GetItemCount(), 1);
    chooser_.next_file.reset();
    Click(dialog, 1219);  // browsing and cancelling empties Location
    EXPECT_TRUE(FindCtrl<QLineEdit>(&dialog, 1220)->text().isEmpty());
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
    ASSERT_EQ(stored.items.size(), 2u);
    EXPECT_EQ(std::string(stored.items[1].digest), std::string(32, '0'));  // gone: zeros

    CAppGroupDlg edit(context_, "Editors");
    EXPECT_FALSE(FindCtrl<QLineEdit>(&edit, 1225)->isEnabled());
    EXPECT_EQ(FindCtrl<CFullRowListCtrl>(&edit, 1194)->GetItemCount(), 2);
}

TEST_F(EditorsUiTest, ServiceNetworkTypeAndWebSiteDialogs) {
    {
        CServiceGroupDlg dialog(context_, "");
        Type(dialog, 1157, "Game");
        Type(dialog, 1197, "27015");
        Type(dialog, 1198, "27016");
        Click(dialog, 1199);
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
    CAddComputerGroupDlg dialog(
        context_, [](const std::string&) { return false; },
        [](const std::string&) { return std::nullopt; });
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
    EXPECT_EQ(dialog.editor().kind(), kComputerSubnet);
}

TEST_F(EditorsUiTest, ContentWizardPages) {
    CNFXWizSheet sheet(context_, kTypeWebContent, "");
    sheet.show();
    EXPECT_EQ(sheet.pageIds().size(), 3);
    auto* name = FindCtrl<QLineEdit>(&sheet, 1157);
    ASSERT_NE(name, nullptr);
    name->setText("   ");
    sheet.next();
    EXPECT_EQ(sheet.currentId(), 0);  // refused
    EXPECT_EQ(prompter_.last(), "Please enter a valid Group Name");
    name->setText("Gambling");
    sheet.page(0)->findChild<QPlainTextEdit*>(console::CtrlName(1005))->setPlainText("casino");
    Screenshot(sheet, "CNFXWizSheet");
    sheet.next();
    sheet.next();
    EXPECT_EQ(sheet.currentId(), 2);
    sheet.accept();
    EXPECT_EQ(sheet.group_name(), "Gambling");
    EXPECT_EQ(storage::GetWebContentCategory("Gambling").index1,
              std::vector<std::string>{"casino"});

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
    EXPECT_EQ(filter->count(), 9);
    Click(page, 1215);  // "<All>" and no selection: nothing
    EXPECT_TRUE(ran.empty());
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
    EXPECT_EQ(GroupChangeCounter(), counter + 3);

    // Groups added or removed elsewhere.
    page.OnGroupsAdded({{"Web Site", "News", 0}});
    EXPECT_EQ(list->GetItemCount(), 1);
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

    Click(page, 1128);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(EditorsUiTest, FindApplicationsSearchesAndSelects) {
    const std::string dir = Scratch("find");
    std::filesystem::create_directories(dir + "/bin");
    for (const char* name : {"a.bat", "b.cmd", "C.DLL", "d.exe"}) {
        std::ofstream(dir + "/" + name) << "MZ";
    }
    std::ofstream(dir + "/e.txt") << "plain text";
    std::filesystem::copy_file("/proc/self/exe", dir + "/bin/tool");
    context_.program_folder = dir;
    CFindAppsDlg dialog(context_);
    dialog.show();
    EXPECT_EQ(dialog.minimumSize(), dialog.size());  // no smaller than its first visible size
    QSignalSpy finished(&dialog, &CFindAppsDlg::searchFinished);
    Click(dialog, 1);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(10000));
    auto* list = FindCtrl<console::CListCtrlEx>(&dialog, 1006);
    QStringList names;
    for (int i = 0; i < list->GetItemCount(); ++i) names << list->GetItemText(i, 0);
    names.sort();
    EXPECT_EQ(names, (QStringList{"C.DLL", "d.exe", "tool"}));
    // "Add to List": the same folder again lists each program once.
    FindCtrl<QCheckBox>(&dialog, 1015)->setChecked(true);
    Click(dialog, 1);
    ASSERT_TRUE(finished.count() > 1 || finished.wait(10000));
    EXPECT_EQ(list->GetItemCount(), 3);
    Screenshot(dialog, "CFindAppsDlg");
    // Two ticked rows and a third merely selected: the ticked two come back.
    list->SetCheck(0, true);
    list->SetCheck(1, true);
    list->setCurrentIndex(list->model()->index(2, 0));
    Click(dialog, 2);
    EXPECT_EQ(dialog.selected().size(), 2u);
    EXPECT_EQ(dialog.selected()[0].path,
              list->GetItemText(0, 4).toStdString() + list->GetItemText(0, 0).toStdString());
}

TEST_F(EditorsUiTest, SelectDuringSearchWaitsForTheSearch) {
    const std::string dir = Scratch("big");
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
    emit from->activated(from->currentIndex());
    chooser_.next_file = dir + "/export";  // no extension: ".dfl" appended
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
    prompter_.shown.clear();
    prompter_.answers = {true};
    Click(second, 1308);
    EXPECT_EQ(prompter_.shown.size(), 1u);  // "News" exists in the system file
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(added[0].size(), 1u);
    EXPECT_EQ(added[0][0].name, "Chat");

    // olefile lists both files.
    const std::string script =
        "import olefile,sys\n"
        "for f in sys.argv[1:]:\n"
        "    print(sorted('/'.join(e) for e in olefile.OleFileIO(f).listdir()))\n";
    const std::string listing = RunCommand(std::string(PYTHON3) + " -c \"" + script + "\" " +
                                           HomeFile("ichgroup.dfl") + " " + dir + "/export.dfl");
    EXPECT_NE(listing.find("'News.uct'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("'ichtc.dat'"), std::string::npos) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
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

    const std::string file = HomeFile("ichgroup.dfl");
    const std::string gsf = RunCommand("/usr/bin/gsf list " + file);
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
    std::ofstream(dir + "/read.py") << script;
    const std::string out = RunCommand(std::string(PYTHON3) + " " + dir + "/read.py " + file);
    const std::string md5 = RunCommand("md5sum " + dir + "/Prog.exe").substr(0, 32);
    std::string lower_path = dir + "/prog.exe";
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
    ASSERT_EQ(std::system(build.c_str()), 0);
    const std::string reference =
        RunCommand(std::string(PYTHON3) + " " NFX_SHELL_TESTDATA "/pe_version.py " + dir +
                   "/v.exe | sed -n 's/^FileVersion=//p'");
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
    Type(dialog, 1188, QStringLiteral("right"));
    Click(dialog, 1);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    platform::ResetPlatformProfile();
}

class RecordingPoster final : public CommandPoster {
public:
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t,
                         std::uint32_t code, std::uint32_t) override {
        posted.push_back({group, parameter, code});
        return 0;
    }
    std::vector<std::array<std::uint32_t, 3>> posted;
};

// A new local user's property view: each page shown, access periods and a rating applied (5 for
// the first Apply, 1 for times alone, 5 again for a rating), and the stored stream read back by
// olefile.
TEST_F(EditorsUiTest, UserPropertiesApplyPostsTheCommandOfTheChange) {
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Docs", "doc"));
    storage::UserRecord created;
    ASSERT_TRUE(CreateSubjectRecord("kim", 1, {}, {}, created));
    ASSERT_EQ(created.id, 1001u);
    RecordingPoster poster;
    CUserProperties view(prompter_, poster, "ichgroup.dfl");
    view.resize(720, 520);
    view.LoadUser(created, true);
    auto* apply = FindCtrl<QPushButton>(&view, 1076);
    ASSERT_NE(apply, nullptr);
    EXPECT_TRUE(apply->isEnabled());  // a new subject
    const char* names[] = {"CUserAccess",        "CUserGeneral",     "CContentOptions",
                           "CUserSelectFilters", "CRestrictContent", "CTimeOfDay",
                           "CPicsLabels"};
    for (int i = 0; i < kSubjectPages; ++i) {
        view.sheet()->setCurrentIndex(i);
        Screenshot(view, (std::string("CUserProperties_") + names[i]).c_str());
    }
    Click(view, 1076);
    ASSERT_EQ(poster.posted.size(), 1u);
    EXPECT_EQ(poster.posted[0], (std::array<std::uint32_t, 3>{1, 1001, 5}));
    EXPECT_FALSE(apply->isEnabled());

    // Monday 09:00-17:00: times alone post 1.
    auto* time_page = view.findChild<QWidget*>("CTimeOfDay");
    FindCtrl<QCheckBox>(time_page, 1004)->setChecked(true);
    auto* days = FindCtrl<console::CHScrollListBox>(time_page, 1135);
    days->SetCheck(2, true);
    FindCtrl<QTimeEdit>(time_page, 1149)->setTime(QTime(9, 0));
    FindCtrl<QTimeEdit>(time_page, 1150)->setTime(QTime(17, 0));
    Click(*time_page, 1126);
    EXPECT_FALSE(days->GetCheck(2));
    EXPECT_TRUE(apply->isEnabled());
    view.sheet()->setCurrentIndex(5);
    Screenshot(view, "CUserProperties_CTimeOfDay_period");
    Click(view, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 1}));

    // RSACi Violence at 2 and the file type group: 5.
    auto* pics = view.findChild<QWidget*>("CPicsLabels");
    FindCtrl<QCheckBox>(pics, 1004)->setChecked(true);
    auto* categories = FindCtrl<console::CHScrollListBox>(pics, 1114);
    categories->setCurrentRow(3);
    categories->SetCheck(3, true);
    FindCtrl<QSlider>(pics, 1115)->setValue(2);
    EXPECT_EQ(FindCtrl<QLabel>(pics, 1179)->text(), "Killing");
    auto* content = view.findChild<QWidget*>("CContentOptions");
    FindCtrl<QCheckBox>(content, 1453)->setChecked(true);
    FindCtrl<QComboBox>(content, 1448)->setCurrentText("Docs");
    view.sheet()->setCurrentIndex(6);
    Screenshot(view, "CUserProperties_CPicsLabels_rated");
    Click(view, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 5}));

    // Block All Access disables the six other pages.
    view.sheet()->setCurrentIndex(0);
    FindCtrl<QRadioButton>(&view, 1186)->setChecked(true);
    for (int i = 1; i < kSubjectPages; ++i) EXPECT_FALSE(view.sheet()->isTabEnabled(i)) << i;
    Screenshot(view, "CUserProperties_block_all");

    if (::access(PYTHON3, X_OK) != 0) return;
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
    EXPECT_NE(out.find("6 1 1 (2304, 4352)"), std::string::npos) << out;
    EXPECT_NE(out.find("1 True True"), std::string::npos) << out;
    EXPECT_NE(out.find("1 b'Docs'"), std::string::npos) << out;
}

class BlockHost final : public OptimizationHost {
public:
    std::span<std::uint8_t> Block() override { return block; }
    storage::AdapterGroup* Group(std::uint32_t id) override { return id == 1 ? &internet : &lan; }
    std::uint32_t Signal(std::uint32_t group, std::uint32_t, std::uint32_t, std::uint32_t code,
                         std::uint32_t) override {
        posted.push_back({group, code});
        return 0;
    }
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(687098, 0);
    storage::AdapterGroup internet, lan;
    std::vector<std::array<std::uint32_t, 2>> posted;
};

// The configuration view: the password changed through its page (root's protected settings), the
// optimisations saved through theirs.
TEST_F(EditorsUiTest, PreferencesChangePasswordAndOptimizations) {
    if (::geteuid() != 0) GTEST_SKIP() << "the console password is in root's protected settings";
    BlockHost host;
    host.internet.group_id = host.internet.group_type = 1;
    host.lan.group_id = host.lan.group_type = 2;
    LogLimitsBlock stored;
    stored.files = {500000, 10000, 0};
    stored.lan = {16, 300, 50};
    stored.internet = {64, 31, 8};
    ASSERT_TRUE(WriteLogLimitsBlock(stored, host.block));
    CPreferences view(
        prompter_, host, [] { return true; }, nullptr);
    view.resize(640, 480);
    Screenshot(view, "CPreferences_CSystemConfig");

    view.sheet()->setCurrentIndex(1);
    auto* password = view.findChild<QWidget*>("CPassword");
    auto* save = FindCtrl<QPushButton>(password, 1183);
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(FindCtrl<QLineEdit>(password, 1181), "s3cret");
    EXPECT_TRUE(save->isEnabled());
    Type(*password, 1182, "s3cret");
    Screenshot(view, "CPreferences_CPassword");
    save->click();
    EXPECT_EQ(prompter_.last(), "Password was changed sucessfully");
    EXPECT_TRUE(FindCtrl<QLineEdit>(password, 1181)->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(CheckConsolePassword("s3cret").accepted);
    EXPECT_FALSE(CheckConsolePassword("").accepted);

    view.sheet()->setCurrentIndex(2);
    auto* optimization = view.findChild<QWidget*>("COptimization");
    auto* lan_activity = FindCtrl<QSpinBox>(optimization, 1466);
    ASSERT_NE(lan_activity, nullptr);
    EXPECT_EQ(lan_activity->value(), 4);
    EXPECT_EQ(FindCtrl<QLineEdit>(optimization, 1476)->text(), "Large");
    EXPECT_EQ(FindCtrl<QLineEdit>(optimization, 1470)->text(), "500 MB");
    FindCtrl<QSpinBox>(optimization, 1461)->setValue(3);
    Screenshot(view, "CPreferences_COptimization");
    Click(*optimization, 1183);
    EXPECT_EQ(host.posted, (std::vector<std::array<std::uint32_t, 2>>{{1, 58}, {2, 58}}));
    const auto written = ReadLogLimitsBlock(host.block).value();
    EXPECT_EQ(written.files[1], 100000u);
    EXPECT_EQ(written.lan[1], 541u);
    EXPECT_EQ(prompter_.last(), "New settings will be effective when the service is restarted");
}

class MemoryRules final : public TrafficRuleStore {
public:
    std::optional<std::vector<storage::TrafficRule>> Load() override { return rules; }
    bool Store(const std::vector<storage::TrafficRule>& stored) override {
        rules = stored;
        return true;
    }
    std::vector<std::string> Names(std::uint32_t type) override {
        if (type == kTypeService) return {"Web", "Mail"};
        if (type == kTypeApplication) return {"Browsers"};
        return {"Office"};
    }
    std::vector<storage::TrafficRule> rules;
};

TEST_F(EditorsUiTest, TrafficRatePageAddsEditsMovesAndApplies) {
    MemoryRules store;
    RecordingPoster poster;
    CSecAdvPage page(false, prompter_, poster, store);
    page.resize(900, 520);
    auto* service = FindCtrl<QComboBox>(&page, 1402);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->currentText(), "<All>");
    EXPECT_EQ(FindCtrl<QComboBox>(&page, 1401)->count(), 1);  // "Rate" only
    Click(page, 1413);
    EXPECT_EQ(prompter_.last(), "Rate rule should have valid In/Out Rates");
    for (const char* name : {"Web", "Mail"}) {
        service->setCurrentText(name);
        Type(page, 1408, "64");
        Click(page, 1413);
    }
    ASSERT_EQ(page.list().rules().size(), 2u);
    service->setCurrentText("Web");
    Type(page, 1408, "64");
    Click(page, 1413);
    EXPECT_EQ(prompter_.last(), "This entry already exists in the list");
    // Choosing an application group forces Local Network to "<All>" and disables it.
    FindCtrl<QComboBox>(&page, 1403)->setCurrentText("Browsers");
    EXPECT_FALSE(FindCtrl<QComboBox>(&page, 1404)->isEnabled());

    auto* list = FindCtrl<console::CFullRowListCtrl>(&page, 1415);
    list->setCurrentIndex(list->model()->index(1, 0));
    Click(page, 1416);  // Up
    EXPECT_STREQ(page.list().rules()[0].service, "Mail");
    list->setCurrentIndex(list->model()->index(1, 0));
    Click(page, 1419);  // Edit
    EXPECT_EQ(FindCtrl<QPushButton>(&page, 1413)->text(), "Edit");
    Type(page, 1409, "16");
    Screenshot(page, "CSecAdvPage_rate_editing");
    Click(page, 1413);
    EXPECT_EQ(std::uint32_t{page.list().rules()[1].outbound_rate_kbps}, 16u);
    EXPECT_EQ(std::uint32_t{page.list().rules()[1].list_position}, 1u);
    Click(page, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{0, 0, 61}));
    EXPECT_EQ(store.rules.size(), 2u);
    Screenshot(page, "CSecAdvPage_rate");

    CSecAdvPage firewall(true, prompter_, poster, store);
    firewall.resize(900, 520);
    EXPECT_EQ(FindCtrl<QComboBox>(&firewall, 1400)->currentText(), "Inbound");
    EXPECT_EQ(FindCtrl<QComboBox>(&firewall, 1401)->currentText(), "Deny");
    Screenshot(firewall, "CSecAdvPage_firewall");
}

TEST_F(EditorsUiTest, PacketMarkingDialogGivesTheCode) {
    CPktMarkingDlg dialog(prompter_, 0);
    auto* code_points = FindCtrl<QComboBox>(&dialog, 1490);
    code_points->setCurrentText("AF21");
    Screenshot(dialog, "CPktMarkingDlg");
    Click(dialog, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.code(), 18);

    CPktMarkingDlg tos(prompter_, 0);
    code_points = FindCtrl<QComboBox>(&tos, 1490);
    code_points->setCurrentText("5");
    Click(tos, 1);
    EXPECT_EQ(prompter_.last(), "Invalid DSCP value!");
    FindCtrl<QRadioButton>(&tos, 1489)->setChecked(true);
    FindCtrl<QComboBox>(&tos, 1491)->setCurrentText("Flash");
    FindCtrl<console::CHScrollListBox>(&tos, 1492)->SetCheck(0, true);  // Delay
    Screenshot(tos, "CPktMarkingDlg_tos");
    Click(tos, 1);
    EXPECT_EQ(tos.code(), 0x70);
}

TEST_F(EditorsUiTest, InternetSecurityPageAppliesAndPostsItsCommands) {
    storage::AdapterGroup group;
    group.group_id = group.group_type = 1;
    group.trust_settings = {0, 1, 30, 42, 0, 1, 1};
    RecordingPoster poster;
    MemoryRules rules;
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
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(1));
    EXPECT_TRUE(stored.block_unsolicited);

    FindCtrl<QCheckBox>(page, 1420)->setChecked(true);
    Click(*page, 1076);
    EXPECT_EQ(poster.posted.size(), 3u);
    EXPECT_EQ(poster.posted[2], (std::array<std::uint32_t, 3>{1, 0, 2}));

    auto* timeout = FindCtrl<QLineEdit>(page, 1426);
    timeout->clear();
    QTest::keyClicks(timeout, "121");
    EXPECT_EQ(prompter_.last(), "Timeout value should be between (0 and 120)");
    Click(*page, 1076);
    EXPECT_EQ(poster.posted.size(), 3u);
    EXPECT_EQ(std::uint32_t{group.trust_settings.prompt_timeout}, 30u);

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
    storage::InitTrustRecord(stored);
    ASSERT_TRUE(MakeTrustRecord(dir + "/Stored.exe", stored));
    stored.state = kTrustAllowed;
    storage::TrustList list;
    list.name = "Default Trusted";
    list.records.insert(stored);
    ASSERT_EQ(storage::SaveTrustList(storage::kTrustFile, list), 0u);

    BlockHost host;
    const std::uint32_t count = 1000;
    std::memcpy(host.block.data() + 607194, &count, sizeof count);
    for (int i = 0; i < 2; ++i) {
        storage::TrustRecord service;
        storage::InitTrustRecord(service);
        std::snprintf(service.name, sizeof service.name, "svc%d", i);
        std::snprintf(service.path, sizeof service.path, "/opt/svc%d", i);
        std::snprintf(service.key, sizeof service.key, "%032d", i);
        std::memcpy(host.block.data() + 607198 + static_cast<std::size_t>(i) * 1598, &service,
                    sizeof service);
    }
    chooser_.next_file = dir + "/Added.exe";
    CTrustListDlg dialog(prompter_, host, chooser_);
    EXPECT_EQ(host.posted.front(), (std::array<std::uint32_t, 2>{1, 62}));
    // The table's two filled slots of the 50 read, and the stored one.
    EXPECT_EQ(dialog.list().records().size(), 3u);
    EXPECT_FALSE(dialog.list().modified());
    Click(dialog, 1419);  // New
    EXPECT_TRUE(dialog.list().modified());
    Click(dialog, 1353);  // Verify: the service's made-up digests fail
    EXPECT_EQ(dialog.failed().size(), 2u);
    Screenshot(dialog, "CTrustListDlg");

    prompter_.answers = {false};
    Click(dialog, 2);                 // Close
    EXPECT_TRUE(dialog.isVisible());  // "No" keeps it open
    Click(dialog, 1);                 // Apply
    EXPECT_EQ(host.posted.back(), (std::array<std::uint32_t, 2>{1, 60}));
    EXPECT_FALSE(dialog.list().modified());
    storage::TrustList reread;
    ASSERT_EQ(storage::LoadTrustList(storage::kTrustFile, "Default Trusted", reread), 0u);
    EXPECT_EQ(reread.records.size(), 4u);
    Click(dialog, 2);  // Close
    EXPECT_FALSE(dialog.isVisible());
}

// The row of a name and type in a group list, -1 when none.
int RowOf(CFullRowListCtrl* list, const QString& name, const QString& type) {
    for (int r = 0; r < list->GetItemCount(); ++r) {
        if (list->GetItemText(r, 0) == name && list->GetItemText(r, 1) == type) return r;
    }
    return -1;
}

int RowOf(console::CHScrollListBox* list, const QString& name) {
    for (int r = 0; r < list->count(); ++r) {
        if (list->item(r)->text() == name) return r;
    }
    return -1;
}

// The Application Control, Web Filters and Erase Content pages of a local user edited through
// their controls and applied; a computer group is offered no application groups.
TEST_F(EditorsUiTest, GroupPagesEditTheirSections) {
    AppGroupEditor games(prompter_);
    games.AddRows({AppRow{"true", "/bin/true", ""}});
    ASSERT_TRUE(games.Save("Games", false)) << prompter_.last();
    storage::UrlCategory kids;
    kids.name = "Kids";
    kids.urls = {"kids.example"};
    ASSERT_TRUE(kids.Save());
    storage::ContentCategory drugs = storage::OpenWebContentCategory("", "");
    drugs.name = "Drugs";
    drugs.index1 = {"weed"};
    ASSERT_EQ(drugs.Save(), 0u);
    storage::ContentCategory mixed = storage::OpenWebContentCategory("", "");
    mixed.name = "Mixed";
    mixed.deny_url = {"deny.example"};
    ASSERT_EQ(mixed.Save(), 0u);
    storage::ContentCategory slang = storage::OpenEraseCategory("", "");
    slang.name = "Slang";
    slang.erase1 = {"darn"};
    ASSERT_EQ(slang.Save(), 0u);

    storage::UserRecord created;
    ASSERT_TRUE(CreateSubjectRecord("kim", 1, {}, {}, created));
    RecordingPoster poster;
    CUserProperties view(prompter_, poster, "ichgroup.dfl");
    view.resize(760, 540);
    view.LoadUser(created, true);
    Click(view, 1076);  // the first Apply
    ASSERT_EQ(poster.posted.size(), 1u);

    // Application Control: Games in No Access cannot also be checked in Full Access.
    auto* general = view.findChild<CUserGeneral*>("CUserGeneral");
    ASSERT_NE(general, nullptr);
    auto* full = FindCtrl<CFullRowListCtrl>(general, 1190);
    auto* none = FindCtrl<CFullRowListCtrl>(general, 1276);
    const int games_row = RowOf(none, "Games", "Application");
    ASSERT_GE(games_row, 0);
    EXPECT_GE(RowOf(full, "Web", "Service"), 0);  // the built-in services
    none->SetCheck(games_row, true);
    full->SetCheck(games_row, true);
    EXPECT_FALSE(full->GetCheck(games_row));
    // Sorting one list by "Type" keeps every check on its own group.
    emit full->header()->sectionClicked(1);
    emit full->header()->sectionClicked(1);
    EXPECT_EQ(full->GetItemText(0, 1), "Service");
    const int web_row = RowOf(full, "Web", "Service");
    full->SetCheck(web_row, true);
    const auto& lists = general->model().lists();
    const auto web = std::find(lists.rows.begin(), lists.rows.end(), GroupRow{"Web", "Service"});
    ASSERT_NE(web, lists.rows.end());
    EXPECT_TRUE(lists.first[static_cast<std::size_t>(web - lists.rows.begin())]);
    view.sheet()->setCurrentIndex(1);
    Screenshot(view, "CUserProperties_CUserGeneral_edited");

    // Web Filters: Kids allowed is disabled in Block; Mixed (URL items) is not offered.
    auto* filters = view.findChild<CUserSelectFilters*>("CUserSelectFilters");
    auto* allow_groups = FindCtrl<console::CHScrollListBox>(filters, 1190);
    auto* block_groups = FindCtrl<console::CHScrollListBox>(filters, 1191);
    auto* content = FindCtrl<console::CHScrollListBox>(filters, 1192);
    ASSERT_EQ(RowOf(content, "Mixed"), -1);
    ASSERT_GE(RowOf(content, "Drugs"), 0);
    const int kids_row = RowOf(allow_groups, "Kids");
    ASSERT_GE(kids_row, 0);
    allow_groups->SetCheck(kids_row, true);
    EXPECT_FALSE(block_groups->item(kids_row)->flags() & Qt::ItemIsEnabled);
    block_groups->SetCheck(kids_row, true);
    EXPECT_FALSE(block_groups->GetCheck(kids_row));
    content->SetCheck(RowOf(content, "Drugs"), true);
    FindCtrl<QPlainTextEdit>(filters, 1176)->setPlainText(" bad.example \n\n");
    FindCtrl<QPlainTextEdit>(filters, 1175)->setPlainText("school.example");
    view.sheet()->setCurrentIndex(3);
    Screenshot(view, "CUserProperties_CUserSelectFilters_edited");
    FindCtrl<QCheckBox>(filters, 1477)->setChecked(true);
    EXPECT_FALSE(block_groups->isVisible());
    Screenshot(view, "CUserProperties_CUserSelectFilters_strict");
    FindCtrl<QCheckBox>(filters, 1477)->setChecked(false);

    // Erase Content: phrases, an erase category and Games in both directions.
    auto* erase = view.findChild<CRestrictContent*>("CRestrictContent");
    FindCtrl<QPlainTextEdit>(erase, 1133)->setPlainText("  secret \n\nmy address\n");
    auto* categories = FindCtrl<console::CHScrollListBox>(erase, 1279);
    categories->SetCheck(RowOf(categories, "Slang"), true);
    for (const std::uint32_t id : {1277u, 1339u}) {
        auto* list = FindCtrl<CFullRowListCtrl>(erase, id);
        list->SetCheck(RowOf(list, "Games", "Application"), true);
    }
    view.sheet()->setCurrentIndex(4);
    Screenshot(view, "CUserProperties_CRestrictContent_edited");

    EXPECT_TRUE(FindCtrl<QPushButton>(&view, 1076)->isEnabled());
    Click(view, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 5}));
    storage::UserRecord stored;
    ASSERT_EQ(storage::GetUserRecord(1001, stored), 0u);
    EXPECT_EQ(stored.no_access_app_groups, (std::vector<std::string>{"Games"}));
    EXPECT_TRUE(stored.full_access_app_groups.empty());
    EXPECT_EQ(stored.full_access_services, (std::vector<std::string>{"Web"}));
    EXPECT_EQ(stored.allowed_site_groups, (std::vector<std::string>{"Kids"}));
    EXPECT_TRUE(stored.blocked_site_groups.empty());
    EXPECT_EQ(stored.blocked_sites, (std::vector<std::string>{"bad.example"}));
    EXPECT_EQ(stored.allowed_sites, (std::vector<std::string>{"school.example"}));
    EXPECT_EQ(stored.web_content_groups, (std::vector<std::string>{"Drugs"}));
    EXPECT_EQ(stored.outgoing_erase_phrases, (std::vector<std::string>{"secret", "my address"}));
    EXPECT_EQ(stored.erase_content_groups, (std::vector<std::string>{"Slang"}));
    EXPECT_EQ(stored.outgoing_erase_app_groups, (std::vector<std::string>{"Games"}));
    EXPECT_EQ(stored.incoming_erase_app_groups, (std::vector<std::string>{"Games"}));

    // A web site group added elsewhere shows when the page is shown again.
    storage::UrlCategory news;
    news.name = "News";
    news.urls = {"news.example"};
    ASSERT_TRUE(news.Save());
    RaiseGroupChangeCounter();
    view.sheet()->setCurrentIndex(0);
    view.sheet()->setCurrentIndex(3);
    EXPECT_GE(RowOf(allow_groups, "News"), 0);
    EXPECT_TRUE(allow_groups->GetCheck(RowOf(allow_groups, "Kids")));
    EXPECT_FALSE(FindCtrl<QPushButton>(&view, 1076)->isEnabled());
    // So does a file type group on the Content Control page.
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Docs", "doc"));
    RaiseGroupChangeCounter();
    view.sheet()->setCurrentIndex(2);
    EXPECT_GE(FindCtrl<QComboBox>(&view, 1448)->findText("Docs"), 0);

    // A computer group is offered services only.
    storage::UserRecord lab;
    ASSERT_TRUE(CreateSubjectRecord("lab", 2, {0x0A000001, 0, 0, 0}, {}, lab));
    CUserProperties lab_view(prompter_, poster, "ichgroup.dfl");
    lab_view.LoadUser(lab, true);
    auto* lab_full = FindCtrl<CFullRowListCtrl>(lab_view.findChild<CUserGeneral*>(), 1190);
    EXPECT_EQ(RowOf(lab_full, "Games", "Application"), -1);
    EXPECT_GE(RowOf(lab_full, "Web", "Service"), 0);
}

// The trust list's Find adds what Find Applications chose, to be asked about; header clicks sort
// it for the whole console run; rows carry the state's icon and the program's.
TEST_F(EditorsUiTest, TrustListFindsSortsAndShowsIcons) {
    const std::string dir = Scratch("trust_find");
    for (const char* name : {"alpha", "Beta", "gamma"}) std::ofstream(dir + "/" + name) << name;
    BlockHost host;
    CTrustListDlg dialog(prompter_, host, chooser_);
    dialog.run_find = [&]() -> std::optional<std::vector<AppRow>> {
        return std::vector<AppRow>{{"alpha", dir + "/alpha", ""},
                                   {"Beta", dir + "/Beta", ""},
                                   {"gamma", dir + "/gamma", ""}};
    };
    Click(dialog, 1260);  // Find
    ASSERT_EQ(dialog.list().records().size(), 3u);
    EXPECT_TRUE(dialog.list().modified());
    auto* rows = dialog.rows();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(rows->GetItemText(r, 0), "Ask");

    // Allow Beta; then "Trusted" ascending puts it first, a second click last.
    std::size_t beta = 0;
    while (beta < 3 && rows->GetItemText(static_cast<int>(beta), 1) != "Beta") ++beta;
    ASSERT_LT(beta, 3u);
    rows->selectionModel()->select(rows->model()->index(static_cast<int>(beta), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dialog.SetSelectedState(kTrustAllowed);
    emit rows->header()->sectionClicked(0);
    EXPECT_EQ(rows->GetItemText(0, 1), "Beta");
    emit rows->header()->sectionClicked(0);
    EXPECT_EQ(rows->GetItemText(2, 1), "Beta");
    emit rows->header()->sectionClicked(1);  // by description, case aside
    EXPECT_EQ(rows->GetItemText(0, 1), "alpha");
    EXPECT_EQ(rows->GetItemText(1, 1), "Beta");
    EXPECT_FALSE(rows->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_FALSE(rows->model()->index(0, 1).data(Qt::DecorationRole).value<QIcon>().isNull());
    Screenshot(dialog, "CTrustListDlg_sorted");

    // A rebuilt file gets its new digest from "Recalc Digest".
    std::ofstream(dir + "/gamma") << "gamma, rebuilt";
    rows->selectionModel()->clearSelection();
    rows->selectionModel()->select(rows->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::string old_key = dialog.shown_keys()[2];
    dialog.RecalcSelected();
    EXPECT_NE(dialog.shown_keys()[2], old_key);
    storage::TrustRecord check;
    storage::InitTrustRecord(check);
    ASSERT_TRUE(MakeTrustRecord(dir + "/gamma", check));
    EXPECT_EQ(dialog.shown_keys()[2], TrustKey(check));
}

// The traffic rules of the Internet list, in the group file.
class StoredRules final : public TrafficRuleStore {
public:
    std::optional<std::vector<storage::TrafficRule>> Load() override { return table_->lists[0]; }
    bool Store(const std::vector<storage::TrafficRule>& rules) override {
        table_->lists[0] = rules;
        return table_->Save() == 0;
    }
    std::vector<std::string> Names(std::uint32_t type) override {
        return type == kTypeService ? std::vector<std::string>{"Web", "Mail"}
                                    : std::vector<std::string>{};
    }

private:
    std::shared_ptr<storage::TrafficRuleTable> table_ = storage::GetTrafficRuleTable();
};

// What the pages store, read by python3-olefile and by nfxcfgdump: the traffic rules
// ("ichtm.dat"), the proxy ports ("ichenv.dat"), the optimisations (the Internet adapter group,
// "adap_1.agp") and a third local user's record ("ichu1003.dat").
TEST_F(EditorsUiTest, OutsideReadersSeeWhatThePagesStored) {
    StoredRules rules;
    RecordingPoster poster;
    CSecAdvPage traffic(false, prompter_, poster, rules);
    auto* service = FindCtrl<QComboBox>(&traffic, 1402);
    for (const char* name : {"Web", "Mail"}) {
        service->setCurrentText(name);
        Type(traffic, 1408, "64");
        Click(traffic, 1413);
    }
    Click(traffic, 1076);
    ASSERT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{0, 0, 61})) << prompter_.last();

    BlockHost host;
    host.internet.group_id = host.internet.group_type = 1;
    host.lan.group_id = host.lan.group_type = 2;
    host.internet.group_name = "Internet";
    host.lan.group_name = "LAN";
    {
        CPreferences view(
            prompter_, host, [] { return true; }, nullptr);
        view.sheet()->setCurrentIndex(2);
        auto* optimization = view.findChild<QWidget*>("COptimization");
        FindCtrl<QSpinBox>(optimization, 1461)->setValue(3);
        Click(*optimization, 1183);
        ASSERT_EQ(host.posted.size(), 2u);
    }

    {
        CProxyPortsDlg ports(prompter_);
        Type(ports, 1441, "3128");
        Click(ports, 1443);
        Click(ports, 1);
        ASSERT_EQ(ports.result(), QDialog::Accepted) << prompter_.last();
    }

    storage::UserRecord user;
    for (const char* name : {"ann", "bob", "cy"}) {
        ASSERT_TRUE(CreateSubjectRecord(name, 1, {}, {}, user));
    }
    ASSERT_EQ(user.id, 1003u);
    CUserProperties view(prompter_, poster, "ichgroup.dfl");
    view.LoadUser(user, true);
    auto* filters = view.findChild<CUserSelectFilters*>();
    FindCtrl<QPlainTextEdit>(filters, 1176)->setPlainText("bad.example\nworse.example");
    FindCtrl<QPlainTextEdit>(view.findChild<CRestrictContent*>(), 1133)->setPlainText("secret");
    Click(view, 1076);
    ASSERT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1003, 5}));

    if (::access(PYTHON3, X_OK) != 0) GTEST_SKIP() << "no python3";
    const std::string script =
        "import olefile,struct,sys\n"
        "g=olefile.OleFileIO(sys.argv[1])\n"
        "t=g.openstream('ichtm.dat').read()\n"
        "v,n=struct.unpack_from('<II',t,0)\n"
        "so=int(sys.argv[3])\n"
        "names=[t[8+i*1049+so:8+i*1049+so+255].split(b'\\0')[0].decode() for i in range(n)]\n"
        "print('rules', v, n, (len(t)-12)//1049, ' '.join(names))\n"
        "u=g.openstream('ichu1003.dat').read()\n"
        "def sec(i):\n"
        "  off,ln=struct.unpack_from('<II',u,16+8*i)\n"
        "  return u[off:off+ln]\n"
        "print('user', struct.unpack_from('<I',sec(10))[0], sec(14).decode(),"
        " [s.decode() for s in sec(0).split(b'\\0') if s], [s.decode() for s in "
        "sec(4).split(b'\\0') if s])\n"
        "e=g.openstream('ichenv.dat').read()\n"
        "v,n=struct.unpack_from('<II',e,0)\n"
        "print('ports', v, n, ' '.join('%d-%d' % (r & 0xffff, r >> 16) for r in "
        "struct.unpack_from('<%dI' % n, e, 8)))\n"
        "a=g.openstream('adap_1.agp').read()\n"
        "i=a.find(b'Log Optimizations')\n"
        "print('logs', i > 0, struct.unpack('<III', a[a.find(struct.pack('<III',*[int(x) for x in "
        "sys.argv[4:7]])):][:12]))\n";
    const std::string path = ::testing::TempDir() + "read_pages.py";
    std::ofstream(path) << script;
    const auto& files = host.internet.log_sizes;
    const std::string out = RunCommand(
        std::string(PYTHON3) + " " + path + " " + HomeFile("ichgroup.dfl") + " " + "- " +
        std::to_string(offsetof(storage::TrafficRule, service)) + " " + std::to_string(files[0]) +
        " " + std::to_string(files[1]) + " " + std::to_string(files[2]) + " 2>&1");
    EXPECT_NE(out.find("rules 2 2 2 Web Mail"), std::string::npos) << out;
    EXPECT_NE(out.find("user 1003 cy ['bad.example', 'worse.example'] ['secret']"),
              std::string::npos)
        << out;
    const std::string logs = "logs True (" + std::to_string(files[0]) + ", " +
                             std::to_string(files[1]) + ", " + std::to_string(files[2]) + ")";
    EXPECT_NE(out.find(logs), std::string::npos) << out;
    EXPECT_EQ(files[1], 100000u);
    EXPECT_NE(out.find("ports 2 6 80-80 8080-8080 20-21 443-443 110-110 3128-3128"),
              std::string::npos)
        << out;

    const std::string dump =
        RunCommand(std::string(NFX_CFGDUMP) + " " + HomeFile("ichgroup.dfl") + " 2>&1");
    for (const std::string& expected :
         {std::string("proxy ports 80, 8080, 20-21, 443, 110, 3128"),
          std::string("adapter group 1: 2 rules"), std::string("service \"Web\""),
          std::string("service \"Mail\""), std::string("\"bad.example\""),
          std::string("\"worse.example\""), std::string("\"secret\""),
          "record \"Log Optimizations\" (12 bytes): [" + std::to_string(files[0]) + ", " +
              std::to_string(files[1]) + ", " + std::to_string(files[2]) + "]"}) {
        EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
    }
}

}  // namespace
}  // namespace nfx::editors
