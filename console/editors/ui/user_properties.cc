/*
 * Builds the seven-page policy sheet for one subject and moves data between a stored record and
 * the widgets. LoadUser copies a record into the pages; CollectPages goes the other way, starting
 * from a copy of loaded_, and OnApply hands the result to editor_. Edits end in UpdateApplyButton,
 * which collects the pages afresh and asks editor_ whether they differ from what is saved. While
 * loading_ is set, widget signals caused by filling the pages must not reach that comparison. The
 * time and ratings pages keep their data in periods_ and pics_, and their widgets only show or
 * edit those models.
 */
#include "console/editors/ui/user_properties.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/ui/group_access_pages.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

// The order must match pages_ and the SubjectPage values, because the constructor pairs title i
// with page i and OnPageActivated tests plain page indexes.
constexpr const char* kPageTitles[kSubjectPages] = {
    "Access Control", "Application Control",  "Content Control", "Web Filters",
    "Erase Content",  "Restrict Access Time", "PICS Ratings"};

// Minutes since midnight, with seconds dropped: 23:59 gives 23 * 60 + 59 = 1439, which fits easily
// in 16 bits.
std::uint16_t Minutes(const QTime& time) {
    return static_cast<std::uint16_t>(time.hour() * 60 + time.minute());
}

}  // namespace

CUserProperties::CUserProperties(EditorPrompter& prompter, CommandPoster& poster,
                                 std::string group_file, QWidget* parent)
    : QWidget(parent),
      prompter_(prompter),
      group_file_(std::move(group_file)),
      editor_(prompter, poster) {
    setObjectName(QStringLiteral("CUserProperties"));
    auto* layout = new QVBoxLayout(this);
    sheet_ = Named(new QTabWidget(this), 1112);
    sheet_->setObjectName(QStringLiteral("CUserPropSheet"));
    pages_[0] = BuildAccessPage();
    // Three pages are created without a parent; addTab below gives them to the sheet, which then
    // owns and deletes them with the other pages.
    pages_[1] = applications_ = new CUserGeneral;
    pages_[2] = BuildContentPage();
    pages_[3] = web_filters_ = new CUserSelectFilters;
    pages_[4] = erase_ = new CRestrictContent;
    // These pages keep their own widgets and report edits through changed, so the Apply button
    // follows them as it follows the controls built here.
    connect(applications_, &CUserGeneral::changed, this, &CUserProperties::UpdateApplyButton);
    connect(web_filters_, &CUserSelectFilters::changed, this, &CUserProperties::UpdateApplyButton);
    connect(erase_, &CRestrictContent::changed, this, &CUserProperties::UpdateApplyButton);
    pages_[5] = BuildTimePage();
    pages_[6] = BuildPicsPage();
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        sheet_->addTab(pages_[i], QString(kPageTitles[i]));
    }
    layout->addWidget(sheet_, 1);
    auto* row = new QHBoxLayout;
    row->addStretch();
    apply_ = internal::Button(this, QStringLiteral("Apply"), 1076);
    apply_->setEnabled(false);
    // An event filter sees a mouse press before the button does. That is needed because a disabled
    // button does not act on presses itself.
    apply_->installEventFilter(this);
    row->addWidget(apply_);
    layout->addLayout(row);
    connect(apply_, &QPushButton::clicked, this, &CUserProperties::OnApply);
    // Connected after the tabs are added: adding the first tab makes it current and emits
    // currentChanged, which would otherwise call OnPageActivated during construction.
    connect(sheet_, &QTabWidget::currentChanged, this, &CUserProperties::OnPageActivated);
}

CUserProperties::~CUserProperties() = default;

// ---- pages

