#include "console/editors/ui/login_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "console/editors/ui/internal/widget_helpers.h"

namespace nfx::editors {

using internal::Named;
using internal::S;

CLoginDlg::CLoginDlg(EditorPrompter& prompter, LoginLogic::Environment environment, QWidget* parent)
    : QDialog(parent), logic_(prompter, std::move(environment)) {
    setObjectName(QStringLiteral("CLoginDlg"));
    setWindowTitle(QStringLiteral("Login"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = Named(new QLabel(this), 243);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(size, size));
    row->addWidget(icon);
    auto* fields = new QVBoxLayout;
    fields->addWidget(new QLabel(QStringLiteral("Enter Password"), this));
    password_ = internal::Edit(this, 1188);
    password_->setEchoMode(QLineEdit::Password);
    password_->setMinimumWidth(password_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 28);
    fields->addWidget(password_);
    row->addLayout(fields, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(this);
    auto* start = Named(buttons->addButton(QStringLiteral("Start"), QDialogButtonBox::AcceptRole),
                        internal::kIdOk);
    auto* exit = Named(buttons->addButton(QStringLiteral("Exit"), QDialogButtonBox::RejectRole),
                       internal::kIdCancel);
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, &CLoginDlg::OnOK);
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    password_->setFocus();
}

void CLoginDlg::OnOK() {
    if (logic_.OnOK(S(password_->text()))) accept();
}

}  // namespace nfx::editors
