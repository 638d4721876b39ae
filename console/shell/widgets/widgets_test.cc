// The console's widgets, offscreen. Screenshots go to the build folder's screenshots/.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "console/shell/widgets/record_select_dlg.h"
#include "console/shell/widgets/sizeable_dlg.h"
#include "console/shell/widgets/static_link.h"
#include "console/shell/widgets/testing/offscreen_test.h"

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::console {
namespace {

class WidgetsTest : public testing::OffscreenTest {};

// A report-like list: 6 columns, columns 1 to 5 hideable, 4 rows.
std::unique_ptr<CFullRowListCtrl> ReportList() {
    auto list = std::make_unique<CFullRowListCtrl>();
    const char* titles[] = {"Application", "Local", "Remote", "Protocol", "Received", "Sent"};
    // The widths run 90, 95, 100 up to 115, all different, so a width that ends up on the wrong
    // column shows.
    for (int c = 0; c < 6; ++c) list->InsertColumn(c, titles[c], 90 + 5 * c);
    // Starts at 1: column 0 stays unhideable, and the header menu test relies on that.
    for (int c = 1; c < 6; ++c) list->SetColumnHideable(c, true);
    for (int r = 0; r < 4; ++r) {
        list->InsertItem(r, QString("/usr/bin/app%1").arg(r));
        // Each text names its own cell, r1c4 for row 1 and real column 4, so a read from the wrong
        // column cannot pass.
        for (int c = 1; c < 6; ++c) list->SetItemText(r, c, QString("r%1c%2").arg(r).arg(c));
    }
    list->resize(600, 160);
    return list;
}

// Hides column 3 and shows it again. The hidden column reports width 0 and still accepts text, and
// both its width of 123 and the new text must be there when it returns.
TEST_F(WidgetsTest, HiddenColumnsKeepTextsAndWidths) {
    auto list = ReportList();
    list->show();
    list->SetColumnWidth(3, 123);
    list->ShowColumn(3, false);
    EXPECT_TRUE(list->header()->isSectionHidden(3));
    EXPECT_EQ(list->GetColumnWidth(3), 0);
    // With column 3 hidden the shown columns are 0, 1, 2, 4 and 5, so position 3 holds real column
    // 4.
    EXPECT_EQ(list->GetRealColumn(3), 4);
    EXPECT_EQ(list->GetItemText(1, 4), "r1c4");  // real column 4, not the fourth shown
    list->SetItemText(2, 3, "set while hidden");
    Screenshot(*list, "list_column_hidden");
    list->ShowColumn(3, true);
    EXPECT_EQ(list->GetColumnWidth(3), 123);
    EXPECT_EQ(list->GetItemText(2, 3), "set while hidden");
    Screenshot(*list, "list_column_shown");
}

TEST_F(WidgetsTest, HeaderMenuGreysColumnsThatCannotHide) {
    auto list = ReportList();
    // The caller owns the menu, hence the unique_ptr. Its actions stand in real column order, one
    // for each column, so actions[3] belongs to column 3.
    std::unique_ptr<QMenu> menu(list->BuildHeaderMenu(nullptr));
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[3]->isEnabled());
    EXPECT_TRUE(actions[3]->isChecked());
    // Triggering a checked action unchecks it, and that has to hide the column in the list itself.
    actions[3]->trigger();
    EXPECT_FALSE(list->IsColumnVisible(3));
    CFullRowListCtrl plain;
    plain.InsertColumn(0, "Name", 100);
    // A single column that was never made hideable leaves nothing to offer, so no menu is built.
    EXPECT_EQ(plain.BuildHeaderMenu(nullptr), nullptr);
}

// Checks the stored state twice: byte for byte for a small list, then by loading it into a second
// list. The first half pins the stored form, so a change there fails even if saving and loading
// still agree with each other.
TEST_F(WidgetsTest, ColumnStateBlobAndRoundTrip) {
    MemoryProfile profile;
    {
        // The list lives only in this block; what is compared afterwards comes from the profile
        // alone.
        CListCtrlEx list;
        list.InsertColumn(0, "A", 10);
        list.InsertColumn(1, "B", 20);
        list.SetColumnHideable(1, true);
        list.SetColumnWidth(0, 120);
        list.SetColumnWidth(1, 33);
        list.ShowColumn(1, false);
        ASSERT_TRUE(list.SaveColumnState(profile, "NetView", "State"));
    }
    const std::vector<std::uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        //
        0x01, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // A: visible, 120, order 0
        0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // B: hidden, 33, order 1
    };
    EXPECT_EQ(profile.GetBinary("NetView", "State"), expected);

    auto list = ReportList();
    list->ShowColumn(2, false);
    // moveSection takes visual positions, so the place of column 5 is looked up first. Visual
    // positions count hidden sections too, so position 1 is not affected by the hidden column 2.
    list->header()->moveSection(list->header()->visualIndex(5), 1);
    list->SetColumnWidth(4, 140);
    ASSERT_TRUE(list->SaveColumnState(profile, "AppView", "State"));
    // A fresh list has all columns shown, column 4 at 110 wide and column 5 last, so none of the
    // expectations below holds unless the state was really loaded.
    auto restored = ReportList();
    ASSERT_TRUE(restored->LoadColumnState(profile, "AppView", "State"));
    EXPECT_FALSE(restored->IsColumnVisible(2));
    EXPECT_EQ(restored->GetColumnWidth(4), 140);
    EXPECT_EQ(restored->header()->visualIndex(5), 1);
}

