#include "console/shell/app/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <ctime>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/app/dialogs.h"
#include "console/shell/app/frame_rules.h"
#include "console/shell/app/group_view.h"
#include "console/shell/app/report_windows.h"
#include "console/shell/app/traffic_views.h"
#include "console/shell/core/service_control.h"
#include "console/shell/core/utilities.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "console/shell/widgets/qt_text.h"
#include "platform/registry/registry.h"
#include "protocol/service/named_objects.h"
#include "protocol/settings/protected_settings.h"
#include "storage/records/adapter_store.h"
#include "storage/records/user_record.h"
#include "storage/storage_manager.h"

namespace nfx::console {

namespace {

using common::kTraceError;
using common::TraceLog;

// Our own small pictures: a rounded tile of a colour with a glyph.
QIcon Tile(QColor colour, const QString& glyph, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(colour.darker(140));
    painter.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 5.0, size / 5.0);
    painter.setPen(Qt::white);
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPixelSize(size * 5 / 8);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    return QIcon(pixmap);
}

struct CommandDef {
    std::uint32_t id;
    const char* text;
    const char* glyph;  // toolbar buttons only
    QColor colour;
};

// The navigation tree's column at least, wider when a label needs it.
constexpr int kTreeColumnWidth = 180;

const char* ViewClassName(ViewKind kind) {
    switch (kind) {
        case ViewKind::kStart:
            return "CPreferences";
        case ViewKind::kTrafficRecording:
            return "CTrafficRecordView";
        case ViewKind::kLanComputers:
            return "CICSSoftware";
        case ViewKind::kSecurity:
            return "CSecView";
        case ViewKind::kUserManager:
            return "CUserManager";
        case ViewKind::kGroups:
            return "CFilterGroupView";
        case ViewKind::kTrafficRate:
            return "CTrafficRateView";
        case ViewKind::kUserProperties:
            return "CUserProperties";
    }
    return "";
}

const char* ViewTitle(ViewKind kind) {
    switch (kind) {
        case ViewKind::kStart:
            return "Configuration";
        case ViewKind::kLanComputers:
            return "LAN Computers";
        case ViewKind::kSecurity:
            return "Security";
        case ViewKind::kUserManager:
            return "Local Internet Users";
        case ViewKind::kUserProperties:
            return "User Properties";
        default:
            return "";
    }
}

}  // namespace

// ---- view factory

QWidget* ViewFactory::CreateView(ViewKind kind, ConsoleFrame& frame, QWidget* parent) {
    switch (kind) {
        case ViewKind::kTrafficRecording:
            return new CTrafficRecordView(frame, parent);
        case ViewKind::kTrafficRate:
            return new CTrafficRateView(CreateRatePage(frame, parent), parent);
        case ViewKind::kGroups:
            return CreateGroupView(frame, parent);
        case ViewKind::kUserProperties:
            return CreateUserView(frame, parent);
        case ViewKind::kStart:
            return CreatePreferencesView(frame, parent);
        case ViewKind::kSecurity:
            return CreateSecurityView(frame, parent);
        case ViewKind::kUserManager:
            return CreateUserManagerView(frame, parent);
        case ViewKind::kLanComputers:
            return CreateLanComputersView(frame, parent);
        default:
            break;
    }
    // The editors' views stand in as a titled page until they are built in.
    auto* view = new QWidget(parent);
    view->setObjectName(ViewClassName(kind));
    auto* layout = new QVBoxLayout(view);
    auto* title = new QLabel(ViewTitle(kind), view);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title->setFont(font);
    layout->addWidget(title);
    layout->addStretch();
    return view;
}

QDialog* ViewFactory::CreateDialog(DialogKind kind, ConsoleFrame& frame, QWidget* parent) {
    if (kind == DialogKind::kTrustList) return CreateTrustListDialog(frame, parent);
    return CreateImportExportDialog(frame, parent);
}

QWidget* ViewFactory::CreateRatePage(ConsoleFrame& frame, QWidget* parent) {
    return CreateTrafficRulePage(frame, false, parent);
}

// ---- splitter

CViewSplitter::CViewSplitter(QWidget* parent) : QStackedWidget(parent) {
    setObjectName("CViewSplitter");
}

