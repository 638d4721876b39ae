/*
 * Builds a dialog that picks a packet marking code and a page that edits an ordered list of
 * traffic rules, in a firewall mode or a rate mode. A rule goes from the form through ReadForm and
 * RuleFromForm into list_, and ShowRules redraws the table from there; OnEdit takes the way back
 * through FormFromRule and ShowForm. Table row n is rule n of list_, which the row buttons depend
 * on. Edits stay in memory until OnApply stores them and then posts a command. The group choices
 * are refilled when the page is shown after GroupChangeCounter has risen.
 */
#include "console/editors/ui/traffic_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <array>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/traffic/packet_marking.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "protocol/service/command_codes.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

// The width follows a minimum of eight characters and not the longest entry, so that long group
// names do not stretch the form.
QComboBox* Combo(QWidget* parent, std::uint32_t id, bool editable = false) {
    auto* combo = Named(new QComboBox(parent), id);
    combo->setEditable(editable);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
    return combo;
}

// Fills a list with names and "<All>", sorted as the list shows them; no selection.
void FillNames(QComboBox* combo, std::vector<std::string> names) {
    combo->clear();
    // The entry is sorted in with the names, so ResetForm and showEvent find it by its text and
    // not by position.
    names.emplace_back(kAllEntry);
    QStringList texts;
    for (const std::string& name : names) texts << Q(name);
    texts.sort(Qt::CaseInsensitive);
    combo->addItems(texts);
    // Qt selects the first entry when items are added to an empty combo box, so the selection has
    // to be cleared explicitly.
    combo->setCurrentIndex(-1);
}

// Each code travels with its entry as item data. Sorting by name therefore does no harm, as
// ChosenCode and SelectCode work with the data and not with the position.
void FillCodes(QComboBox* combo, std::span<const CodeName> table) {
    combo->clear();
    for (const CodeName& entry : table) combo->addItem(Q(entry.name), entry.code);
    combo->model()->sort(0);
    combo->setCurrentIndex(-1);
}

// Returns nullopt when nothing is selected, which keeps "no choice" apart from a real code of 0.
std::optional<std::uint8_t> ChosenCode(const QComboBox* combo) {
    if (combo->currentIndex() < 0) return std::nullopt;
    return static_cast<std::uint8_t>(combo->currentData().toUInt());
}

// A code that the list does not offer gives index -1 and so clears the selection. This can happen
// because the names on offer depend on the mode.
void SelectCode(QComboBox* combo, std::uint8_t code) {
    combo->setCurrentIndex(combo->findData(code));
}

int HourOf(const QTimeEdit* picker) { return picker->time().hour(); }

}  // namespace

// ---- packet marking

