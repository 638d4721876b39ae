#include "console/shell/app/report_windows.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cstdio>
#include <fstream>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/shell/app/report_files.h"
#include "console/shell/core/service_link.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "platform/base/civil_date.h"
#include "protocol/service/command_codes.h"
#include "protocol/service/named_objects.h"
#include "storage/storage_manager.h"

namespace nfx::console {

namespace {

constexpr std::uint32_t kRefresh = 1353;
constexpr std::uint32_t kExport = 1454;

// A control of the dialog sized from its font (its size hint) so texts are never clipped.
template <typename T>
T* Control(QWidget*, std::uint32_t id, T* control) {
    SetCtrlId(control, id);
    control->resize(control->sizeHint());
    return control;
}

QLabel* Label(QWidget* dialog, std::uint32_t id, const char* text) {
    return Control(dialog, id, new QLabel(text, dialog));
}

QPushButton* Button(QWidget* dialog, std::uint32_t id, const char* text) {
    auto* button = Control(dialog, id, new QPushButton(text, dialog));
    button->setAutoDefault(false);
    return button;
}

QLineEdit* NumberEdit(QWidget* dialog, std::uint32_t id, const QString& widest) {
    auto* edit = new QLineEdit(dialog);
    SetCtrlId(edit, id);
    const int width = edit->fontMetrics().horizontalAdvance(widest) + 16;
    edit->resize(width, edit->sizeHint().height());
    return edit;
}

std::int64_t DaysOf(const QDate& date) {
    return date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
}

std::int64_t LocalFileTimeNow() {
    const QDateTime now = QDateTime::currentDateTime();
    return FileTimeOfDays(DaysOf(now.date()), now.time().msecsSinceStartOfDay());
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Width and height from the profile section, defaulting to the main window's size plus the
// extra, each clamped to the screen; centred.
void PlaceReport(QWidget& window, ConsoleFrame& frame, std::string_view section, int extra_width,
                 int extra_height) {
    const QSize main = frame.MainSize();
    int width = static_cast<int>(GetProfileInt(
        frame.profile(), section, "Width", static_cast<std::uint32_t>(main.width() + extra_width)));
    int height =
        static_cast<int>(GetProfileInt(frame.profile(), section, "Height",
                                       static_cast<std::uint32_t>(main.height() + extra_height)));
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        width = std::min(width, area.width());
        height = std::min(height, area.height());
        window.resize(width, height);
        window.move(area.center() - QPoint(width / 2, height / 2));
    } else {
        window.resize(width, height);
    }
}

void SaveReportPlacement(QWidget& window, CFullRowListCtrl& list, ConsoleFrame& frame,
                         const std::string& section) {
    if (window.isMinimized()) window.showNormal();
    (void)WriteProfileInt(frame.profile(), section, "Width",
                          static_cast<std::uint32_t>(window.frameGeometry().width()));
    (void)WriteProfileInt(frame.profile(), section, "Height",
                          static_cast<std::uint32_t>(window.frameGeometry().height()));
    (void)list.SaveColumnState(frame.profile(), section, "State");
}

void ReportWindowSetUp(QDialog& window, const char* title, const char* class_name) {
    window.setObjectName(class_name);
    window.setWindowTitle(title);
    window.setAttribute(Qt::WA_DeleteOnClose);
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    window.setWindowIcon(QApplication::windowIcon());
}

}  // namespace

bool ExportList(const CFullRowListCtrl& list, const std::string& path) {
    std::vector<int> columns;
    for (int c = 0; c < list.GetColumnCount(); ++c) {
        if (list.IsColumnVisible(c)) columns.push_back(c);
    }
    std::vector<std::string> headings;
    for (const int c : columns) {
        headings.push_back(list.model()->headerData(c, Qt::Horizontal).toString().toStdString());
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < list.GetItemCount(); ++r) {
        std::vector<std::string> row;
        for (const int c : columns) row.push_back(list.GetItemText(r, c).toStdString());
        rows.push_back(std::move(row));
    }
    std::remove(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = ExportText(headings, rows);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// ---- network activity

SortState& CActivityDlg::Sort() {
    static SortState state;
    return state;
}

CActivityDlg::CActivityDlg(ConsoleFrame& frame, QWidget* parent)
    : CSizeableDlg(NetworkActivityLayout(), parent), frame_(frame) {
    ReportWindowSetUp(*this, "Network Activity Report", "CActivityDlg");
    Profile& profile = frame_.profile();
    show_stale_ = GetProfileInt(profile, "NetView", "ShowStale", 0) != 0;
    maximum_ = GetProfileInt(profile, "NetView", "MaxToShow", 10000);
    stale_hours_ = static_cast<std::int32_t>(GetProfileInt(profile, "NetView", "StaleHours", 1));

    Label(this, 1345, "From");
    from_date_ = Control(this, 1351, new QDateEdit(QDate::currentDate(), this));
    from_date_->setCalendarPopup(true);
    from_time_ = Control(this, 1490, new QTimeEdit(QTime(0, 0, 0), this));
    from_time_->setDisplayFormat("HH:mm:ss");
    show_history_ = Control(this, 1390, new QCheckBox("Show History", this));
    show_broadcasts_ = Control(this, 1393, new QCheckBox("Show Broadcasts", this));
    adapter_kind_ = new QComboBox(this);
    adapter_kind_->addItems({"Internet Adapters", "LAN Adapters"});
    Control(this, 1395, adapter_kind_);
    Label(this, 1346, "To");
    to_date_ = Control(this, 1352, new QDateEdit(QDate::currentDate(), this));
    to_date_->setCalendarPopup(true);
    to_time_ = Control(this, 1491, new QTimeEdit(QTime(23, 59, 59, 999), this));
    to_time_->setDisplayFormat("HH:mm:ss");
    Label(this, 1493, "Max Items");
    max_items_ = NumberEdit(this, 1492, "1000000");
    max_items_->setText(QString::number(maximum_));
    item_count_ = NumberEdit(this, 1392, "Items: 100000");
    item_count_->setReadOnly(true);
    connect(Button(this, kExport, "&Export"), &QPushButton::clicked, this, &CActivityDlg::OnExport);
    connect(Button(this, kRefresh, "Refresh"), &QPushButton::clicked, this,
            &CActivityDlg::OnRefresh);
    list_ = new CFullRowListCtrl(this);
    SetCtrlId(list_, 1342);
    list_->resize(600, 300);
    const auto& headings = ActivityHeadings();
    for (std::size_t c = 0; c < headings.size(); ++c) {
        const int column = static_cast<int>(c);
        list_->InsertColumn(column, Q(std::string(headings[c])),
                            list_->fontMetrics().horizontalAdvance(Q(std::string(headings[c]))));
        list_->SetColumnHideable(column, column >= 5);
    }
    list_->AutoSizeColumns(-2);
    (void)list_->LoadColumnState(profile, "NetView", "State");
    connect(list_, &CListCtrlEx::columnClicked, this, &CActivityDlg::OnColumnClick);
    PlaceReport(*this, frame_, "NetView", 150, 100);
    InitLayout();
    OnRefresh();
}

std::vector<std::uint32_t> CActivityDlg::AdapterIds() const {
    const bool lan = adapter_kind_->currentIndex() == 1;
    std::vector<std::uint32_t> ids;
    for (const storage::AdapterRecord& adapter : frame_.Adapters()) {
        if ((adapter.role == 1) != lan) ids.push_back(adapter.instance);
    }
    return ids;
}

void CActivityDlg::OnRefresh() {
    WaitCursor wait(frame_.ui());
    bool number = false;
    const unsigned maximum = max_items_->text().trimmed().toUInt(&number);
    if (!number || (maximum != 0 && (maximum < 100 || maximum > 100000))) {
        frame_.ui().ShowMessage("Please enter an integer between 100 and 100000.", "",
                                BoxIcon::kWarning);
        return;
    }
    maximum_ = maximum;
    const std::int64_t from_day = DaysOf(from_date_->date());
    const std::int64_t to_day = DaysOf(to_date_->date());
    const TimeRange range = NormaliseRange(from_day, from_time_->time().msecsSinceStartOfDay(),
                                           to_day, to_time_->time().msecsSinceStartOfDay());
    if (range.from > range.to) {
        frame_.ui().ShowMessage("From date/time should be less than To date/time", "Date Error",
                                BoxIcon::kError);
        return;
    }
    report_ = std::make_unique<ActivityReport>(
        ActivityReport::Options{.show_broadcasts = show_broadcasts_->isChecked(),
                                .show_stale = show_stale_,
                                .maximum = maximum_,
                                .stale_hours = stale_hours_,
                                .range = range});
    if (show_history_->isChecked()) {
        if (to_day < from_day) {
            frame_.ui().ShowMessage("Invalid date range selected", "Date Error", BoxIcon::kError);
            FillList();  // the record set is empty: so is the list
            return;
        }
        (void)ReadActivityFiles(*report_, AdapterIds(), DayKeyOfDays(from_day),
                                DayKeyOfDays(to_day), frame_.StoreFolder(), frame_.Adapters(),
                                frame_.LineKeys());
    }
    const std::int64_t today = DaysOf(QDate::currentDate());
    if (from_day == today || to_day == today) {
        const std::uint32_t group = adapter_kind_->currentIndex() == 1 ? 2 : 1;
        (void)frame_.Signal(group, 0, engine::kAllInstances, engine::kCmdExportActivityRecords,
                            kSignalSilent);
        report_->MergeLive(frame_.Block(), LookupIn(frame_.Adapters()), LocalFileTimeNow());
    }
    FillList();
}

void CActivityDlg::FillList() {
    list_->setUpdatesEnabled(false);
    list_->DeleteAllItems();
    rows_ = report_ ? report_->Rows(Sort()) : std::vector<const ActivityRecord*>{};
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto texts = ActivityTexts(*rows_[r]);
        const int row = list_->InsertItem(static_cast<int>(r), Q(texts[0]));
        for (std::size_t c = 1; c < texts.size(); ++c) {
            list_->SetItemText(row, static_cast<int>(c), Q(texts[c]));
        }
    }
    item_count_->setText(QString("Items: %1").arg(rows_.size()));
    list_->AutoSizeColumns(rows_.empty() ? -2 : -1);
    list_->setUpdatesEnabled(true);
}

void CActivityDlg::OnColumnClick(int column) {
    Sort().Click(column);
    FillList();
}

void CActivityDlg::OnExport() {
    const std::string path = frame_.ui().SaveFileName("Text (*.txt)");
    if (path.empty()) return;
    (void)ExportList(*list_, path);
}

void CActivityDlg::closeEvent(QCloseEvent* event) {
    SaveReportPlacement(*this, *list_, frame_, "NetView");
    (void)WriteProfileInt(frame_.profile(), "NetView", "MaxToShow", maximum_);
    event->accept();
}

// ---- application activity

SortState& CAppActivityDlg::Sort() {
    static SortState state{.column = 0, .ascending = false};
    return state;
}

CAppActivityDlg::CAppActivityDlg(ConsoleFrame& frame, QWidget* parent)
    : CSizeableDlg(ApplicationActivityLayout(), parent), frame_(frame) {
    ReportWindowSetUp(*this, "Application Activity Report", "CAppActivityDlg");
    pause_ = Button(this, kRefresh, "Resume");  // sized for the longer text
    pause_->setText("Pause");
    connect(pause_, &QPushButton::clicked, this, &CAppActivityDlg::OnPause);
    resolve_ = Control(this, 1481, new QCheckBox("Resolve Addresses", this));
    resolve_->setChecked(true);
    connect(resolve_, &QCheckBox::clicked, this, &CAppActivityDlg::OnResolve);
    list_ = new CFullRowListCtrl(this);
    SetCtrlId(list_, 1362);
    list_->resize(600, 300);
    const auto& headings = AppHeadings();
    for (std::size_t c = 0; c < headings.size(); ++c) {
        const int column = static_cast<int>(c);
        list_->InsertColumn(column, Q(std::string(headings[c])),
                            list_->fontMetrics().horizontalAdvance(Q(std::string(headings[c]))));
        list_->SetColumnHideable(column, column >= 1);
    }
    (void)list_->LoadColumnState(frame_.profile(), "AppView", "State");
    connect(list_, &CListCtrlEx::columnClicked, this, &CAppActivityDlg::OnColumnClick);

    const std::uint32_t access = kobj::kSynchronize | kobj::kModifyState;
    if (kobj::Event::Open(common::GlobalObjectName(engine::kAppViewRequestEventName), access,
                          request_event_) == 0) {
        (void)request_event_.Set();
    }
    (void)frame_.Signal(1, 0, engine::kAllInstances, engine::kCmdExportConnections, kSignalSilent);
    LoadConnections();
    PlaceReport(*this, frame_, "AppView", 100, 100);
    InitLayout();
    timer_.setObjectName("timer10002");
    connect(&timer_, &QTimer::timeout, this, &CAppActivityDlg::OnTimer);
    timer_.start(100);
}

CAppActivityDlg::~CAppActivityDlg() {
    if (request_event_.IsValid()) {
        (void)request_event_.Reset();
        request_event_.Close();
    }
    ready_event_.Close();
}

void CAppActivityDlg::LoadConnections() {
    rows_ = ReadConnections(frame_.Block());
    FillList();
}

void CAppActivityDlg::OnTimer() {
    if (!running_) return;
    if (!ready_event_.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(engine::kAppViewReadyEventName),
                                kobj::kSynchronize | kobj::kModifyState, ready_event_);
    }
    if (!ready_event_.IsValid()) return;
    const kobj::WaitResult result = ready_event_.Wait(0);
    if (result.status == kobj::WaitStatus::kSignalled) {
        (void)ready_event_.Reset();
        rows_.clear();
        LoadConnections();
    } else if (result.status != kobj::WaitStatus::kTimeout) {
        ready_event_.Close();
    }
}

void CAppActivityDlg::OnPause() {
    running_ = !running_;
    pause_->setText(running_ ? "Pause" : "Resume");
}

void CAppActivityDlg::OnResolve() {
    WaitCursor wait(frame_.ui());
    FillList();
}

void CAppActivityDlg::FillList() {
    const bool resolve = resolve_->isChecked();
    const std::string computer = storage::GetLocalComputerName();
    const bool win9x = common::IsWin9x();
    list_->setUpdatesEnabled(false);
    list_->DeleteAllItems();
    shown_.clear();
    for (const ConnectionView& row : rows_) {
        if (row.protocol != 0) shown_.push_back(&row);
    }
    const SortState sort = Sort();
    std::stable_sort(shown_.begin(), shown_.end(),
                     [&](const ConnectionView* a, const ConnectionView* b) {
                         const int c = CompareConnections(*a, *b, sort.column, resolve);
                         return sort.ascending ? c < 0 : c > 0;
                     });
    static QFileIconProvider provider;
    for (std::size_t r = 0; r < shown_.size(); ++r) {
        const ConnectionView& row = *shown_[r];
        const auto texts = AppTexts(row, resolve, computer, win9x);
        const int index = list_->InsertItem(static_cast<int>(r), Q(texts[0]));
        for (std::size_t c = 1; c < texts.size(); ++c) {
            list_->SetItemText(index, static_cast<int>(c), Q(texts[c]));
        }
        auto it = icons_.find(row.path);
        if (it == icons_.end()) {
            QIcon icon = provider.icon(QFileInfo(Q(row.path)));
            if (icon.isNull()) icon = provider.icon(QAbstractFileIconProvider::File);
            if (icon.isNull()) icon = windowIcon();
            it = icons_.emplace(row.path, icon).first;
        }
        list_->SetItemIcon(index, it->second);
    }
    list_->AutoSizeColumns(shown_.empty() ? -2 : -1);
    list_->setUpdatesEnabled(true);
}

void CAppActivityDlg::OnColumnClick(int column) {
    Sort().Click(column);
    FillList();
}

void CAppActivityDlg::closeEvent(QCloseEvent* event) {
    SaveReportPlacement(*this, *list_, frame_, "AppView");
    event->accept();
}

// ---- alerts

SortState& CViolationDlg::Sort() {
    static SortState state;
    return state;
}

CViolationDlg::CViolationDlg(ConsoleFrame& frame, QWidget* parent)
    : CSizeableDlg(AlertsReportLayout(), parent), frame_(frame) {
    ReportWindowSetUp(*this, "Alerts Report", "CViolationDlg");
    Label(this, 1345, "From Date");
    from_date_ = Control(this, 1354, new QDateEdit(QDate::currentDate(), this));
    from_date_->setCalendarPopup(true);
    Label(this, 1346, "To Date");
    to_date_ = Control(this, 1355, new QDateEdit(QDate::currentDate(), this));
    to_date_->setCalendarPopup(true);
    connect(Button(this, kExport, "&Export"), &QPushButton::clicked, this,
            &CViolationDlg::OnExport);
    connect(Button(this, kRefresh, "Refresh"), &QPushButton::clicked, this,
            &CViolationDlg::OnRefresh);
    list_ = new CFullRowListCtrl(this);
    SetCtrlId(list_, 1316);
    list_->resize(600, 300);
    const auto& headings = AlertHeadings();
    const int w = list_->width();
    for (std::size_t c = 0; c < headings.size(); ++c) {
        const int column = static_cast<int>(c);
        const int width = column <= 2 ? w / 18 : (column <= 4 ? 2 * w / 9 : w / 9);
        list_->InsertColumn(column, Q(std::string(headings[c])), width);
        list_->SetColumnHideable(column, column >= 4);
    }
    (void)list_->LoadColumnState(frame_.profile(), "AlertsView", "State");
    list_->AutoSizeColumns(-2);
    connect(list_, &CListCtrlEx::columnClicked, this, &CViolationDlg::OnColumnClick);
    PlaceReport(*this, frame_, "AlertsView", 100, 100);
    InitLayout();
    OnRefresh();
}

void CViolationDlg::OnRefresh() {
    WaitCursor wait(frame_.ui());
    const std::int64_t from_day = DaysOf(from_date_->date());
    const std::int64_t to_day = DaysOf(to_date_->date());
    if (to_day < from_day) {
        frame_.ui().ShowMessage("Invalid date range selected", "Date Error", BoxIcon::kError);
        return;
    }
    rows_.clear();
    std::uint32_t refused = 0;
    alerts_ = ReadAlertFiles(DayKeyOfDays(from_day), DayKeyOfDays(to_day), frame_.StoreFolder(),
                             frame_.LineKeys(), refused);
    FillList();
}

void CViolationDlg::FillList() {
    list_->setUpdatesEnabled(false);
    list_->DeleteAllItems();
    rows_.clear();
    for (const AlertRecord& alert : alerts_) rows_.push_back(&alert);
    SortAlerts(rows_, Sort());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto texts = AlertTexts(*rows_[r]);
        const int row = list_->InsertItem(static_cast<int>(r), Q(texts[0]));
        for (std::size_t c = 1; c < texts.size(); ++c) {
            list_->SetItemText(row, static_cast<int>(c), Q(texts[c]));
        }
    }
    list_->AutoSizeColumns(rows_.empty() ? -2 : -1);
    list_->setUpdatesEnabled(true);
}