int CViewSplitter::AddView(QWidget* view, const char* class_name, bool show) {
    if (view == nullptr) {
        TraceLog(kTraceError, "Splitter: Unable to add view for class [%s]", class_name);
        return -1;
    }
    const int id = next_id_++;
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("viewScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setWidget(view);
    views_[id] = Page{view, scroller};
    addWidget(scroller);
    if (show || current_ < 0) ShowView(id);
    return id;
}

void CViewSplitter::ShowView(int id) {
    const auto it = views_.find(id);
    if (it == views_.end()) return;
    if (current_ != id) previous_ = current_;
    current_ = id;
    setCurrentWidget(it->second.scroller);
}

QWidget* CViewSplitter::GetView(int id) const {
    const auto it = views_.find(id);
    return it == views_.end() ? nullptr : it->second.view;
}

void CViewSplitter::RemoveView(int id) {
    const auto it = views_.find(id);
    if (it == views_.end()) return;
    QWidget* scroller = it->second.scroller;
    views_.erase(it);
    if (current_ == id) {
        current_ = -1;
        if (views_.count(previous_) != 0) ShowView(previous_);
    }
    removeWidget(scroller);
    delete scroller;
}

// ---- tree

CTreeFeatures::CTreeFeatures(QWidget* parent) : QTreeWidget(parent) {
    setObjectName("CTreeFeatures");
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setDragEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 15));
    // The column is as wide as its widest label: a label wider than the tree scrolls, never cut.
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (views_ready_ && item != nullptr) emit viewSelected(item->data(0, Qt::UserRole).toInt());
    });
}

QIcon CTreeFeatures::Image(int index) {
    static const struct {
        QColor colour;
        const char* glyph;
    } kImages[13] = {
        {QColor(70, 120, 190), "G"}, {QColor(90, 90, 90), "?"},   {QColor(90, 90, 90), "?"},
        {QColor(40, 140, 90), "C"},  {QColor(90, 90, 90), "?"},   {QColor(120, 90, 170), "L"},
        {QColor(200, 80, 60), "R"},  {QColor(200, 150, 30), "S"}, {QColor(60, 130, 200), "u"},
        {QColor(20, 80, 170), "U"},  {QColor(90, 60, 150), "D"},  {QColor(30, 110, 160), "I"},
        {QColor(30, 150, 150), "T"}};
    if (index < 0 || index >= 13) index = 1;
    return Tile(kImages[index].colour, kImages[index].glyph, 16);
}

QTreeWidgetItem* CTreeFeatures::AddRoot(const QString& text, int image, int view_id) {
    auto* item = new QTreeWidgetItem(this, QStringList{text});
    item->setIcon(0, Image(image));
    item->setData(0, Qt::UserRole, view_id);
    if (text == "Local Internet Users") users_ = item;
    return item;
}

QTreeWidgetItem* CTreeFeatures::AddSubjectItem(std::uint32_t kind, int view_id, bool select,
                                               const QString& name) {
    // No LAN-computers item exists in this edition: computer groups have no parent to go under.
    if (kind != 2 || users_ == nullptr) return nullptr;
    auto* item = new QTreeWidgetItem(users_, QStringList{name});
    item->setIcon(0, Image(name == "Default User" ? 9 : 8));
    item->setData(0, Qt::UserRole, view_id);
    if (select) setCurrentItem(item);
    return item;
}

void CTreeFeatures::RemoveSubjectItem(std::uint32_t kind, int view_id) {
    if (kind != 2 || users_ == nullptr) return;
    for (int i = 0; i < users_->childCount(); ++i) {
        if (users_->child(i)->data(0, Qt::UserRole).toInt() == view_id) {
            delete users_->takeChild(i);
            return;
        }
    }
}

void CTreeFeatures::RenameSubjectItem(std::uint32_t kind, int view_id, const QString& name) {
    if (kind != 2 || users_ == nullptr) return;
    for (int i = 0; i < users_->childCount(); ++i) {
        QTreeWidgetItem* child = users_->child(i);
        if (child->data(0, Qt::UserRole).toInt() == view_id) {
            child->setText(0, name);
            setCurrentItem(child);
            return;
        }
    }
}

void CTreeFeatures::OnUserUpdate(const QString& current_user) {
    if (users_ == nullptr) return;
    for (int i = 0; i < users_->childCount(); ++i) {
        QTreeWidgetItem* child = users_->child(i);
        const bool current = child->text(0).compare(current_user, Qt::CaseInsensitive) == 0;
        child->setIcon(0, Image(current ? 9 : 8));
    }
}