CPktMarkingDlg::CPktMarkingDlg(EditorPrompter& prompter, std::uint8_t code, QWidget* parent)
    : QDialog(parent), prompter_(prompter), code_(code) {
    setObjectName(QStringLiteral("CPktMarkingDlg"));
    setWindowTitle(QStringLiteral("Packet Marking Selection"));
    auto* layout = new QGridLayout(this);
    code_point_ = Named(new QRadioButton(QStringLiteral("Code Point (0-64)"), this), 1488);
    tos_ = Named(new QRadioButton(QStringLiteral("COS/TOS"), this), 1489);
    // Both combo boxes are editable, so a value can be typed as well as picked. OnOK therefore
    // parses the current text and does not read the item data.
    code_points_ = Combo(this, 1490, true);
    precedences_ = Combo(this, 1491, true);
    tos_bits_ = Named(new console::CHScrollListBox(this), 1492);
    for (const MarkingName& entry : CodePointNames())
        code_points_->addItem(Q(entry.name), entry.value);
    code_points_->model()->sort(0);
    for (const MarkingName& entry : PrecedenceNames())
        precedences_->addItem(Q(entry.name), entry.value);
    precedences_->model()->sort(0);
    // Unlike the two combo boxes, this list is not sorted here: OnOK matches row i with entry i of
    // TosBitNames().
    for (const MarkingName& entry : TosBitNames()) tos_bits_->AddString(Q(entry.name));
    layout->addWidget(code_point_, 0, 0);
    layout->addWidget(code_points_, 0, 1);
    layout->addWidget(tos_, 1, 0);
    layout->addWidget(new QLabel(QStringLiteral("Precedence"), this), 2, 0);
    layout->addWidget(precedences_, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("Type of Service (TOS)"), this), 3, 0);
    layout->addWidget(tos_bits_, 3, 1);
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = Named(buttons->addButton(QDialogButtonBox::Ok), internal::kIdOk);
    auto* cancel = Named(buttons->addButton(QDialogButtonBox::Cancel), internal::kIdCancel);
    layout->addWidget(buttons, 4, 0, 1, 2);
    connect(ok, &QPushButton::clicked, this, &CPktMarkingDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Connecting one of the two buttons is enough. They exclude each other under the same parent,
    // so choosing the other one toggles this one off and calls ChooseCodePoint(false).
    connect(code_point_, &QRadioButton::toggled, this, &CPktMarkingDlg::ChooseCodePoint);
    code_point_->setChecked(true);
    ChooseCodePoint(true);
}

void CPktMarkingDlg::ChooseCodePoint(bool code_point) {
    code_points_->setEnabled(code_point);
    precedences_->setEnabled(!code_point);
    tos_bits_->setEnabled(!code_point);
}

// Reads only the half of the dialog that the radio buttons enable. Text that cannot be parsed
// brings a message and leaves the dialog open with code_ unchanged, so code_ changes only right
// before accept().
void CPktMarkingDlg::OnOK() {
    if (code_point_->isChecked()) {
        const auto value = CodePointFromText(S(code_points_->currentText()));
        if (!value) {
            prompter_.ShowMessage(kInvalidDscpText, kPlainCaption, BoxIcon::kError);
            return;
        }
        code_ = *value;
    } else {
        std::uint8_t bits = 0;
        const auto names = TosBitNames();
        for (int i = 0; i < tos_bits_->count(); ++i) {
            // The values of the checked rows are combined with OR: rows 0 and 2 give
            // names[0].value | names[2].value. With no row checked, bits stays 0.
            if (tos_bits_->GetCheck(i))
                bits = static_cast<std::uint8_t>(bits | names[static_cast<std::size_t>(i)].value);
        }
        const auto value = TosCodeFromText(S(precedences_->currentText()), bits);
        if (!value) {
            prompter_.ShowMessage(kInvalidCosText, kPlainCaption, BoxIcon::kError);
            return;
        }
        code_ = *value;
    }
    accept();
}

// ---- traffic rules

