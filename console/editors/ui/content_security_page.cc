/*
 * Shows six content options as rows of a check box and a group list, and saves them to the
 * Internet group and, when there is one, the LAN group. Fill loads the widgets from the stored
 * values, Read turns them back into values, and UpdateApply compares the two to enable the Apply
 * button. OnApply saves changed copies first, then updates the shared groups and signals the
 * engine. The page keeps no edited state outside its widgets.
 */
#include "console/editors/ui/content_security_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/core/security/internet_security.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/ui/internal/widget_helpers.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

// One row of the page: its label and the control ids given to the check box and the list.
struct OptionText {
    const char* text;
    std::uint32_t check_id;
    std::uint32_t list_id;
};

// In the order of ContentOption.
constexpr OptionText kOptions[kContentOptionCount] = {
    {"Disarm mail attachments for specified file types", 1480, 1490},
    {"Disable content filtering for specified file types", 1481, 1491},
    {"Enable content filtering for specified content types", 1482, 1492},
    {"Disable content encoding (except for specified sites)", 1483, 1493},
    {"Block active code in HTML pages\n(except for specified sites)", 1484, 1494},
    {"Hide user identifiable information in browser requests (except for specified sites)", 1485,
     1495},
};

}  // namespace

CSecOptContentPage::CSecOptContentPage(EditorPrompter& prompter, CommandPoster& poster,
                                       storage::AdapterGroup* internet, storage::AdapterGroup* lan,
                                       GroupNames names, QWidget* parent)
    : QWidget(parent),
      prompter_(prompter),
      poster_(poster),
      internet_(internet),
      lan_(lan),
      names_(std::move(names)) {
    setObjectName(QStringLiteral("CSecOptContentPage"));
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("The following options are applied globally for all "
                                           "Internet and LAN Adapter groups"),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* grid = new QGridLayout;
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        checks_[i] = Named(new QCheckBox(QString(kOptions[i].text), this), kOptions[i].check_id);
        lists_[i] = Named(new QComboBox(this), kOptions[i].list_id);
        lists_[i]->setMinimumContentsLength(16);
        lists_[i]->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        grid->addWidget(checks_[i], static_cast<int>(i), 0);
        grid->addWidget(lists_[i], static_cast<int>(i), 1, Qt::AlignTop);
    }
    grid->setColumnStretch(0, 1);
    layout->addLayout(grid);
    layout->addStretch();
    apply_ = internal::AddApplyRow(this, layout);
    // The widgets are built before this test, so a page without an Internet group still shows its
    // rows, disabled. Nothing is connected then, so OnApply, which dereferences internet_, cannot
    // be reached from the button.
    if (internet_ == nullptr) {
        setEnabled(false);
        return;
    }
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        // toggled also fires when code changes the box, whereas the list's activated fires only on
        // a user's choice.
        connect(checks_[i], &QCheckBox::toggled, this, &CSecOptContentPage::UpdateApply);
        connect(lists_[i], &QComboBox::activated, this, &CSecOptContentPage::UpdateApply);
    }
    connect(apply_, &QPushButton::clicked, this, &CSecOptContentPage::OnApply);
    Fill();
}

void CSecOptContentPage::Fill() {
    // Taken before the names are read, so a group change that arrives meanwhile counts as newer
    // and causes another fill.
    seen_counter_ = GroupChangeCounter();
    std::array<std::vector<std::string>, kContentOptionCount> listed;
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        if (names_) listed[i] = names_(ContentOptionGroupType(static_cast<ContentOption>(i)));
    }
    const ContentSecurityValues shown =
        ShownContentSecurity(StoredContentSecurity(*internet_), listed);
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        // Without the blockers each setChecked could run UpdateApply while later rows still hold
        // their old contents. One call at the end covers them all.
        QSignalBlocker block_list(lists_[i]);
        QSignalBlocker block_check(checks_[i]);
        lists_[i]->clear();
        lists_[i]->addItem(QString());
        for (const std::string& name : listed[i]) lists_[i]->addItem(Q(name));
        // Entry 0 is the blank one added above and means no group. findText gives -1 for a name
        // that is not listed, which max turns into 0.
        const int index = shown[i].group.empty() ? 0 : lists_[i]->findText(Q(shown[i].group));
        lists_[i]->setCurrentIndex(std::max(index, 0));
        checks_[i]->setChecked(shown[i].on);
    }
    UpdateApply();
}

ContentSecurityValues CSecOptContentPage::Read() const {
    ContentSecurityValues values;
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        values[i].on = checks_[i]->isChecked();
        values[i].group = S(lists_[i]->currentText());
    }
    return values;
}

void CSecOptContentPage::UpdateApply() {
    apply_->setEnabled(internet_ != nullptr &&
                       ContentSecurityChanged(Read(), StoredContentSecurity(*internet_)));
}

void CSecOptContentPage::OnSetActive() {
    // A refill shows the stored values again, so it is done only when the counter has moved on.
    if (internet_ != nullptr && GroupChangeCounter() > seen_counter_) Fill();
}

void CSecOptContentPage::OnApply() {
    const ContentSecurityValues values = Read();
    // The changes go into copies. If a save fails, the groups in memory keep their old values and
    // the button stays enabled for another try.
    storage::AdapterGroup internet = *internet_;
    ApplyContentSecurity(values, internet);
    storage::AdapterGroup lan = lan_ != nullptr ? *lan_ : storage::AdapterGroup();
    if (lan_ != nullptr) ApplyContentSecurity(values, lan);
    // The LAN group is saved only after the Internet group has been, and is skipped when there is
    // none.
    if (!internet.Save() || (lan_ != nullptr && !lan.Save())) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    *internet_ = internet;
    if (lan_ != nullptr) *lan_ = lan;
    (void)poster_.Signal(0, 0, kEveryInstance, engine::kCmdSystemFeaturesConfiguration,
                         kPostWithBoxes);
    (void)poster_.Signal(0, 0, kEveryInstance, engine::kCmdFirewallConfiguration, kPostSilent);
    // The stored values now equal the widgets, so this disables the button again.
    UpdateApply();
}

}  // namespace nfx::editors