QWidget* CUserProperties::BuildAccessPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("CUserAccess"));
    auto* layout = new QVBoxLayout(page);
    caption_ = Named(new QLabel(QStringLiteral("User Name"), page), 1145);
    QFont bold = caption_->font();
    bold.setBold(true);
    caption_->setFont(bold);
    // A long subject name is cut at the page's edge instead of widening the window.
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    caption_->setMinimumWidth(1);
    layout->addWidget(caption_);
    auto* box = new QGroupBox(QStringLiteral("Access Control"), page);
    auto* column = new QVBoxLayout(box);
    allow_all_ = Named(new QRadioButton(QStringLiteral("Allow Unrestricted Access"), box), 1185);
    enforce_ = Named(new QRadioButton(QStringLiteral("Enforce Rules"), box), 1463);
    block_all_ = Named(new QRadioButton(QStringLiteral("Block All Access"), box), 1186);
    for (QRadioButton* button : {allow_all_, enforce_, block_all_}) {
        column->addWidget(button);
        connect(button, &QRadioButton::toggled, this, [this](bool on) {
            // Changing the choice emits toggled twice, once for the button going off and once for
            // the one going on. Only the latter is handled, so the mode is evaluated once, when
            // the new choice is in place. LoadUser enables the pages itself, hence the test of
            // loading_.
            if (!on || loading_) return;
            EnablePages(CollectPages().access_mode);
            UpdateApplyButton();
        });
    }
    layout->addWidget(box);
    layout->addStretch();
    return page;
}

QWidget* CUserProperties::BuildContentPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("CContentOptions"));
    auto* layout = new QVBoxLayout(page);
    auto* box = new QGroupBox(QStringLiteral("Web Content Control"), page);
    auto* grid = new QGridLayout(box);
    block_files_ =
        Named(new QCheckBox(QStringLiteral("Block requests for specified file types"), box), 1453);
    file_groups_ = Named(new QComboBox(box), 1448);
    block_content_ =
        Named(new QCheckBox(QStringLiteral("Block specified incoming content types"), box), 1447);
    content_groups_ = Named(new QComboBox(box), 1451);
    limit_ = Named(
        new QCheckBox(QStringLiteral("Restrict downloads by content length (KBytes)"), box), 1452);
    limit_text_ = internal::Edit(box, 1303, 10);
    // QIntValidator works on int, so the upper bound is the largest signed 32-bit value,
    // 2147483647 KBytes, and negative input is not accepted.
    limit_text_->setValidator(new QIntValidator(0, 2147483647, limit_text_));
    grid->addWidget(block_files_, 0, 0);
    grid->addWidget(file_groups_, 0, 1);
    grid->addWidget(block_content_, 1, 0);
    grid->addWidget(content_groups_, 1, 1);
    grid->addWidget(limit_, 2, 0);
    grid->addWidget(limit_text_, 2, 1);
    layout->addWidget(box);
    layout->addStretch();
    // These signals need no loading_ test of their own, since UpdateApplyButton returns at once
    // while a load is running.
    for (QCheckBox* check : {block_files_, block_content_, limit_}) {
        connect(check, &QCheckBox::toggled, this, &CUserProperties::UpdateApplyButton);
    }
    for (QComboBox* combo : {file_groups_, content_groups_}) {
        connect(combo, &QComboBox::currentIndexChanged, this, &CUserProperties::UpdateApplyButton);
    }
    connect(limit_text_, &QLineEdit::textChanged, this, &CUserProperties::UpdateApplyButton);
    return page;
}

