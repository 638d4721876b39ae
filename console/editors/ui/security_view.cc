/*
 * Lets the user edit the Internet adapter group's firewall and application trust options, and
 * hosts that page with two others in a tab sheet. The constructor loads the group into stored_ and
 * Show puts it on the controls. After that Read turns the controls back into values, and
 * UpdateControls compares them with stored_ to decide whether Apply is enabled. OnApply saves a
 * changed copy of the group first, then posts the commands for the difference, and last makes the
 * new values stored_.
 */
#include "console/editors/ui/security_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/platform_tests.h"
#include "console/editors/ui/content_security_page.h"
#include "console/editors/ui/internal/widget_helpers.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

CSecOptPage::CSecOptPage(EditorPrompter& prompter, CommandPoster& poster,
                         storage::AdapterGroup* group, std::function<void()> open_trust,
                         QWidget* parent)
    : QWidget(parent), prompter_(prompter), poster_(poster), group_(group) {
    setObjectName(QStringLiteral("CSecOptPage"));
    auto* layout = new QVBoxLayout(this);
    auto* firewall_box = new QGroupBox(QStringLiteral("Internet Firewall"), this);
    auto* firewall_column = new QVBoxLayout(firewall_box);
    // The order matters: entry i becomes firewall_[i], and Show and Read address the boxes by the
    // same positions 0 to 3.
    const std::pair<const char*, std::uint32_t> options[] = {
        {"Hide computer on Internet", 1420},
        {"Block unsolicited incoming network connections", 1421},
        {"Block file and printer sharing on Internet", 1422},
        {"Block incoming broadcast traffic", 1423}};
    for (std::size_t i = 0; i < firewall_.size(); ++i) {
        firewall_[i] =
            Named(new QCheckBox(QString(options[i].first), firewall_box), options[i].second);
        firewall_column->addWidget(firewall_[i]);
    }
    layout->addWidget(firewall_box);
    auto* trust_box = new QGroupBox(QStringLiteral("Application Trust"), this);
    auto* trust_column = new QVBoxLayout(trust_box);
    trusted_only_ =
        Named(new QCheckBox(QStringLiteral("Allow only trusted applications to access the network"),
                            trust_box),
              1424);
    prompt_ = Named(
        new QCheckBox(QStringLiteral("Warn when any untrusted application attempts network access"),
                      trust_box),
        1425);
    auto* timeout_row = new QHBoxLayout;
    timeout_ = internal::Edit(trust_box, 1426, 6);
    // Six digits fit the edit field and the validator. The real upper limit,
    // kMaximumPromptTimeout, is tested in the textEdited handler and again in OnApply, because the
    // validator alone does not enforce it.
    timeout_->setValidator(new QIntValidator(0, 999999, timeout_));
    answer_ = Named(new QComboBox(trust_box), 1427);
    answer_->addItems({QStringLiteral("Allow"), QStringLiteral("Block")});
    timeout_row->addSpacing(20);
    timeout_row->addWidget(new QLabel(QStringLiteral("Timeout after"), trust_box));
    timeout_row->addWidget(timeout_);
    timeout_row->addWidget(new QLabel(QStringLiteral("seconds and"), trust_box));
    timeout_row->addWidget(answer_);
    timeout_row->addWidget(new QLabel(QStringLiteral("the access"), trust_box));
    timeout_row->addStretch();
    warn_ =
        Named(new QCheckBox(QStringLiteral("Warn possible non-standard network access attempts"),
                            trust_box),
              1428);
    component_trust_ =
        Named(new QCheckBox(QStringLiteral("Enable component trust"), trust_box), 1429);
    component_learning_ =
        Named(new QCheckBox(QStringLiteral("Activate component learning (Discover components "
                                           "incrementally)"),
                            trust_box),
              1430);
    auto* trust_button = internal::Button(trust_box, QStringLiteral("&Trust Settings"), 1431);
    for (QWidget* w : std::initializer_list<QWidget*>{trusted_only_, prompt_})
        trust_column->addWidget(w);
    trust_column->addLayout(timeout_row);
    for (QWidget* w :
         std::initializer_list<QWidget*>{warn_, component_trust_, component_learning_}) {
        trust_column->addWidget(w);
    }
    auto* trust_row = new QHBoxLayout;
    trust_row->addWidget(trust_button);
    trust_row->addStretch();
    trust_column->addLayout(trust_row);
    layout->addWidget(trust_box);
    layout->addStretch();
    apply_ = internal::AddApplyRow(this, layout);

    // Component trust judges loaded modules, which the systems before Windows 2000 do not report.
    const bool components = common::IsWin2000OrLater();
    // Hidden boxes still take part in Show and Read, so a stored component trust setting passes
    // through an Apply unchanged on systems that do not offer it.
    component_trust_->setVisible(components);
    component_learning_->setVisible(components);

    // Returning here leaves the signals unconnected, so the Apply button never reaches OnApply,
    // which dereferences group_.
    if (group_ == nullptr) {
        setEnabled(false);
        return;
    }
    stored_ = LoadInternetSecurity(*group_);
    // The controls are filled before the signals are connected. Otherwise each setChecked would
    // run UpdateControls on a half-filled page. The one call at the end of the constructor then
    // sets the enabled states.
    Show(stored_);
    for (QCheckBox* check : firewall_)
        connect(check, &QCheckBox::toggled, this, &CSecOptPage::UpdateControls);
    for (QCheckBox* check :
         {trusted_only_, prompt_, warn_, component_trust_, component_learning_}) {
        connect(check, &QCheckBox::toggled, this, &CSecOptPage::UpdateControls);
    }
    // activated fires for a choice by the user and not for setCurrentIndex, so Show can set the
    // answer without a round through UpdateControls.
    connect(answer_, &QComboBox::activated, this, &CSecOptPage::UpdateControls);
    // toUInt yields 0 for an empty or unreadable text, so clearing the field raises no message.
    // The message does not undo the typing; OnApply refuses the value if it is still too large.
    connect(timeout_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.toUInt() > kMaximumPromptTimeout) {
            prompter_.ShowMessage(kTimeoutRangeText, kPlainCaption, BoxIcon::kError);
        }
        UpdateControls();
    });
    connect(trust_button, &QPushButton::clicked, this, [open_trust] {
        if (open_trust) open_trust();
    });
    connect(apply_, &QPushButton::clicked, this, &CSecOptPage::OnApply);
    UpdateControls();
}