TEST_F(WidgetsTest, HeaderClicksRecordTheSortState) {
    auto list = ReportList();
    list->show();
    QHeaderView* header = list->header();
    // The middle of the section keeps clear of its edges, where a press would start a column
    // resize instead of a click.
    const QPoint middle(header->sectionViewportPosition(2) + header->sectionSize(2) / 2,
                        header->height() / 2);
    std::vector<std::int32_t> states;
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, middle);
        states.push_back(list->GetSortState());
    }
    // The state is the real column plus one, with the direction as its sign: column 2 gives 3, and
    // each further click on it flips the sign. Counting from one lets column 0 carry a sign as
    // well.
    EXPECT_EQ(states, (std::vector<std::int32_t>{3, -3, 3}));
}

// Finds the point to click for a row's check box. The style itself is asked where it draws the
// indicator, so the test does not depend on one style's margins. The result is in viewport
// coordinates, as visualRect is, and the clicks must therefore go to the viewport.
QPoint CheckIndicatorOf(CListCtrlEx& list, int row) {
    const QModelIndex index = list.model()->index(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.rect = list.visualRect(index);
    // Tells the style that the item has a check box, so that the layout it computes includes one.
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    return list.style()
        ->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &list)
        .center();
}

// Covers clicks on check boxes inside and outside a selection. The clicked row decides the new
// value and the other selected rows take it over; they are not flipped one by one.
TEST_F(WidgetsTest, CheckBoxClicksToggleEverySelectedRow) {
    CFullRowListCtrl list;
    list.SetCheckBoxes(true);
    list.InsertColumn(0, "Program", 200);
    list.InsertColumn(1, "State", 100);
    for (int r = 0; r < 5; ++r) list.InsertItem(r, QString("program %1").arg(r));
    list.resize(320, 180);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    // Gives the selection a mixed start, with row 1 checked and rows 0 and 3 not. Flipping each
    // row by itself would check 0 and 3, so the first click tells the two behaviours apart.
    list.SetCheck(1, true);
    QItemSelection selection;
    for (int row : {0, 1, 3}) {
        selection.select(list.model()->index(row, 0), list.model()->index(row, 1));
    }
    list.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // Row 1 is checked: every selected row takes the opposite.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, CheckIndicatorOf(list, 1));
    EXPECT_FALSE(list.GetCheck(0));
    EXPECT_FALSE(list.GetCheck(1));
    EXPECT_FALSE(list.GetCheck(3));
    // Row 3 is unchecked now, so all three become checked. This also proves that the first click
    // left the selection alone, since rows 0 and 1 could not follow otherwise.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, CheckIndicatorOf(list, 3));
    EXPECT_TRUE(list.GetCheck(0));
    EXPECT_TRUE(list.GetCheck(1));
    EXPECT_TRUE(list.GetCheck(3));
    // An unselected row changes alone.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, CheckIndicatorOf(list, 4));
    EXPECT_TRUE(list.GetCheck(4));
    // Row 2 was neither selected nor clicked, so it must have kept its first state through all
    // three clicks.
    EXPECT_FALSE(list.GetCheck(2));
    Screenshot(list, "list_checks");
}

