/*
 * Shows a trust list as a sortable table and lets the user change states, add, remove, re-digest,
 * verify and save entries. Load builds the working list from the trust file plus the service's
 * table, and Fill rebuilds the whole table from that list. Edits go to the list first, addressed
 * by record key and not by row, and Fill runs again when something changed. The modified flag ties
 * the end together: saving does nothing without it, and closing asks first while it is set. Row
 * numbers hold only until the next Fill.
 */
#include "console/editors/ui/trust_list_dlg.h"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <cstring>

#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/core/dialog_layout.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "storage/byte_io.h"
#include "storage/records/app_trust.h"
#include "storage/records/stream_store.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;

namespace {

// Any value other than allowed or denied reads as "Ask", so an unexpected state byte is never
// shown as a decision.
QString StateText(std::uint8_t state) {
    return state == kTrustAllowed  ? QStringLiteral("Yes")
           : state == kTrustDenied ? QStringLiteral("No")
                                   : QStringLiteral("Ask");
}

// Must branch the same way as StateText, since Fill puts both in the same cell.
QIcon StateIcon(QStyle* style, std::uint8_t state) {
    return style->standardIcon(state == kTrustAllowed  ? QStyle::SP_DialogApplyButton
                               : state == kTrustDenied ? QStyle::SP_MessageBoxCritical
                                                       : QStyle::SP_MessageBoxWarning);
}

// The program's own icon: the theme's icon of its file type; the generic program icon for a
// component and when there is none.
QIcon ProgramIcon(QStyle* style, const storage::TrustRecord& record) {
    // Built on the first call and then shared by all rows, so refilling does not create a provider
    // per record.
    static QFileIconProvider provider;
    const QIcon generic = style->standardIcon(QStyle::SP_FileIcon);
    if (record.kind == 1) return generic;
    const QIcon own = provider.icon(QFileInfo(Q(storage::FixedFieldText(record.path))));
    return own.isNull() ? generic : own;
}

// The console-wide sort order: it outlives the dialog.
TrustSortOrder& SortOrder() {
    // A function-local static, so a dialog opened later starts with the order that the last header
    // click left.
    static TrustSortOrder order;
    return order;
}

}  // namespace

CTrustListDlg::CTrustListDlg(EditorPrompter& prompter, ServiceBlockHost& host, FileChooser& chooser,
                             QWidget* parent)
    : console::CSizeableDlg(console::TrustConfigurationLayout(), parent),
      prompter_(prompter),
      host_(host),
      chooser_(chooser) {
    setObjectName(QStringLiteral("CTrustListDlg"));
    setWindowTitle(QStringLiteral("Application & Component Trust Configuration"));
    components_ = Named(new QCheckBox(QStringLiteral("Show Components (DLLs)"), this), 1483);
    rows_ = Named(new console::CFullRowListCtrl(this), 1417);
    const char* headings[] = {"Trusted", "Description", "Path", "Company", "Version", "Modified"};
    for (int c = 0; c < 6; ++c) {
        rows_->InsertColumn(c, QString(headings[c]),
                            rows_->fontMetrics().horizontalAdvance(QString(headings[c])) + 16);
        // Company, Version and Modified (columns 3 to 5) may be hidden; the state, description and
        // path columns may not.
        rows_->SetColumnHideable(c, c >= 3);
    }
    rows_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    rows_->setContextMenuPolicy(Qt::CustomContextMenu);
    rows_->resize(700, 300);
    // The connections below pick buttons by position in this table, so a reordered or inserted
    // entry needs the made[] indices changed too.
    const std::pair<const char*, std::uint32_t> buttons[] = {{"&Apply", 1},     {"&New", 1419},
                                                             {"&Find", 1260},   {"&Refresh", 1261},
                                                             {"&Verify", 1353}, {"&Close", 2}};
    std::vector<QPushButton*> made;
    for (const auto& [text, id] : buttons)
        made.push_back(internal::Button(this, QString(text), id));
    connect(made[0], &QPushButton::clicked, this, &CTrustListDlg::OnApply);
    connect(made[1], &QPushButton::clicked, this, &CTrustListDlg::OnNew);
    connect(made[2], &QPushButton::clicked, this, &CTrustListDlg::OnFind);
    connect(made[3], &QPushButton::clicked, this, &CTrustListDlg::OnRefresh);
    connect(made[4], &QPushButton::clicked, this, &CTrustListDlg::OnVerify);
    connect(made[5], &QPushButton::clicked, this, &CTrustListDlg::reject);
    connect(components_, &QCheckBox::toggled, this, &CTrustListDlg::Fill);
    connect(rows_, &console::CListCtrlEx::columnClicked, this, &CTrustListDlg::OnSortColumn);
    rows_->setIconSize(QSize(16, 16));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    // Returns nullopt when the dialog is cancelled, which OnFind treats as nothing to do. It is a
    // replaceable member, so OnFind can be driven without opening a modal dialog.
    run_find = [this]() -> std::optional<std::vector<AppRow>> {
        EditorContext context{prompter_, chooser_};
        CFindAppsDlg dialog(context, this);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.selected();
    };
    connect(rows_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(QStringLiteral("&Allow"), this, [this] { SetSelectedState(kTrustAllowed); });
        menu.addAction(QStringLiteral("&Deny"), this, [this] { SetSelectedState(kTrustDenied); });
        menu.addAction(QStringLiteral("As&k"), this, [this] { SetSelectedState(kTrustAsk); });
        menu.addAction(QStringLiteral("&Remove"), this, &CTrustListDlg::RemoveSelected);
        menu.addAction(QStringLiteral("Recalc &Digest"), this, &CTrustListDlg::RecalcSelected);
        menu.exec(rows_->viewport()->mapToGlobal(at));
    });
    InitLayout();
    resize(860, 420);
    // Load has to come before Fill, which only draws what list_ and failed_ already hold.
    Load();
    Fill();
}

