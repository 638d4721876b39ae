/*
 * Provides the Qt side of the group editors: message boxes and file choosers, a four-field address
 * control, the program search dialog and one dialog per kind of group. The group dialogs, apart
 * from the web site one, hand input to an editor object and redraw from it, and close only when
 * its Save succeeds. An empty name means a new group; otherwise the group is loaded and its name
 * locked. The search dialog runs its finder on a worker thread, which reaches the widgets only
 * through queued calls, and must stop and join that thread before it goes away.
 */
#include "console/editors/ui/editor_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWizardPage>
#include <fstream>
#include <sstream>

#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"
#include "console/shell/widgets/qt_text.h"
#include "storage/storage_manager.h"

namespace nfx::editors {
namespace {

using console::IconOf;

using console::CFullRowListCtrl;
using console::SetCtrlId;
using namespace internal;

// Save and Cancel at the bottom right; Save is the default button.
QHBoxLayout* SaveCancel(QDialog* dialog, const QString& save_text = QStringLiteral("Save")) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    // Save is left unconnected here. Each dialog looks it up by its control name and connects its
    // own handler, because a failed save must keep the dialog open.
    auto* save = Button(dialog, save_text, kIdOk);
    save->setDefault(true);
    auto* cancel = Button(dialog, QStringLiteral("Cancel"), kIdCancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(save);
    row->addWidget(cancel);
    return row;
}

// Lines are not wrapped, so one line on the screen is one entry of the list.
QPlainTextEdit* TextBox(QWidget* parent, std::uint32_t id) {
    auto* box = Named(new QPlainTextEdit(parent), id);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    return box;
}

// The text box's selection goes when it gains the focus, the caret at the end.
class ClearSelectionOnFocus : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            if (auto* box = qobject_cast<QPlainTextEdit*>(watched)) {
                QTextCursor cursor = box->textCursor();
                cursor.movePosition(QTextCursor::End);
                box->setTextCursor(cursor);
            }
        }
        // Returning false lets the box handle the event as well; true would swallow its focus
        // handling.
        return false;
    }
};

// Cuts the text after the change, which also covers pasted and programmatic text: with a limit of
// 5, "abcdefg" becomes "abcde". The limit counts QString's UTF-16 units.
void LimitText(QPlainTextEdit* box, int limit) {
    QObject::connect(box, &QPlainTextEdit::textChanged, box, [box, limit] {
        const QString text = box->toPlainText();
        if (text.size() <= limit) return;
        // setPlainText would emit textChanged again and re-enter this handler.
        QSignalBlocker block(box);
        box->setPlainText(text.left(limit));
        // setPlainText puts the caret at the start, so it is moved back to where typing would go
        // on.
        box->moveCursor(QTextCursor::End);
    });
}

QString CaptionOf(std::string_view caption) {
    return caption.empty() ? QStringLiteral("nfxAdmin") : Q(caption);
}

}  // namespace

// ---- services of the window system