// Paints a list whose owner colours two of its four rows, then reads single pixels of the picture.
// Row 1 changes only its background and row 2 only its text, while rows 0 and 3 are declined, so
// each way of answering the callback is met.
TEST_F(WidgetsTest, OwnerRowColoursFillTheWholeRow) {
    CFullRowListCtrl list;
    list.SetCheckBoxes(true);
    list.InsertColumn(0, "Program", 160);
    list.InsertColumn(1, "Hidden", 60);
    list.InsertColumn(2, "State", 100);
    list.SetColumnHideable(1, true);
    list.ShowColumn(1, false);
    for (int r = 0; r < 4; ++r) {
        list.InsertItem(r, QString("program %1").arg(r));
        list.SetItemText(r, 2, "state");
    }
    const QColor silver(0xC0, 0xC0, 0xC0);
    const QColor maroon(0x80, 0x00, 0x00);
    std::vector<int> asked;
    // A colour that is not assigned stays as it was passed in, which is how row 2 leaves its
    // background to the list.
    list.SetRowColours([&](int row, QColor& text, QColor& background) {
        asked.push_back(row);
        if (row == 1) background = silver;
        if (row == 2) text = maroon;  // background left as the list's
        return row == 1 || row == 2;
    });
    list.resize(320, 150);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    // Grabs the viewport rather than the whole list, so that picture coordinates match those of
    // visualRect without the header's height.
    const QImage picture = list.viewport()->grab().toImage();
    Screenshot(list, "list_row_colours");
    EXPECT_FALSE(asked.empty());
    const QColor base = list.palette().color(QPalette::Base);
    // Reads one pixel at mid-height of a cell. An offset from 0 up counts from the left edge and a
    // negative one from the right: in a cell covering x 160 to 259, 1 reads 161 and -2 reads 258.
    // Points this near the edges stay off the cell's text.
    auto at = [&](int row, int column, int dx) {
        const QRect cell = list.visualRect(list.model()->index(row, column));
        return picture.pixelColor(dx >= 0 ? cell.left() + dx : cell.right() + dx + 1,
                                  cell.center().y());
    };
    // Row 1 is silver left of its check box (the icon and check-box area) and at the end of a
    // cell behind the hidden column; rows 2 and 3 keep the list's background.
    EXPECT_EQ(at(1, 0, 1), silver);
    EXPECT_EQ(at(1, 2, -2), silver);
    EXPECT_EQ(at(3, 2, -2), base);
    EXPECT_EQ(at(2, 2, -2), base);
    // Row 2's text is drawn in maroon.
    const QRect text = list.visualRect(list.model()->index(2, 2));
    // Where the strokes of the letters fall depends on the font, so the whole cell is searched
    // until one pixel has exactly the owner's colour.
    bool maroon_seen = false;
    for (int x = text.left(); x < text.right() && !maroon_seen; ++x) {
        for (int y = text.top(); y <= text.bottom(); ++y) {
            if (picture.pixelColor(x, y) == maroon) maroon_seen = true;
        }
    }
    EXPECT_TRUE(maroon_seen);
}

// The four resizable dialogs' controls at their template sizes.
struct TemplateControl {
    // Ties the control to its entry in the layout table; SetCtrlId turns it into the name by which
    // the dialog finds the widget.
    std::uint32_t id;
    int width;
    int height;
    // Chooses the widget class that TemplateDialog creates. Dates and lists ignore the text field
    // and fill themselves with fixed content.
    enum Kind { kLabel, kDate, kButton, kCheck, kCombo, kEdit, kList } kind;
    const char* text;
};

