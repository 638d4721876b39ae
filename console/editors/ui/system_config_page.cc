/*
 * Builds a dialog for proxy port ranges and a settings page for routing, alerts, activity reports
 * and network adapters. On the page, user input goes through signal handlers into the settings and
 * adapter roles held by page_, and UpdateApply then asks page_ whether Apply may be pressed. In
 * the other direction, Show copies the state of page_ into the controls, with showing_ set so that
 * the resulting signals are not taken for edits. Both adapter lists hold the same adapters in the
 * same order, so one index serves both lists and page_.edited(). The dialog works on its own
 * ports_ and stores it only when accepted.
 */
#include "console/editors/ui/system_config_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QVBoxLayout>

#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/list_boxes.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

// The routing type of each radio button, in the buttons' order.
constexpr std::uint32_t kRoutingOfButton[4] = {0, 3, 2, 1};
// An index into the radio buttons, not a routing type: button 3 stands for routing type 1 in the
// table above.
constexpr std::size_t kProxyServerButton = 3;

// Changes only the enabled flag and keeps the others, such as the one that makes an entry
// checkable. Setting flags makes the list emit itemChanged, so callers need showing_ set or the
// list's signals blocked.
void SetEntryEnabled(QListWidgetItem* item, bool enabled) {
    if (item == nullptr) return;
    item->setFlags(enabled ? item->flags() | Qt::ItemIsEnabled
                           : item->flags() & ~Qt::ItemIsEnabled);
}

}  // namespace

// ---- Configure Proxy Ports