void CSecOptPage::Show(const InternetSecurityValues& values) {
    const bool checks[] = {values.hide_computer, values.block_unsolicited,
                           values.block_file_sharing, values.block_broadcast};
    for (std::size_t i = 0; i < firewall_.size(); ++i) firewall_[i]->setChecked(checks[i]);
    trusted_only_->setChecked(values.trusted_only);
    prompt_->setChecked(values.prompt);
    timeout_->setText(QString::number(values.timeout));
    // Index -1 leaves the box without a choice while the prompt is off. With the prompt on,
    // answer_block true selects 1, "Block", and false selects 0, "Allow".
    answer_->setCurrentIndex(values.prompt ? (values.answer_block ? 1 : 0) : -1);
    warn_->setChecked(values.warn_non_standard);
    component_trust_->setChecked(values.component_trust);
    component_learning_->setChecked(values.component_learning);
}

// Starts from stored_ so that a field without a control on this page keeps its loaded value and
// does not count as a change in UpdateControls.
InternetSecurityValues CSecOptPage::Read() const {
    InternetSecurityValues values = stored_;
    values.hide_computer = firewall_[0]->isChecked();
    values.block_unsolicited = firewall_[1]->isChecked();
    values.block_file_sharing = firewall_[2]->isChecked();
    values.block_broadcast = firewall_[3]->isChecked();
    values.trusted_only = trusted_only_->isChecked();
    values.prompt = prompt_->isChecked();
    // With the prompt off the text of the disabled field is ignored, so a leftover or too large
    // number there neither enables Apply nor gets stored.
    values.timeout = values.prompt ? timeout_->text().toUInt() : kPromptOffTimeout;
    // The answer last chosen; "Block" when none was chosen since the prompt was off.
    values.answer_block = !values.prompt || answer_->currentIndex() != 0;
    values.warn_non_standard = warn_->isChecked();
    values.component_trust = component_trust_->isChecked();
    // Learning depends on component trust: a ticked learning box counts for nothing while trust is
    // off.
    values.component_learning = values.component_trust && component_learning_->isChecked();
    return values;
}

