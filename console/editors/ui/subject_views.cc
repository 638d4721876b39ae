/*
 * Shows the local users and the LAN computer groups as two lists of names with New, Remove and
 * Edit, and asks for a user's name in a dialog. A shared base class keeps the list, where an
 * entry's text is the name and its item data the record id, and does the removal; the two derived
 * pages supply New and Edit. The user is asked first, the change is stored next and the list is
 * altered last, so a failed store leaves the list as it was.
 */
#include "console/editors/ui/subject_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/ui/internal/widget_helpers.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

// What differs between the two sides: the tab title, the control ids of the list and its buttons,
// and the texts of OnRemove. In confirm_format, %1 stands for the name.
struct PageTexts {
    const char* title;
    std::uint32_t list, add, remove, edit;
    const char* select_text;
    const char* confirm_format;
};

// The tables are static, so the returned reference stays valid for the life of the program. Every
// side other than kLocalUsers gets the LAN texts.
const PageTexts& Texts(SubjectSide side) {
    static const PageTexts kLocal{"Local Users",
                                  1030,
                                  2,
                                  4,
                                  5,
                                  "Select User to remove",
                                  "Please confirm to remove User '%1'"};
    static const PageTexts kLan{"LAN Computers",
                                1160,
                                1126,
                                1127,
                                1128,
                                "Select a LAN Computer Group to remove",
                                "Please confirm to remove the LAN Computer Group '%1'"};
    return side == SubjectSide::kLocalUsers ? kLocal : kLan;
}

// A view holding a sheet of one page in the place of the placeholder frame 1112.
QTabWidget* OnePageSheet(QWidget* view, const char* sheet_class, QWidget* page,
                         const QString& title) {
    auto* layout = new QVBoxLayout(view);
    auto* sheet = Named(new QTabWidget(view), 1112);
    sheet->setObjectName(QString::fromLatin1(sheet_class));
    // addTab makes the sheet the parent of the page, so the page is destroyed together with the
    // view.
    sheet->addTab(page, title);
    sheet->setFocusPolicy(Qt::TabFocus);
    layout->addWidget(sheet);
    return sheet;
}

}  // namespace

// ---- Add User

CAddUserDlg::CAddUserDlg(EditorPrompter& prompter, SubjectViewHost& host,
                         const std::string& initial, QWidget* parent)
    : QDialog(parent), prompter_(prompter), host_(host) {
    setObjectName(QStringLiteral("CAddUserDlg"));
    setWindowTitle(initial.empty() ? QStringLiteral("Add User") : Q(kEditUserTitle));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("User Name"), this));
    edit_ = internal::Edit(this, 1174);
    edit_->setText(Q(initial));
    edit_->setMinimumWidth(edit_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 28);
    row->addWidget(edit_);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* save = internal::Button(this, QStringLiteral("Save"), internal::kIdOk);
    save->setDefault(true);
    auto* cancel = internal::Button(this, QStringLiteral("Cancel"), internal::kIdCancel);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &CAddUserDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The dialog stays open when the check gives no name, and name_ is set just before closing, so
// name() is empty until a name is accepted. The initial name is not handed to the check, so an
// unchanged name is judged like a new one.
void CAddUserDlg::accept() {
    const std::optional<std::string> name = CheckUserName(S(edit_->text()), prompter_, host_);
    if (!name) return;
    name_ = *name;
    QDialog::accept();
}

// ---- the pages

CSubjectListPage::CSubjectListPage(SubjectSide side, EditorPrompter& prompter,
                                   SubjectViewHost& host, QWidget* parent)
    : QWidget(parent), side_(side), prompter_(prompter), host_(host) {
    const PageTexts& texts = Texts(side);
    auto* layout = new QHBoxLayout(this);
    list_ = Named(new QListWidget(this), texts.list);
    // Without sorting, entries keep the order in which they were added and a rename does not move
    // its row.
    list_->setSortingEnabled(false);
    layout->addWidget(list_, 1);
    auto* column = new QVBoxLayout;
    auto* add = internal::Button(this, QStringLiteral("New"), texts.add);
    auto* remove = internal::Button(this, QStringLiteral("Remove"), texts.remove);
    auto* edit = internal::Button(this, QStringLiteral("Edit"), texts.edit);
    for (QPushButton* button : {add, remove, edit}) column->addWidget(button);
    column->addStretch();
    layout->addLayout(column);
    connect(add, &QPushButton::clicked, this, &CSubjectListPage::OnNew);
    connect(remove, &QPushButton::clicked, this, &CSubjectListPage::OnRemove);
    connect(edit, &QPushButton::clicked, this, &CSubjectListPage::OnEdit);
    // A double click makes the item current and selected first, so OnEdit finds it through
    // Selected.
    connect(list_, &QListWidget::itemDoubleClicked, this, &CSubjectListPage::OnEdit);
}

void CSubjectListPage::AddItem(std::uint32_t id, const std::string& name) {
    if (!IsListedSubjectName(name)) return;
    // Constructing the item with the list as parent appends it and gives the list its ownership.
    auto* item = new QListWidgetItem(Q(name), list_);
    item->setData(Qt::UserRole, id);
    list_->setCurrentItem(item);
}

