// The group pages of a user's properties and the trust list's search, offscreen, and what the
// pages stored as outside readers (python3-olefile, gsf) see it. Screenshots go to the build
// folder.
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

// Both columns must match, since an application group and a service could carry the same name. The
// answer is a row as shown at that moment, so look it up again after a sort or a refill. The first
// match wins.
int RowOf(CFullRowListCtrl* list, const QString& name, const QString& type) {
    for (int r = 0; r < list->GetItemCount(); ++r) {
        if (list->GetItemText(r, 0) == name && list->GetItemText(r, 1) == type) return r;
    }
    return -1;
}

// The same search for a check list, by its text alone. Callers that pass the result straight to
// SetCheck count on the name being there, as -1 is no row.
int RowOf(console::CHScrollListBox* list, const QString& name) {
    for (int r = 0; r < list->count(); ++r) {
        if (list->item(r)->text() == name) return r;
    }
    return -1;
}

// The Application Control, Web Filters and Erase Content pages of a local user edited through
// their controls and applied; a computer group is offered no application groups.
TEST_F(EditorsUiTest, GroupPagesEditTheirSections) {
    // The groups and categories are saved before the view is built, so that its pages find them
    // when they fill their lists. One added later needs the change counter raised, as is done near
    // the end of this test.
    AppGroupEditor games(prompter_);
    games.AddRows({AppRow{"true", "/bin/true", ""}});
    ASSERT_TRUE(games.Save("Games", false)) << prompter_.last();
    storage::UrlCategory kids;
    kids.name = "Kids";
    kids.urls = {"kids.example"};
    // Save of a UrlCategory returns true on success, while that of a ContentCategory returns 0,
    // hence the two kinds of assertion in this block.
    ASSERT_TRUE(kids.Save());
    storage::ContentCategory drugs = storage::OpenWebContentCategory("", "");
    drugs.name = "Drugs";
    drugs.index1 = {"weed"};
    ASSERT_EQ(drugs.Save(), 0u);
    storage::ContentCategory mixed = storage::OpenWebContentCategory("", "");
    mixed.name = "Mixed";
    // This category holds a denied URL where Drugs holds an index word. That difference keeps
    // Mixed off the Web Filters page below.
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
    // A new subject can be applied without an edit. Doing it here leaves Apply disabled
    // afterwards, so that finding it enabled further down can only come from the edits made in
    // between.
    Click(view, 1076);  // the first Apply
    ASSERT_EQ(poster.posted.size(), 1u);

    // Application Control: Games in No Access cannot also be checked in Full Access.
    auto* general = view.findChild<CUserGeneral*>("CUserGeneral");
    ASSERT_NE(general, nullptr);
    auto* full = FindCtrl<CFullRowListCtrl>(general, 1190);
    auto* none = FindCtrl<CFullRowListCtrl>(general, 1276);
    // The row is looked up in the No Access list but used on both. This holds only while both
    // lists show the same order, so it must come before the header clicks.
    const int games_row = RowOf(none, "Games", "Application");
    ASSERT_GE(games_row, 0);
    EXPECT_GE(RowOf(full, "Web", "Service"), 0);  // the built-in services
    none->SetCheck(games_row, true);
    // The second check is refused rather than moved: Games stays in No Access, and the stored
    // record below has it there and not in Full Access.
    full->SetCheck(games_row, true);
    EXPECT_FALSE(full->GetCheck(games_row));
    // Sorting one list by "Type" keeps every check on its own group.
    emit full->header()->sectionClicked(1);
    // The first click sorts upwards and the second downwards, so "Service" comes before
    // "Application" and row 0 must be a service.
    emit full->header()->sectionClicked(1);
    EXPECT_EQ(full->GetItemText(0, 1), "Service");
    // The sort has moved the rows, so the row of Web is looked up anew. A row number from before
    // the sort would check another group.
    const int web_row = RowOf(full, "Web", "Service");
    full->SetCheck(web_row, true);
    // The model keeps its rows and the check flags in parallel vectors with an order of their own.
    // The position of Web in rows is therefore the index of its flag in first, whatever row the
    // sorted list shows it in.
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
    // One row number serves the allow and the block list, as both show the same site groups in the
    // same order.
    const int kids_row = RowOf(allow_groups, "Kids");
    ASSERT_GE(kids_row, 0);
    allow_groups->SetCheck(kids_row, true);
    // Checking Kids on one side clears the enabled flag of its item on the other. The SetCheck
    // that follows shows that a disabled row also refuses a check made from code.
    EXPECT_FALSE(block_groups->item(kids_row)->flags() & Qt::ItemIsEnabled);
    block_groups->SetCheck(kids_row, true);
    EXPECT_FALSE(block_groups->GetCheck(kids_row));
    content->SetCheck(RowOf(content, "Drugs"), true);
    // The page trims each line and drops the blank ones: " bad.example " followed by empty lines
    // is stored as the single entry "bad.example".
    FindCtrl<QPlainTextEdit>(filters, 1176)->setPlainText(" bad.example \n\n");
    FindCtrl<QPlainTextEdit>(filters, 1175)->setPlainText("school.example");
    view.sheet()->setCurrentIndex(3);
    Screenshot(view, "CUserProperties_CUserSelectFilters_edited");
    // Qt reports a widget on a tab that is not showing as not visible, so the expectation tells
    // something about this box only while the filters page is the current one.
    FindCtrl<QCheckBox>(filters, 1477)->setChecked(true);
    EXPECT_FALSE(block_groups->isVisible());
    Screenshot(view, "CUserProperties_CUserSelectFilters_strict");
    // The box is cleared again so that the group lists are back before Apply and the record
    // checked below is that of the ordinary mode.
    FindCtrl<QCheckBox>(filters, 1477)->setChecked(false);

    // Erase Content: phrases, an erase category and Games in both directions.
    auto* erase = view.findChild<CRestrictContent*>("CRestrictContent");
    // Three things are tried at once: spaces around a phrase go, an empty line gives no phrase,
    // and the space inside "my address" stays. Two phrases are stored.
    FindCtrl<QPlainTextEdit>(erase, 1133)->setPlainText("  secret \n\nmy address\n");
    auto* categories = FindCtrl<console::CHScrollListBox>(erase, 1279);
    categories->SetCheck(RowOf(categories, "Slang"), true);
    // The two lists are the two directions of erasing, each with its own rows and checks, so Games
    // is looked up and checked in each one separately.
    for (const std::uint32_t id : {1277u, 1339u}) {
        auto* list = FindCtrl<CFullRowListCtrl>(erase, id);
        list->SetCheck(RowOf(list, "Games", "Application"), true);
    }
    view.sheet()->setCurrentIndex(4);
    Screenshot(view, "CUserProperties_CRestrictContent_edited");

    EXPECT_TRUE(FindCtrl<QPushButton>(&view, 1076)->isEnabled());
    // One Apply stores the edits of all three pages and posts one command for them: 1001 is the id
    // of the user and 5 the command expected for a change of groups and filters.
    Click(view, 1076);
    EXPECT_EQ(poster.posted.back(), (std::array<std::uint32_t, 3>{1, 1001, 5}));
    storage::UserRecord stored;
    // The record is read back from storage, not taken from the view, so the checks below cover
    // both the gathering of the pages' values and the saving.
    ASSERT_EQ(storage::GetUserRecord(1001, stored), 0u);
    EXPECT_EQ(stored.no_access_app_groups, (std::vector<std::string>{"Games"}));
    // One list on the page feeds two fields of the record, divided by the type column: an
    // application row goes to the app groups, a service row to the services. Here the first stays
    // empty, as the check on Games was refused.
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
    // Saving News does not by itself reach the open page. The counter tells the pages that the
    // groups have changed, and they refill when next shown, which is why the tab is switched away
    // and back.
    RaiseGroupChangeCounter();
    view.sheet()->setCurrentIndex(0);
    view.sheet()->setCurrentIndex(3);
    EXPECT_GE(RowOf(allow_groups, "News"), 0);
    // The refill keeps the checks by name, although News may have shifted the rows, and it does
    // not count as an edit: Apply stays disabled.
    EXPECT_TRUE(allow_groups->GetCheck(RowOf(allow_groups, "Kids")));
    EXPECT_FALSE(FindCtrl<QPushButton>(&view, 1076)->isEnabled());
    // So does a file type group on the Content Control page.
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Docs", "doc"));
    RaiseGroupChangeCounter();
    // The last tab change was to page 3, so this one shows the Content Control page anew and makes
    // it refill. findText gives -1 for a missing text, hence the test for 0 or more.
    view.sheet()->setCurrentIndex(2);
    EXPECT_GE(FindCtrl<QComboBox>(&view, 1448)->findText("Docs"), 0);

    // A computer group is offered services only.
    storage::UserRecord lab;
    // The same kind of view is loaded with a subject of type 2 instead of 1. Games exists in
    // storage at this point, so its absence below is due to the type of the subject.
    ASSERT_TRUE(CreateSubjectRecord("lab", 2, {0x0A000001, 0, 0, 0}, {}, lab));
    CUserProperties lab_view(prompter_, poster, "ichgroup.dfl");
    lab_view.LoadUser(lab, true);
    // The search goes by class without an object name, which is enough because it starts from
    // lab_view and so cannot find the page of the first view.
    auto* lab_full = FindCtrl<CFullRowListCtrl>(lab_view.findChild<CUserGeneral*>(), 1190);
    EXPECT_EQ(RowOf(lab_full, "Games", "Application"), -1);
    EXPECT_GE(RowOf(lab_full, "Web", "Service"), 0);
}