QWidget* CUserProperties::BuildTimePage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("CTimeOfDay"));
    auto* layout = new QVBoxLayout(page);
    time_on_ = Named(new QCheckBox(QStringLiteral("Enable Time Restrictions"), page), 1004);
    layout->addWidget(time_on_);
    auto* box = new QGroupBox(QStringLiteral("Permit Time Periods"), page);
    auto* grid = new QGridLayout(box);
    days_ = Named(new console::CHScrollListBox(box), 1135);
    // "All days" takes row 0, so day number d stands in row d + 1. OnAddPeriods passes the checks
    // on in this row order, so the rows must not be rearranged alone.
    days_->AddString(QStringLiteral("All days"));
    for (std::uint8_t day = 0; day < 7; ++day) days_->AddString(Q(DayName(day)));
    start_ = Named(new QTimeEdit(QTime(0, 0), box), 1149);
    end_ = Named(new QTimeEdit(QTime(23, 59), box), 1150);
    for (QTimeEdit* picker : {start_, end_}) picker->setDisplayFormat(QStringLiteral("HH:mm"));
    add_period_ = internal::Button(box, QStringLiteral("Add >>"), 1126);
    remove_period_ = internal::Button(box, QStringLiteral("Remove"), 1127);
    period_list_ = internal::List(
        box, 1014, {QStringLiteral("Day"), QStringLiteral("From"), QStringLiteral("To")}, 30);
    // Several rows can be selected at once; OnRemovePeriods removes them all in one call.
    period_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->addWidget(new QLabel(QStringLiteral("Day of Week"), box), 0, 0);
    grid->addWidget(days_, 1, 0, 4, 1);
    grid->addWidget(new QLabel(QStringLiteral("Start Time"), box), 1, 1);
    grid->addWidget(start_, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("End Time"), box), 3, 1);
    grid->addWidget(end_, 4, 1);
    grid->addWidget(add_period_, 5, 1);
    grid->addWidget(remove_period_, 6, 1);
    grid->addWidget(new QLabel(QStringLiteral("Access Periods"), box), 0, 2);
    grid->addWidget(period_list_, 1, 2, 6, 1);
    layout->addWidget(box, 1);
    // The enabling and the flag in periods_ are set during a load too, because LoadUser relies on
    // this handler for both. Only the Apply button update is held back.
    connect(time_on_, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* w : std::initializer_list<QWidget*>{start_, end_, days_, add_period_,
                                                          remove_period_, period_list_}) {
            w->setEnabled(on);
        }
        periods_.set_enabled(on);
        if (!loading_) UpdateApplyButton();
    });
    connect(add_period_, &QPushButton::clicked, this, &CUserProperties::OnAddPeriods);
    connect(remove_period_, &QPushButton::clicked, this, &CUserProperties::OnRemovePeriods);
    return page;
}