// ---- frame

CMainFrame::CMainFrame(Options options, QWidget* parent)
    : QMainWindow(parent), options_(options), settings_(ReadMachineSettings()) {
    setObjectName("CMainFrame");
    if (options_.factory == nullptr) options_.factory = &default_factory_;
    link_ = std::make_unique<ServiceLink>(block_, *options_.ui);
    // Construction: the default configuration, the service link and the adapter list.
    if (!EnsureDefaultConfiguration()) {
        TraceLog(kTraceError, "MainFrame: Unable to create the default configuration");
    }
    (void)kobj::Event::Open(common::GlobalObjectName(engine::kConfigChangedEventName),
                            kobj::kSynchronize | kobj::kModifyState, config_changed_);
    (void)OpenSharedBlock();
    RefreshAdapterList();
    for (const std::uint32_t id : {1u, 2u}) (void)Group(id);  // read at construction

    setWindowTitle("Haloway Administrator");
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    QSize size(740, 560);
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        size = size.boundedTo(area.size());
        resize(size);
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    } else {
        resize(size);
    }
    CreateActions();
    CreateClientArea();
    status_timer_.setObjectName("statusTick");
    connect(&status_timer_, &QTimer::timeout, this, &CMainFrame::StatusTick);
    status_timer_.start(500);
    config_timer_.setObjectName("timer10001");
    connect(&config_timer_, &QTimer::timeout, this, &CMainFrame::ConfigTick);
    config_timer_.start(10'000);
    connect(this, &CMainFrame::userUpdate, tree_, &CTreeFeatures::OnUserUpdate);
}

CMainFrame::~CMainFrame() {
    status_timer_.stop();
    config_timer_.stop();
    for (QWidget* window : std::initializer_list<QWidget*>{activity_, app_activity_, alerts_}) {
        delete window;
    }
    // The views use the frame (its profile and link) up to their destructors, so they go while
    // it is whole, not with the widget base's children.
    delete views_;
    views_ = nullptr;
}

void CMainFrame::CreateActions() {
    const bool nt = !common::IsWin9x();
    auto* file = menuBar()->addMenu("&File");
    auto* admin = menuBar()->addMenu("&Administration");
    auto* monitor = menuBar()->addMenu("&Monitor");
    auto* help = menuBar()->addMenu("&Help");
    auto add = [this](QMenu* menu, std::uint32_t id, const char* text) {
        auto* action = new QAction(text, this);
        action->setObjectName(CtrlName(id));
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        actions_[id] = action;
        if (menu != nullptr) menu->addAction(action);
        return action;
    };
    add(file, cmd::kImportExport, "Import/Export &Groups");
    file->addSeparator();
    add(file, cmd::kExit, "E&xit");
    add(admin, cmd::kStartService, "&Start Service");
    add(admin, cmd::kStopService, "S&top Service");
    admin->addSeparator();
    add(admin, cmd::kAllowAllMenu, "&Allow All Traffic");
    add(admin, cmd::kBlockAllMenu, "&Block All Traffic");
    add(admin, cmd::kEnforceMenu, "&Enforce Policy");
    if (!nt) {
        // The NT family's menu has no provider items.
        admin->addSeparator();
        add(admin, cmd::kInstallLsp, "&Install LSP");
        add(admin, cmd::kUninstallLsp, "&Uninstall LSP");
    }
    add(monitor, cmd::kAlertsMenu, "&Alerts");
    add(monitor, cmd::kNetActivityMenu, "&Network Activity");
    add(monitor, cmd::kAppActivityMenu, "A&pplication Activity");
    add(help, cmd::kHelpContents, "&Help Contents");
    add(help, cmd::kReportProblem, "&Report Problem");
    add(help, cmd::kSupportForums, "&Online Support Forums");
    help->addSeparator();
    add(help, cmd::kCheckUpdatesNow, "&Check Updates Now");
    add(help, cmd::kUpdateOption, "Check &Updates Option");
    help->addSeparator();
    add(help, cmd::kAbout, "&About ...");

    auto* toolbar = addToolBar("Toolbar");
    toolbar->setObjectName("toolbar128");
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setMovable(true);
    toolbar->setIconSize(QSize(24, 24));
    const CommandDef tools[] = {
        {cmd::kAllowAllTool, "Allow All", "A", QColor(40, 150, 70)},
        {cmd::kBlockAllTool, "Block All", "B", QColor(190, 50, 40)},
        {cmd::kEnforceTool, "Enforce", "E", QColor(40, 90, 170)},
        {0, nullptr, nullptr, {}},
        {cmd::kShutdownTool, "Shutdown", "\u25A0", QColor(120, 40, 40)},
        {cmd::kStartTool, "Start", "\u25B6", QColor(40, 120, 40)},
        {cmd::kAppTrustTool, "App Trust", "T", QColor(160, 110, 20)},
        {cmd::kAppActivityTool, "App Activity", "P", QColor(100, 70, 160)},
        {cmd::kNetActivityTool, "Net Activity", "N", QColor(30, 120, 150)},
        {cmd::kAlertsTool, "Alerts", "!", QColor(210, 140, 20)},
    };
    for (const CommandDef& tool : tools) {
        if (tool.id == 0) {
            toolbar->addSeparator();
            continue;
        }
        QAction* action = add(nullptr, tool.id, tool.text);
        action->setIcon(Tile(tool.colour, QString::fromUtf8(tool.glyph), 24));
        action->setToolTip(tool.text);
        action->setStatusTip(tool.text);
        toolbar->addAction(action);
    }
    toolbar->widgetForAction(actions_[cmd::kAllowAllTool])->setObjectName("button22774");

    auto pane = [this](std::uint32_t id, int stretch) {
        auto* label = new QLabel(this);
        label->setObjectName(QString("pane%1").arg(id));
        panes_[id] = label;
        if (id == kMessagePane) {
            statusBar()->addWidget(label, stretch);
        } else {
            label->setMinimumWidth(label->fontMetrics().horizontalAdvance("Block All") + 24);
            statusBar()->addPermanentWidget(label, stretch);
        }
    };
    pane(kMessagePane, 1);
    pane(kUserPane, 0);
    pane(kRecordingPane, 0);
    panes_[kRecordingPane]->setMinimumWidth(20);
    pane(kServicePane, 0);
    panes_[kMessagePane]->setText("Ready");
}