CSecAdvPage::CSecAdvPage(bool firewall_mode, EditorPrompter& prompter, CommandPoster& poster,
                         TrafficRuleStore& store, QWidget* parent)
    : QWidget(parent),
      firewall_mode_(firewall_mode),
      prompter_(prompter),
      poster_(poster),
      store_(store) {
    setObjectName(QStringLiteral("CSecAdvPage"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QGridLayout;
    direction_ = Combo(this, 1400);
    rule_ = Combo(this, 1401);
    service_ = Combo(this, 1402);
    application_ = Combo(this, 1403);
    local_ = Combo(this, 1404);
    remote_ = Combo(this, 1405);
    from_ = Named(new QTimeEdit(this), 1406);
    to_ = Named(new QTimeEdit(this), 1407);
    // Only the hour can be seen and edited. ResetForm and ShowForm set the minutes to 0, and
    // HourOf reads back just the hour.
    for (QTimeEdit* picker : {from_, to_}) picker->setDisplayFormat(QStringLiteral("HH"));
    const std::pair<const char*, QWidget*> fields[] = {
        {"Direction", direction_}, {"Rule", rule_},
        {"Service", service_},     {"Application Group", application_},
        {"Local Network", local_}, {"Remote Network", remote_},
        {"From Hour", from_},      {"To Hour", to_}};
    // Places two label and field pairs in each grid row. Field 3, for example, goes to row 1, with
    // its label in column 2 and its widget in column 3.
    for (int i = 0; i < 8; ++i) {
        form->addWidget(new QLabel(QString(fields[i].first), this), i / 2, (i % 2) * 2);
        form->addWidget(fields[i].second, i / 2, (i % 2) * 2 + 1);
    }
    layout->addLayout(form);

    auto* extras = new QHBoxLayout;
    auto* rate_box = new QGroupBox(QStringLiteral("Rate (KBytes/sec)"), this);
    auto* rate_row = new QHBoxLayout(rate_box);
    rate_in_ = internal::Edit(rate_box, 1408, 10);
    rate_out_ = internal::Edit(rate_box, 1409, 10);
    for (QLineEdit* rate : {rate_in_, rate_out_}) {
        // The upper bound is the largest 32-bit signed integer, the most that QIntValidator can
        // hold.
        rate->setValidator(new QIntValidator(0, 2147483647, rate));
    }
    rate_row->addWidget(new QLabel(QStringLiteral("In"), rate_box));
    rate_row->addWidget(rate_in_);
    rate_row->addWidget(new QLabel(QStringLiteral("Out"), rate_box));
    rate_row->addWidget(rate_out_);
    rate_box_ = rate_box;
    auto* marking_box = new QGroupBox(QStringLiteral("Packet QoS Marking"), this);
    auto* marking_row = new QHBoxLayout(marking_box);
    marking_on_ = Named(new QCheckBox(QStringLiteral("Enable"), marking_box), 1410);
    marking_button_ = internal::Button(marking_box, QStringLiteral("Code"), 1411);
    marking_text_ = internal::Edit(marking_box, 1412);
    marking_text_->setReadOnly(true);
    marking_row->addWidget(marking_on_);
    marking_row->addWidget(marking_button_);
    marking_row->addWidget(marking_text_);
    marking_box_ = marking_box;
    extras->addWidget(rate_box_);
    extras->addWidget(marking_box_);
    extras->addStretch();
    add_ = internal::Button(this, QStringLiteral("Add"), 1413);
    cancel_ = internal::Button(this, QStringLiteral("&Cancel"), 1414);
    extras->addWidget(add_);
    extras->addWidget(cancel_);
    layout->addLayout(extras);

    auto* list_row = new QHBoxLayout;
    auto* list_box = new QGroupBox(QStringLiteral("Traffic Rules"), this);
    auto* list_layout = new QVBoxLayout(list_box);
    std::vector<QString> columns = {"Dir",     "Rule", "From Hour", "To Hour",
                                    "Service", "App",  "Local Net", "Remote Net"};
    // Gives eight columns in firewall mode and ten otherwise. ShowRules uses the same two counts,
    // so a new column must be added in both places.
    if (!firewall_mode_) {
        columns.emplace_back(QStringLiteral("Rate In"));
        columns.emplace_back(QStringLiteral("Rate Out"));
    }
    rules_ = internal::List(list_box, 1415, columns, 40);
    list_layout->addWidget(rules_);
    list_row->addWidget(list_box, 1);
    auto* side = new QVBoxLayout;
    // The order matters: the connections below address these buttons by index, 0 for Up through 3
    // for Edit.
    const std::pair<const char*, std::uint32_t> moves[] = {
        {"Up", 1416}, {"Dn", 1417}, {"Del", 1418}, {"Edit", 1419}};
    for (const auto& [text, id] : moves) {
        row_buttons_.push_back(internal::Button(this, QString(text), id));
        side->addWidget(row_buttons_.back());
    }
    side->addStretch();
    list_row->addLayout(side);
    layout->addLayout(list_row, 1);
    apply_ = internal::AddApplyRow(this, layout);

    rate_box_->setVisible(!firewall_mode_);
    marking_box_->setVisible(false);  // marking is kept hidden in both modes
    connect(add_, &QPushButton::clicked, this, &CSecAdvPage::OnAdd);
    connect(cancel_, &QPushButton::clicked, this, &CSecAdvPage::OnCancel);
    connect(apply_, &QPushButton::clicked, this, &CSecAdvPage::OnApply);
    connect(row_buttons_[0], &QPushButton::clicked, this, &CSecAdvPage::OnUp);
    connect(row_buttons_[1], &QPushButton::clicked, this, &CSecAdvPage::OnDown);
    connect(row_buttons_[2], &QPushButton::clicked, this, &CSecAdvPage::OnDelete);
    connect(row_buttons_[3], &QPushButton::clicked, this, &CSecAdvPage::OnEdit);
    // activated is emitted for choices made by the user, not for setCurrentIndex(). ResetForm and
    // ShowForm can thus select a rule type without running OnRuleChosen, which might clear the
    // rates or show a message.
    connect(rule_, &QComboBox::activated, this, &CSecAdvPage::OnRuleChosen);
    connect(direction_, &QComboBox::activated, this, [this] {
        // A new direction drops the chosen rule type, so the user has to pick one again and
        // OnRuleChosen checks the new pair. When there is only one type to pick, it stays
        // selected.
        if (rule_->count() > 1) rule_->setCurrentIndex(-1);
    });
    // This signal also fires when code changes the index, so the handler runs while the lists are
    // refilled and while a form is shown. An entry past the first moves local_ to its first entry
    // and locks it; the first entry or no selection unlocks it.
    connect(application_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index > 0) local_->setCurrentIndex(0);
        local_->setEnabled(index <= 0);
    });
    connect(marking_on_, &QCheckBox::toggled, this, [this](bool on) {
        if (!on) marking_text_->clear();
        marking_button_->setEnabled(on);
    });
    connect(marking_button_, &QPushButton::clicked, this, [this] {
        CPktMarkingDlg dialog(prompter_, marking_code_, this);
        if (dialog.exec() != QDialog::Accepted) return;
        // Reached only after OK, so a cancelled dialog keeps the earlier code. The text has at
        // least two hex digits: code 10 is shown as 0x0A.
        marking_code_ = dialog.code();
        marking_text_->setText(QString::asprintf("0x%02X", marking_code_));
    });

    // Restores the column layout that the destructor saved under the same section. A store without
    // a profile or with an empty section name keeps no layout.
    if (console::Profile* profile = store_.ColumnProfile();
        profile != nullptr && !store_.ColumnSection().empty()) {
        (void)rules_->LoadColumnState(*profile, store_.ColumnSection(), "State");
    }
    const auto stored = store_.Load();
    usable_ = stored.has_value();
    // If the rules could not be loaded, the whole page is disabled and list_ is not filled. Later
    // setEnabled(true) calls on single controls have no effect on screen then, because a Qt child
    // stays disabled as long as its parent is.
    setEnabled(usable_);
    // Must come before ResetForm, which selects its defaults by searching the filled lists.
    FillChoices();
    ResetForm();
    SetEditing(false);
    if (usable_) list_.Load(*stored);
    ShowRules(-1);
    apply_->setEnabled(false);
}