CProxyPortsDlg::CProxyPortsDlg(EditorPrompter& prompter, QWidget* parent)
    : QDialog(parent), prompter_(prompter) {
    setObjectName(QStringLiteral("CProxyPortsDlg"));
    setWindowTitle(QStringLiteral("Configure Proxy Ports"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* fields = new QGridLayout;
    from_ = internal::Edit(this, 1441, 5);
    to_ = internal::Edit(this, 1442, 5);
    for (QLineEdit* edit : {from_, to_}) {
        // The validator only limits what can be typed. A click on the add button still passes on
        // an empty field or a number such as 70000, as text, to ports_.Add.
        edit->setValidator(new QIntValidator(0, 99999, edit));
    }
    fields->addWidget(new QLabel(QStringLiteral("Port From"), this), 0, 0);
    fields->addWidget(from_, 0, 1);
    fields->addWidget(new QLabel(QStringLiteral("Port To"), this), 1, 0);
    fields->addWidget(to_, 1, 1);
    fields->setRowStretch(2, 1);
    row->addLayout(fields);
    auto* arrows = new QVBoxLayout;
    auto* add = internal::Button(this, QStringLiteral(">>"), 1443);
    auto* remove = internal::Button(this, QStringLiteral("<<"), 1444);
    add->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    remove->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
    // The width is fixed after the icons are set, so that the size hint already includes them.
    for (QPushButton* button : {add, remove}) button->setFixedWidth(button->sizeHint().width());
    arrows->addStretch();
    arrows->addWidget(add);
    arrows->addWidget(remove);
    arrows->addStretch();
    row->addLayout(arrows);
    list_ = internal::List(this, 1440, {QStringLiteral("From"), QStringLiteral("To")}, 24);
    // Lets several rows be marked at once, which OnRemove handles as one batch.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    row->addWidget(list_, 1);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* save = internal::Button(this, QStringLiteral("Save"), internal::kIdOk);
    auto* cancel = internal::Button(this, QStringLiteral("Cancel"), internal::kIdCancel);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &CProxyPortsDlg::OnAdd);
    connect(remove, &QPushButton::clicked, this, &CProxyPortsDlg::OnRemove);
    connect(save, &QPushButton::clicked, this, &CProxyPortsDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    (void)ports_.Load();
    ShowRows();
}

// Rebuilds the list in the order of ports_.rows(), so that list row n is range n. OnRemove depends
// on this when it passes row numbers back to ports_.
void CProxyPortsDlg::ShowRows() {
    list_->DeleteAllItems();
    for (const PortRange& range : ports_.rows()) {
        const int row = list_->InsertItem(list_->GetItemCount(), QString::number(range.from));
        list_->SetItemText(row, 1, QString::number(range.to));
    }
}

// The texts go to ports_ unparsed, together with the prompter. The list is redrawn only when Add
// returns true, and the two fields keep their text either way.
void CProxyPortsDlg::OnAdd() {
    if (ports_.Add(S(from_->text()), S(to_->text()), prompter_)) ShowRows();
}

// Collects the row numbers first and removes them in one call. Removing them one at a time would
// shift the rest: with rows 1 and 3 marked, taking out row 1 turns row 3 into row 2. With nothing
// marked, Remove gets an empty vector.
void CProxyPortsDlg::OnRemove() {
    std::vector<std::size_t> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
        rows.push_back(static_cast<std::size_t>(index.row()));
    }
    ports_.Remove(std::move(rows));
    ShowRows();
}

void CProxyPortsDlg::accept() {
    if (ports_.Save(prompter_)) QDialog::accept();
}

// ---- System Configuration

CSystemConfig::CSystemConfig(EditorPrompter& prompter, SystemConfigHost& host,
                             ChooseAlertOptions choose_alert_options,
                             std::function<void()> open_proxy_ports, QWidget* parent)
    : QWidget(parent),
      prompter_(prompter),
      host_(host),
      page_(prompter, host),
      choose_alert_options_(std::move(choose_alert_options)),
      open_proxy_ports_(std::move(open_proxy_ports)) {
    setObjectName(QStringLiteral("CSystemConfig"));
    // An empty function selects the built-in dialog. The lambda captures this, which is sound
    // because the page itself owns the function. The dialog lives on the stack and exec() blocks
    // until it is closed.
    if (!open_proxy_ports_) {
        open_proxy_ports_ = [this] {
            CProxyPortsDlg dialog(prompter_, this);
            dialog.exec();
        };
    }
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* routing_box = new QGroupBox(QStringLiteral("Installed Routing Configuration"), this);
    auto* routing_column = new QVBoxLayout(routing_box);
    const char* routing_names[4] = {"None", "NAT Router", "IP Router", "Proxy Server"};
    for (std::size_t i = 0; i < routing_.size(); ++i) {
        routing_[i] = Named(new QRadioButton(QString(routing_names[i]), routing_box),
                            static_cast<std::uint32_t>(1400 + i));
        routing_column->addWidget(routing_[i]);
        connect(routing_[i], &QRadioButton::toggled, this, [this, i](bool on) {
            // A change of choice toggles two buttons, the old one off and the new one on. Only the
            // one going on writes the routing type; button 1, for example, writes 3.
            if (!on) return;
            page_.settings().routing = kRoutingOfButton[i];
            // proxy_ports_ is created after this loop. The handler may use it because no button is
            // checked before Show() runs at the end of the constructor.
            proxy_ports_->setEnabled(i == kProxyServerButton);
            UpdateApply();
        });
    }
    proxy_ports_ = internal::Button(routing_box, QStringLiteral("Proxy Ports"), 1404);
    routing_column->addWidget(proxy_ports_);
    top->addWidget(routing_box);

    auto* reports_column = new QVBoxLayout;
    auto* alerts_box = new QGroupBox(QStringLiteral("Alert Reports"), this);
    auto* alerts_row = new QHBoxLayout(alerts_box);
    alerts_ = Named(new QCheckBox(QStringLiteral("Enable Alerts"), alerts_box), 1405);
    options_ = internal::Button(alerts_box, QStringLiteral("Options"), 1406);
    alerts_row->addWidget(alerts_);
    alerts_row->addStretch();
    alerts_row->addWidget(options_);
    reports_column->addWidget(alerts_box);
    auto* activity_box = new QGroupBox(QStringLiteral("Network Activity Reports"), this);
    auto* activity_grid = new QGridLayout(activity_box);
    internet_reports_ =
        Named(new QCheckBox(QStringLiteral("Internet Adapters"), activity_box), 1407);
    lan_reports_ = Named(new QCheckBox(QStringLiteral("LAN Adapters"), activity_box), 1408);
    history_ = internal::Edit(activity_box, 1409, 100);
    // The pattern also accepts an empty field, which toUInt() in the handler below turns into 0.
    history_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), history_));
    history_->setMaximumWidth(history_->fontMetrics().horizontalAdvance(QStringLiteral("00000")));
    activity_grid->addWidget(internet_reports_, 0, 0, 1, 3);
    activity_grid->addWidget(lan_reports_, 1, 0, 1, 3);
    activity_grid->addWidget(new QLabel(QStringLiteral("History"), activity_box), 2, 0);
    activity_grid->addWidget(history_, 2, 1);
    activity_grid->addWidget(new QLabel(QStringLiteral("Days"), activity_box), 2, 2);
    reports_column->addWidget(activity_box);
    top->addLayout(reports_column, 1);
    layout->addLayout(top);

    auto* adapters_box = new QGroupBox(QStringLiteral("Network Adapter Configuration"), this);
    auto* adapters_grid = new QGridLayout(adapters_box);
    internet_list_ = Named(new console::CHScrollListBox(adapters_box), 1410);
    lan_list_ = Named(new console::CHScrollListBox(adapters_box), 1411);
    adapters_grid->addWidget(new QLabel(QStringLiteral("Internet Adapters"), adapters_box), 0, 0);
    adapters_grid->addWidget(new QLabel(QStringLiteral("LAN Adapters"), adapters_box), 0, 1);
    adapters_grid->addWidget(internet_list_, 1, 0);
    adapters_grid->addWidget(lan_list_, 1, 1);
    layout->addWidget(adapters_box, 1);
    apply_ = internal::AddApplyRow(this, layout);

    // Goes through a lambda because open_proxy_ports_ is a plain std::function and not a slot.
    connect(proxy_ports_, &QPushButton::clicked, this, [this] { open_proxy_ports_(); });
    connect(alerts_, &QCheckBox::toggled, this, [this](bool on) {
        page_.settings().alerts = on;
        options_->setEnabled(on);
        UpdateApply();
    });
    connect(options_, &QPushButton::clicked, this, &CSystemConfig::OnOptions);
    connect(internet_reports_, &QCheckBox::toggled, this, [this](bool on) {
        page_.settings().internet_reports = on;
        UpdateApply();
    });
    connect(lan_reports_, &QCheckBox::toggled, this, [this](bool on) {
        page_.settings().lan_reports = on;
        UpdateApply();
    });
    // textEdited fires for typing only, not for setText(), so the writes to this field in Show and
    // OnApply do not come back here. HistoryDays gets the typed number and the current value, and
    // its result is what is kept, so the field and the setting can differ until Apply.
    connect(history_, &QLineEdit::textEdited, this, [this](const QString& text) {
        page_.settings().history_days = HistoryDays(text.toUInt(), page_.settings().history_days);
        UpdateApply();
    });
    // itemChanged reports any change to an entry, including its flags, so OnAdapterChecked has to
    // sort out the real check changes.
    connect(internet_list_, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { OnAdapterChecked(true, item); });
    connect(lan_list_, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { OnAdapterChecked(false, item); });
    connect(apply_, &QPushButton::clicked, this, &CSystemConfig::OnApply);

    (void)page_.Refresh();
    // Called whatever Refresh returned, since the controls have not been filled yet. OnSetActive,
    // in contrast, redraws only when Refresh returns true.
    Show();
    SetListStates();
}