QWidget* CUserProperties::BuildPicsPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("CPicsLabels"));
    auto* layout = new QVBoxLayout(page);
    pics_on_ = Named(new QCheckBox(QStringLiteral("Enable PICS labels"), page), 1004);
    layout->addWidget(pics_on_);
    auto* row = new QHBoxLayout;
    auto* bureau_box = new QGroupBox(QStringLiteral("Ratings Bureau"), page);
    auto* bureau_column = new QVBoxLayout(bureau_box);
    // The position in this table becomes the system number given to ShowPicsSystem, and with it
    // the first index into pics_. Reordering the entries would show one bureau's ratings under
    // another's name.
    const std::pair<const char*, std::uint32_t> bureaus[] = {
        {"RSAC", 1118}, {"SafeSurf", 1119}, {"ICRA", 1151}};
    for (int i = 0; i < 3; ++i) {
        bureaus_[static_cast<std::size_t>(i)] =
            Named(new QRadioButton(QString(bureaus[i].first), bureau_box), bureaus[i].second);
        bureau_column->addWidget(bureaus_[static_cast<std::size_t>(i)]);
        connect(bureaus_[static_cast<std::size_t>(i)], &QRadioButton::toggled, this,
                [this, i](bool on) {
                    if (on) ShowPicsSystem(i);
                });
    }
    bureau_column->addStretch();
    row->addWidget(bureau_box);
    auto* category_box = new QGroupBox(QStringLiteral("Ratings Category"), page);
    auto* category_column = new QVBoxLayout(category_box);
    categories_ = Named(new console::CHScrollListBox(category_box), 1114);
    category_column->addWidget(categories_);
    row->addWidget(category_box, 1);
    layout->addLayout(row, 1);
    auto* rating = new QHBoxLayout;
    rating->addWidget(new QLabel(QStringLiteral("Rating"), page));
    slider_ = Named(new QSlider(Qt::Horizontal, page), 1115);
    slider_->setTickPosition(QSlider::TicksBelow);
    slider_->setTickInterval(1);
    rating->addWidget(slider_, 1);
    layout->addLayout(rating);
    auto* description_box = new QGroupBox(QStringLiteral("Description"), page);
    auto* description_column = new QVBoxLayout(description_box);
    level_name_ = Named(new QLabel(description_box), 1179);
    level_description_ = Named(new QLabel(description_box), 1116);
    level_description_->setWordWrap(true);
    description_column->addWidget(level_name_);
    description_column->addWidget(level_description_);
    layout->addWidget(description_box);

    connect(categories_, &QListWidget::currentRowChanged, this, &CUserProperties::ShowPicsCategory);
    connect(categories_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const int row_index = categories_->row(item);
        // The row is checked against the category dimension before it indexes pics_.rated; a row
        // of -1 means that the item is not in the list.
        if (row_index < 0 || static_cast<std::size_t>(row_index) >= kMaximumPicsCategories) return;
        pics_.rated[static_cast<std::size_t>(pics_system_)][static_cast<std::size_t>(row_index)] =
            item->checkState() == Qt::Checked;
        if (!loading_) UpdateApplyButton();
    });
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        // No category is current while ShowPicsSystem changes the slider's range. A value that Qt
        // adjusts to the new range is ignored here and does not overwrite a stored level.
        if (pics_category_ < 0) return;
        pics_.level[static_cast<std::size_t>(pics_system_)]
                   [static_cast<std::size_t>(pics_category_)] = static_cast<std::uint8_t>(value);
        const auto table = PicsTable(pics_system_);
        const auto& levels = table[static_cast<std::size_t>(pics_category_)].levels;
        const bool icra = pics_system_ == kIcra;
        // ICRA has no level names here, only two positions explained by the description text,
        // where 1 allows and 0 does not. The other systems show the level's name instead, or
        // nothing when the category has no level at that position.
        level_name_->setText(icra ? QString()
                             : static_cast<std::size_t>(value) < levels.size()
                                 ? Q(levels[static_cast<std::size_t>(value)])
                                 : QString());
        level_description_->setText(
            icra ? (value == 1
                        ? QStringLiteral("Allow access to sites that contain this material")
                        : QStringLiteral("Do not allow access to sites that contain this material"))
                 : QString());
        if (!loading_) UpdateApplyButton();
    });
    connect(pics_on_, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* w : std::initializer_list<QWidget*>{categories_, slider_, level_name_,
                                                          level_description_}) {
            w->setEnabled(on);
        }
        for (QRadioButton* b : bureaus_) b->setEnabled(on);
        if (!loading_) UpdateApplyButton();
    });
    return page;
}

// ---- loading and collecting

void CUserProperties::FillGroupLists() {
    // When the catalogue cannot be opened both vectors stay empty, so each combo box ends up with
    // just its blank entry and no message is shown.
    std::unique_ptr<CGroupCatalog> catalog;
    std::vector<GroupEntry> files, contents;
    if (CGroupCatalog::Open(group_file_, catalog) == 0) {
        files = catalog->ListGroups(kTypeFileType);
        contents = catalog->ListGroups(kTypeContentType);
    }
    for (auto [combo, entries] : {std::pair{file_groups_, &files}, {content_groups_, &contents}}) {
        combo->clear();
        // The blank entry at index 0 stands for "no group". LoadContentPage depends on this
        // position: it falls back to 0 and counts only an index above 0 as a selection.
        combo->addItem(QString());
        for (const GroupEntry& entry : *entries) combo->addItem(Q(entry.name));
    }
}