// The trust list's Find adds what Find Applications chose, to be asked about; header clicks sort
// it for the whole console run; rows carry the state's icon and the program's.
TEST_F(EditorsUiTest, TrustListFindsSortsAndShowsIcons) {
    const std::string dir = Scratch("trust_find");
    // Each file holds its own name, so the three contents and their digests differ. The unnamed
    // stream is destroyed at the end of the statement, which flushes and closes the file before
    // anything reads it.
    for (const char* name : {"alpha", "Beta", "gamma"}) std::ofstream(dir + "/" + name) << name;
    BlockHost host;
    CTrustListDlg dialog(prompter_, host, chooser_);
    // The hook stands in for the Find Applications dialog, which would otherwise wait for a user.
    // It captures dir by reference, so dir is declared before the dialog and outlives it.
    dialog.run_find = [&]() -> std::optional<std::vector<AppRow>> {
        return std::vector<AppRow>{{"alpha", dir + "/alpha", ""},
                                   {"Beta", dir + "/Beta", ""},
                                   {"gamma", dir + "/gamma", ""}};
    };
    Click(dialog, 1260);  // Find
    ASSERT_EQ(dialog.list().records().size(), 3u);
    EXPECT_TRUE(dialog.list().modified());
    auto* rows = dialog.rows();
    // Programs that come from Find start in the state "Ask" and are not allowed until someone says
    // so.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(rows->GetItemText(r, 0), "Ask");

    // Allow Beta; then "Trusted" ascending puts it first, a second click last.
    std::size_t beta = 0;
    while (beta < 3 && rows->GetItemText(static_cast<int>(beta), 1) != "Beta") ++beta;
    // The search above stops at 3 when no row matches, so this catches a missing Beta before its
    // number is used as a row.
    ASSERT_LT(beta, 3u);
    rows->selectionModel()->select(rows->model()->index(static_cast<int>(beta), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The state is set on the selected rows, so the selection must be made first. Beta is then the
    // one row that differs from the two "Ask" rows, which makes its place after each sort certain.
    dialog.SetSelectedState(kTrustAllowed);
    emit rows->header()->sectionClicked(0);
    EXPECT_EQ(rows->GetItemText(0, 1), "Beta");
    emit rows->header()->sectionClicked(0);
    EXPECT_EQ(rows->GetItemText(2, 1), "Beta");
    // A click on another column starts upwards again. Comparing by character code would put "Beta"
    // first, as a capital B (66) comes before a small a (97).
    emit rows->header()->sectionClicked(1);  // by description, case aside
    EXPECT_EQ(rows->GetItemText(0, 1), "alpha");
    EXPECT_EQ(rows->GetItemText(1, 1), "Beta");
    EXPECT_FALSE(rows->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_FALSE(rows->model()->index(0, 1).data(Qt::DecorationRole).value<QIcon>().isNull());
    Screenshot(dialog, "CTrustListDlg_sorted");

    // A rebuilt file gets its new digest from "Recalc Digest".
    std::ofstream(dir + "/gamma") << "gamma, rebuilt";
    // Without this the earlier selection could remain and be recalculated too. Row 2 is gamma
    // because the list is still sorted by description.
    rows->selectionModel()->clearSelection();
    rows->selectionModel()->select(rows->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The key is copied before the recalculation, as the list is about to change under it.
    // shown_keys follows the order on screen, so index 2 is the same row as the one selected.
    const std::string old_key = dialog.shown_keys()[2];
    dialog.RecalcSelected();
    EXPECT_NE(dialog.shown_keys()[2], old_key);
    storage::TrustRecord check;
    // A changed key alone could still be a wrong one. A second record is therefore made from the
    // rebuilt file, apart from the dialog, and the keys of the two must be equal.
    storage::InitTrustRecord(check);
    ASSERT_TRUE(MakeTrustRecord(dir + "/gamma", check));
    EXPECT_EQ(dialog.shown_keys()[2], TrustKey(check));
}

// The traffic rules of the Internet list, in the group file.
class StoredRules final : public TrafficRuleStore {
public:
    std::optional<std::vector<storage::TrafficRule>> Load() override { return table_->lists[0]; }
    // Puts the rules in place of the whole list and saves the table at once, turning the table's 0
    // for success into true. Load reads from the same table object, so it gives back what was last
    // stored here.
    bool Store(const std::vector<storage::TrafficRule>& rules) override {
        table_->lists[0] = rules;
        return table_->Save() == 0;
    }
    // Names are offered for services only. Any other type gets an empty list, so a rule made with
    // this store can pick nothing but "Web" or "Mail" by name.
    std::vector<std::string> Names(std::uint32_t type) override {
        return type == kTypeService ? std::vector<std::string>{"Web", "Mail"}
                                    : std::vector<std::string>{};
    }

private:
    // Fetched as the object is made and held for its lifetime, so that Load and Store work on one
    // table.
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
    // Each pass chooses a service, types a rate and adds the rule. The rules are only in the
    // page's list until the Apply after the loop stores them.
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
        // The view lives in a block of its own so that it is gone before the next dialog opens.
        // The host outlives it, and its log sizes are read again further down.
        CPreferences view(
            prompter_, host, [] { return true; }, nullptr);
        view.sheet()->setCurrentIndex(2);
        auto* optimization = view.findChild<QWidget*>("COptimization");
        FindCtrl<QSpinBox>(optimization, 1461)->setValue(3);
        Click(*optimization, 1183);
        // One Save posts twice, once for the Internet group and once for the LAN group.
        ASSERT_EQ(host.posted.size(), 2u);
    }

    {
        CProxyPortsDlg ports(prompter_);
        Type(ports, 1441, "3128");
        Click(ports, 1443);
        // The port typed above joins the list with the button before this one; this click accepts
        // the dialog.
        Click(ports, 1);
        ASSERT_EQ(ports.result(), QDialog::Accepted) << prompter_.last();
    }

    storage::UserRecord user;
    // The record is overwritten on each pass, so it ends as that of "cy". The ids count up from
    // 1001, and the third is the one whose stream the script opens by name.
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

    // This comes after the checks that need no outside program, so those run in any case. The skip
    // leaves the test here, and the dump at the end is then not run either.
    if (::access(PYTHON3, X_OK) != 0) GTEST_SKIP() << "no python3";
    // The rules stream starts with a version and a count, 4 bytes each, then records of 1049
    // bytes. The script also works out the count from the length: 8 + 2 * 1049 + 4 = 2110 bytes
    // give (2110 - 12) // 1049 = 2. In the user's stream, entry i of the section table is an
    // offset and a length at 16 + 8 * i. A port range keeps its first port in the low 16 bits, so
    // 20-21 is 21 * 65536 + 20 = 1376276.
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
    // The order of the arguments is fixed by the script: the file is argv[1], "-" fills argv[2],
    // the offset of the service name is argv[3] and the three log sizes are argv[4] to argv[6].
    // Taking the offset from offsetof ties the script to the record's real layout. Error output is
    // joined in, so a Python traceback shows in the failure message.
    const std::string out = RunCommand(
        std::string(PYTHON3) + " " + path + " " + HomeFile("ichgroup.dfl") + " " + "- " +
        std::to_string(offsetof(storage::TrafficRule, service)) + " " + std::to_string(files[0]) +
        " " + std::to_string(files[1]) + " " + std::to_string(files[2]) + " 2>&1");
    // The three numbers are the version, the stored count and the count worked out from the
    // length. The last two must agree.
    EXPECT_NE(out.find("rules 2 2 2 Web Mail"), std::string::npos) << out;
    EXPECT_NE(out.find("user 1003 cy ['bad.example', 'worse.example'] ['secret']"),
              std::string::npos)
        << out;
    // The script looks for the three sizes as one run of 12 bytes. If they are not there, find
    // gives -1, the slice is too short to unpack and the script ends with an error instead of this
    // line.
    const std::string logs = "logs True (" + std::to_string(files[0]) + ", " +
                             std::to_string(files[1]) + ", " + std::to_string(files[2]) + ")";
    EXPECT_NE(out.find(logs), std::string::npos) << out;
    // The text above only proves that the file and the host agree. This pins the value itself, the
    // one that position 3 of the spin box stands for.
    EXPECT_EQ(files[1], 100000u);
    // Version 2 and six ranges: the typed port comes last, after five the dialog already held. A
    // single port is stored as a range with equal ends.
    EXPECT_NE(out.find("ports 2 6 80-80 8080-8080 20-21 443-443 110-110 3128-3128"),
              std::string::npos)
        << out;

    // The same file goes through a second reader, with the same values expected in its own
    // wording.
    const std::string dump =
        RunCommand(std::string(NFX_CFGDUMP) + " " + HomeFile("ichgroup.dfl") + " 2>&1");
    // A braced list in a range for needs elements of one type. The last entry is built by joining
    // and is a std::string, so the literals are wrapped to match it.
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
}  // namespace nfx::editors::ui_test