// Puts each adapter into both lists at its index in page_.edited(); OnAdapterChecked relies on
// that match. An adapter with the Internet role is checked in the Internet list and greyed in the
// LAN list, and the reverse for the LAN role. With neither role it is unchecked and enabled in
// both.
void CSystemConfig::Show() {
    // Stops OnAdapterChecked and UpdateApply while the controls are filled. The handlers of the
    // radio buttons and check boxes do not test it and still write to page_.settings(), which is
    // why a copy is taken below and put back at the end.
    showing_ = true;
    internet_list_->ResetContent();
    lan_list_->ResetContent();
    const std::vector<storage::AdapterRecord>& adapters = page_.edited();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const QString text = Q(AdapterDisplayText(adapters[i]));
        const int index = static_cast<int>(i);
        (void)lan_list_->AddString(text);
        (void)internet_list_->AddString(text);
        const std::uint32_t role = adapters[i].role;  // a copy: the record is packed
        internet_list_->SetCheck(index, role == kRoleInternet);
        lan_list_->SetCheck(index, role == kRoleLan);
        SetEntryEnabled(lan_list_->item(index), role != kRoleInternet);
        SetEntryEnabled(internet_list_->item(index), role != kRoleLan);
    }
    const SystemSettings settings = page_.settings();
    for (std::size_t i = 0; i < routing_.size(); ++i) {
        routing_[i]->setChecked(kRoutingOfButton[i] == settings.routing);
        routing_[i]->setEnabled(false);  // shown here, not edited
    }
    // Must follow the loop above, because checking the Proxy Server button enables this one
    // through its handler.
    proxy_ports_->setEnabled(false);
    alerts_->setChecked(settings.alerts);
    // Set directly because toggled is not emitted when the state stays the same. With alerts off
    // on the first showing, the handler would not run and the button would stay enabled.
    options_->setEnabled(settings.alerts);
    internet_reports_->setChecked(settings.internet_reports);
    lan_reports_->setChecked(settings.lan_reports);
    history_->setText(QString::number(settings.history_days));
    page_.settings() = settings;  // the controls' signals above must not change what was loaded
    showing_ = false;
    // Has to come after showing_ is cleared, since UpdateApply does nothing while it is set.
    UpdateApply();
}