// Loads every page from the record with loading_ set, so that the many signals sent on the way
// cause no comparison against a half-filled sheet. loaded_ is assigned first because it is the
// base that CollectPages copies. The flag is cleared before the final UpdateApplyButton, which
// would otherwise return without doing anything.
void CUserProperties::LoadUser(const storage::UserRecord& record, bool keep_saved) {
    loading_ = true;
    loaded_ = record;
    caption_->setText(Q(SubjectCaption(record)));
    caption_->setToolTip(caption_->text());
    (record.access_mode == 1   ? block_all_
     : record.access_mode == 2 ? allow_all_
                               : enforce_)
        ->setChecked(true);

    LoadContentPage(record);

    // The model is loaded before the check box is flipped, since the toggled handler writes the
    // enabled flag into periods_. The second setChecked leaves that flag at the record's value.
    periods_.Load(record);
    const bool time_on = record.time_restrictions_on != 0;
    time_on_->setChecked(!time_on);  // so that the next line runs the enabling
    time_on_->setChecked(time_on);
    ShowPeriods();

    bool pics_enabled = false;
    pics_ = LoadPicsLabels(record, pics_enabled);
    bureaus_[0]->setChecked(true);
    // Called explicitly because checking a button that is already checked emits nothing; a second
    // subject loaded while the first bureau is selected would otherwise still show the previous
    // subject's ratings.
    ShowPicsSystem(kRsaci);
    // Set to the opposite value first, as with the time check box, so that toggled is certain to
    // fire and enable or disable the controls.
    pics_on_->setChecked(!pics_enabled);
    pics_on_->setChecked(pics_enabled);

    LoadGroupPages(record);
    EnablePages(record.access_mode);
    editor_.Load(record, keep_saved);
    loading_ = false;
    UpdateApplyButton();
}

void CUserProperties::LoadContentPage(const storage::UserRecord& record) {
    // The previous flag is kept and restored because this runs both inside LoadUser, where loading
    // must continue afterwards, and alone from OnPageActivated.
    const bool was_loading = loading_;
    loading_ = true;
    // The counter is read before the lists are filled. A group changed in between leaves the
    // counter higher than this value, so the page loads again on its next activation.
    content_counter_ = GroupChangeCounter();
    FillGroupLists();
    const ContentChoices content = LoadContentControl(record.content_control);
    const auto select = [](QComboBox* combo, bool on, const std::string& name) {
        // The first entry that begins with the stored name is taken. When the option is off or no
        // entry matches, the blank entry is selected and the result is false, so the check box
        // comes out cleared even if the record had the option on.
        const int index = on ? combo->findText(Q(name), Qt::MatchStartsWith) : -1;
        combo->setCurrentIndex(index < 0 ? 0 : index);
        return index > 0;
    };
    block_files_->setChecked(
        select(file_groups_, content.block_file_types, content.file_type_group));
    block_content_->setChecked(
        select(content_groups_, content.block_content_types, content.content_type_group));
    limit_->setChecked(content.limit_download);
    limit_text_->setText(Q(content.limit_text));
    loading_ = was_loading;
}

void CUserProperties::LoadGroupPages(const storage::UserRecord& record) {
    std::unique_ptr<CGroupCatalog> catalog;
    // A failed open is passed on as a null catalogue, so the three pages are still loaded from the
    // record. The catalogue is freed when this method returns.
    if (CGroupCatalog::Open(group_file_, catalog) != 0) catalog.reset();
    applications_->Load(catalog.get(), record);
    erase_->Load(catalog.get(), record);
    web_filters_->Load(catalog.get(), record);
}