void CSecAdvPage::FillChoices() {
    FillGroupChoices();
    FillCodes(rule_, RuleTypeNames(firewall_mode_));
    FillCodes(direction_, DirectionNames(firewall_mode_));
}

void CSecAdvPage::FillGroupChoices() {
    // The counter is read before the names. If a group changes while the lists are being filled,
    // the counter ends up higher than the value kept here, and the next showEvent fills them
    // again.
    choices_counter_ = GroupChangeCounter();
    FillNames(service_, store_.Names(kTypeService));
    FillNames(application_, store_.Names(kTypeApplication));
    const std::vector<std::string> networks = store_.Names(kTypeNetwork);
    FillNames(local_, networks);
    FillNames(remote_, networks);
}

void CSecAdvPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (GroupChangeCounter() <= choices_counter_) return;
    // The groups changed since the lists were filled: the form keeps what it showed where that
    // name is still offered, and "<All>" elsewhere.
    const std::array<QComboBox*, 4> lists = {service_, application_, local_, remote_};
    std::array<QString, 4> chosen;
    // The texts are saved before the refill, since clearing a list loses its selection and sorting
    // may move a name to another index.
    for (std::size_t i = 0; i < lists.size(); ++i) chosen[i] = lists[i]->currentText();
    const bool local_enabled = local_->isEnabled();
    FillGroupChoices();
    // application_ comes before local_ in the array, because its handler may move local_ to the
    // first entry. Restoring local_ afterwards brings its own name back.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const int index = lists[i]->findText(chosen[i]);
        lists[i]->setCurrentIndex(index >= 0 ? index : lists[i]->findText(Q(kAllEntry)));
    }
    // Refilling application_ runs the handler that locks and unlocks local_, so the earlier state
    // is put back last.
    local_->setEnabled(local_enabled);
}