// Sets the state of the lists as a whole, on top of the flags Show gives to single entries. The
// LAN list is display only, and the Internet list can be used only while the service is active.
void CSystemConfig::SetListStates() {
    lan_list_->setEnabled(false);
    internet_list_->setEnabled(host_.IsServiceActive());
}

// When Refresh returns false the controls are left as they are, with any edits in them. The list
// states are set in both cases, because the service can start or stop without a change in the
// adapters.
void CSystemConfig::OnSetActive() {
    if (page_.Refresh()) Show();
    SetListStates();
}

void CSystemConfig::OnAdapterChecked(bool internet_list, QListWidgetItem* item) {
    if (showing_) return;
    console::CHScrollListBox* list = internet_list ? internet_list_ : lan_list_;
    console::CHScrollListBox* other = internet_list ? lan_list_ : internet_list_;
    const int index = list->row(item);
    if (index < 0) return;
    const bool checked = list->GetCheck(index);
    const std::uint32_t role = page_.edited()[static_cast<std::size_t>(index)].role;
    // Compares the check mark with the stored role to find out whether the mark really changed. A
    // checked Internet entry whose role is already kRoleInternet matches, so only its flags or
    // text changed; once the user unchecks it, false meets true and the handler goes on.
    if (checked == (role == (internet_list ? kRoleInternet : kRoleLan))) return;  // not a check
    if (internet_list) {
        page_.SetInternet(static_cast<std::size_t>(index), checked);
    } else {
        page_.SetLan(static_cast<std::size_t>(index), checked);
    }
    {
        // Changing the flag makes the other list emit itemChanged, which would enter this handler
        // again for that list. The entry is locked there while it is checked here, so one adapter
        // cannot be given both sides.
        const QSignalBlocker block(other);
        SetEntryEnabled(other->item(index), !checked);
    }
    UpdateApply();
}

// A cancelled dialog and an unchanged mask both end without a message and without touching Apply.
// Only a mask that differs is kept and followed by the notice.
void CSystemConfig::OnOptions() {
    if (!choose_alert_options_) return;
    const std::optional<std::uint32_t> mask = choose_alert_options_(page_.settings().alert_options);
    if (!mask || *mask == page_.settings().alert_options) return;
    page_.settings().alert_options = *mask;
    prompter_.ShowMessage(kAlertOptionsText, kAlertOptionsCaption, BoxIcon::kInformation);
    UpdateApply();
}

void CSystemConfig::UpdateApply() {
    if (!showing_) apply_->setEnabled(page_.apply_enabled());
}

void CSystemConfig::OnApply() {
    {
        // The braces end the wait cursor's lifetime as soon as Apply returns, before the controls
        // are updated.
        console::WaitCursor wait(prompter_);
        (void)page_.Apply();
    }
    // Shows the number of days actually held in the settings, which may differ from the text
    // typed. UpdateApply then takes the button's state from page_, not from the result of Apply.
    history_->setText(QString::number(page_.settings().history_days));
    UpdateApply();
}

}  // namespace nfx::editors
