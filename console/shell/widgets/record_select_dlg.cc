/*
 * Shows a list of names and keeps the one picked. The names wait in names_ until showEvent calls
 * OnInitDialog, so they must be set before the dialog first shows. Both buttons act through the
 * button box's signals, and accept stores the picked text before it closes the dialog.
 */
#include "console/shell/widgets/record_select_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_boxes.h"

namespace nfx::console {

CRecordSelectDlg::CRecordSelectDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("CRecordSelectDlg");
    setWindowTitle("Recorded Traffic Selection");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Network Adapter", this));
    list_ = new CSelectListBox(this);
    SetCtrlId(list_, kListId);
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    SetCtrlId(ok, 1);
    SetCtrlId(cancel, 2);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CRecordSelectDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CRecordSelectDlg::reject);
    layout->addWidget(buttons);
    resize(280, 200);
}

void CRecordSelectDlg::OnInitDialog() {
    // A dialog hidden and shown again keeps its list and selection; names set after the first show
    // no longer reach the list.
    if (initialised_) return;
    initialised_ = true;
    list_->ResetContent();
    for (const QString& name : names_) list_->AddString(name);
    if (list_->count() > 0) list_->setCurrentRow(0);
}

void CRecordSelectDlg::showEvent(QShowEvent* event) {
    OnInitDialog();
    QDialog::showEvent(event);
}

void CRecordSelectDlg::accept() {
    // The current item can be unselected, so both are checked; without a selection chosen_ stays
    // as it was.
    if (const QListWidgetItem* item = list_->currentItem(); item != nullptr && item->isSelected()) {
        chosen_ = item->text();
    }
    QDialog::accept();
}

}  // namespace nfx::console
