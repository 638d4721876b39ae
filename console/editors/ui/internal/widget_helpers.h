#pragma once
// Small builders the editors' windows share: texts between Qt and std, controls named by their
// ids, lists with columns sized from the font, the group name row.

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/groups/group_catalog.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "console/shell/widgets/qt_text.h"

namespace nfx::editors::internal {

inline constexpr std::uint32_t kIdOk = 1;
inline constexpr std::uint32_t kIdCancel = 2;

using console::Q;
inline std::string S(const QString& text) { return text.toStdString(); }

template <typename T>
T* Named(T* widget, std::uint32_t id) {
    console::SetCtrlId(widget, id);
    return widget;
}

inline QPushButton* Button(QWidget* parent, const QString& text, std::uint32_t id) {
    auto* button = Named(new QPushButton(text, parent), id);
    // Arrow buttons are as wide as a few characters, not as the default button width.
    if (text.size() <= 2) {
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("xxxxxx")));
    }
    return button;
}

// A page's bottom row: its "Apply" button (1076) at the right; gives the button.
inline QPushButton* AddApplyRow(QWidget* page, QBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* apply = Button(page, QStringLiteral("Apply"), 1076);
    row->addWidget(apply);
    layout->addLayout(row);
    return apply;
}

inline QLineEdit* Edit(QWidget* parent, std::uint32_t id, int max_length = 32767) {
    auto* edit = Named(new QLineEdit(parent), id);
    edit->setMaxLength(max_length);
    return edit;
}

// A report list whose columns share `chars` average characters.
inline console::CFullRowListCtrl* List(QWidget* parent, std::uint32_t id,
                                       const std::vector<QString>& columns, int chars = 40) {
    auto* list = Named(new console::CFullRowListCtrl(parent), id);
    const int width = list->fontMetrics().horizontalAdvance(QLatin1Char('x')) * chars;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        list->InsertColumn(static_cast<int>(i), columns[i],
                           width / static_cast<int>(columns.size()));
    }
    list->setMinimumWidth(width + list->verticalScrollBar()->sizeHint().width() +
                          2 * list->frameWidth());
    return list;
}

// The selected row (the current one, when selected), or -1.
inline int CurrentRow(const console::CListCtrlEx* list) {
    const QModelIndex index = list->currentIndex();
    return index.isValid() && list->selectionModel()->isSelected(index) ? index.row() : -1;
}

// Fills a two-column list from text pairs.
template <typename Rows>
void FillPairs(console::CListCtrlEx* list, const Rows& rows) {
    list->DeleteAllItems();
    for (const auto& [first, second] : rows) {
        const int item = list->InsertItem(list->GetItemCount(), Q(first));
        list->SetItemText(item, 1, Q(second));
    }
}

// The "Group Name" label and edit, as the first row of a dialog.
inline QLineEdit* AddNameRow(QWidget* dialog, QBoxLayout* layout, std::uint32_t id,
                             const QString& label = QStringLiteral("Group Name"),
                             int max_length = static_cast<int>(kMaxGroupName)) {
    auto* row = new QHBoxLayout;
    auto* edit = Edit(dialog, id, max_length);
    row->addWidget(new QLabel(label, dialog));
    row->addWidget(edit);
    layout->addLayout(row);
    return edit;
}

}  // namespace nfx::editors::internal