void CViolationDlg::OnColumnClick(int column) {
    Sort().Click(column);
    FillList();
}

void CViolationDlg::OnExport() {
    const std::string path = frame_.ui().SaveFileName("Text (*.txt)");
    if (path.empty()) return;
    (void)ExportList(*list_, path);
}

void CViolationDlg::closeEvent(QCloseEvent* event) {
    SaveReportPlacement(*this, *list_, frame_, "AlertsView");
    event->accept();
}

// ---- alert options

CAlertReportOptionsDlg::CAlertReportOptionsDlg(std::uint32_t mask, QWidget* parent)
    : QDialog(parent), mask_(mask) {
    setObjectName("CAlertReportOptionsDlg");
    setWindowTitle("Alert Report Options");
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    SetCtrlId(list_, 1401);
    const auto& texts = AlertOptionTexts();
    int widest = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto* item = new QListWidgetItem(Q(std::string(texts[i])), list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState((mask_ >> i & 1u) != 0 ? Qt::Checked : Qt::Unchecked);
        widest = std::max(widest, list_->fontMetrics().horizontalAdvance(item->text()));
    }
    list_->setMinimumWidth(widest + 60);
    list_->setMinimumHeight(list_->sizeHintForRow(0) * static_cast<int>(texts.size() + 1));
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    SetCtrlId(buttons->button(QDialogButtonBox::Ok), 1);
    SetCtrlId(buttons->button(QDialogButtonBox::Cancel), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void CAlertReportOptionsDlg::accept() {
    std::array<bool, kAlertOptionRows> checks{};
    for (std::size_t i = 0; i < checks.size(); ++i) {
        checks[i] = list_->item(static_cast<int>(i))->checkState() == Qt::Checked;
    }
    mask_ = ApplyAlertOptionChecks(mask_, checks);
    QDialog::accept();
}

}  // namespace nfx::console
