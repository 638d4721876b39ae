/*
 * Builds the alert options dialog and the network-admission notice. The options dialog loads its
 * values from the profile, keeps the chosen duration in duration_ through the radio buttons'
 * signals, and writes nothing until Apply, which also hands the result to the frame's callback.
 * The notice lets IsWebAddress decide whether its address becomes a link, and places itself beside
 * the taskbar when shown.
 */
#include "tray/ui/dialogs.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>
#include <vector>

#include "console/shell/widgets/qt_text.h"
#include "console/shell/widgets/static_link.h"
#include "tray/core/alert_text.h"
#include "tray/core/popup_animator.h"
#include "tray/core/tray_frame.h"
#include "tray/ui/taskbar_notifier.h"

namespace nfx::tray {

// show and warn come from the caller, while the alert types and the duration are read from the
// profile. The order matters: the radio buttons must exist and be connected before UpdateStates
// runs at the end.
AlertOptionsDialog::AlertOptionsDialog(console::Profile& profile, bool show, bool warn,
                                       ApplyOptions apply)
    : QDialog(nullptr), profile_(profile), apply_(std::move(apply)) {
    setObjectName("AlertOptionsDialog");
    setWindowTitle("Alert Opions");
    setAttribute(Qt::WA_DeleteOnClose);
    stored_ = console::GetProfileInt(profile_, kTraySection, "AlertOptions", kAlertOptionsDefault);
    duration_ = console::GetProfileInt(profile_, kTraySection, "WarnOption", 1);

    auto* layout = new QVBoxLayout(this);
    show_ = new QCheckBox("Show Alerts (Select the Alert types to display)", this);
    show_->setObjectName("c1006");
    show_->setChecked(show);
    layout->addWidget(show_);
    list_ = new QListWidget(this);
    list_->setObjectName("c1000");
    for (std::size_t row = 0; row < std::size(kAlertOptionRows); ++row) {
        auto* item = new QListWidgetItem(console::Q(kAlertOptionRows[row]), list_);
        // Without the selectable flag a row can be ticked but not highlighted.
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // Row n stands for bit n: a stored value of 5 ticks rows 0 and 2.
        item->setCheckState((stored_ >> row) & 1u ? Qt::Checked : Qt::Unchecked);
    }
    // Every row in sight, without scrolling.
    list_->setMinimumHeight(list_->sizeHintForRow(0) * list_->count() + 2 * list_->frameWidth() +
                            4);
    layout->addWidget(list_);
    warn_ = new QCheckBox("Show Application Warnings", this);
    warn_->setObjectName("c1007");
    warn_->setChecked(warn);
    layout->addWidget(warn_);
    group_ = new QGroupBox("Default Display Option", this);
    group_->setObjectName("c1015");
    auto* radios = new QHBoxLayout(group_);
    const struct {
        const char* id;
        const char* text;
        std::uint32_t duration;
    } choices[] = {
        {"c1009", "Always", 0}, {"c1013", "Once (Ask Again)", 1}, {"c1010", "This Run", 2}};
    for (const auto& choice : choices) {
        auto* radio = new QRadioButton(choice.text, group_);
        radio->setObjectName(choice.id);
        const std::uint32_t value = choice.duration;
        // Choosing another button fires toggled twice, once for the button switched off; only the
        // one switched on may set duration_. value is captured by copy because choice ends with
        // the loop pass.
        connect(radio, &QRadioButton::toggled, this, [this, value](bool on) {
            if (on) duration_ = value;
        });
        // The duration is also the index, so the values must stay within 0 to 2.
        radios_[value] = radio;
        radios->addWidget(radio);
    }
    layout->addWidget(group_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* apply_button = new QPushButton("Apply", this);
    apply_button->setObjectName("c1001");
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("c1002");
    buttons->addWidget(apply_button);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(apply_button, &QPushButton::clicked, this, &AlertOptionsDialog::Apply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(show_, &QCheckBox::toggled, this, &AlertOptionsDialog::UpdateStates);
    connect(warn_, &QCheckBox::toggled, this, &AlertOptionsDialog::UpdateStates);
    UpdateStates();
}

// Runs once at construction and again whenever either check box changes. Disabling the list or the
// group keeps the choices made in it.
void AlertOptionsDialog::UpdateStates() {
    list_->setEnabled(show_->isChecked());
    group_->setEnabled(warn_->isChecked());
    // A stored duration other than 0 or 2 is shown as once. Checking that button fires its toggled
    // signal, so a stored 7 also becomes 1 in duration_ and Apply writes 1.
    const std::uint32_t duration = duration_ == 0 || duration_ == 2 ? duration_ : 1;
    radios_[duration]->setChecked(true);
}

void AlertOptionsDialog::Apply() {
    // Indexed by list row; it fits because the constructor adds one row for each entry of
    // kAlertOptionRows.
    bool check_array[std::size(kAlertOptionRows)] = {};
    for (int row = 0; row < list_->count(); ++row) {
        check_array[row] = list_->item(row)->checkState() == Qt::Checked;
    }
    // The loaded value goes in along with the ticks, so the result is built from both.
    const std::uint32_t options = AlertOptionsFromChecks(stored_, check_array);
    (void)console::WriteProfileInt(profile_, kTraySection, "AlertOptions", options);
    (void)console::WriteProfileInt(profile_, kTraySection, "WarnOption", duration_);
    // show and warn are not written to the profile here; they leave the dialog only through this
    // callback. It may be empty, and it runs before the dialog closes. The duration is passed on
    // even with warnings switched off.
    if (apply_) apply_(show_->isChecked(), warn_->isChecked(), duration_);
    accept();
}

bool IsWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

nfxNacDlg::nfxNacDlg(const QString& address, console::Shell& shell) : QDialog(nullptr) {
    setObjectName("nfxNacDlg");
    setWindowTitle("Network Admission Policy");
    setAttribute(Qt::WA_DeleteOnClose);
    // The notice appears by itself, so it must not take the keyboard from the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel("You computer needs patches and/or updates to access the network.", this));
    layout->addWidget(
        new QLabel("Please visit the updates server to download and install updates.", this));
    // Only a web address becomes a link; anything else is shown as it stands, never opened.
    QLabel* link =
        IsWebAddress(address)
            ? static_cast<QLabel*>(new console::CStaticLink(address, address, shell, this))
            : new QLabel(address, this);
    link->setObjectName("c1031");
    // Keeps markup in the address from being interpreted; it is shown as typed.
    link->setTextFormat(Qt::PlainText);
    // With no address the label is hidden and only the two sentences remain.
    link->setVisible(!address.isEmpty());
    layout->addWidget(link);
    auto* close = new QPushButton("&Close", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
}

void nfxNacDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The size must be settled first, because the position is worked out from the width and
    // height.
    adjustSize();
    const Rect place = PlaceBesideTaskbar(ScreenRect(), AvailableRect(), frameGeometry().width(),
                                          frameGeometry().height());
    move(place.left, place.top);
}

}  // namespace nfx::tray