void CMainFrame::CreateClientArea() {
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("splitter");
    splitter_->setChildrenCollapsible(false);
    tree_ = new CTreeFeatures(splitter_);
    views_ = new CViewSplitter(splitter_);
    splitter_->addWidget(tree_);
    splitter_->addWidget(views_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    setCentralWidget(splitter_);
    for (const ViewKind kind :
         {ViewKind::kTrafficRecording, ViewKind::kLanComputers, ViewKind::kSecurity,
          ViewKind::kUserManager, ViewKind::kStart, ViewKind::kGroups, ViewKind::kTrafficRate}) {
        view_ids_[kind] = views_->AddView(options_.factory->CreateView(kind, *this, views_),
                                          ViewClassName(kind), false);
    }
    tree_->AddRoot("Configuration", 3, ViewId(ViewKind::kStart));
    tree_->AddRoot("Groups", 0, ViewId(ViewKind::kGroups));
    tree_->AddRoot("Security", 7, ViewId(ViewKind::kSecurity));
    tree_->AddRoot("Local Internet Users", 11, ViewId(ViewKind::kUserManager));
    tree_->AddRoot("Traffic Recording", 6, ViewId(ViewKind::kTrafficRecording));
    tree_->AddRoot("Traffic Rate", 12, ViewId(ViewKind::kTrafficRate));
    connect(tree_, &CTreeFeatures::viewSelected, views_, &CViewSplitter::ShowView);
    if (auto* recording = recording_view()) {
        connect(this, &CMainFrame::monitorFull, recording, &CTrafficRecordView::OnMonitorFull);
    }
    FitTree();
}

int CMainFrame::TreeWidth() const {
    // Every label with its indentation and icon; a subject's long name is left to the tree's
    // scroll bar rather than taking the views' room.
    const QFontMetrics metrics = tree_->fontMetrics();
    const int icon = tree_->iconSize().width() +
                     3 * tree_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree_);
    int widest = 0;
    for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
        int depth = 1;  // the root decoration
        for (const QTreeWidgetItem* up = (*it)->parent(); up != nullptr; up = up->parent()) ++depth;
        widest = std::max(widest, depth * tree_->indentation() + icon +
                                      metrics.horizontalAdvance((*it)->text(0)));
    }
    const int needed = widest + 2 * tree_->frameWidth() + 8;
    return std::clamp(needed, kTreeColumnWidth, 2 * kTreeColumnWidth);
}

