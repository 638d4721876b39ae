#include "console/shell/widgets/list_boxes.h"

#include <QFontMetrics>
#include <QStyle>

namespace nfx::console {

CSelectListBox::CSelectListBox(QWidget* parent) : QListWidget(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

int CSelectListBox::EntryWidth(const QString& text) const {
    const int border = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    return fontMetrics().horizontalAdvance(text) + 3 * border;
}

QListWidgetItem* CSelectListBox::MakeItem(const QString& text) { return new QListWidgetItem(text); }

int CSelectListBox::AddString(const QString& text) {
    addItem(MakeItem(text));
    const int index = count() - 1;
    const int width = EntryWidth(text);
    if (width > widest_) {
        widest_ = width;
        ++extent_changes_;
    }
    return index;
}

void CSelectListBox::ResetContent() {
    clear();
    widest_ = 0;
}

CHScrollListBox::CHScrollListBox(QWidget* parent) : CSelectListBox(parent) {}

int CHScrollListBox::EntryWidth(const QString& text) const {
    const int icon = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    return CSelectListBox::EntryWidth(text) + icon;
}

QListWidgetItem* CHScrollListBox::MakeItem(const QString& text) {
    auto* item = new QListWidgetItem(text);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    return item;
}

bool CHScrollListBox::GetCheck(int index) const {
    const QListWidgetItem* it = item(index);
    return it != nullptr && it->checkState() == Qt::Checked;
}

void CHScrollListBox::SetCheck(int index, bool checked) {
    if (QListWidgetItem* it = item(index)) it->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

}  // namespace nfx::console
