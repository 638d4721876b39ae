#include "console/editors/ui/group_access_pages.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/ui/internal/widget_helpers.h"
#include "console/shell/widgets/list_boxes.h"
#include "console/shell/widgets/list_ctrl_ex.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

constexpr int kModelRowRole = Qt::UserRole + 1;

QPlainTextEdit* TextBox(QWidget* parent, std::uint32_t id) {
    auto* box = Named(new QPlainTextEdit(parent), id);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    return box;
}

void FillCheckList(console::CHScrollListBox* list, const std::vector<std::string>& names,
                   const std::vector<bool>& checks) {
    list->ResetContent();
    for (std::size_t i = 0; i < names.size(); ++i) {
        list->AddString(Q(names[i]));
        list->SetCheck(static_cast<int>(i), checks[i]);
    }
    // The first checked row, if any, is the selection.
    const auto first = std::find(checks.begin(), checks.end(), true);
    if (first != checks.end()) list->setCurrentRow(static_cast<int>(first - checks.begin()));
}

// Runs `report` with the row and state of every check change of a check list.
template <typename Report>
void OnCheck(console::CHScrollListBox* list, QObject* owner, const bool& filling, Report report) {
    QObject::connect(
        list, &QListWidget::itemChanged, owner, [list, &filling, report](QListWidgetItem* item) {
            if (filling) return;
            report(static_cast<std::size_t>(list->row(item)), item->checkState() == Qt::Checked);
        });
}

}  // namespace

// ---- the pair of group lists

GroupListPair::GroupListPair(QWidget* parent, std::uint32_t first_id, std::uint32_t second_id)
    : QObject(parent) {
    first_ = internal::List(parent, first_id, {QStringLiteral("Name"), QStringLiteral("Type")}, 36);
    second_ =
        internal::List(parent, second_id, {QStringLiteral("Name"), QStringLiteral("Type")}, 36);
    Watch(true);
    Watch(false);
}

