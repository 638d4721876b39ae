#include "console/shell/widgets/list_ctrl_ex.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <cmath>

namespace nfx::console {

// Paints a row's cells in the colours its owner gives.
class CListCtrlEx::RowColourDelegate final : public QStyledItemDelegate {
public:
    explicit RowColourDelegate(CListCtrlEx& list) : QStyledItemDelegate(&list), list_(list) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (!list_.row_colours_) return;
        QColor text;
        QColor background;
        if (!list_.row_colours_(index.row(), text, background)) return;
        if (background.isValid()) option->backgroundBrush = background;
        if (text.isValid()) option->palette.setColor(QPalette::Text, text);
    }

private:
    CListCtrlEx& list_;
};

CListCtrlEx::CListCtrlEx(QWidget* parent) : QTreeView(parent) {
    setModel(&model_);
    setItemDelegate(new RowColourDelegate(*this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    header()->setSectionsMovable(true);
    header()->setStretchLastSection(false);
    header()->setSectionsClickable(true);
    header()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header(), &QHeaderView::sectionClicked, this, &CListCtrlEx::OnHeaderClicked);
    connect(header(), &QHeaderView::customContextMenuRequested, this, &CListCtrlEx::OnHeaderMenu);
}

CListCtrlEx::~CListCtrlEx() = default;

int CListCtrlEx::InsertColumn(int real, const QString& title, int width) {
    if (columns_.InsertColumn(real, title.toStdString(), width) < 0) return -1;
    model_.insertColumn(real);
    model_.setHeaderData(real, Qt::Horizontal, title);
    header()->resizeSection(real, width);
    ApplyColumnsToHeader();
    return real;
}

bool CListCtrlEx::DeleteColumn(int real) {
    if (!columns_.DeleteColumn(real)) return false;
    model_.removeColumn(real);
    ApplyColumnsToHeader();
    return true;
}

void CListCtrlEx::SetColumnHideable(int real, bool hideable) {
    if (columns_.SetColumnHideable(real, hideable)) ApplyColumnsToHeader();
}

void CListCtrlEx::ShowColumn(int real, bool show) {
    const int live = real >= 0 && real < GetColumnCount() ? header()->sectionSize(real) : 0;
    if (!columns_.ShowColumn(real, show, live)) return;
    header()->setSectionHidden(real, !show);
    if (show) header()->resizeSection(real, columns_.column(real).width);
}

bool CListCtrlEx::IsColumnVisible(int real) const {
    return real >= 0 && real < GetColumnCount() && columns_.column(real).visible;
}

int CListCtrlEx::GetColumnWidth(int real) const {
    if (!IsColumnVisible(real)) return 0;
    return header()->sectionSize(real);
}

bool CListCtrlEx::SetColumnWidth(int real, int width) {
    if (real < 0 || real >= GetColumnCount()) return false;
    if (!IsColumnVisible(real)) {
        columns_.SetRememberedWidth(real, width);
        return true;
    }
    header()->resizeSection(real, width);
    return true;
}

// Makes the header show the model's visibility, widths of hidden columns and display order.
void CListCtrlEx::ApplyColumnsToHeader() {
    QHeaderView* h = header();
    const std::vector<int> order = columns_.ColumnOrderArray();
    for (int visual = 0; visual < static_cast<int>(order.size()); ++visual) {
        const int logical = order[static_cast<std::size_t>(visual)];
        const int from = h->visualIndex(logical);
        if (from != visual) h->moveSection(from, visual);
    }
    for (int c = 0; c < GetColumnCount(); ++c) {
        const bool visible = columns_.column(c).visible;
        if (h->isSectionHidden(c) == visible) {
            h->setSectionHidden(c, !visible);
            if (visible) h->resizeSection(c, columns_.column(c).width);
        }
    }
}

void CListCtrlEx::SetItemIcon(int row, const QIcon& icon) {
    if (QStandardItem* item = model_.item(row, 0)) item->setIcon(icon);
}

int CListCtrlEx::InsertItem(int row, const QString& text) {
    if (row < 0) return -1;
    row = std::min(row, model_.rowCount());
    QList<QStandardItem*> items;
    for (int c = 0; c < std::max(1, GetColumnCount()); ++c) {
        auto* item = new QStandardItem(c == 0 ? text : QString());
        item->setEditable(false);
        if (c == 0 && check_boxes_) {
            item->setCheckable(true);
            item->setCheckState(Qt::Unchecked);
        }
        items.push_back(item);
    }
    model_.insertRow(row, items);
    return row;
}

bool CListCtrlEx::SetItemText(int row, int real, const QString& text) {
    if (row < 0 || row >= model_.rowCount() || real < 0 || real >= GetColumnCount()) return false;
    QStandardItem* item = model_.item(row, real);
    if (item == nullptr) return false;
    item->setText(text);
    return true;
}

QString CListCtrlEx::GetItemText(int row, int real) const {
    if (row < 0 || row >= model_.rowCount() || real < 0 || real >= GetColumnCount()) return {};
    const QStandardItem* item = model_.item(row, real);
    return item != nullptr ? item->text() : QString();
}

int CListCtrlEx::GetItemCount() const { return model_.rowCount(); }

bool CListCtrlEx::DeleteAllItems() {
    model_.removeRows(0, model_.rowCount());
    return true;
}

bool CListCtrlEx::GetCheck(int row) const {
    const QStandardItem* item = model_.item(row, 0);
    return item != nullptr && item->checkState() == Qt::Checked;
}

void CListCtrlEx::SetCheck(int row, bool checked) {
    if (QStandardItem* item = model_.item(row, 0)) {
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

bool CListCtrlEx::LoadColumnState(Profile& profile, const std::string& section,
                                  const std::string& entry) {
    if (GetColumnCount() == 0) return false;
    const auto value = profile.GetBinary(section, entry);
    if (!value) return false;
    const ColumnStateResult result = columns_.LoadState(*value);
    if (result != ColumnStateResult::kApplied) return result == ColumnStateResult::kIgnored;
    ApplyColumnsToHeader();
    for (int c = 0; c < GetColumnCount(); ++c) {
        if (columns_.column(c).visible) header()->resizeSection(c, columns_.column(c).width);
    }
    return true;
}

bool CListCtrlEx::SaveColumnState(Profile& profile, const std::string& section,
                                  const std::string& entry) {
    if (GetColumnCount() == 0) return false;
    std::vector<std::int32_t> widths;
    for (int c = 0; c < GetColumnCount(); ++c) widths.push_back(header()->sectionSize(c));
    // The display order may have been changed by dragging a header section; hidden sections
    // keep their place in the header's order too.
    std::vector<int> by_order;
    for (int visual = 0; visual < GetColumnCount(); ++visual) {
        by_order.push_back(header()->logicalIndex(visual));
    }
    (void)columns_.SetColumnOrderArray(by_order);
    return profile.WriteBinary(section, entry, columns_.SaveState(widths));
}

QMenu* CListCtrlEx::BuildHeaderMenu(QWidget* parent) {
    if (!columns_.AnyHideable()) return nullptr;
    auto* menu = new QMenu(parent);
    for (int c = 0; c < GetColumnCount(); ++c) {
        QAction* action = menu->addAction(QString::fromStdString(columns_.column(c).title));
        action->setCheckable(true);
        action->setChecked(columns_.column(c).visible);
        action->setEnabled(columns_.column(c).hideable);
        connect(action, &QAction::triggered, this,
                [this, c] { ShowColumn(c, !IsColumnVisible(c)); });
    }
    return menu;
}

void CListCtrlEx::OnHeaderMenu(const QPoint& position) {
    QMenu* menu = BuildHeaderMenu(this);
    if (menu == nullptr) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(header()->mapToGlobal(position));
}

void CListCtrlEx::OnHeaderClicked(int logical) {
    columns_.ColumnClicked(logical);
    emit columnClicked(logical);
}

bool CListCtrlEx::ToggleChecksAt(const QPoint& position) {
    if (!check_boxes_) return false;
    const QModelIndex index = indexAt(position);
    if (!index.isValid() || index.column() != 0) return false;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect check =
        style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    if (!check.contains(position)) return false;
    const int clicked = index.row();
    std::vector<int> selected;
    for (const QModelIndex& s : selectionModel()->selectedRows()) selected.push_back(s.row());
    if (selected.empty()) {
        for (const QModelIndex& s : selectionModel()->selectedIndexes()) {
            if (std::find(selected.begin(), selected.end(), s.row()) == selected.end()) {
                selected.push_back(s.row());
            }
        }
    }
    const bool new_state = !GetCheck(clicked);
    for (int row : CheckToggleRows(clicked, selected)) SetCheck(row, new_state);
    return true;
}

void CListCtrlEx::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && ToggleChecksAt(event->position().toPoint())) return;
    QTreeView::mousePressEvent(event);
}

void CListCtrlEx::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && ToggleChecksAt(event->position().toPoint())) return;
    QTreeView::mouseDoubleClickEvent(event);
}

CFullRowListCtrl::CFullRowListCtrl(QWidget* parent) : CListCtrlEx(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

void CFullRowListCtrl::AutoSizeColumns(int mode) {
    for (int c = 0; c < GetColumnCount(); ++c) {
        if (!IsColumnVisible(c)) continue;
        const int contents = sizeHintForColumn(c);
        const int header_width =
            header()->fontMetrics().horizontalAdvance(
                model()->headerData(c, Qt::Horizontal).toString()) +
            2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header());
        int width = mode == -2 ? std::max(contents, header_width) : contents;
        if (mode >= 0) width = mode;
        if (mode != -2 && width < static_cast<int>(std::floor(1.3 * header_width))) {
            width = std::max(contents, header_width);
        }
        header()->resizeSection(c, width);
    }
}

int CFullRowListCtrl::GetItemUnderCursor() const {
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(QCursor::pos()));
    return index.isValid() ? index.row() : -1;
}

}  // namespace nfx::console