// Brings the form to the default rule of the mode: inbound and deny for the firewall, both
// directions and rate otherwise. The rate fields start disabled and are opened only in the second
// case, the same pairing that OnRuleChosen asks for.
void CSecAdvPage::ResetForm() {
    rate_in_->clear();
    rate_out_->clear();
    rate_in_->setEnabled(false);
    rate_out_->setEnabled(false);
    marking_on_->setChecked(false);
    marking_on_->setEnabled(false);
    // Needed besides the check box handler, which does not run when the box was already unchecked,
    // as on the first call from the constructor.
    marking_button_->setEnabled(false);
    for (QComboBox* list : {local_, remote_, service_, application_}) {
        list->setCurrentIndex(list->findText(Q(kAllEntry)));
    }
    // Set directly, because the handler of application_ does not run when its index stays the
    // same.
    local_->setEnabled(true);
    if (firewall_mode_) {
        SelectCode(direction_, kDirectionInbound);
        SelectCode(rule_, kRuleDeny);
    } else {
        SelectCode(direction_, kDirectionBoth);
        SelectCode(rule_, kRuleRate);
        rate_in_->setEnabled(true);
        rate_out_->setEnabled(true);
    }
    from_->setTime(QTime(0, 0));
    to_->setTime(QTime(0, 0));
}

void CSecAdvPage::OnRuleChosen() {
    const bool rate =
        rule_->currentText().compare(QStringLiteral("Rate"), Qt::CaseInsensitive) == 0;
    // A direction that has not been chosen is nullopt, which does not equal kDirectionBoth, so it
    // is turned down like a wrong direction.
    if (rate && ChosenCode(direction_) == kDirectionBoth) {
        for (QWidget* w : std::initializer_list<QWidget*>{rate_in_, rate_out_, marking_on_}) {
            w->setEnabled(true);
        }
        marking_button_->setEnabled(marking_on_->isChecked());
        return;
    }
    // A rate rule with another direction is reported and deselected, then goes on to the code
    // below, which clears and locks the rate fields just as for other rule types.
    if (rate) {
        prompter_.ShowMessage(kRateDirectionText, kPlainCaption, BoxIcon::kError);
        rule_->setCurrentIndex(-1);
    }
    rate_in_->clear();
    rate_out_->clear();
    for (QWidget* w :
         std::initializer_list<QWidget*>{rate_in_, rate_out_, marking_on_, marking_button_}) {
        w->setEnabled(false);
    }
}