void GroupListPair::Watch(bool first) {
    console::CFullRowListCtrl* list = first ? first_ : second_;
    list->SetCheckBoxes(true);
    connect(list->model(), &QAbstractItemModel::dataChanged, this,
            [this, list, first](const QModelIndex& top, const QModelIndex& bottom,
                                const QList<int>& roles) {
                if (filling_ || (!roles.isEmpty() && !roles.contains(Qt::CheckStateRole))) return;
                for (int r = top.row(); r <= bottom.row(); ++r) {
                    const QModelIndex index = list->model()->index(r, 0);
                    const auto row =
                        static_cast<std::size_t>(index.data(kModelRowRole).toULongLong());
                    emit checkChanged(first, row, list->GetCheck(r));
                }
            });
    connect(list, &console::CListCtrlEx::columnClicked, this, [list](int real) {
        const std::int32_t state = list->GetSortState();
        if (state == 0) return;
        list->model()->sort(real, state > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
}

void GroupListPair::Fill(const DualCheckList& lists) {
    filling_ = true;
    for (const bool first : {true, false}) {
        console::CFullRowListCtrl* list = first ? first_ : second_;
        const std::vector<bool>& checks = first ? lists.first : lists.second;
        list->DeleteAllItems();
        for (std::size_t i = 0; i < lists.rows.size(); ++i) {
            const int item = list->InsertItem(list->GetItemCount(), Q(lists.rows[i].name));
            list->SetItemText(item, 1, Q(lists.rows[i].type));
            list->model()->setData(list->model()->index(item, 0), static_cast<qulonglong>(i),
                                   kModelRowRole);
            list->SetCheck(item, checks[i]);
        }
    }
    filling_ = false;
}

void GroupListPair::SetCheck(bool first, std::size_t row, bool checked) {
    console::CFullRowListCtrl* list = first ? first_ : second_;
    filling_ = true;
    for (int r = 0; r < list->GetItemCount(); ++r) {
        if (list->model()->index(r, 0).data(kModelRowRole).toULongLong() == row) {
            list->SetCheck(r, checked);
        }
    }
    filling_ = false;
}

// ---- Application Control

CUserGeneral::CUserGeneral(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CUserGeneral"));
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox(QStringLiteral("Application/Service Group Access Control"), this);
    auto* grid = new QGridLayout(box);
    lists_ = new GroupListPair(box, 1190, 1276);
    grid->addWidget(new QLabel(QStringLiteral("Full Access"), box), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("No Access"), box), 0, 1);
    grid->addWidget(lists_->list(true), 1, 0);
    grid->addWidget(lists_->list(false), 1, 1);
    layout->addWidget(box, 1);
    connect(lists_, &GroupListPair::checkChanged, this,
            [this](bool full, std::size_t row, bool checked) {
                if (!model_.SetCheck(full, row, checked)) {
                    lists_->SetCheck(full, row, false);  // checked in the other list: refused
                    return;
                }
                if (loaded_) emit changed();
            });
}

void CUserGeneral::Load(const CGroupCatalog* catalog, const storage::UserRecord& record) {
    counter_ = GroupChangeCounter();
    model_.Load(
        catalog != nullptr ? AccessGroupRows(*catalog, record.kind) : std::vector<GroupRow>{},
        record);
    lists_->Fill(model_.lists());
    loaded_ = true;
}

// ---- Web Filters

CUserSelectFilters::CUserSelectFilters(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CUserSelectFilters"));
    auto* layout = new QVBoxLayout(this);
    strict_ = Named(
        new QCheckBox(QStringLiteral("Strictly Allowed Sites Only (Block All Other Sites)"), this),
        1477);
    layout->addWidget(strict_);
    auto* grid = new QGridLayout;
    allow_groups_ = Named(new console::CHScrollListBox(this), 1190);
    block_groups_ = Named(new console::CHScrollListBox(this), 1191);
    content_groups_ = Named(new console::CHScrollListBox(this), 1192);
    allow_sites_ = TextBox(this, 1175);
    block_sites_ = TextBox(this, 1176);
    block_groups_label_ = Named(new QLabel(QStringLiteral("Block Web Site Groups"), this), 1478);
    content_label_ = Named(new QLabel(QStringLiteral("Web Content Groups"), this), 1480);
    block_sites_label_ = Named(new QLabel(QStringLiteral("Block Web Sites"), this), 1479);
    grid->addWidget(new QLabel(QStringLiteral("Allow Web Site Groups"), this), 0, 0);
    grid->addWidget(block_groups_label_, 0, 1);
    grid->addWidget(content_label_, 0, 2);
    grid->addWidget(allow_groups_, 1, 0);
    grid->addWidget(block_groups_, 1, 1);
    grid->addWidget(content_groups_, 1, 2, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Allow Web Sites"), this), 2, 0);
    grid->addWidget(block_sites_label_, 2, 1);
    grid->addWidget(allow_sites_, 3, 0);
    grid->addWidget(block_sites_, 3, 1);
    layout->addLayout(grid, 1);

    const auto site_check = [this](bool allow) {
        return [this, allow](std::size_t row, bool checked) {
            if (!model_.SetSiteCheck(allow, row, checked)) {
                filling_ = true;
                (allow ? allow_groups_ : block_groups_)->SetCheck(static_cast<int>(row), false);
                filling_ = false;
                return;
            }
            ShowSiteRows();
            if (loaded_) emit changed();
        };
    };
    OnCheck(allow_groups_, this, filling_, site_check(true));
    OnCheck(block_groups_, this, filling_, site_check(false));
    OnCheck(content_groups_, this, filling_, [this](std::size_t row, bool checked) {
        model_.SetContentCheck(row, checked);
        if (loaded_) emit changed();
    });
    for (QPlainTextEdit* box : {allow_sites_, block_sites_}) {
        connect(box, &QPlainTextEdit::textChanged, this, [this] {
            if (loaded_ && !filling_) emit changed();
        });
    }
    connect(strict_, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        model_.set_strict(on);
        ShowStrict(on);
        if (loaded_) emit changed();
    });
}

void CUserSelectFilters::ShowStrict(bool strict) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{block_groups_, block_sites_, content_groups_,
                                         block_groups_label_, content_label_, block_sites_label_}) {
        w->setVisible(!strict);
    }
}