void CMainFrame::FitTree() {
    const int tree = TreeWidth();
    tree_->setMinimumWidth(tree);
    const int total = splitter_->width() - splitter_->handleWidth();
    splitter_->setSizes({tree, std::max(total - tree, 1)});
}

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!fitted_ && !event->spontaneous()) {
        fitted_ = true;
        FitTree();
    }
}

int CMainFrame::ViewId(ViewKind kind) const {
    const auto it = view_ids_.find(kind);
    return it == view_ids_.end() ? -1 : it->second;
}

CTrafficRecordView* CMainFrame::recording_view() const {
    return qobject_cast<CTrafficRecordView*>(views_->GetView(ViewId(ViewKind::kTrafficRecording)));
}

QAction* CMainFrame::Action(std::uint32_t id) const {
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

QString CMainFrame::PaneText(std::uint32_t pane) const {
    const auto it = panes_.find(pane);
    return it == panes_.end() ? QString() : it->second->text();
}

bool CMainFrame::OpenSharedBlock() {
    if (block_.mapped()) return true;
    if (!block_.Map()) return false;
    SetServiceActive(true);
    return true;
}

void CMainFrame::SetServiceActive(bool active) {
    const bool was = active_;
    active_ = active;
    block_.SetServiceActive(active);
    if (active && !was) {
        RefreshAdapterList();
        ++refresh_count_;
    }
}

void CMainFrame::RefreshAdapterList() {
    storage::AdapterTable table = storage::GetAdapterTable();
    adapters_ = table.records();
    (void)table.Save();
}

void CMainFrame::AddUserView(const storage::UserRecord& user, bool select, bool created) {
    QWidget* view = options_.factory->CreateView(ViewKind::kUserProperties, *this, views_);
    const int id = views_->AddView(view, "CUserProperties", false);
    if (id < 0) return;
    if (auto* properties = qobject_cast<editors::CUserProperties*>(view)) {
        properties->LoadUser(user, created);
    }
    subject_views_[user.id] = id;
    tree_->AddSubjectItem(2, id, select, Q(user.name));
}

bool CMainFrame::AddSubjectView(const storage::UserRecord& subject, bool select) {
    if (subject.kind != 1) return false;  // computer groups have no place in the tree
    AddUserView(subject, select, true);
    return subject_views_.count(subject.id) != 0;
}

void CMainFrame::RemoveSubjectView(std::uint32_t subject_id) {
    const auto it = subject_views_.find(subject_id);
    if (it == subject_views_.end()) return;
    tree_->RemoveSubjectItem(2, it->second);
    views_->RemoveView(it->second);
    subject_views_.erase(it);
}

void CMainFrame::UpdateSubjectView(const storage::UserRecord& subject) {
    const auto it = subject_views_.find(subject.id);
    if (it == subject_views_.end()) return;
    // The view takes the stored record, so that its next Apply does not write the old name back.
    if (auto* properties = qobject_cast<editors::CUserProperties*>(views_->GetView(it->second))) {
        properties->LoadUser(subject, false);
    }
    tree_->RenameSubjectItem(2, it->second, Q(subject.name));
}

void CMainFrame::OnUpdateProfile() {
    std::vector<std::uint32_t> ids;
    (void)storage::ListUserRecords(ids);
    for (const std::uint32_t id : ids) {
        storage::UserRecord user;
        if (storage::GetUserRecord(id, user) != 0 || user.name.empty()) continue;
        if (user.kind != 1) {
            if (auto* lan = qobject_cast<editors::CICSSoftware*>(
                    views_->GetView(ViewId(ViewKind::kLanComputers)))) {
                lan->AddComputerGroup(user.id, user.name);
            }
            continue;
        }
        AddUserView(user, false, false);
        if (auto* users = qobject_cast<editors::CUserManager*>(
                views_->GetView(ViewId(ViewKind::kUserManager)))) {
            users->AddUser(user.id, user.name);
        }
    }
    if (tree_->users_item() != nullptr) tree_->users_item()->setExpanded(true);
    if (auto* recording = recording_view()) recording->LoadRecordingSettings();
    views_->ShowView(ViewId(ViewKind::kStart));
    if (ServiceLink::IsServiceActive()) {
        (void)OpenSharedBlock();
        SetServiceActive(true);
    } else {
        SetServiceActive(false);
    }
    lsp_installed_ = IsLspInstalled() != 0;  // an unreadable catalog counts as installed
    UpdateServiceMenu(active_);
    StatusTick();
}

void CMainFrame::ShowConfigAlert() {
    const bool assigned = std::any_of(adapters_.begin(), adapters_.end(),
                                      [](const auto& a) { return a.role == 1 || a.role == 2; });
    Profile& profile = *options_.profile;
    const ConfigAlert alert =
        DecideConfigAlert(assigned, GetProfileInt(profile, kMainFrameSection, "FirstTime", 1),
                          GetProfileInt(profile, kMainFrameSection, "SuppressTips", 0));
    if (alert == ConfigAlert::kNone) return;
    if (alert == ConfigAlert::kFirstRun) {
        (void)WriteProfileInt(profile, kMainFrameSection, "FirstTime", 0);
    }
    // A window of its own over the main window: it stays in front of it, and takes the focus.
    auto* dialog = new CConfigAlertDlg(alert == ConfigAlert::kFirstRun, profile, this);
    dialog->setModal(false);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void CMainFrame::UpdateServiceMenu(bool active) {
    (void)active;
    ApplyEnabling();
    menuBar()->update();
}

void CMainFrame::ApplyEnabling() {
    const FrameEnabling e =
        ComputeEnabling(active_, block_.ServiceMode(), common::IsWin9x(), lsp_installed_);
    const std::pair<std::uint32_t, bool> states[] = {
        {cmd::kAppActivityMenu, e.app_activity}, {cmd::kAppActivityTool, e.app_activity},
        {cmd::kAllowAllMenu, e.allow_all},       {cmd::kAllowAllTool, e.allow_all},
        {cmd::kBlockAllMenu, e.block_all},       {cmd::kBlockAllTool, e.block_all},
        {cmd::kEnforceMenu, e.enforce},          {cmd::kEnforceTool, e.enforce},
        {cmd::kStartTool, e.start_tool},         {cmd::kShutdownTool, e.shutdown_tool},
        {cmd::kStartService, e.start_menu},      {cmd::kStopService, e.stop_menu},
        {cmd::kInstallLsp, e.install_lsp},       {cmd::kUninstallLsp, e.uninstall_lsp},
    };
    for (const auto& [id, enabled] : states) {
        if (QAction* action = Action(id)) action->setEnabled(enabled);
    }
}

void CMainFrame::StatusTick() {
    const bool running = ServiceLink::IsServiceActive();
    if (!active_ && running) {
        (void)OpenSharedBlock();
        SetServiceActive(true);
        UpdateServiceMenu(true);
    } else if (active_ && !running) {
        SetServiceActive(false);
        UpdateServiceMenu(false);
    }
    if (!active_ && block_.mapped()) block_.SetServiceMode(engine::kModeEnforce);
    panes_[kServicePane]->setText(Q(ServiceStateText(active_, block_.ServiceMode())));
    UpdateUserPane();
    const CTrafficRecordView* recording = recording_view();
    if (recording != nullptr && recording->recording()) {
        panes_[kRecordingPane]->setPixmap(Tile(QColor(200, 30, 30), "", 16).pixmap(16, 16));
    } else {
        panes_[kRecordingPane]->setPixmap(QPixmap());
    }
    ApplyEnabling();
}

void CMainFrame::UpdateUserPane() {
    if (!active_) {
        panes_[kUserPane]->setText("                    ");
        current_user_id_ = 0;
        return;
    }
    (void)OpenSharedBlock();
    const engine::SharedBlockView block = block_.view();
    if (!block.valid()) return;
    const std::uint32_t id = block.U32(engine::block::kActiveUser);
    if (id == 0 || id == current_user_id_) return;
    storage::UserRecord user;
    current_user_ = storage::GetUserRecord(id, user) == 0 ? Q(user.name) : QString();
    current_user_id_ = id;
    // A long name is shortened in its pane, so that the status bar never widens the window.
    QLabel* pane = panes_[kUserPane];
    const int room = pane->fontMetrics().averageCharWidth() * 32;
    pane->setText(pane->fontMetrics().elidedText(current_user_, Qt::ElideRight, room));
    pane->setToolTip(current_user_);
    emit userUpdate(current_user_);
}

void CMainFrame::ConfigTick() {
    if (!config_changed_.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(engine::kConfigChangedEventName),
                                kobj::kSynchronize | kobj::kModifyState, config_changed_);
        if (!config_changed_.IsValid()) return;
    }
    const kobj::WaitResult result = config_changed_.Wait(0);
    if (result.status == kobj::WaitStatus::kTimeout) return;
    if (result.status != kobj::WaitStatus::kSignalled) {
        config_changed_.Close();  // opened again on the next tick
        return;
    }
    (void)config_changed_.Reset();
    const engine::SharedBlockView block = block_.view();
    const std::uint32_t full = block.valid() ? block.U32(engine::block::kRecordingFull) : 1;
    if (OnConfigChanged(block.valid(), full) == ConfigChangeAction::kRefreshAdapters) {
        RefreshAdapterList();
        ++refresh_count_;
        if (views_->current_id() == ViewId(ViewKind::kStart)) {
            if (QWidget* start = views_->GetView(ViewId(ViewKind::kStart))) {
                start->hide();
                start->show();
            }
        }
    } else {
        emit monitorFull();
    }
}

storage::AdapterGroup& CMainFrame::Group(std::uint32_t id) {
    const std::uint32_t group_id = id == 2 ? 2 : 1;
    storage::AdapterGroup& group = group_id == 2 ? lan_ : internet_;
    if (group.group_id == 0) {
        // A group not stored yet is written under its own id, never as group 0.
        if (storage::GetAdapterGroup(group_id, group) != 0 || group.group_id == 0) {
            group.group_id = group.group_type = group_id;
        }
    }
    return group;
}

std::uint32_t CMainFrame::Signal(std::uint32_t group, std::uint32_t parameter,
                                 std::uint32_t instance, std::uint32_t code, std::uint32_t mode) {
    return link_->Signal(group, parameter, instance, code, mode);
}

bool CMainFrame::IsServiceEnforcing() { return active_ && ServiceLink::IsServiceActive(); }

std::string CMainFrame::StoreFolder() const { return storage::GetHomeDirectoryPath(); }

host::CrcKeys CMainFrame::LineKeys() const { return host::ReadCrcKeys(); }

std::string CMainFrame::TranscriptViewer() const {
    std::string viewer = "xdg-open";
    if (const auto value =
            reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Transcript Viewer");
        value && !value->empty()) {
        viewer = *value;
    }
    if (viewer.front() == '/') return viewer;
    return QStandardPaths::findExecutable(Q(viewer)).toStdString();
}

template <typename T>
void CMainFrame::OpenReport(QPointer<T>& window) {
    WaitCursor wait(*options_.ui);
    if (window) {
        if (window->isMinimized()) window->showNormal();
        window->raise();
        window->activateWindow();
        window->setFocus();
        return;
    }
    window = new T(*this, nullptr);
    window->show();
}

void CMainFrame::OnCommand(std::uint32_t id) {
    ConsoleUi& ui = *options_.ui;
    switch (id) {
        case cmd::kStartService:
        case cmd::kStartTool:
            if (StartService(ui, GetModuleFolder()) == 0) {
                SetServiceActive(true);
                (void)OpenSharedBlock();
                panes_[kMessagePane]->setText("Service Running");
                UpdateServiceMenu(true);
            } else {
                TraceLog(kTraceError, "MainFrame: Unable to start service");
            }
            break;
        case cmd::kStopService:
        case cmd::kShutdownTool: {
            WaitCursor wait(ui);
            if (StopService() == 0) {
                SetServiceActive(false);
                panes_[kMessagePane]->setText("Service Stopped");
                UpdateServiceMenu(false);
            }
            break;
        }
        case cmd::kAllowAllMenu:
        case cmd::kAllowAllTool:
            (void)link_->AllowAll();
            break;
        case cmd::kBlockAllMenu:
        case cmd::kBlockAllTool:
            (void)link_->BlockAll();
            break;
        case cmd::kEnforceMenu:
        case cmd::kEnforceTool:
            (void)link_->Enforce();
            break;
        case cmd::kImportExport:
        case cmd::kImportExportAlt:
        case cmd::kAppTrustTool: {
            const DialogKind kind =
                id == cmd::kAppTrustTool ? DialogKind::kTrustList : DialogKind::kImportExportGroups;
            if (QDialog* dialog = options_.factory->CreateDialog(kind, *this, this)) {
                if (kind == DialogKind::kImportExportGroups) {
                    FollowGroupChanges(dialog, views_->GetView(ViewId(ViewKind::kGroups)));
                }
                dialog->exec();
                delete dialog;
            }
            break;
        }
        case cmd::kInstallLsp: {
            const bool other = IsAnyOtherLSPInstalled() == 1;
            const char* question =
                other ? "Another Layered Service Provider is detected in the system.\rThis product "
                        "may not operate well with other layered providers.\rIf you choose to "
                        "install, you will need to reboot the computer to apply these "
                        "changes.\r\rWould you like to proceed?"
                      : "You will need to reboot the computer to apply these changes.\r\rWould "
                        "you like to proceed?";
            if (!ui.Ask(question, "Install Layered Service Provider", BoxIcon::kWarning, true))
                break;
            WaitCursor wait(ui);
            if (!LaunchLspInstall(GetModuleFolder())) {
                ui.ShowMessage("Unable to complete install LSP", "", BoxIcon::kError);
            } else {
                lsp_installed_ = true;
                ui.ShowMessage("Please reboot the computer to effect the changes", "",
                               BoxIcon::kInformation);
            }
            ApplyEnabling();
            break;
        }
        case cmd::kUninstallLsp:
            if (!ui.Ask("You need to uninstall the Layered Service Provider (LSP) when \ryou want "
                        "to install an application that complains about a firewall installed on "
                        "the computer.\r\rYou will need to reboot the computer to complete the LSP "
                        "uninstallation.\r\rWould you like to proceed?",
                        "Uninstall LSP", BoxIcon::kWarning, true)) {
                break;
            }
            if (!LaunchLspRemove(GetModuleFolder())) {
                ui.ShowMessage("Unable to start uninstall LSP", "", BoxIcon::kError);
            } else {
                lsp_installed_ = false;
                ui.ShowMessage("Please reboot the computer to effect the changes", "",
                               BoxIcon::kWarning);
            }
            ApplyEnabling();
            break;
        case cmd::kAlertsMenu:
        case cmd::kAlertsTool:
            OpenReport(alerts_);
            break;
        case cmd::kNetActivityMenu:
        case cmd::kNetActivityTool:
            OpenReport(activity_);
            break;
        case cmd::kAppActivityMenu:
        case cmd::kAppActivityTool:
            OpenReport(app_activity_);
            break;
        case cmd::kHelpContents:
            if (!ui.OpenLink(GetModuleFolder() + "Haloway_Guide.pdf")) {
                ui.ShowMessage(
                    std::string(ShellExecuteErrorText(2)) + "\nUnable to open help file.", "",
                    BoxIcon::kError);
            }
            break;
        case cmd::kReportProblem:
            if (!ui.StartProgram({GetModuleFolder() + "nfxeh", "/diag", "/module", "Report",
                                  "/path", storage::GetHomeDir()})) {
                ui.ShowMessage(
                    std::string(ShellExecuteErrorText(2)) + "\nUnable to create Problem Report.",
                    "", BoxIcon::kError);
            }
            break;
        case cmd::kSupportForums:
            if (!settings_.forum_page.empty()) (void)ui.OpenLink(settings_.forum_page);
            break;
        case cmd::kCheckUpdatesNow: {
            WaitCursor wait(ui);
            const std::string url =
                BuildUpdateUrl(settings_.update_host, settings_.product, settings_.version);
            if (!url.empty()) (void)ui.OpenLink(url);
            (void)WriteProfileInt(*options_.profile, kMainFrameSection, "LastUpdateCheck",
                                  static_cast<std::uint32_t>(std::time(nullptr)));
            break;
        }
        case cmd::kUpdateOption: {
            CUpdateCheckOption dialog(*options_.profile, ui, this);
            dialog.exec();
            break;
        }
        case cmd::kAbout: {
            struct LinkShell final : Shell {
                explicit LinkShell(ConsoleUi& console) : ui(console) {}
                bool OpenLink(std::string_view link) override { return ui.OpenLink(link); }
                ConsoleUi& ui;
            } shell(ui);
            CAboutDlg dialog(settings_.product, settings_.version, settings_.forum_page, shell,
                             this);
            dialog.exec();
            break;
        }
        case cmd::kExit:
            close();
            break;
        default:
            break;
    }
    StatusTick();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    status_timer_.stop();
    config_timer_.stop();
    for (QWidget* window : std::initializer_list<QWidget*>{activity_, app_activity_, alerts_}) {
        if (window != nullptr) window->close();
    }
    event->accept();
}

}  // namespace nfx::console