void CSecOptPage::UpdateControls() {
    timeout_->setEnabled(prompt_->isChecked());
    answer_->setEnabled(prompt_->isChecked());
    // Clearing the box emits toggled and so enters UpdateControls a second time. The nested call
    // finds the box already clear, emits nothing more and ends the recursion.
    if (!component_trust_->isChecked()) component_learning_->setChecked(false);
    component_learning_->setEnabled(component_trust_->isChecked());
    // Comparing values rather than noting edits means that ticking a box and unticking it again
    // disables Apply.
    apply_->setEnabled(!(Read() == stored_));
}

void CSecOptPage::OnApply() {
    const InternetSecurityValues values = Read();
    if (values.prompt && values.timeout > kMaximumPromptTimeout) {
        prompter_.ShowMessage(kTimeoutRangeText, kPlainCaption, BoxIcon::kError);
        return;
    }
    // Work on a copy: if applying or saving fails, *group_ and stored_ keep their old contents,
    // Apply stays enabled and the user can try again.
    storage::AdapterGroup changed = *group_;
    if (!ApplyInternetSecurity(values, changed) || !changed.Save()) {
        prompter_.ShowMessage("The changes could not be saved.", kPlainCaption, BoxIcon::kError);
        return;
    }
    *group_ = changed;
    bool first = true;
    // The commands are derived from the old and the new values, so stored_ must not be replaced
    // before this loop. The first is posted with kPostWithBoxes and the rest with kPostSilent. The
    // result of Signal is dropped, as the values are saved by now.
    for (const std::uint32_t command : InternetSecurityCommands(stored_, values)) {
        (void)poster_.Signal(1, 0, kEveryInstance, command, first ? kPostWithBoxes : kPostSilent);
        first = false;
    }
    // From here the page equals stored_, so the following UpdateControls disables Apply.
    stored_ = values;
    UpdateControls();
}

CSecView::CSecView(QWidget* internet_page, QWidget* content_page, QWidget* firewall_page,
                   QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("CSecView"));
    auto* layout = new QVBoxLayout(this);
    sheet_ = Named(new QTabWidget(this), 1112);
    sheet_->setObjectName(QStringLiteral("CSecSheet"));
    sheet_->addTab(internet_page, QStringLiteral("Internet Security"));
    sheet_->addTab(content_page, QStringLiteral("Content Security"));
    sheet_->addTab(firewall_page, QStringLiteral("Advanced Internet Firewall"));
    layout->addWidget(sheet_);
    // Connected after the tabs are added, because adding the first tab already emits
    // currentChanged. The first activation comes from showEvent instead.
    connect(sheet_, &QTabWidget::currentChanged, this, &CSecView::ActivatePage);
}

// The cast gives null for the other pages and for index -1, where widget returns null, so those
// cases do nothing.
void CSecView::ActivatePage(int index) {
    if (auto* content = qobject_cast<CSecOptContentPage*>(sheet_->widget(index))) {
        content->OnSetActive();
    }
}

// currentChanged is silent when the view reappears on the same tab, so the current page is
// activated here as well.
void CSecView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ActivatePage(sheet_->currentIndex());
}

}  // namespace nfx::editors