bool CSubjectListPage::Selected(std::uint32_t& id, std::string& name) const {
    const QListWidgetItem* item = list_->currentItem();
    // An item can stay current after its selection was cleared, so both conditions are needed. On
    // false, id and name are left as the caller set them.
    if (item == nullptr || !item->isSelected()) return false;
    id = item->data(Qt::UserRole).toUInt();
    name = S(item->text());
    return true;
}

// Changes the text alone. The id in the item data stays, since a rename keeps the record.
void CSubjectListPage::ReplaceSelected(const std::string& name) {
    if (QListWidgetItem* item = list_->currentItem()) item->setText(Q(name));
}

void CSubjectListPage::OnRemove() {
    const PageTexts& texts = Texts(side_);
    std::uint32_t id = 0;
    std::string name;
    if (!Selected(id, name)) {
        // An empty list gets no message, as there would be nothing to select.
        if (list_->count() > 0) {
            prompter_.ShowMessage(texts.select_text, kPlainCaption, BoxIcon::kInformation);
        }
        return;
    }
    const QString question = QString::fromLatin1(texts.confirm_format).arg(Q(name));
    if (!prompter_.Confirm(S(question), kPlainCaption, BoxIcon::kWarning,
                           QuestionButtons::kYesNo)) {
        return;
    }
    // Created after the question so that the wait cursor does not cover the time the user takes to
    // answer; it lasts until the method returns.
    console::WaitCursor wait(prompter_);
    if (!RemoveSubject(side_, id, name, host_)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    // takeItem hands the item back to the caller, so it must be deleted here or it would leak.
    delete list_->takeItem(list_->currentRow());
}

CLocalUsers::CLocalUsers(EditorPrompter& prompter, SubjectViewHost& host, AskName ask_name,
                         QWidget* parent)
    : CSubjectListPage(SubjectSide::kLocalUsers, prompter, host, parent),
      ask_name_(std::move(ask_name)) {
    setObjectName(QStringLiteral("CLocalUsers"));
    // The default asks with the modal dialog. The lambda holds this, which is sound because it
    // lives in a member of the same object. The name is copied into the result before the dialog
    // is destroyed.
    if (!ask_name_) {
        ask_name_ = [this](const std::string& initial) -> std::optional<std::string> {
            CAddUserDlg dialog(prompter_, host_, initial, this);
            if (dialog.exec() != QDialog::Accepted) return std::nullopt;
            return dialog.name();
        };
    }
}

void CLocalUsers::OnNew() {
    const std::optional<std::string> name = ask_name_(std::string());
    if (!name) return;
    std::uint32_t id = 0;
    // The host fills id with that of the new record, which later Edit and Remove calls use to find
    // it.
    if (!host_.AddLocalUserView(*name, id)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    AddItem(id, *name);
}

void CLocalUsers::OnEdit() {
    std::uint32_t id = 0;
    std::string name;
    if (!Selected(id, name)) return;
    const std::optional<std::string> renamed = ask_name_(name);
    if (!renamed) return;
    // A rename goes directly to the host, while a LAN group edit goes through EditComputerGroup.
    if (!host_.UpdateLocalUserView(id, *renamed)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    ReplaceSelected(*renamed);
}

CLanComputers::CLanComputers(EditorPrompter& prompter, SubjectViewHost& host, AskGroup ask_group,
                             QWidget* parent)
    : CSubjectListPage(SubjectSide::kLanComputers, prompter, host, parent),
      ask_group_(std::move(ask_group)) {
    setObjectName(QStringLiteral("CLanComputers"));
}

void CLanComputers::OnNew() {
    // There is no default dialog on this side: with an empty ask_group_ both New and Edit do
    // nothing.
    if (!ask_group_) return;
    const std::optional<ComputerGroupDraft> draft = ask_group_(nullptr);
    if (!draft) return;
    std::uint32_t id = 0;
    if (!host_.AddUserView(*draft, id)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    AddItem(id, draft->name);
}

void CLanComputers::OnEdit() {
    std::uint32_t id = 0;
    std::string name;
    if (!ask_group_ || !Selected(id, name)) return;
    // The list holds just the name and id, so the dialog's starting values are loaded from the
    // record. A nonzero result means it could not be loaded, and the edit ends without a message.
    storage::UserRecord record;
    if (record.Load(id) != 0) return;
    const ComputerGroupDraft stored = DraftOfRecord(record);
    // The pointer refers to a local draft, so the callback may use it during the call but must not
    // keep it.
    const std::optional<ComputerGroupDraft> draft = ask_group_(&stored);
    if (!draft) return;
    if (!EditComputerGroup(id, *draft, host_)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return;
    }
    ReplaceSelected(draft->name);
}

// ---- the views

CUserManager::CUserManager(CLocalUsers* page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName(QStringLiteral("CUserManager"));
    OnePageSheet(this, "CUserMgrPropSheet", page, QStringLiteral("Local Users"));
}

CICSSoftware::CICSSoftware(CLanComputers* page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName(QStringLiteral("CICSSoftware"));
    OnePageSheet(this, "CLanPropSheet", page, QStringLiteral("LAN Computers"));
}

}  // namespace nfx::editors