// Only collects what the controls hold; RuleFromForm does the checking. Disabled controls are read
// as well, which is why OnRuleChosen clears the rate fields as well as disabling them: leftover
// text would end up in the form.
TrafficForm CSecAdvPage::ReadForm() const {
    TrafficForm form;
    form.direction = ChosenCode(direction_);
    form.rule_type = ChosenCode(rule_);
    form.from_hour = HourOf(from_);
    form.to_hour = HourOf(to_);
    form.service = S(service_->currentText());
    form.application_group = S(application_->currentText());
    form.local_network = S(local_->currentText());
    form.remote_network = S(remote_->currentText());
    form.marking_on = marking_on_->isChecked();
    form.marking_code = marking_code_;
    form.rate_in = S(rate_in_->text());
    form.rate_out = S(rate_out_->text());
    return form;
}

void CSecAdvPage::ShowForm(const TrafficForm& form) {
    // The order of the pairs matters. Selecting an application group may move local_ to its first
    // entry, so the local network has to be set after it. A name that is no longer offered gives
    // index -1 and leaves that list without a selection.
    for (auto [combo, text] : {std::pair{service_, &form.service},
                               {application_, &form.application_group},
                               {local_, &form.local_network},
                               {remote_, &form.remote_network}}) {
        combo->setCurrentIndex(combo->findText(Q(*text)));
    }
    SelectCode(rule_, form.rule_type.value_or(0));
    SelectCode(direction_, form.direction.value_or(0));
    marking_on_->setChecked(form.marking_on);
    marking_code_ = form.marking_code;
    // Set after the check box, whose handler clears this text when marking is switched off.
    marking_text_->setText(form.marking_on ? QString::asprintf("0x%02x", form.marking_code)
                                           : QString());
    from_->setTime(QTime(form.from_hour, 0));
    to_->setTime(QTime(form.to_hour, 0));
    // One filled rate is enough to open both fields, so a rule with only an inbound rate can be
    // given an outbound one.
    const bool rates = !form.rate_in.empty() || !form.rate_out.empty();
    rate_in_->setEnabled(rates);
    rate_out_->setEnabled(rates);
    rate_in_->setText(Q(form.rate_in));
    rate_out_->setText(Q(form.rate_out));
}

// Redraws the whole table from list_, which keeps table rows and rule indexes equal. A select_row
// outside the table, such as the -1 that callers pass for "none", selects nothing.
void CSecAdvPage::ShowRules(int select_row) {
    rules_->DeleteAllItems();
    for (const storage::TrafficRule& rule : list_.rules()) {
        const std::vector<std::string> texts = RuleRowTexts(rule);
        const int row = rules_->InsertItem(rules_->GetItemCount(), Q(texts[0]));
        // Must agree with the columns made in the constructor: the two rate texts at indexes 8 and
        // 9 are skipped in firewall mode. RuleRowTexts has to return at least as many texts as
        // this count.
        const std::size_t columns = firewall_mode_ ? 8 : 10;
        for (std::size_t c = 1; c < columns; ++c) {
            rules_->SetItemText(row, static_cast<int>(c), Q(texts[c]));
        }
    }
    rules_->AutoSizeColumns(-2);
    if (select_row >= 0 && select_row < rules_->GetItemCount()) {
        rules_->setCurrentIndex(rules_->model()->index(select_row, 0));
    }
}

// rules_ can still be used here, because Qt deletes child widgets in the base class destructor,
// which runs after this body. store_ is held by reference and must outlive the page.
CSecAdvPage::~CSecAdvPage() {
    if (console::Profile* profile = store_.ColumnProfile();
        profile != nullptr && !store_.ColumnSection().empty()) {
        (void)rules_->SaveColumnState(*profile, store_.ColumnSection(), "State");
    }
}

int CSecAdvPage::SelectedRow() const { return internal::CurrentRow(rules_); }