// Stands in for a real resizable dialog: it creates the controls as direct children, gives each
// its id and template size, and only then calls InitLayout. That order matters, because the layout
// finds controls by name and captures the sizes they have at that moment.
class TemplateDialog : public CSizeableDlg {
public:
    TemplateDialog(std::span<const LayoutItemDef> table,
                   const std::vector<TemplateControl>& controls, const char* title)
        : CSizeableDlg(table) {
        setWindowTitle(title);
        for (const TemplateControl& c : controls) {
            QWidget* w = nullptr;
            switch (c.kind) {
                case TemplateControl::kLabel:
                    w = new QLabel(c.text, this);
                    break;
                case TemplateControl::kDate:
                    // A fixed date keeps the screenshots the same from day to day.
                    w = new QDateEdit(QDate(2004, 3, 5), this);
                    break;
                case TemplateControl::kButton:
                    w = new QPushButton(c.text, this);
                    break;
                case TemplateControl::kCheck:
                    w = new QCheckBox(c.text, this);
                    break;
                case TemplateControl::kCombo: {
                    auto* combo = new QComboBox(this);
                    combo->addItem(c.text);
                    w = combo;
                    break;
                }
                case TemplateControl::kEdit:
                    w = new QLineEdit(c.text, this);
                    break;
                case TemplateControl::kList: {
                    auto list = new CFullRowListCtrl(this);
                    for (int k = 0; k < 5; ++k)
                        list->InsertColumn(k, QString("Column %1").arg(k), 100);
                    for (int r = 0; r < 6; ++r) list->InsertItem(r, QString("row %1").arg(r));
                    w = list;
                    break;
                }
            }
            SetCtrlId(w, c.id);
            // All controls start on the same corner, so any spread seen later is the work of the
            // layout.
            w->setGeometry(8, 8, c.width, c.height);
        }
        // Comes before InitLayout, which lays the controls out in the dialog's current width and
        // height.
        resize(640, 420);
        InitLayout();
    }
};

using K = TemplateControl;
// One dialog to test: the name serves as window title, trace text and screenshot prefix, and table
// is a function that returns the layout table for these controls.
struct DialogCase {
    const char* name;
    std::span<const LayoutItemDef> (*table)();
    std::vector<TemplateControl> controls;
};

// The order counts: the test of the minimised dialog takes entry 3 and looks for control 1316 in
// it, and the size test hides the first control of each entry.
std::vector<DialogCase> DialogCases() {
    return {
        {"network_activity",
         NetworkActivityLayout,
         {{1345, 30, 20, K::kLabel, "From"},
          {1351, 90, 22, K::kDate, ""},
          {1490, 90, 22, K::kDate, ""},
          {1390, 90, 22, K::kCheck, "Show History"},
          {1393, 110, 22, K::kCheck, "Show Broadcasts"},
          {1395, 90, 22, K::kCombo, "All"},
          {1346, 30, 20, K::kLabel, "To"},
          {1352, 90, 22, K::kDate, ""},
          {1491, 90, 22, K::kDate, ""},
          {1493, 60, 20, K::kLabel, "Max Items"},
          {1492, 50, 22, K::kEdit, "1000"},
          {1392, 60, 22, K::kEdit, ""},
          {1454, 60, 24, K::kButton, "&Export"},
          {1353, 60, 24, K::kButton, "Refresh"},
          {1342, 600, 300, K::kList, ""}}},
        {"application_activity",
         ApplicationActivityLayout,
         {{1353, 70, 24, K::kButton, "Pause"},
          {1481, 120, 22, K::kCheck, "Resolve Addresses"},
          {1362, 600, 300, K::kList, ""}}},
        {"trust_configuration",
         TrustConfigurationLayout,
         {{1483, 160, 20, K::kCheck, "Show Components (DLLs)"},
          {1417, 600, 300, K::kList, ""},
          {1, 70, 24, K::kButton, "&Apply"},
          {1419, 70, 24, K::kButton, "&Find"},
          {1260, 70, 24, K::kButton, "&New"},
          {1261, 70, 24, K::kButton, "&Verify"},
          {1353, 70, 24, K::kButton, "&Refresh"},
          {2, 70, 24, K::kButton, "&Close"}}},
        {"alerts_report",
         AlertsReportLayout,
         {{1345, 60, 20, K::kLabel, "From Date"},
          {1354, 90, 22, K::kDate, ""},
          {1346, 50, 20, K::kLabel, "To Date"},
          {1355, 90, 22, K::kDate, ""},
          {1454, 60, 24, K::kButton, "&Export"},
          {1353, 60, 24, K::kButton, "Refresh"},
          {1316, 600, 300, K::kList, ""}}},
    };
}