// A site group checked in one list is disabled in the other.
void CUserSelectFilters::ShowSiteRows() {
    // A flag change is reported as an item change too.
    const bool was_filling = filling_;
    filling_ = true;
    for (std::size_t i = 0; i < model_.site_groups().size(); ++i) {
        const int row = static_cast<int>(i);
        for (auto [list, other_checked] : {std::pair{allow_groups_, model_.blocked()[i]},
                                           std::pair{block_groups_, model_.allowed()[i]}}) {
            QListWidgetItem* item = list->item(row);
            if (item == nullptr) continue;
            item->setFlags(other_checked ? item->flags() & ~Qt::ItemIsEnabled
                                         : item->flags() | Qt::ItemIsEnabled);
        }
    }
    filling_ = was_filling;
}

void CUserSelectFilters::Load(const CGroupCatalog* catalog, const storage::UserRecord& record) {
    filling_ = true;
    counter_ = GroupChangeCounter();
    model_.Load(catalog != nullptr ? WebSiteGroupNames(*catalog) : std::vector<std::string>{},
                catalog != nullptr ? WebContentGroupNames(*catalog) : std::vector<std::string>{},
                record);
    strict_->setChecked(model_.strict());
    ShowStrict(model_.strict());
    allow_sites_->setPlainText(Q(JoinLines(record.allowed_sites)));
    block_sites_->setPlainText(model_.strict() ? QString() : Q(JoinLines(record.blocked_sites)));
    FillCheckList(allow_groups_, model_.site_groups(), model_.allowed());
    FillCheckList(block_groups_, model_.site_groups(), model_.blocked());
    FillCheckList(content_groups_, model_.content_groups(), model_.content_checked());
    ShowSiteRows();
    filling_ = false;
    loaded_ = true;
}

void CUserSelectFilters::Collect(storage::UserRecord& record) const {
    model_.Collect(S(block_sites_->toPlainText()), S(allow_sites_->toPlainText()), record);
}

// ---- Erase Content

CRestrictContent::CRestrictContent(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CRestrictContent"));
    auto* layout = new QGridLayout(this);
    lists_ = new GroupListPair(this, 1277, 1339);
    content_groups_ = Named(new console::CHScrollListBox(this), 1279);
    phrases_ = TextBox(this, 1133);
    layout->addWidget(new QLabel(QStringLiteral("Application/Service Groups (Outgoing)"), this), 0,
                      0);
    layout->addWidget(new QLabel(QStringLiteral("Application/Service Groups (Incoming)"), this), 0,
                      1);
    layout->addWidget(lists_->list(true), 1, 0);
    layout->addWidget(lists_->list(false), 1, 1);
    auto* outgoing = new QLabel(
        QStringLiteral("Erase the following phrases in outgoing content (Replace with '*'s)"),
        this);
    outgoing->setWordWrap(true);
    auto* incoming = new QLabel(
        QStringLiteral("Erase phrases in the following content groups from incoming content"),
        this);
    incoming->setWordWrap(true);
    layout->addWidget(outgoing, 2, 0);
    layout->addWidget(incoming, 2, 1);
    layout->addWidget(phrases_, 3, 0);
    layout->addWidget(content_groups_, 3, 1);
    connect(lists_, &GroupListPair::checkChanged, this,
            [this](bool outgoing_list, std::size_t row, bool checked) {
                model_.SetCheck(outgoing_list, row, checked);
                if (loaded_) emit changed();
            });
    OnCheck(content_groups_, this, filling_, [this](std::size_t row, bool checked) {
        model_.SetContentCheck(row, checked);
        if (loaded_) emit changed();
    });
    connect(phrases_, &QPlainTextEdit::textChanged, this, [this] {
        if (loaded_ && !filling_) emit changed();
    });
}

void CRestrictContent::Load(const CGroupCatalog* catalog, const storage::UserRecord& record) {
    filling_ = true;
    counter_ = GroupChangeCounter();
    phrases_->setPlainText(Q(JoinLines(record.outgoing_erase_phrases)));
    model_.Load(
        catalog != nullptr ? AccessGroupRows(*catalog, record.kind) : std::vector<GroupRow>{},
        catalog != nullptr ? EraseGroupNames(*catalog) : std::vector<std::string>{}, record);
    lists_->Fill(model_.lists());
    FillCheckList(content_groups_, model_.content_groups(), model_.content_checked());
    filling_ = false;
    loaded_ = true;
}

void CRestrictContent::Collect(storage::UserRecord& record) const {
    model_.Collect(S(phrases_->toPlainText()), record);
}

}  // namespace nfx::editors