void CUserProperties::OnPageActivated(int index) {
    // Read once, so that every page is measured against the same value. The comparisons are
    // strict: a page loaded at counter 5 loads again at 6 but not when it is merely revisited at
    // 5.
    const std::uint32_t counter = GroupChangeCounter();
    if (loaded_.id != 0 && !loading_) {
        std::unique_ptr<CGroupCatalog> catalog;
        if (CGroupCatalog::Open(group_file_, catalog) != 0) catalog.reset();
        // A subject just created keeps an empty saved record until its first Apply; its pages
        // load again from what the view shows.
        const storage::UserRecord& saved =
            editor_.saved().id == loaded_.id ? editor_.saved() : loaded_;
        if (index == 2 && counter > content_counter_) {
            LoadContentPage(saved);
        } else if (index == 1 && counter > applications_->load_counter()) {
            applications_->Load(catalog.get(), saved);
        } else if (index == 4 && counter > erase_->load_counter()) {
            erase_->Load(catalog.get(), saved);
        } else if (index == 3 && counter > web_filters_->load_counter()) {
            // loaded_ is the fallback when the stored record cannot be read or comes back with id
            // 0. Whichever record fills the page also becomes the editor's saved one, so the
            // comparison that follows uses the same base.
            storage::UserRecord stored = loaded_;
            storage::UserRecord record;
            if (storage::GetUserRecord(loaded_.id, record) == 0 && record.id != 0) stored = record;
            web_filters_->Load(catalog.get(), stored);
            editor_.Load(stored, false);
        }
    }
    UpdateApplyButton();
}

storage::UserRecord CUserProperties::CollectPages() const {
    // Starting from the loaded record keeps every field that has no control on these pages;
    // building from an empty record would wipe them on Apply.
    storage::UserRecord record = loaded_;
    // The inverse of the mapping in LoadUser: 1 blocks all, 2 allows all, and 0 enforces the
    // rules. The two must change together.
    record.access_mode = block_all_->isChecked() ? 1 : allow_all_->isChecked() ? 2 : 0;
    ContentChoices content;
    content.block_file_types = block_files_->isChecked();
    content.file_type_group = S(file_groups_->currentText());
    content.block_content_types = block_content_->isChecked();
    content.content_type_group = S(content_groups_->currentText());
    content.limit_download = limit_->isChecked();
    content.limit_text = S(limit_text_->text());
    CollectContentControl(content, record.content_control);
    applications_->Collect(record);
    web_filters_->Collect(record);
    erase_->Collect(record);
    periods_.Collect(record);
    SavePicsLabels(pics_, pics_on_->isChecked(), record);
    return record;
}

// Compares the full collected record rather than keeping a dirty flag, so undoing an edit by hand
// disables Apply again. Each change of a control therefore costs one pass over all pages.
bool CUserProperties::IsModified() const { return editor_.IsModified(CollectPages()); }

void CUserProperties::UpdateApplyButton() {
    // With id 0 no subject is loaded and the button keeps its state; the constructor leaves it
    // disabled.
    if (loading_ || loaded_.id == 0) return;
    apply_->setEnabled(IsModified());
}

void CUserProperties::OnApply() {
    const storage::UserRecord working = CollectPages();
    // loaded_ advances only when Apply returns 0. After any other result later collections still
    // start from the record as it was before the attempt.
    if (editor_.Apply(working) == 0) loaded_ = working;
    UpdateApplyButton();
}

void CUserProperties::EnablePages(std::uint32_t access_mode) {
    const bool all = access_mode == 0;
    // Starts at 1 so that the Access Control page stays usable in every mode; with it disabled the
    // user could not return to enforcing rules. The other pages count only in mode 0.
    for (int i = 1; i < kSubjectPages; ++i) {
        pages_[static_cast<std::size_t>(i)]->setEnabled(all);
        sheet_->setTabEnabled(i, all);
    }
}

void CUserProperties::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again: the active page refreshes as when it is selected.
    OnPageActivated(sheet_->currentIndex());
}