// Compares every widget with the rectangle the layout engine holds for it, so it catches a result
// that was computed but not applied. A failed ASSERT here leaves only this helper; the calling
// test goes on.
void ExpectGeometryEqualsLayout(const CSizeableDlg& dialog,
                                const std::vector<TemplateControl>& controls) {
    for (const TemplateControl& c : controls) {
        const QWidget* w = FindCtrl<QWidget>(&dialog, c.id);
        ASSERT_NE(w, nullptr) << c.id;
        const LayoutRect* r = dialog.layout_engine().RectOf(c.id);
        ASSERT_NE(r, nullptr) << c.id;
        // Uses the same lower bound as Host::MoveControl: a rectangle of width -12 is expected as
        // a widget of width 0.
        EXPECT_EQ(w->geometry(),
                  QRect(r->left, r->top, std::max(0, r->width()), std::max(0, r->height())))
            << "control " << c.id;
    }
}

// Takes each of the four dialogs through three sizes and then through a hidden control, comparing
// widgets and engine after every step.
TEST_F(WidgetsTest, DialogLayoutsMatchTheWidgetsAtEverySize) {
    for (const DialogCase& c : DialogCases()) {
        SCOPED_TRACE(c.name);
        TemplateDialog dialog(c.table(), c.controls, c.name);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.minimumSize(), QSize(16, 16));
        // These run from large to small. The last, 300 by 160, is smaller than the 600 by 300
        // template size of the lists, so the controls must be squeezed.
        const QSize sizes[] = {{760, 480}, {520, 300}, {300, 160}};
        for (const QSize& size : sizes) {
            dialog.resize(size);
            QApplication::processEvents();
            // If the dialog refused the size, the comparisons below would describe another layout
            // than the screenshot's name says.
            ASSERT_EQ(dialog.size(), size);
            ExpectGeometryEqualsLayout(dialog, c.controls);
            Screenshot(dialog, (std::string(c.name) + "_" + std::to_string(size.width())).c_str());
        }
        // A control hidden while the dialog shows collapses; its neighbours close up.
        QWidget* second = FindCtrl<QWidget>(&dialog, c.controls[0].id);
        // Hiding counts only because the dialog is visible; Host reports no control as hidden
        // before that. It does not resize the dialog either, so the resize that follows is what
        // runs the layout again.
        second->hide();
        dialog.resize(700, 400);
        QApplication::processEvents();
        ExpectGeometryEqualsLayout(dialog, c.controls);
        // A product of 0 accepts a control that collapsed in width, in height or in both.
        EXPECT_EQ(dialog.layout_engine().RectOf(c.controls[0].id)->width() *
                      dialog.layout_engine().RectOf(c.controls[0].id)->height(),
                  0);
        Screenshot(dialog, (std::string(c.name) + "_hidden").c_str());
        second->show();
    }
}

TEST_F(WidgetsTest, MinimisedDialogLaysEverythingOutAtZero) {
    // Copies the entry, because the vector it comes from is gone at the end of this statement.
    const DialogCase c = DialogCases()[3];
    TemplateDialog dialog(c.table(), c.controls, c.name);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Minimising: the size the window reports is 0 by 0.
    QResizeEvent minimised(QSize(0, 0), dialog.size());
    // The event is sent by hand and the dialog itself stays at 640 by 420. The layout still works
    // with 0 by 0, because resizeEvent reads the size from the event and not from the widget.
    QApplication::sendEvent(&dialog, &minimised);
    for (const TemplateControl& t : c.controls) {
        const LayoutRect* r = dialog.layout_engine().RectOf(t.id);
        EXPECT_EQ(r->width(), 0) << t.id;
        EXPECT_EQ(r->height(), 0) << t.id;
    }
    // The size has to differ from the dialog's real 640 by 420, as a resize to the same size would
    // send no event.
    dialog.resize(660, 440);  // the next size lays everything out again
    QApplication::processEvents();
    ExpectGeometryEqualsLayout(dialog, c.controls);
    // The list's template height is 300, so a larger value shows that it was stretched to the
    // dialog and not just put back.
    EXPECT_GT(FindCtrl<QWidget>(&dialog, 1316)->height(), 300);
}