// The add button changes its label but stays connected to OnAdd. The row buttons are locked during
// an edit, so the rule being edited cannot be moved or deleted while list_ remembers its index.
void CSecAdvPage::SetEditing(bool editing) {
    add_->setText(editing ? QStringLiteral("Edit") : QStringLiteral("Add"));
    cancel_->setVisible(editing);
    cancel_->setEnabled(editing);
    for (QPushButton* button : row_buttons_) button->setEnabled(!editing);
}

// Handles both a new rule and the end of an edit. When RuleFromForm or list_ turns the input down,
// the form and the edit mode stay as they are, so that the user can correct the entry.
void CSecAdvPage::OnAdd() {
    std::string_view error;
    const auto rule = RuleFromForm(ReadForm(), error);
    if (!rule) {
        prompter_.ShowMessage(error, kPlainCaption, BoxIcon::kWarning);
        return;
    }
    // Read before Add, so that the edited row is known for the selection afterwards: an edit of
    // row 2 selects row 2 again, while a new rule passes -1.
    const auto edited = list_.editing();
    error = list_.Add(*rule);
    // An empty text means success here; otherwise it is the message to show.
    if (!error.empty()) {
        prompter_.ShowMessage(error, kPlainCaption, BoxIcon::kWarning);
        return;
    }
    SetEditing(false);
    ShowRules(edited ? static_cast<int>(*edited) : -1);
    apply_->setEnabled(true);
    ResetForm();
}

// Does nothing without a selected row or when list_ refuses the edit. The form is filled from the
// rule in list_, not from the texts in the table.
void CSecAdvPage::OnEdit() {
    const int row = SelectedRow();
    if (row < 0 || !list_.BeginEdit(static_cast<std::size_t>(row))) return;
    ShowForm(FormFromRule(list_.rules()[static_cast<std::size_t>(row)]));
    SetEditing(true);
}

void CSecAdvPage::OnCancel() {
    // Taken before CancelEdit so that the row can be selected again. The form keeps its contents,
    // and the state of Apply is left alone.
    const auto edited = list_.editing();
    list_.CancelEdit();
    SetEditing(false);
    ShowRules(edited ? static_cast<int>(*edited) : -1);
}

void CSecAdvPage::OnDelete() {
    const int row = SelectedRow();
    if (row < 0 || !list_.Delete(static_cast<std::size_t>(row))) return;
    ShowRules(-1);
    apply_->setEnabled(true);
}

void CSecAdvPage::OnUp() {
    const int row = SelectedRow();
    if (row < 0 || !list_.MoveUp(static_cast<std::size_t>(row))) return;
    // The selection follows the moved rule, from row 3 to row 2 for example, so repeated clicks
    // keep moving the same one.
    ShowRules(row - 1);
    apply_->setEnabled(true);
}

void CSecAdvPage::OnDown() {
    const int row = SelectedRow();
    // When MoveDown returns false, neither the table nor the state of Apply changes.
    if (row < 0 || !list_.MoveDown(static_cast<std::size_t>(row))) return;
    ShowRules(row + 1);
    apply_->setEnabled(true);
}

void CSecAdvPage::OnApply() {
    // The rules are stored before the command is posted. If storing fails, no command goes out and
    // Apply stays enabled for another try.
    if (!store_.Store(list_.rules())) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    const std::uint32_t result =
        firewall_mode_
            ? poster_.Signal(1, 0, kEveryInstance, engine::kCmdFirewallConfiguration,
                             kPostWithBoxes)
            : poster_.Signal(0, 0, kEveryInstance, engine::kCmdTrafficRules, kPostWithBoxes);
    // A nonzero result is shown as a signed number, so 0xFFFFFFFF appears as -1.
    if (result != 0) {
        prompter_.ShowMessage("Traffic rules could not be applied [Code - " +
                                  std::to_string(static_cast<std::int32_t>(result)) + "]",
                              kPlainCaption, BoxIcon::kInformation);
    }
    // Also reached after a nonzero result, since the rules are already stored by then.
    apply_->setEnabled(false);
}

}  // namespace nfx::editors