bool CUserProperties::eventFilter(QObject* watched, QEvent* event) {
    if (watched == apply_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::RightButton && loaded_.id != 0) {
        // Returning true consumes the right click, and a normal click can then run OnApply. The
        // button stays enabled only until the next UpdateApplyButton finds nothing modified.
        apply_->setEnabled(true);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- access periods

void CUserProperties::ShowPeriods() {
    // The list is rebuilt in the order of periods_.rows(), so a list row number is also the
    // model's row number. OnRemovePeriods depends on this.
    period_list_->DeleteAllItems();
    for (const PeriodEntry& row : periods_.rows()) {
        const int item =
            period_list_->InsertItem(period_list_->GetItemCount(), Q(DayName(row.day)));
        period_list_->SetItemText(item, 1, Q(FormatPeriodTime(row.start)));
        period_list_->SetItemText(item, 2, Q(FormatPeriodTime(row.end)));
    }
}

void CUserProperties::OnAddPeriods() {
    std::array<bool, kDayListSize> checks{};
    for (std::size_t i = 0; i < kDayListSize; ++i) checks[i] = days_->GetCheck(static_cast<int>(i));
    const auto conflict =
        periods_.AddPeriods(checks, Minutes(start_->time()), Minutes(end_->time()));
    // AddPeriods receives the array itself, not a copy made here, so whatever it leaves in checks
    // is put back into the day list.
    for (std::size_t i = 0; i < kDayListSize; ++i) days_->SetCheck(static_cast<int>(i), checks[i]);
    // Redrawn before the message and also after a conflict, so the list already shows the model's
    // current rows when the text appears.
    ShowPeriods();
    if (conflict)
        prompter_.ShowMessage(ConflictText(*conflict), kConflictCaption, BoxIcon::kInformation);
    UpdateApplyButton();
}

void CUserProperties::OnRemovePeriods() {
    std::vector<std::size_t> rows;
    // selectedRows gives one index for each selected row, not one per cell. The order follows the
    // selection and need not be ascending.
    for (const QModelIndex& index : period_list_->selectionModel()->selectedRows()) {
        rows.push_back(static_cast<std::size_t>(index.row()));
    }
    if (periods_.RemoveRows(rows)) {
        ShowPeriods();
        UpdateApplyButton();
    }
}

// ---- ratings

void CUserProperties::ShowPicsSystem(int system) {
    const bool was_loading = loading_;
    loading_ = true;
    // Set before the list is filled, because the itemChanged handler files each check under
    // pics_system_. With the old number the new system's checks would land in the previous
    // system's row.
    pics_system_ = system;
    pics_category_ = -1;
    categories_->ResetContent();
    const auto table = PicsTable(system);
    for (std::size_t i = 0; i < table.size(); ++i) {
        categories_->AddString(Q(table[i].name));
        categories_->SetCheck(static_cast<int>(i),
                              pics_.rated[static_cast<std::size_t>(system)][i]);
    }
    // The range comes from the last category and serves the whole system: five levels there would
    // give positions 0 to 4, while ICRA has just 0 and 1. It is not adjusted again when another
    // category is chosen.
    const int levels = system == kIcra ? 2 : static_cast<int>(table.back().levels.size());
    slider_->setRange(0, levels - 1);
    loading_ = was_loading;
    // Selecting the first row runs ShowPicsCategory through currentRowChanged, which sets
    // pics_category_ and brings the slider and texts into line. It comes after the range is set,
    // so that the stored level is placed on the right scale.
    categories_->setCurrentRow(0);
}

void CUserProperties::ShowPicsCategory(int row) {
    // Emptying the list can report row -1. Returning here leaves pics_category_ at -1, as
    // ShowPicsSystem set it.
    if (row < 0 || static_cast<std::size_t>(row) >= PicsTable(pics_system_).size()) return;
    const bool was_loading = loading_;
    // The slider's handler still writes the level and the texts during this block; the flag only
    // keeps showing a category from counting as an edit.
    loading_ = true;
    pics_category_ = row;
    const int level =
        pics_.level[static_cast<std::size_t>(pics_system_)][static_cast<std::size_t>(row)];
    slider_->setValue(level);
    emit slider_->valueChanged(level);  // the texts follow even when the position stays
    loading_ = was_loading;
}

}  // namespace nfx::editors
