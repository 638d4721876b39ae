#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWizardPage>

#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/list_ctrl_ex.h"

namespace nfx::editors {
namespace {

using console::CFullRowListCtrl;
using console::SetCtrlId;
using namespace internal;

std::vector<int> SelectedRows(const console::CListCtrlEx* list) {
    std::vector<int> rows;
    for (const QModelIndex& index : list->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    return rows;
}

void FillEntries(CFullRowListCtrl* list, const std::vector<GroupEntry>& entries) {
    list->DeleteAllItems();
    for (const GroupEntry& entry : entries) {
        const int item = list->InsertItem(list->GetItemCount(), Q(entry.name));
        list->SetItemText(item, 1, Q(entry.type));
    }
}

}  // namespace

// ---- Browse Network

CBrowseNetwork::CBrowseNetwork(Enumerate enumerate, QWidget* parent)
    : QDialog(parent), enumerate_(enumerate ? std::move(enumerate) : BrowseNeighbourhood) {
    setObjectName(QStringLiteral("CBrowseNetwork"));
    setWindowTitle(QStringLiteral("Browse Network"));
    auto* layout = new QVBoxLayout(this);
    list_ = List(this, 1468, {QStringLiteral("Computer"), QStringLiteral("MAC Address")});
    list_->SetCheckBoxes(true);
    layout->addWidget(list_, 1);
    auto* row = new QHBoxLayout;
    auto* browse = Button(this, QStringLiteral("&Browse"), 1469);
    auto* select = Button(this, QStringLiteral("&Select"), 1);
    auto* cancel = Button(this, QStringLiteral("&Cancel"), 2);
    row->addWidget(browse);
    row->addStretch();
    row->addWidget(select);
    row->addWidget(cancel);
    layout->addLayout(row);
    connect(browse, &QPushButton::clicked, this, &CBrowseNetwork::OnBrowse);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(select, &QPushButton::clicked, this, [this] {
        result_.clear();
        for (int i = 0; i < list_->GetItemCount(); ++i) {
            if (list_->GetCheck(i)) {
                result_.push_back(
                    MakeComputerEntry(S(list_->GetItemText(i, 0)), S(list_->GetItemText(i, 1))));
            }
        }
        accept();
    });
}

void CBrowseNetwork::OnBrowse() {
    list_->DeleteAllItems();
    for (const BrowsedComputer& neighbour : enumerate_()) {
        const int item = list_->InsertItem(list_->GetItemCount(), Q(neighbour.name));
        list_->SetItemText(item, 1, Q(FormatMac(neighbour.mac)));
    }
}

// ---- computer groups

CAddComputerGroupDlg::CAddComputerGroupDlg(EditorContext& context,
                                           ComputerGroupEditor::NameInUse name_in_use,
                                           ComputerGroupEditor::Resolver resolver, QWidget* parent)
    : QDialog(parent), editor_(context.prompter, std::move(name_in_use), std::move(resolver)) {
    setObjectName(QStringLiteral("CAddComputerGroupDlg"));
    setWindowTitle(QStringLiteral("Add Computer Group"));
    auto* layout = new QVBoxLayout(this);
    name_ = AddNameRow(this, layout, 1163, QStringLiteral("Computer Group Name"), 128);
    auto* radios = new QHBoxLayout;
    const std::pair<const char*, std::uint32_t> kinds[] = {{"Computer Names", 1362},
                                                           {"IP Address", 1161},
                                                           {"IP Address Range", 1162},
                                                           {"IP Subnet", 1361}};
    for (std::size_t i = 0; i < 4; ++i) {
        kinds_[i] =
            Named(new QRadioButton(QString::fromLatin1(kinds[i].first), this), kinds[i].second);
        radios->addWidget(kinds_[i]);
    }
    layout->addLayout(radios);
    auto* addresses = new QGroupBox(QStringLiteral("IP Address Group"), this);
    auto* grid = new QGridLayout(addresses);
    first_label_ = Named(new QLabel(QStringLiteral("IP Address"), addresses), 1166);
    first_ = Named(new CIPAddressCtrl(addresses), 1164);
    auto* end_label = Named(new QLabel(QStringLiteral("End IP Address"), addresses), 1167);
    end_ = Named(new CIPAddressCtrl(addresses), 1165);
    mask_ = Named(new CIPAddressCtrl(addresses), 1169);
    grid->addWidget(first_label_, 0, 0);
    grid->addWidget(first_, 0, 1);
    grid->addWidget(end_label, 1, 0);
    grid->addWidget(end_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Subnet Mask"), addresses), 2, 0);
    grid->addWidget(mask_, 2, 1);
    layout->addWidget(addresses);
    auto* names = new QGroupBox(QStringLiteral("Computer Names"), this);
    auto* names_grid = new QGridLayout(names);
    computer_ = Named(new QLineEdit(names), 1157);
    mac_ = Named(new QLineEdit(names), 1472);
    auto* find = Button(names, QStringLiteral("Find"), 1469);
    auto* insert = Button(names, QStringLiteral("Insert"), 1260);
    auto* browse = Button(names, QStringLiteral("Browse Network"), 1470);
    auto* del = Button(names, QStringLiteral("Del"), 1261);
    auto* del_all = Button(names, QStringLiteral("Del All"), 1311);
    list_ = List(names, 1473, {QStringLiteral("Computer"), QStringLiteral("MAC Address")});
    names_grid->addWidget(new QLabel(QStringLiteral("Computer Name"), names), 0, 0);
    names_grid->addWidget(computer_, 0, 1);
    names_grid->addWidget(find, 0, 2);
    names_grid->addWidget(new QLabel(QStringLiteral("MAC Address"), names), 1, 0);
    names_grid->addWidget(mac_, 1, 1);
    names_grid->addWidget(insert, 1, 2);
    names_grid->addWidget(list_, 2, 0, 3, 2);
    names_grid->addWidget(browse, 2, 2);
    names_grid->addWidget(del, 3, 2);
    names_grid->addWidget(del_all, 4, 2, Qt::AlignTop);
    layout->addWidget(names, 1);
    name_controls_ = {computer_, mac_, find, insert, browse, del, del_all, list_};
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = Button(this, QStringLiteral("&Add"), 1);
    ok->setDefault(true);
    auto* cancel = Button(this, QStringLiteral("&Cancel"), 2);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    const std::uint32_t kind_values[] = {kComputerNames, kComputerAddress, kComputerRange,
                                         kComputerSubnet};
    for (std::size_t i = 0; i < 4; ++i) {
        connect(kinds_[i], &QRadioButton::toggled, this, [this, kind = kind_values[i]](bool on) {
            if (on) ShowKind(kind);
        });
    }
    kinds_[1]->setChecked(true);
    connect(first_, &CIPAddressCtrl::fieldChanged, this, [this] {
        if (first_->fields().complete() && !mask_->fields().complete()) {
            mask_->SetAddress(DefaultNetmask(first_->fields().value()));
        }
    });
    connect(insert, &QPushButton::clicked, this, [this] {
        if (editor_.Insert(S(computer_->text()), S(mac_->text()))) {
            computer_->clear();
            mac_->clear();
            Refill();
        }
    });
    connect(find, &QPushButton::clicked, this, [this] {
        std::string mac;
        if (editor_.Find(S(computer_->text()), mac)) {
            computer_->clear();
            mac_->clear();
            Refill();
        } else if (!mac.empty()) {
            mac_->setText(Q(mac));
        }
    });
    run_browse = [this] {
        CBrowseNetwork dialog(nullptr, this);
        return dialog.exec() == QDialog::Accepted ? dialog.result()
                                                  : std::vector<storage::ComputerEntry>{};
    };
    connect(browse, &QPushButton::clicked, this, [this] {
        editor_.AddBrowsed(run_browse());
        Refill();
    });
    connect(del, &QPushButton::clicked, this, [this] {
        std::vector<std::size_t> rows;
        for (int row : SelectedRows(list_)) rows.push_back(static_cast<std::size_t>(row));
        editor_.RemoveRows(rows);
        Refill();
    });
    connect(del_all, &QPushButton::clicked, this, [this] {
        editor_.RemoveAll();
        Refill();
    });
    connect(ok, &QPushButton::clicked, this, [this, kind_values] {
        ComputerGroupInput input;
        input.name = S(name_->text());
        for (std::size_t i = 0; i < 4; ++i) {
            if (kinds_[i]->isChecked()) input.kind = kind_values[i];
        }
        input.first = first_->fields();
        input.end = end_->fields();
        input.mask = mask_->fields();
        int focus = 0;
        if (editor_.Save(input, focus)) {
            accept();
        } else if (focus != 0) {
            if (auto* control =
                    findChild<QWidget*>(console::CtrlName(static_cast<std::uint32_t>(focus)))) {
                control->setFocus();
            }
        }
    });
}

void CAddComputerGroupDlg::ShowKind(std::uint32_t kind) {
    const bool names = kind == kComputerNames;
    for (QWidget* control : name_controls_) control->setEnabled(names);
    first_->setEnabled(!names);
    mask_->setEnabled(!names);
    end_->setEnabled(kind == kComputerRange);
    findChild<QLabel*>(console::CtrlName(1167))->setEnabled(kind == kComputerRange);
    first_label_->setText(kind == kComputerRange    ? QStringLiteral("Start IP Address")
                          : kind == kComputerSubnet ? QStringLiteral("Network Address")
                                                    : QStringLiteral("IP Address"));
}

void CAddComputerGroupDlg::LoadGroup(const std::string& name, std::uint32_t kind,
                                     std::uint32_t start, std::uint32_t end, std::uint32_t network,
                                     std::uint32_t mask,
                                     const std::vector<storage::ComputerEntry>& computers) {
    editor_.Load(name, kind, computers);
    name_->setText(Q(name));
    if (!name.empty()) {
        setWindowTitle(QStringLiteral("Edit Computer"));
        findChild<QPushButton*>(console::CtrlName(1))->setText(QStringLiteral("Save"));
    }
    if (kind == kComputerNames) {
        kinds_[0]->setChecked(true);
        Refill();
    } else if (kind == kComputerRange) {
        if (start != 0) {
            first_->SetAddress(start);
            end_->SetAddress(end);
            mask_->Clear();
        }
        kinds_[2]->setChecked(true);
    } else if (kind == kComputerSubnet) {
        if (network != 0) {
            first_->SetAddress(network);
            mask_->SetAddress(mask);
        }
        kinds_[3]->setChecked(true);
    } else {
        if (start != 0) {
            first_->SetAddress(start);
            mask_->SetAddress(mask);
        }
        kinds_[1]->setChecked(true);
    }
}

void CAddComputerGroupDlg::Refill() { FillPairs(list_, editor_.rows()); }

// ---- content filter wizard

CNFXWizSheet::CNFXWizSheet(EditorContext& context, std::uint32_t type, const std::string& name,
                           QWidget* parent)
    : QWizard(parent), wizard_(context.prompter, type, name, context.group_file) {
    setObjectName(QStringLiteral("CNFXWizSheet"));
    setWindowTitle(QStringLiteral("Content Filter Wizard"));
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoCancelButton, false);
    for (std::size_t index : wizard_.pages()) {
        const WizardPageDef& def = WizardPages()[index];
        auto* page = new QWizardPage(this);
        page->setObjectName(Q(def.class_name));
        page->setTitle(Q(def.caption));
        auto* layout = new QVBoxLayout(page);
        auto* prompt = new QLabel(Q(def.prompt), page);
        prompt->setWordWrap(true);
        layout->addWidget(prompt);
        if (def.has_name) {
            auto* row = new QHBoxLayout;
            name_ = Named(new QLineEdit(page), 1157);
            name_->setMaxLength(static_cast<int>(kMaxGroupName));
            name_->setText(Q(wizard_.typed_name()));
            name_->setEnabled(wizard_.is_new());
            row->addWidget(new QLabel(QStringLiteral("Group Name"), page));
            row->addWidget(name_);
            layout->addLayout(row);
        }
        auto* boxes = new QHBoxLayout;
        auto box = [page](const QString& title, std::uint32_t id, const std::string& text) {
            auto* group = new QWidget(page);
            auto* inner = new QVBoxLayout(group);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->addWidget(new QLabel(title, group));
            auto* edit = Named(new QPlainTextEdit(group), id);
            edit->setPlainText(Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
            inner->addWidget(edit);
            return std::pair{group, edit};
        };
        const auto [exact_group, exact] =
            box(QStringLiteral("Exact phrases \n(Match whole phrases only)"), 1005,
                wizard_.exact_text(index));
        const auto [embedded_group, embedded] =
            box(QStringLiteral("Embedded phrases \n(Match whole or partial phrases)"), 1006,
                wizard_.embedded_text(index));
        boxes->addWidget(exact_group);
        boxes->addWidget(embedded_group);
        layout->addLayout(boxes, 1);
        boxes_.emplace_back(exact, embedded);
        addPage(page);
    }
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    resize(x * 80, x * 40);
}

void CNFXWizSheet::Collect() {
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const std::size_t index = wizard_.pages()[i];
        wizard_.exact_text(index) = S(boxes_[i].first->toPlainText());
        wizard_.embedded_text(index) = S(boxes_[i].second->toPlainText());
    }
    if (name_ != nullptr) wizard_.set_typed_name(S(name_->text()));
}

bool CNFXWizSheet::validateCurrentPage() {
    Collect();
    // Leaving the name page (Next on Header, Finish on Erase) checks a new group's name.
    if (currentId() == 0 && !wizard_.ValidateName()) return false;
    return QWizard::validateCurrentPage();
}

void CNFXWizSheet::accept() {
    Collect();
    final_name_ = wizard_.Finish();
    QWizard::accept();
}

// ---- import and export

CImportExportGroupsDlg::CImportExportGroupsDlg(EditorContext& context, QWidget* parent)
    : QDialog(parent),
      context_(context),
      logic_(
          context.prompter,
          [this](bool added, const std::vector<GroupEntry>& entries) {
              if (added) {
                  emit groupsAdded(entries);
              } else {
                  emit groupsRemoved(entries);
              }
          },
          context.group_file) {
    setObjectName(QStringLiteral("CImportExportGroupsDlg"));
    setWindowTitle(QStringLiteral("Import/Export Groups"));
    auto* grid = new QGridLayout(this);
    const std::uint32_t combo_ids[] = {1319, 1320};
    const std::uint32_t list_ids[] = {1305, 1306};
    const std::uint32_t browse_ids[] = {1304, 1307};
    const char* titles[] = {"Export From", "Import To"};
    for (int side = 0; side < 2; ++side) {
        const auto s = static_cast<std::size_t>(side);
        files_[s] = Named(new QComboBox(this), combo_ids[s]);
        files_[s]->addItems({QString(), Q(kSystemGroupsName)});
        lists_[s] = List(this, list_ids[s], {QStringLiteral("Name"), QStringLiteral("Type")});
        lists_[s]->setSelectionMode(QAbstractItemView::ExtendedSelection);
        auto* browse = Button(this, QStringLiteral("..."), browse_ids[s]);
        const int column = side == 0 ? 0 : 2;
        auto* row = new QHBoxLayout;
        row->addWidget(files_[s], 1);
        row->addWidget(browse);
        grid->addWidget(new QLabel(QString::fromLatin1(titles[s]), this), 0, column);
        grid->addLayout(row, 1, column);
        grid->addWidget(lists_[s], 2, column);
        const Side which = side == 0 ? Side::kExport : Side::kImport;
        connect(browse, &QPushButton::clicked, this, [this, which] { Browse(which); });
        connect(files_[s], &QComboBox::activated, this, [this, which] { OnChoose(which); });
        connect(lists_[s], &console::CListCtrlEx::columnClicked, this, [this, which](int real) {
            logic_.SortBy(which, real);
            Refill(which);
        });
    }
    auto* arrows = new QVBoxLayout;
    auto* copy = Button(this, QStringLiteral(">"), 1308);
    auto* remove = Button(this, QStringLiteral("<"), 1309);
    auto* copy_all = Button(this, QStringLiteral(">>"), 1310);
    auto* remove_all = Button(this, QStringLiteral("<<"), 1311);
    copy_all->hide();
    remove_all->hide();
    arrows->addStretch();
    arrows->addWidget(copy);
    arrows->addWidget(remove);
    arrows->addStretch();
    grid->addLayout(arrows, 2, 1);
    auto* close = Button(this, QStringLiteral("Close"), 2);
    grid->addWidget(close, 3, 2, Qt::AlignRight);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(copy, &QPushButton::clicked, this, [this] {
        logic_.Copy(SelectedRows(lists_[0]));
        Refill(Side::kImport);
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        logic_.Remove(SelectedRows(lists_[1]));
        Refill(Side::kImport);
    });
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    resize(x * 95, x * 40);
}

void CImportExportGroupsDlg::Browse(Side side) {
    // A new file to export into is named here too, with or without its ".dfl".
    const auto path = context_.chooser.OpenOrNameFile(this, QStringLiteral("Import Files (*.dfl)"));
    if (!path) return;
    QComboBox* combo = files_[static_cast<std::size_t>(side)];
    const QString file = Q(ImportExportGroups::WithDflExtension(*path));
    if (combo->findText(file) < 0) combo->addItem(file);
    combo->setCurrentText(file);
    OnChoose(side);
}

void CImportExportGroupsDlg::OnChoose(Side side) {
    QComboBox* combo = files_[static_cast<std::size_t>(side)];
    if (!logic_.Choose(side, S(combo->currentText()))) {
        combo->setCurrentText(Q(logic_.CurrentText(side)));
    }
    Refill(side);
}

void CImportExportGroupsDlg::Refill(Side side) {
    FillEntries(lists_[static_cast<std::size_t>(side)], logic_.rows(side));
}

// ---- Group Management page and view

CGroupMgr::CGroupMgr(EditorContext& context, QWidget* parent)
    : QWidget(parent), context_(context), logic_(context.prompter, context.group_file) {
    setObjectName(QStringLiteral("CGroupMgr"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    filter_ = Named(new QComboBox(this), 1236);
    QStringList types = {Q(kAllName)};
    for (const std::string& type : FillGroupTypeCombo()) types << Q(type);
    types.sort(Qt::CaseInsensitive);
    filter_->addItems(types);
    filter_->setCurrentText(Q(kAllName));
    top->addWidget(new QLabel(QStringLiteral("Group Type"), this));
    top->addWidget(filter_);
    top->addStretch();
    layout->addLayout(top);
    list_ = List(this, 1332, {QStringLiteral("Name"), QStringLiteral("Type")}, 60);
    list_->SetColumnWidth(0, list_->GetColumnWidth(0) * 2 / 3);
    list_->SetColumnWidth(1, list_->GetColumnWidth(1) * 4 / 3);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    auto* add = Button(this, QStringLiteral("New"), 1215);
    auto* edit = Button(this, QStringLiteral("Edit"), 1128);
    delete_ = Button(this, QStringLiteral("Delete"), 1214);
    buttons->addStretch();
    buttons->addWidget(add);
    buttons->addWidget(edit);
    buttons->addWidget(delete_);
    layout->addLayout(buttons);
    run_editor = [this](const std::string& type, std::string& name, std::string& sites) {
        return RunDefaultEditor(type, name, sites);
    };
    content_warning = [this] { return AskContentWarning(); };
    (void)logic_.Init();
    connect(add, &QPushButton::clicked, this, &CGroupMgr::OnNew);
    connect(edit, &QPushButton::clicked, this, &CGroupMgr::OnEdit);
    connect(delete_, &QPushButton::clicked, this, &CGroupMgr::OnDelete);
    connect(filter_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        logic_.SetFilter(S(text));
        Refill();
    });
    connect(list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                delete_->setEnabled(logic_.CanDelete(current.row()));
            });
    connect(list_, &console::CListCtrlEx::columnClicked, this, [this](int real) {
        logic_.SortBy(real);
        Refill();
    });
}

void CGroupMgr::Activate() {
    logic_.Activate();
    Refill();
}

int CGroupMgr::SelectedRow() const {
    const QModelIndex index = list_->currentIndex();
    return index.isValid() && list_->selectionModel()->isSelected(index) ? index.row() : -1;
}

void CGroupMgr::Refill() { FillEntries(list_, logic_.rows()); }

bool CGroupMgr::RunDefaultEditor(const std::string& type, std::string& name, std::string& sites) {
    auto finish = [&name](QDialog& dialog, auto get_name) {
        if (dialog.exec() != QDialog::Accepted) return false;
        name = get_name();
        return true;
    };
    if (type == kApplicationName) {
        CAppGroupDlg dialog(context_, name, this);
        return finish(dialog, [&] { return S(dialog.group_name()); });
    }
    if (type == kServiceName) {
        CServiceGroupDlg dialog(context_, name, this);
        return finish(dialog, [&] { return S(dialog.group_name()); });
    }
    if (type == kNetworkName) {
        CNetworkGroupDlg dialog(context_, name, this);
        return finish(dialog, [&] { return S(dialog.group_name()); });
    }
    if (type == kWebSiteName) {
        CWebSiteGroupDlg dialog(context_, name, sites, this);
        const bool saved = finish(dialog, [&] { return S(dialog.group_name()); });
        if (saved) sites = dialog.sites();
        return saved;
    }
    if (type == kFileTypeName || type == kContentTypeName) {
        CFileTypeGroupDlg dialog(context_, type == kFileTypeName ? kTypeFileType : kTypeContentType,
                                 name, this);
        return finish(dialog, [&] { return S(dialog.group_name()); });
    }
    if (type == kWebContentName || type == kEraseContentName) {
        CNFXWizSheet sheet(context_, type == kWebContentName ? kTypeWebContent : kTypeEraseContent,
                           name, this);
        if (sheet.exec() != QDialog::Accepted || sheet.group_name().empty()) return false;
        name = sheet.group_name();
        return true;
    }
    return false;
}

CContentWarn::CContentWarn(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CContentWarn"));
    setWindowTitle(QStringLiteral("Content Warning"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The content of this group may contain "
                                                "objectionable words.\nWould you like to proceed?"),
                                 this));
    suppress_ = Named(new QCheckBox(QStringLiteral("Suppress this warning"), this), 1484);
    layout->addWidget(suppress_);
    auto* row = new QHBoxLayout;
    auto* yes = Button(this, QStringLiteral("&Yes"), kIdOk);
    auto* no = Button(this, QStringLiteral("&No"), kIdCancel);
    yes->setDefault(true);
    row->addStretch();
    row->addWidget(yes);
    row->addWidget(no);
    layout->addLayout(row);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

bool CContentWarn::suppress_warning() const { return suppress_->isChecked(); }

bool CGroupMgr::AskContentWarning() {
    if (context_.profile != nullptr && ContentWarningSuppressed(*context_.profile)) return true;
    CContentWarn dialog(this);
    if (dialog.exec() != QDialog::Accepted) return false;
    if (dialog.suppress_warning() && context_.profile != nullptr) {
        SuppressContentWarning(*context_.profile);
    }
    return true;
}

void CGroupMgr::OnNew() {
    const std::string type = logic_.NewType(SelectedRow());
    if (type.empty()) return;
    std::string name;
    std::string sites;
    if (!run_editor(type, name, sites)) return;
    if (logic_.GroupCreated(type, name, sites)) Refill();
}

void CGroupMgr::OnEdit() {
    const int row = SelectedRow();
    if (row < 0) return;
    const GroupEntry entry = logic_.rows()[static_cast<std::size_t>(row)];
    std::string name = entry.name;
    std::string sites;
    if (entry.type == kWebSiteName) {
        if (!logic_.ReadWebSites(name, sites)) return;
        if (run_editor(entry.type, name, sites)) (void)logic_.WriteWebSites(entry.name, sites);
        return;
    }
    if (entry.type == kWebContentName && !content_warning()) return;
    (void)run_editor(entry.type, name, sites);
}

void CGroupMgr::OnDelete() {
    if (logic_.DeleteRow(SelectedRow())) Refill();
}

void CGroupMgr::OnGroupsAdded(std::vector<GroupEntry> entries) {
    logic_.GroupsAdded(entries);
    Refill();
}

void CGroupMgr::OnGroupsRemoved(std::vector<GroupEntry> entries) {
    logic_.GroupsRemoved(entries);
    Refill();
}

CFilterGroupView::CFilterGroupView(EditorContext& context, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CFilterGroupView"));
    auto* layout = new QVBoxLayout(this);
    sheet_ = new QTabWidget(this);
    sheet_->setObjectName(QStringLiteral("CFilterGroupSheet"));
    page_ = new CGroupMgr(context, sheet_);
    sheet_->addTab(page_, QStringLiteral("Group Management"));
    layout->addWidget(sheet_);
    connect(sheet_, &QTabWidget::currentChanged, page_, [this] { page_->Activate(); });
    page_->Activate();
    const int x = fontMetrics().horizontalAdvance(QLatin1Char('x'));
    resize(x * 70, x * 45);
}

}  // namespace nfx::editors