// Starts the working list afresh from the file and then merges in the service's entries. The
// result of reading the file is ignored, so the dialog still opens when that fails.
void CTrustListDlg::Load() {
    storage::TrustList stored;
    (void)storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, stored);
    list_.Load(std::vector<storage::TrustRecord>(stored.records.begin(), stored.records.end()));
    // The block is read only after the command returned 0. On any other result the list shows just
    // what came from the file.
    if (host_.Signal(1, 0, 0, engine::kCmdExportTrustedApps, kPostSilent) == 0) {
        list_.Merge(ReadBlockTrustTable(host_.Block()));
    }
    // What was just loaded or merged is the baseline, so service entries alone neither make
    // OnApply write nor make closing ask.
    list_.set_modified(false);
    failed_.clear();
}

void CTrustListDlg::Fill() {
    // Sorts a copy, so the display order never reaches list_ or the order in which OnApply walks
    // it.
    std::vector<storage::TrustRecord> records = list_.records();
    SortOrder().Sort(records);
    rows_->DeleteAllItems();
    keys_.clear();
    const bool components = components_->isChecked();
    for (const storage::TrustRecord& record : records) {
        if (record.kind == 1 && !components) continue;
        std::string description = storage::FixedFieldText(record.description);
        // A record without a description shows its name instead, so the column is not left blank
        // when a name exists.
        if (description.empty()) description = storage::FixedFieldText(record.name);
        const int row = rows_->InsertItem(rows_->GetItemCount(), StateText(record.state));
        rows_->SetItemIcon(row, StateIcon(style(), record.state));
        rows_->SetItemText(row, 1, Q(description));
        rows_->model()->setData(rows_->model()->index(row, 1), ProgramIcon(style(), record),
                                Qt::DecorationRole);
        rows_->SetItemText(row, 2, Q(storage::FixedFieldText(record.path)));
        rows_->SetItemText(row, 3, Q(storage::FixedFieldText(record.company)));
        rows_->SetItemText(row, 4, Q(storage::FixedFieldText(record.version)));
        rows_->SetItemText(row, 5, Q(storage::FixedFieldText(record.file_time)));
        const std::string key = TrustKey(record);
        // Pushed once per inserted row, which keeps keys_[row] matched to the table. With
        // components hidden, records A, B (a component) and C give rows A and C, so row 1 maps to
        // C and not to B.
        keys_.push_back(key);
        // Marks are looked up by key, so they survive sorting and toggling the component filter.
        if (failed_.count(key) != 0) {
            for (int c = 0; c < 6; ++c) {
                rows_->model()->setData(rows_->model()->index(row, c),
                                        QBrush(QColor(0xC0, 0xC0, 0xC0)), Qt::BackgroundRole);
            }
        }
    }
    rows_->AutoSizeColumns(-2);
}

