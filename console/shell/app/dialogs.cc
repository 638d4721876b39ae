#include "console/shell/app/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "console/shell/app/start_up.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/qt_text.h"
#include "console/shell/widgets/static_link.h"

namespace nfx::console {

namespace {

// A read-only rich edit tall enough for its text at the given width.
QTextEdit* TextBox(QWidget* parent, std::uint32_t id, std::string_view text, int width) {
    auto* box = new QTextEdit(parent);
    SetCtrlId(box, id);
    box->setReadOnly(true);
    box->setPlainText(Q(text).replace("\r\n", "\n").replace('\r', '\n'));
    box->setMinimumWidth(width);
    box->document()->setTextWidth(width - 12);
    box->setMinimumHeight(static_cast<int>(box->document()->size().height()) + 16);
    return box;
}

}  // namespace

CAboutDlg::CAboutDlg(const std::string& product, const std::string& version,
                     const std::string& site, Shell& shell, QWidget* parent)
    : QDialog(parent) {
    setObjectName("CAboutDlg");
    setWindowTitle("About ");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(48, 48));
    top->addWidget(icon);
    auto* title = new QLabel("Administrator", this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    title->setFont(bold);
    top->addWidget(title);
    top->addStretch();
    layout->addLayout(top);
    if (!site.empty()) {
        auto* link = new CStaticLink(Q(site), Q(site), shell, this);
        SetCtrlId(link, 1371);
        layout->addWidget(link);
    }
    const int width = fontMetrics().averageCharWidth() * 60;
    layout->addWidget(TextBox(this, 1370, AboutText(product, version), width));
    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton("Close", QDialogButtonBox::AcceptRole);
    SetCtrlId(close, 1);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

CConfigAlertDlg::CConfigAlertDlg(bool first_run, Profile& profile, QWidget* parent)
    : QDialog(parent), profile_(profile) {
    setObjectName("CConfigAlertDlg");
    setWindowTitle("Configuration Alert");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    const int width = fontMetrics().averageCharWidth() * 72;
    layout->addWidget(TextBox(this, 1404, SetUpGuideText(), width));
    auto* bottom = new QHBoxLayout();
    suppress_ = new QCheckBox("Suppress this notification", this);
    SetCtrlId(suppress_, 1402);
    suppress_->setVisible(!first_run);
    bottom->addWidget(suppress_);
    bottom->addStretch();
    auto* close = new QPushButton("&Close", this);
    SetCtrlId(close, 2);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    bottom->addWidget(close);
    layout->addLayout(bottom);
}

void CConfigAlertDlg::Collect() {
    if (collected_) return;
    collected_ = true;
    if (!suppress_->isHidden()) {
        (void)WriteProfileInt(profile_, kMainFrameSection, "SuppressTips",
                              suppress_->isChecked() ? 1 : 0);
    }
}

void CConfigAlertDlg::closeEvent(QCloseEvent* event) {
    Collect();
    QDialog::closeEvent(event);
}

CUpdateCheckOption::CUpdateCheckOption(Profile& profile, Prompter& prompter, QWidget* parent)
    : QDialog(parent), profile_(profile), prompter_(prompter) {
    setObjectName("CUpdateCheckOption");
    setWindowTitle("Set Update Check Option");
    const UpdateSettings settings = ReadUpdateSettings(profile_);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    check_ = new QCheckBox("Check for product updates every", this);
    SetCtrlId(check_, 1488);
    check_->setChecked(settings.update_check != 0);
    row->addWidget(check_);
    days_ = new QLineEdit(QString::number(settings.frequency_days), this);
    SetCtrlId(days_, 1489);
    days_->setMaximumWidth(days_->fontMetrics().horizontalAdvance("0000") + 16);
    row->addWidget(days_);
    row->addWidget(new QLabel("days", this));
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &CUpdateCheckOption::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void CUpdateCheckOption::accept() {
    bool number = false;
    const unsigned days = days_->text().trimmed().toUInt(&number);
    if (!number || days < 1 || days > 100) {
        prompter_.ShowMessage("Please enter an integer between 1 and 100.", "", BoxIcon::kWarning);
        return;
    }
    (void)WriteProfileInt(profile_, kMainFrameSection, "UpdateCheck", check_->isChecked() ? 1 : 0);
    (void)WriteProfileInt(profile_, kMainFrameSection, "UpdateCheckFrequency", days);
    QDialog::accept();
}

}  // namespace nfx::console
