#pragma once
// CMainFrame: the console's main window. A toolbar (text under the icons), a status bar with the
// message, current user, recording and service panes, and a splitter with the navigation tree
// (CTreeFeatures) on the left and the right-pane views (CViewSplitter) on the right. The frame
// owns the console's live link to the service (its shared block and the configuration-changed
// event), the adapter list and the two fixed adapter groups; it keeps the service state in its
// commands and panes (ComputeEnabling, ServiceStateText) on a 500 ms status tick and polls the
// configuration-changed event every 10 s.
//
// Views come from a ViewFactory. The default one makes the recording, rate and Groups views;
// titled placeholders stand in for the other editors' views.
//
// Threads: the window thread only.

#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <map>
#include <memory>

#include "console/shell/app/console_frame.h"
#include "console/shell/app/report_windows.h"
#include "console/shell/app/start_up.h"
#include "console/shell/core/service_link.h"
#include "platform/kobj/objects.h"
#include "storage/records/user_record.h"

class QAction;
class QLabel;
class QSplitter;

namespace nfx::console {

class CTrafficRecordView;

enum class ViewKind {
    kStart,             // CPreferences
    kTrafficRecording,  // CTrafficRecordView
    kLanComputers,      // CICSSoftware
    kSecurity,          // CSecView
    kUserManager,       // CUserManager
    kGroups,            // CFilterGroupView
    kTrafficRate,       // CTrafficRateView
    kUserProperties,    // CUserProperties
};
enum class DialogKind { kTrustList, kImportExportGroups };

class ViewFactory {
public:
    virtual ~ViewFactory() = default;
    // A new view of that kind; nullptr when it cannot be made.
    [[nodiscard]] virtual QWidget* CreateView(ViewKind kind, ConsoleFrame& frame, QWidget* parent);
    // A modal dialog of that kind; nullptr when there is none (the command then does nothing).
    [[nodiscard]] virtual QDialog* CreateDialog(DialogKind kind, ConsoleFrame& frame,
                                                QWidget* parent);
    // The traffic-rule page in rate mode for the Internet side; nullptr: a placeholder.
    [[nodiscard]] virtual QWidget* CreateRatePage(ConsoleFrame& frame, QWidget* parent);
};

// The right pane: views by id, one shown at a time. Each view sits in its own scroll area, so that
// a view larger than the pane scrolls instead of widening the main window.
class CViewSplitter : public QStackedWidget {
    Q_OBJECT

public:
    explicit CViewSplitter(QWidget* parent = nullptr);
    // Adds the view (nullptr: -1 and a trace line naming the class); shows it when asked.
    int AddView(QWidget* view, const char* class_name, bool show);
    void ShowView(int id);
    [[nodiscard]] QWidget* GetView(int id) const;
    void RemoveView(int id);
    [[nodiscard]] int current_id() const { return current_; }

private:
    struct Page {
        QWidget* view;
        QWidget* scroller;  // the scroll area that holds the view (a page of the stack)
    };
    int next_id_ = 1;
    int current_ = -1;
    int previous_ = -1;
    std::map<int, Page> views_;
};

class CTreeFeatures : public QTreeWidget {
    Q_OBJECT

public:
    explicit CTreeFeatures(QWidget* parent = nullptr);
    QTreeWidgetItem* AddRoot(const QString& text, int image, int view_id);
    // kind 2 user, 4 computer group.
    QTreeWidgetItem* AddSubjectItem(std::uint32_t kind, int view_id, bool select,
                                    const QString& name);
    void RemoveSubjectItem(std::uint32_t kind, int view_id);
    void RenameSubjectItem(std::uint32_t kind, int view_id, const QString& name);
    // WM_ZTUSERUPDATE: the user's item gets the current-user image.
    void OnUserUpdate(const QString& current_user);
    void SetViewsReady(bool ready) { views_ready_ = ready; }
    [[nodiscard]] QTreeWidgetItem* users_item() const { return users_; }
    [[nodiscard]] static QIcon Image(int index);

signals:
    void viewSelected(int view_id);

private:
    QTreeWidgetItem* users_ = nullptr;
    bool views_ready_ = false;
};

class CMainFrame : public QMainWindow, public ConsoleFrame {
    Q_OBJECT

public:
    struct Options {
        ConsoleUi* ui = nullptr;
        Profile* profile = nullptr;
        ViewFactory* factory = nullptr;  // nullptr: placeholders only
    };
    explicit CMainFrame(Options options, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // WM_ZTUPDATEPROFILE: refresh the views, show the start view, read the service and provider
    // state.
    void OnUpdateProfile();
    // WM_USER+4: the first-run configuration alert.
    void ShowConfigAlert();
    // The 500 ms status tick (the idle-time update of the panes and commands).
    void StatusTick();
    // Timer 10001: the configuration-changed event.
    void ConfigTick();
    void SetViewsReady() { tree_->SetViewsReady(true); }
    // The width the navigation tree needs to show every label of its expanded items whole.
    [[nodiscard]] int TreeWidth() const;

    // Commands, by menu or toolbar id.
    void OnCommand(std::uint32_t id);
    [[nodiscard]] QAction* Action(std::uint32_t id) const;
    [[nodiscard]] QString PaneText(std::uint32_t pane) const;
    [[nodiscard]] bool service_active() const { return active_; }
    [[nodiscard]] int ViewId(ViewKind kind) const;
    [[nodiscard]] CViewSplitter* splitter() const { return views_; }
    [[nodiscard]] CTreeFeatures* tree() const { return tree_; }
    [[nodiscard]] CTrafficRecordView* recording_view() const;
    [[nodiscard]] CActivityDlg* activity_window() const { return activity_; }
    [[nodiscard]] CAppActivityDlg* app_activity_window() const { return app_activity_; }
    [[nodiscard]] CViolationDlg* alerts_window() const { return alerts_; }
    [[nodiscard]] std::uint32_t refresh_count() const { return refresh_count_; }
    // Maps the service's block when it is not mapped; true when mapped.
    bool OpenSharedBlock();
    void SetServiceActive(bool active);
    void RefreshAdapterList();

    // ConsoleFrame.
    engine::SharedBlockView Block() override { return block_.view(); }
    const std::vector<storage::AdapterRecord>& Adapters() const override { return adapters_; }
    // The stored adapter group 1 (Internet; any id but 2) or 2 (LAN), read at its first use.
    storage::AdapterGroup& Group(std::uint32_t id) override;
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t mode) override;
    bool IsServiceEnforcing() override;
    Profile& profile() override { return *options_.profile; }
    ConsoleUi& ui() override { return *options_.ui; }
    QSize MainSize() const override { return size(); }
    std::string StoreFolder() const override;
    host::CrcKeys LineKeys() const override;
    std::string TranscriptViewer() const override;
    std::uint32_t AdapterListChangeCount() const override { return refresh_count_; }
    bool AddSubjectView(const storage::UserRecord& subject, bool select) override;
    void RemoveSubjectView(std::uint32_t subject_id) override;
    void UpdateSubjectView(const storage::UserRecord& subject) override;
    std::string ActiveUserName() const override { return current_user_.toStdString(); }

signals:
    // WM_ZTMONITORFULL, to the traffic recording view.
    void monitorFull();
    // WM_ZTUSERUPDATE, to the tree.
    void userUpdate(const QString& name);

protected:
    void closeEvent(QCloseEvent* event) override;
    // The first show gives the tree its column once the window has its final size.
    void showEvent(QShowEvent* event) override;

private:
    void CreateActions();
    void CreateClientArea();
    void UpdateServiceMenu(bool active);
    void ApplyEnabling();
    void UpdateUserPane();
    template <typename T>
    void OpenReport(QPointer<T>& window);
    // created: the subject was just made; its view keeps an empty saved record, so that Apply is
    // enabled and the first Apply posts the full user command.
    void AddUserView(const storage::UserRecord& user, bool select, bool created);
    void FitTree();

    Options options_;
    ViewFactory default_factory_;
    MachineSettings settings_;
    SharedBlockFrame block_;
    std::unique_ptr<ServiceLink> link_;
    kobj::Event config_changed_;
    bool active_ = false;
    bool lsp_installed_ = true;
    std::uint32_t refresh_count_ = 0;
    std::vector<storage::AdapterRecord> adapters_;
    storage::AdapterGroup internet_;
    storage::AdapterGroup lan_;
    std::uint32_t current_user_id_ = 0;
    QString current_user_;
    std::map<std::uint32_t, QAction*> actions_;
    std::map<std::uint32_t, QLabel*> panes_;
    CTreeFeatures* tree_ = nullptr;
    CViewSplitter* views_ = nullptr;
    QSplitter* splitter_ = nullptr;
    bool fitted_ = false;
    std::map<ViewKind, int> view_ids_;
    std::map<std::uint32_t, int> subject_views_;  // subject id -> its view's id
    QPointer<CActivityDlg> activity_;
    QPointer<CAppActivityDlg> app_activity_;
    QPointer<CViolationDlg> alerts_;
    QTimer status_timer_;
    QTimer config_timer_;
};

}  // namespace nfx::console