// Returns copies of the keys, so callers can go on using them after Fill has cleared keys_. Rows
// outside keys_ are skipped.
std::vector<std::string> CTrustListDlg::SelectedKeys() const {
    std::vector<std::string> keys;
    for (const QModelIndex& index : rows_->selectionModel()->selectedRows()) {
        if (index.row() >= 0 && static_cast<std::size_t>(index.row()) < keys_.size()) {
            keys.push_back(keys_[static_cast<std::size_t>(index.row())]);
        }
    }
    return keys;
}

void CTrustListDlg::SetSelectedState(std::uint8_t state) {
    bool changed = false;
    // The call stands left of the || so that it runs for each key. The other way round, the first
    // success would short-circuit and leave the remaining rows untouched.
    for (const std::string& key : SelectedKeys()) changed = list_.SetState(key, state) || changed;
    if (changed) Fill();
}

void CTrustListDlg::RemoveSelected() {
    bool changed = false;
    for (const std::string& key : SelectedKeys()) changed = list_.Remove(key) || changed;
    if (changed) Fill();
}

// A cancelled file choice or an entry that was not added leaves the table as it is. A new entry
// starts as "Ask", so picking a file does not by itself grant trust.
void CTrustListDlg::OnNew() {
    const auto path = chooser_.OpenFile(
        this, QStringLiteral("Programs (*.exe);;Components (*.dll);;All files (*)"));
    if (path && list_.AddTrustEntry(*path, kTrustAsk)) Fill();
}

void CTrustListDlg::OnFind() {
    const auto found = run_find ? run_find() : std::nullopt;
    if (!found) return;
    bool added = false;
    // AddTrustEntry comes first here too, so one program added does not stop the rest from being
    // tried. The table is refilled once, after the loop.
    for (const AppRow& program : *found)
        added = list_.AddTrustEntry(program.path, kTrustAsk) || added;
    if (added) Fill();
}

void CTrustListDlg::OnSortColumn(int column) {
    SortOrder().Click(column);
    Fill();
}

void CTrustListDlg::RecalcSelected() {
    bool changed = false;
    for (const std::string& key : SelectedKeys()) changed = list_.RecalcDigest(key) || changed;
    if (changed) Fill();
}

// Load clears the modified flag and the verify marks, so afterwards the dialog counts as
// unchanged.
void CTrustListDlg::OnRefresh() {
    Load();
    Fill();
}

// Checks the whole list, including components that are currently hidden; their marks appear once
// they are shown. Clearing first means a record that passes now loses an earlier mark.
void CTrustListDlg::OnVerify() {
    failed_.clear();
    for (const storage::TrustRecord& record : list_.records()) {
        if (!VerifyTrustDigest(record)) failed_.insert(TrustKey(record));
    }
    Fill();
}

// Writes the full list, hidden components included, and leaves the dialog open. The service is
// told to reload only after the save succeeded, because a failed save returns before the signal.
void CTrustListDlg::OnApply() {
    if (!list_.modified()) return;
    storage::TrustList stored;
    stored.name = std::string(storage::kDefaultTrustList);
    stored.flag = 1;
    for (const storage::TrustRecord& record : list_.records()) stored.records.insert(record);
    if (storage::SaveTrustList(storage::kTrustFile, stored) != 0) {
        // The list keeps its changes, so that a later Apply can store them.
        prompter_.ShowMessage("The changes could not be saved.", kPlainCaption, BoxIcon::kError);
        return;
    }
    (void)host_.Signal(1, 0, 0, engine::kCmdReloadTrust, kPostSilent);
    list_.set_modified(false);
}

// Runs for the Close button and, as QDialog routes them here, for Escape and the window's close
// box. Answering no keeps the dialog open with its changes intact.
void CTrustListDlg::reject() {
    if (list_.modified() && !prompter_.Confirm(kCloseUnsavedText, kPlainCaption, BoxIcon::kWarning,
                                               QuestionButtons::kYesNo)) {
        return;
    }
    console::CSizeableDlg::reject();
}

}  // namespace nfx::editors