// Opens nothing: it records each link it is asked for and answers with succeed, so a test can play
// both outcomes.
class FakeShell final : public Shell {
public:
    bool OpenLink(std::string_view link) override {
        // Stores a copy of the characters, since the view passed by CStaticLink points into a
        // temporary string that ends with the call.
        opened.emplace_back(link);
        return succeed;
    }
    std::vector<std::string> opened;
    bool succeed = true;
};

TEST_F(WidgetsTest, StaticLinkOpensAndTurnsPurple) {
    FakeShell shell;
    CStaticLink link("Visit the vendor", "https://www.example.com/", shell);
    link.resize(160, 24);
    link.show();
    EXPECT_EQ(link.palette().color(QPalette::WindowText), QColor(0, 0, 255));
    Screenshot(link, "static_link_new");
    QTest::mouseClick(&link, Qt::LeftButton);
    // The second click must reach the shell too: a visited link can still be opened.
    QTest::mouseClick(&link, Qt::LeftButton);
    EXPECT_EQ(shell.opened,
              (std::vector<std::string>{"https://www.example.com/", "https://www.example.com/"}));
    EXPECT_EQ(link.palette().color(QPalette::WindowText), QColor(128, 0, 128));
    Screenshot(link, "static_link_visited");

    FakeShell failing;
    failing.succeed = false;
    // With an empty link the first attempt ends before the shell is asked. The label's text then
    // becomes the link and is tried once, so exactly one entry is recorded, and the refusal leaves
    // the colour blue.
    CStaticLink own_text("https://own.example/", "", failing);
    QTest::mouseClick(&own_text, Qt::LeftButton);
    EXPECT_EQ(failing.opened, (std::vector<std::string>{"https://own.example/"}));
    EXPECT_FALSE(own_text.visited());
    EXPECT_EQ(own_text.palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

// The extent follows the widest entry: the first entry sets it, the long one raises it and the
// short "b" leaves it alone, which makes two changes for three entries. Emptying the list brings
// it back to 0.
TEST_F(WidgetsTest, ListBoxExtentFollowsTheWidestEntry) {
    CHScrollListBox box;
    box.AddString("a");
    const int first = box.horizontal_extent();
    box.AddString("a considerably longer entry than the first one");
    const int wide = box.horizontal_extent();
    box.AddString("b");
    EXPECT_GT(wide, first);
    EXPECT_EQ(box.horizontal_extent(), wide);
    EXPECT_EQ(box.extent_changes(), 2);
    CSelectListBox plain;
    plain.AddString("a considerably longer entry than the first one");
    EXPECT_LT(plain.horizontal_extent(), wide);  // no check box in a plain list
    box.ResetContent();
    EXPECT_EQ(box.horizontal_extent(), 0);
}

TEST_F(WidgetsTest, RecordSelectionDialog) {
    CRecordSelectDlg dialog;
    // Set before show(), since the list is filled only once, on the first show.
    dialog.SetNames({"eth0 [1]", "wlan0 [2]", "veth-lan [3]"});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* list = FindCtrl<QListWidget>(&dialog, CRecordSelectDlg::kListId);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(list->currentRow(), 0);
    Screenshot(dialog, "record_select");
    list->setCurrentRow(2);
    // Control 1 is the OK button, so the choice takes the user's path through the button box to
    // accept.
    QTest::mouseClick(FindCtrl<QPushButton>(&dialog, 1), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.chosen(), "veth-lan [3]");

    // Without names no row is current, so OK still accepts the dialog but chosen() stays empty;
    // callers have to expect that.
    CRecordSelectDlg empty;
    empty.show();
    QTest::mouseClick(FindCtrl<QPushButton>(&empty, 1), Qt::LeftButton);
    EXPECT_EQ(empty.result(), QDialog::Accepted);
    EXPECT_TRUE(empty.chosen().isEmpty());
}

}  // namespace
}  // namespace nfx::console