void QtPrompter::ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) {
    QMessageBox box(IconOf(icon), CaptionOf(caption), Q(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtPrompter::Confirm(std::string_view text, std::string_view caption, BoxIcon icon,
                         QuestionButtons buttons) {
    const bool yes_no = buttons == QuestionButtons::kYesNo;
    QMessageBox box(
        IconOf(icon), CaptionOf(caption), Q(text),
        yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok | QMessageBox::Cancel,
        parent_);
    // Enter answers No to a yes/no question but OK to the other kind. Escape or closing the box
    // gives No or Cancel, so it returns false.
    box.setDefaultButton(yes_no ? QMessageBox::No : QMessageBox::Ok);
    const int answer = box.exec();
    return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}

// Qt keeps override cursors on a stack, so each Begin needs its own End; nested pairs work.
void QtPrompter::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
void QtPrompter::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

std::optional<std::string> QtFileChooser::OpenFile(QWidget* parent, const QString& filter) {
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    // Qt reports a cancelled dialog as an empty path, which becomes nullopt for the caller.
    if (path.isEmpty()) return std::nullopt;
    return S(path);
}

std::optional<std::string> QtFileChooser::OpenOrNameFile(QWidget* parent, const QString& filter) {
    QFileDialog dialog(parent, QString(), QString(), filter);
    dialog.setObjectName(QStringLiteral("OpenOrNameFile"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile accepts a name that does not exist yet, which the dialog behind OpenFile would not.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog.selectedFiles().front();
    if (path.isEmpty()) return std::nullopt;
    return S(path);
}

std::optional<std::string> QtFileChooser::ChooseFolder(QWidget* parent, const QString& title) {
    const QString path = QFileDialog::getExistingDirectory(parent, title);
    if (path.isEmpty()) return std::nullopt;
    return S(path);
}

// ---- address control

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    const int width = fontMetrics().horizontalAdvance(QStringLiteral("0000"));
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        auto* part = new QLineEdit(this);
        // The validator and the length limit do not guarantee the range: a three-digit number
        // above 255 can stand as an unfinished entry, and setText bypasses the validator. That is
        // why fields() checks again.
        part->setValidator(new QIntValidator(0, 255, part));
        part->setMaxLength(3);
        part->setFixedWidth(width + 8);
        part->setAlignment(Qt::AlignCenter);
        part->setObjectName(QStringLiteral("field%1").arg(i));
        connect(part, &QLineEdit::textChanged, this, &CIPAddressCtrl::fieldChanged);
        if (i > 0) row->addWidget(new QLabel(QStringLiteral("."), this));
        row->addWidget(part);
        parts_[i] = part;
    }
    row->addStretch();
}

// A blank or out-of-range field is skipped and keeps the value AddressFields starts with. toInt
// reports failure through ok, so an empty field is not mistaken for a typed 0.
AddressFields CIPAddressCtrl::fields() const {
    AddressFields out;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        bool ok = false;
        const int value = parts_[i]->text().toInt(&ok);
        if (ok && value >= 0 && value <= 255) out.fields[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

// The first field takes the highest byte: the shifts are 24, 16, 8 and 0, so 0xC0A80001 shows as
// 192.168.0.1. Each field whose text changes emits fieldChanged, so a listener may be called while
// only part of the address is in place.
void CIPAddressCtrl::SetAddress(std::uint32_t address) {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        parts_[i]->setText(QString::number((address >> (24 - 8 * i)) & 0xFFu));
    }
}

void CIPAddressCtrl::Clear() {
    for (QLineEdit* part : parts_) part->clear();
}

// Missing parts blank their fields and surplus ones are ignored: "10.1" gives 10, 1 and two empty
// fields.
void CIPAddressCtrl::SetText(const QString& dotted) {
    const QStringList parts = dotted.split(QLatin1Char('.'));
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        parts_[i]->setText(static_cast<qsizetype>(i) < parts.size()
                               ? parts[static_cast<qsizetype>(i)].trimmed()
                               : QString());
    }
}

// ---- Find Applications

CFindAppsDlg::CFindAppsDlg(EditorContext& context, QWidget* parent)
    : QDialog(parent), context_(context) {
    setObjectName(QStringLiteral("CFindAppsDlg"));
    setWindowTitle(QStringLiteral("Find Applications"));
    setSizeGripEnabled(true);
    auto* grid = new QGridLayout(this);
    find_in_ = Edit(this, 1002);
    find_in_->setText(Q(context_.program_folder));
    // The mask field is hidden but still read by OnFind, so a search uses "*.*" unless code
    // changes its text.
    pattern_ = Edit(this, 1001);
    pattern_->setText(QStringLiteral("*.*"));
    pattern_->hide();
    sub_folders_ = Named(new QCheckBox(QStringLiteral("Include Subdirectories"), this), 1000);
    sub_folders_->setChecked(true);
    add_to_list_ = Named(new QCheckBox(QStringLiteral("Add to List"), this), 1015);
    auto* dir = Button(this, QStringLiteral("Dir ..."), 1004);
    find_ = Button(this, QStringLiteral("&Find"), kIdOk);
    find_->setDefault(true);
    close_ = Button(this, QStringLiteral("&Close"), 3);
    select_ = Button(this, QStringLiteral("&Select"), kIdCancel);
    status_ = Named(new QLabel(this), 1011);
    list_ = Named(new console::CListCtrlEx(this), 1006);
    list_->SetCheckBoxes(true);
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    // The widths are in sixths of the width of an "x", so the columns follow the font: with an x
    // of 8 pixels, 150 becomes 150 * 8 / 6 = 200 pixels.
    const std::pair<const char*, int> columns[] = {{"Name", 150},     {"Desc", 200},
                                                   {"Company", 60},   {"Version", 50},
                                                   {"Location", 200}, {"Modified", 120}};
    for (int i = 0; i < 6; ++i) {
        list_->InsertColumn(i, QString::fromLatin1(columns[i].first), columns[i].second * x / 6);
    }
    grid->addWidget(new QLabel(QStringLiteral("Find in"), this), 0, 0);
    grid->addWidget(find_in_, 0, 1);
    grid->addWidget(dir, 0, 2);
    grid->addWidget(find_, 0, 3);
    grid->addWidget(sub_folders_, 1, 1);
    grid->addWidget(add_to_list_, 1, 2);
    grid->addWidget(close_, 1, 3);
    grid->addWidget(list_, 2, 0, 1, 3);
    grid->addWidget(select_, 2, 3, Qt::AlignTop);
    grid->addWidget(status_, 3, 0, 1, 4);
    grid->setRowStretch(2, 1);
    grid->setColumnStretch(1, 1);
    resize(x * 110, x * 50);
    connect(find_, &QPushButton::clicked, this, &CFindAppsDlg::OnFind);
    connect(select_, &QPushButton::clicked, this, &CFindAppsDlg::OnSelect);
    connect(close_, &QPushButton::clicked, this, &CFindAppsDlg::OnClose);
    connect(dir, &QPushButton::clicked, this, [this] {
        const auto folder =
            context_.chooser.ChooseFolder(this, QStringLiteral("Select a directory..."));
        find_in_->setText(folder ? Q(*folder) : QString());
    });
}

// The worker uses finder_ and this dialog, so it must have ended before the members are destroyed.
CFindAppsDlg::~CFindAppsDlg() { StopAndJoin(); }

// Stop asks the search to end and join waits until it has. The finder's callback posts queued
// calls and does not wait for the window thread, so blocking that thread here does not hold the
// callback up. The joinable test allows repeated calls.
void CFindAppsDlg::StopAndJoin() {
    finder_.Stop();
    if (worker_.joinable()) worker_.join();
}

void CFindAppsDlg::OnFind() {
    // During a search the same button stops it. The buttons are not reset here; that happens in
    // EndSearch, once the worker has really finished.
    if (searching_) {
        finder_.Stop();
        return;
    }
    // The widgets are read here, on the window thread, and the worker gets its own copy of the
    // options.
    FindOptions options;
    options.location = S(find_in_->text());
    options.mask = S(pattern_->text());
    options.sub_folders = sub_folders_->isChecked();
    options.filters = kFilterAttributes;
    options.attributes = kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                         kAttributeArchive | kAttributeNormal | kAttributeTemporary |
                         kAttributeCompressed;
    // With "Add to List" ticked the earlier rows stay, and AddFound then has to look for
    // duplicates.
    if (!add_to_list_->isChecked()) {
        list_->DeleteAllItems();
        status_->clear();
    }
    searching_ = true;
    find_->setText(QStringLiteral("&Stop.."));
    close_->setEnabled(false);
    select_->setEnabled(false);
    finder_.RemoveAll();
    // The worker reads the files; the rows and the status reach the window by queued calls,
    // which Qt drops if the dialog has gone.
    QPointer<CFindAppsDlg> self(this);
    // This callback runs on the worker thread, so it must not touch a widget directly.
    finder_.SetCallback([self, this](CFileFinder& finder, FinderEvent event) {
        if (event != FinderEvent::kMatched && event != FinderEvent::kFolder) return;
        const QString folder = Q(finder.current_folder());
        if (event == FinderEvent::kMatched) {
            // The newest match is the last element of the finder's list. Files that are not
            // programs get no row, though their folder is still shown in the status.
            const std::string path = finder.found().back();
            if (IsProgramFile(path)) {
                // The description is made here, so slow file access does not freeze the window.
                // The finished row is copied into the queued call.
                const FoundProgram row = DescribeProgram(path);
                QMetaObject::invokeMethod(
                    this, [this, path, row] { AddFound(Q(path), row); }, Qt::QueuedConnection);
            }
        }
        QMetaObject::invokeMethod(
            this, [this, folder] { status_->setText(folder); }, Qt::QueuedConnection);
    });
    if (worker_.joinable()) worker_.join();
    // EndSearch is posted after FindFiles returns, by the same thread and to the same receiver as
    // the rows. Qt delivers such calls in order, so the rows are in the list before the search is
    // declared over.
    worker_ = std::jthread([this, options] {
        finder_.FindFiles(options);
        QMetaObject::invokeMethod(
            this, [this] { EndSearch(); }, Qt::QueuedConnection);
    });
}

// Duplicates are looked for only when rows are being added to an older list. Column 4 holds the
// folder and column 0 the file name, and the two are joined without a separator, so the location
// must end with one. The comparison ignores case.
void CFindAppsDlg::AddFound(const QString& path, const FoundProgram& row) {
    if (add_to_list_->isChecked()) {
        for (int i = 0; i < list_->GetItemCount(); ++i) {
            if ((list_->GetItemText(i, 4) + list_->GetItemText(i, 0))
                    .compare(path, Qt::CaseInsensitive) == 0) {
                return;
            }
        }
    }
    const int item = list_->InsertItem(list_->GetItemCount(), Q(row.name));
    if (auto* model = qobject_cast<QStandardItemModel*>(list_->model())) {
        // One icon provider serves all rows; it is created at the first one, on the window thread.
        static QFileIconProvider icons;
        QIcon icon = icons.icon(QFileInfo(path));
        if (icon.isNull()) icon = windowIcon();
        model->setData(model->index(item, 0), icon, Qt::DecorationRole);
    }
    list_->SetItemText(item, 1, Q(row.description));
    list_->SetItemText(item, 2, Q(row.company));
    list_->SetItemText(item, 3, Q(row.version));
    list_->SetItemText(item, 4, Q(row.location));
    list_->SetItemText(item, 5, Q(row.modified));
}

// Runs on the window thread as the worker's last queued call, so the join has next to nothing to
// wait for.
void CFindAppsDlg::EndSearch() {
    if (worker_.joinable()) worker_.join();
    find_->setText(QStringLiteral("&Find"));
    close_->setEnabled(true);
    select_->setEnabled(true);
    searching_ = false;
    status_->clear();
    // Emitted last, so a listener finds the dialog idle, with its buttons enabled and a new search
    // possible.
    emit searchFinished();
}

void CFindAppsDlg::OnSelect() {
    // The search ends before the dialog does.
    StopAndJoin();
    // The result is rebuilt from the ticked rows, which may include rows of earlier searches kept
    // by "Add to List".
    result_.clear();
    for (int i = 0; i < list_->GetItemCount(); ++i) {
        if (!list_->GetCheck(i)) continue;
        const std::string name = S(list_->GetItemText(i, 0));
        const std::string location = S(list_->GetItemText(i, 4));
        // The full path is the location followed by the name, so a row that lacks either cannot
        // give one.
        if (name.empty() || location.empty()) continue;
        result_.push_back({name, location + name, S(list_->GetItemText(i, 3))});
    }
    searching_ = false;
    // The dialog is accepted even when no row is ticked, so the caller has to test selected() for
    // empty, as run_find does.
    QDialog::accept();
}

// During a search this does nothing; the button is disabled then too. Unlike Select, it rejects
// the dialog and collects no rows.
void CFindAppsDlg::OnClose() {
    if (!searching_) QDialog::done(QDialog::Rejected);
}

void CFindAppsDlg::showEvent(QShowEvent* event) {
    // Static, so the size of the first dialog shown becomes the minimum for later ones in this
    // process as well.
    static QSize first_size;  // window thread only
    if (!first_size.isValid()) first_size = size();
    setMinimumSize(first_size);
    QDialog::showEvent(event);
}

void CFindAppsDlg::closeEvent(QCloseEvent* event) {
    // Closing the window counts as Select. The event is ignored because OnSelect ends the dialog
    // itself, after stopping the search and collecting the ticked rows.
    event->ignore();
    OnSelect();
}

// ---- application groups

CAppGroupDlg::CAppGroupDlg(EditorContext& context, const std::string& name, QWidget* parent)
    : QDialog(parent), context_(context), editor_(context.prompter, context.group_file) {
    setObjectName(QStringLiteral("CAppGroupDlg"));
    setWindowTitle(QStringLiteral("Define Application Group"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1225);
    complement_ = Named(
        new QCheckBox(
            QStringLiteral("Complement (includes all Applications NOT in the list below)"), this),
        1464);
    layout->addWidget(complement_);
    auto* box = new QGroupBox(QStringLiteral("Applications"), this);
    auto* grid = new QGridLayout(box);
    location_ = Edit(box, 1220);
    auto* browse = Button(box, QStringLiteral("..."), 1219);
    auto* add = Button(box, QStringLiteral("Add"), 1126);
    auto* find = Button(box, QStringLiteral("Find Applications"), 1221);
    auto* del = Button(box, QStringLiteral("Del"), 1214);
    add->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    del->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    find->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    list_ = List(box, 1194,
                 {QStringLiteral("Name"), QStringLiteral("Location"), QStringLiteral("Version")});
    grid->addWidget(new QLabel(QStringLiteral("Location"), box), 0, 0);
    grid->addWidget(location_, 0, 1);
    grid->addWidget(browse, 0, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(find);
    buttons->addWidget(del);
    buttons->addStretch();
    grid->addLayout(buttons, 1, 0, 1, 3);
    grid->addWidget(list_, 2, 0, 1, 3);
    layout->addWidget(box, 1);
    layout->addLayout(SaveCancel(this));
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    list_->SetColumnWidth(0, x * 12);
    list_->SetColumnWidth(1, x * 48);
    list_->SetColumnWidth(2, x * 12);
    resize(x * 80, x * 45);

    // Kept in a replaceable function so that the search dialog can be exchanged. Cancelling and
    // selecting nothing both give nullopt, and the Find button then leaves the group unchanged.
    run_find = [this]() -> std::optional<std::vector<AppRow>> {
        CFindAppsDlg dialog(context_, this);
        if (dialog.exec() != QDialog::Accepted || dialog.selected().empty()) return std::nullopt;
        return dialog.selected();
    };
    // For an existing group the name is its identity, so the field is disabled once filled and
    // Save receives the same name again.
    if (!name.empty()) {
        editor_.Load(name);
        name_->setText(Q(name));
        name_->setEnabled(false);
        complement_->setChecked(editor_.complement());
        Refill();
    }
    connect(browse, &QPushButton::clicked, this, [this] {
        const auto path = context_.chooser.OpenFile(this, QStringLiteral("Programs (*.exe)"));
        location_->setText(path ? Q(*path) : QString());
    });
    connect(add, &QPushButton::clicked, this, [this] {
        // The list is redrawn only when the editor took the entry; otherwise the rows and the
        // typed location stay as they were.
        if (editor_.AddLocation(S(location_->text()))) Refill();
    });
    connect(del, &QPushButton::clicked, this, [this] {
        const int row = CurrentRow(list_);
        if (row < 0) return;
        // The list's row number can serve as the editor's index because Refill writes the rows in
        // the editor's order. Sorting the list on its own would break this.
        editor_.RemoveRow(static_cast<std::size_t>(row));
        Refill();
    });
    connect(find, &QPushButton::clicked, this, [this] {
        if (const auto rows = run_find ? run_find() : std::nullopt) {
            editor_.AddRows(*rows);
            Refill();
        }
    });
    // The lookup works only after SaveCancel has created the button; before that, findChild would
    // return nullptr. accept is called only after Save returns true, so a refused save leaves the
    // input on the screen.
    connect(findChild<QPushButton*>(console::CtrlName(kIdOk)), &QPushButton::clicked, this, [this] {
        if (editor_.Save(S(name_->text()), complement_->isChecked())) accept();
    });
}

QString CAppGroupDlg::group_name() const { return name_->text().trimmed(); }

// The editor holds the real rows and the list is a copy of them, so each change is made in the
// editor and the list is then rebuilt.
void CAppGroupDlg::Refill() {
    list_->DeleteAllItems();
    for (const AppRow& row : editor_.rows()) {
        const int item = list_->InsertItem(list_->GetItemCount(), Q(row.name));
        list_->SetItemText(item, 1, Q(row.path));
        list_->SetItemText(item, 2, Q(row.version));
    }
}

// ---- service groups

CServiceGroupDlg::CServiceGroupDlg(EditorContext& context, const std::string& name, QWidget* parent)
    : QDialog(parent), editor_(context.prompter, context.group_file) {
    setObjectName(QStringLiteral("CServiceGroupDlg"));
    setWindowTitle(QStringLiteral("Define Service"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1157);
    auto* box = new QGroupBox(QStringLiteral("Protocol/Port Ranges"), this);
    auto* grid = new QGridLayout(box);
    protocol_ = Named(new QComboBox(box), 1409);
    // The user may type a protocol outside the four offered; the text goes to Save as it stands.
    protocol_->setEditable(true);
    protocol_->addItems({QStringLiteral("ALL"), QStringLiteral("ICMP"), QStringLiteral("TCP"),
                         QStringLiteral("UDP")});
    protocol_->setCurrentText(QStringLiteral("TCP"));
    from_ = Edit(box, 1197);
    to_ = Edit(box, 1198);
    // The fields admit up to six digits, so whether a range is acceptable is decided by the result
    // of AddRange, not by the validator.
    from_->setValidator(new QIntValidator(0, 999999, from_));
    to_->setValidator(new QIntValidator(0, 999999, to_));
    from_->setText(QStringLiteral("0"));
    to_->setText(QStringLiteral("0"));
    auto* add = Button(box, QStringLiteral(">"), 1199);
    auto* remove = Button(box, QStringLiteral("<"), 1120);
    list_ = List(box, 1196, {QStringLiteral("From"), QStringLiteral("To")});
    grid->addWidget(new QLabel(QStringLiteral("Protocol"), box), 0, 0);
    grid->addWidget(protocol_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("From"), box), 1, 0);
    grid->addWidget(from_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("To"), box), 2, 0);
    grid->addWidget(to_, 2, 1);
    auto* arrows = new QVBoxLayout;
    arrows->addStretch();
    arrows->addWidget(add);
    arrows->addWidget(remove);
    arrows->addStretch();
    grid->addLayout(arrows, 0, 2, 4, 1);
    grid->addWidget(list_, 0, 3, 4, 1);
    layout->addWidget(box, 1);
    auto* side = new QGroupBox(QStringLiteral("Port Direction"), this);
    auto* side_row = new QHBoxLayout(side);
    local_ = Named(new QRadioButton(QStringLiteral("Local"), side), 1327);
    remote_ = Named(new QRadioButton(QStringLiteral("Remote"), side), 1328);
    remote_->setChecked(true);
    side_row->addWidget(local_);
    side_row->addWidget(remote_);
    layout->addWidget(side);
    layout->addLayout(SaveCancel(this));
    if (!name.empty()) {
        editor_.Load(name);
        name_->setText(Q(name));
        name_->setEnabled(false);
        protocol_->setCurrentText(Q(editor_.protocol_text()));
        (editor_.remote() ? remote_ : local_)->setChecked(true);
        // A built-in group has its protocol and direction locked here, while the range buttons
        // stay enabled.
        if (editor_.builtin()) {
            protocol_->setEnabled(false);
            local_->setEnabled(false);
            remote_->setEnabled(false);
        }
        Refill();
    }
    connect(add, &QPushButton::clicked, this, [this] {
        // toLongLong gives 0 for an empty field, so a blank From with 80 in To asks for the range
        // 0 to 80.
        if (editor_.AddRange(from_->text().toLongLong(), to_->text().toLongLong())) Refill();
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        const int row = CurrentRow(list_);
        if (row < 0) return;
        editor_.RemoveRow(static_cast<std::size_t>(row));
        Refill();
    });
    connect(findChild<QPushButton*>(console::CtrlName(kIdOk)), &QPushButton::clicked, this, [this] {
        if (editor_.Save(S(name_->text()), S(protocol_->currentText()), remote_->isChecked())) {
            accept();
        }
    });
}

QString CServiceGroupDlg::group_name() const { return name_->text().trimmed(); }

// The editor's numbers are turned into text for display only. Their order is kept, because the
// remove button passes the list's row number back as an index.
void CServiceGroupDlg::Refill() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [first, last] : editor_.rows()) {
        rows.emplace_back(std::to_string(first), std::to_string(last));
    }
    FillPairs(list_, rows);
}

// ---- network groups

CNetworkGroupDlg::CNetworkGroupDlg(EditorContext& context, const std::string& name, QWidget* parent)
    : QDialog(parent), editor_(context.prompter, context.group_file) {
    setObjectName(QStringLiteral("CNetworkGroupDlg"));
    setWindowTitle(QStringLiteral("Define Network Group"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1265);
    complement_ =
        Named(new QCheckBox(
                  QStringLiteral(
                      "Complement (includes all Host Ranges and Networks NOT in the lists below)"),
                  this),
              1402);
    layout->addWidget(complement_);
    // Builds one titled section with two address fields, two arrow buttons and a list. The fields
    // and the list are stored into the members passed by reference, while the buttons are returned
    // because they are needed only for the connections below.
    auto section = [this, layout](
                       const QString& title, const QString& first_label,
                       const QString& second_label, std::uint32_t first_id, std::uint32_t second_id,
                       std::uint32_t add_id, std::uint32_t remove_id, std::uint32_t list_id,
                       CIPAddressCtrl*& first, CIPAddressCtrl*& second, CFullRowListCtrl*& list) {
        auto* box = new QGroupBox(title, this);
        auto* grid = new QGridLayout(box);
        first = Named(new CIPAddressCtrl(box), first_id);
        second = Named(new CIPAddressCtrl(box), second_id);
        grid->addWidget(new QLabel(first_label, box), 0, 0);
        grid->addWidget(first, 1, 0);
        grid->addWidget(new QLabel(second_label, box), 2, 0);
        grid->addWidget(second, 3, 0);
        auto* arrows = new QVBoxLayout;
        auto* add = Button(box, QStringLiteral(">"), add_id);
        auto* remove = Button(box, QStringLiteral("<"), remove_id);
        arrows->addStretch();
        arrows->addWidget(add);
        arrows->addWidget(remove);
        arrows->addStretch();
        grid->addLayout(arrows, 0, 1, 5, 1);
        list = List(box, list_id, {first_label, second_label});
        grid->addWidget(list, 0, 2, 5, 1);
        grid->setRowStretch(4, 1);
        layout->addWidget(box, 1);
        return std::pair{add, remove};
    };
    const auto [add_range, remove_range] =
        section(QStringLiteral("Host Range"), QStringLiteral("From"), QStringLiteral("To"), 1263,
                1264, 1260, 1261, 1262, from_, to_, ranges_);
    const auto [add_network, remove_network] =
        section(QStringLiteral("Networks"), QStringLiteral("Network"), QStringLiteral("Mask"), 1258,
                1259, 1273, 1274, 1257, network_, mask_, networks_);
    layout->addLayout(SaveCancel(this));
    if (!name.empty()) {
        editor_.Load(name);
        name_->setText(Q(name));
        name_->setEnabled(false);
        complement_->setChecked(editor_.complement());
        Refill();
    }
    connect(add_range, &QPushButton::clicked, this, [this] {
        // The four fields are passed on separately instead of as one number, so the editor
        // receives what each field held.
        if (editor_.AddRange(from_->fields(), to_->fields())) Refill();
    });
    connect(add_network, &QPushButton::clicked, this, [this] {
        if (editor_.AddNetwork(network_->fields(), mask_->fields())) Refill();
    });
    connect(remove_range, &QPushButton::clicked, this, [this] {
        const int row = CurrentRow(ranges_);
        // CurrentRow is negative when nothing is selected; the test keeps that from becoming a
        // huge unsigned index. The redraw that follows is then harmless.
        if (row >= 0) editor_.RemoveRange(static_cast<std::size_t>(row));
        Refill();
    });
    connect(remove_network, &QPushButton::clicked, this, [this] {
        const int row = CurrentRow(networks_);
        if (row >= 0) editor_.RemoveNetwork(static_cast<std::size_t>(row));
        Refill();
    });
    connect(findChild<QPushButton*>(console::CtrlName(kIdOk)), &QPushButton::clicked, this, [this] {
        if (editor_.Save(S(name_->text()), complement_->isChecked())) accept();
    });
}

QString CNetworkGroupDlg::group_name() const { return name_->text().trimmed(); }

void CNetworkGroupDlg::Refill() {
    FillPairs(ranges_, editor_.ranges());
    FillPairs(networks_, editor_.networks());
}

// ---- web site groups

CWebSiteGroupDlg::CWebSiteGroupDlg(EditorContext& context, const std::string& name,
                                   const std::string& sites, QWidget* parent)
    : QDialog(parent), context_(context), new_group_(name.empty()), sites_(sites) {
    setObjectName(QStringLiteral("CWebSiteGroupDlg"));
    setWindowTitle(QStringLiteral("Define Web Site Group"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1157);
    auto* hint_row = new QHBoxLayout;
    hint_row->addWidget(new QLabel(
        QStringLiteral("Enter web sites on separate lines or import from a file"), this));
    auto* import = Button(this, QStringLiteral("Import"), 1129);
    hint_row->addStretch();
    hint_row->addWidget(import);
    layout->addLayout(hint_row);
    text_ = TextBox(this, 1156);
    // Connected before the text is set, so the first contents and any later import are cut to the
    // limit as well.
    LimitText(text_, static_cast<int>(kSitesTextLimit));
    // The box works with bare line feeds, so stored line ends are converted here and turned back
    // by ToCrLf on saving.
    text_->setPlainText(Q(sites).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    text_->installEventFilter(this);
    layout->addWidget(text_, 1);
    layout->addLayout(SaveCancel(this));
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    resize(x * 60, x * 40);
    if (!new_group_) {
        name_->setText(Q(name));
        name_->setEnabled(false);
    }
    connect(import, &QPushButton::clicked, this, [this] {
        const auto path =
            context_.chooser.OpenFile(this, QStringLiteral("Text Files (*.txt);;All Files (*.*)"));
        if (!path) return;
        // Opened in binary mode so that the bytes arrive unchanged; the line ends are converted
        // below. The import replaces the whole text and does not append to it.
        std::ifstream file(*path, std::ios::binary);
        if (!file) {
            context_.prompter.ShowMessage("An error occurred while reading " + *path + ".", "",
                                          BoxIcon::kWarning);
            return;
        }
        std::stringstream contents;
        contents << file.rdbuf();
        text_->setPlainText(
            Q(contents.str()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    });
    connect(findChild<QPushButton*>(console::CtrlName(kIdOk)), &QPushButton::clicked, this, [this] {
        // new_group_ tells the check whether the name is meant to be a new one. On failure the
        // focus goes back to the name and the dialog stays open.
        if (!CheckWebSiteSave(context_.prompter, context_.group_file, S(name_->text()),
                              new_group_)) {
            name_->setFocus();
            return;
        }
        // sites_ changes only on a successful save, so after Cancel it still holds the text given
        // to the constructor.
        sites_ = CleanSitesText(ToCrLf(S(text_->toPlainText())));
        accept();
    });
}

// Moving the caret to the end drops the selection when the box gains the focus. The event is then
// passed to the base class, so normal focus handling goes on.
bool CWebSiteGroupDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text_ && event->type() == QEvent::FocusIn) {
        QTextCursor cursor = text_->textCursor();
        cursor.movePosition(QTextCursor::End);
        text_->setTextCursor(cursor);
    }
    return QDialog::eventFilter(watched, event);
}

QString CWebSiteGroupDlg::group_name() const { return name_->text().trimmed(); }

// ---- file type and content type groups

CFileTypeGroupDlg::CFileTypeGroupDlg(EditorContext& context, std::uint32_t type,
                                     const std::string& name, QWidget* parent)
    : QDialog(parent), editor_(context.prompter, type, context.group_file) {
    setObjectName(QStringLiteral("CFileTypeGroupDlg"));
    setWindowTitle(QStringLiteral("Define File Type Group"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1157);
    layout->addWidget(new QLabel(QStringLiteral("File extensions type"), this));
    text_ = TextBox(this, 1292);
    // The text box is the filter's parent and deletes it, so the filter lives as long as the box
    // it watches.
    text_->installEventFilter(new ClearSelectionOnFocus(text_));
    layout->addWidget(text_, 1);
    layout->addLayout(SaveCancel(this));
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    resize(x * 50, x * 35);
    if (!name.empty()) {
        editor_.Load(name);
        // The title comes from the editor once the group is loaded; a new group keeps the general
        // title set above.
        setWindowTitle(Q(editor_.title()));
        name_->setText(Q(name));
        name_->setEnabled(false);
        text_->setPlainText(
            Q(editor_.entries_text()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }
    connect(findChild<QPushButton*>(console::CtrlName(kIdOk)), &QPushButton::clicked, this, [this] {
        // The text is passed with the box's bare line feeds; unlike the web site dialog, this one
        // does not convert them first.
        if (editor_.Save(S(name_->text()), S(text_->toPlainText()))) accept();
    });
}

QString CFileTypeGroupDlg::group_name() const { return name_->text().trimmed(); }

}  // namespace nfx::editors
