#pragma once
// The console's report windows: "Network Activity Report" (CActivityDlg), "Application Activity
// Report" (CAppActivityDlg) and "Alerts Report" (CViolationDlg), and the "Alert Report Options"
// dialog. Each report is a top-level resizable window, deleted when closed; the main frame keeps
// at most one of each. Their rules live in report_logic.h and report_files.h; these classes
// present them.
//
// Threads: the window thread only.

#include <QIcon>
#include <QTimer>
#include <map>
#include <memory>
#include <vector>

#include "console/shell/app/console_frame.h"
#include "console/shell/app/report_logic.h"
#include "console/shell/widgets/sizeable_dlg.h"
#include "platform/kobj/objects.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPushButton;
class QTimeEdit;
class QListWidget;

namespace nfx::console {

class CFullRowListCtrl;

class CActivityDlg : public CSizeableDlg {
    Q_OBJECT

public:
    explicit CActivityDlg(ConsoleFrame& frame, QWidget* parent = nullptr);

    // "Refresh" (1353).
    void OnRefresh();
    // "&Export" (1454); the path comes from the user interface's save chooser.
    void OnExport();
    void OnColumnClick(int column);
    [[nodiscard]] CFullRowListCtrl* list() const { return list_; }
    // Sort state of every activity window of the process.
    static SortState& Sort();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FillList();
    [[nodiscard]] std::vector<std::uint32_t> AdapterIds() const;

    ConsoleFrame& frame_;
    QComboBox* adapter_kind_;
    CFullRowListCtrl* list_;
    QDateEdit* from_date_;
    QDateEdit* to_date_;
    QTimeEdit* from_time_;
    QTimeEdit* to_time_;
    QCheckBox* show_history_;
    QCheckBox* show_broadcasts_;
    QLineEdit* item_count_;
    QLineEdit* max_items_;
    std::unique_ptr<ActivityReport> report_;
    std::vector<const ActivityRecord*> rows_;
    std::uint32_t maximum_;
    bool show_stale_;
    std::int32_t stale_hours_;
};

class CAppActivityDlg : public CSizeableDlg {
    Q_OBJECT

public:
    explicit CAppActivityDlg(ConsoleFrame& frame, QWidget* parent = nullptr);
    ~CAppActivityDlg() override;

    // The 100 ms timer's tick (timer 10002).
    void OnTimer();
    // "Pause"/"Resume" (1353).
    void OnPause();
    // "Resolve Addresses" (1481).
    void OnResolve();
    void OnColumnClick(int column);
    [[nodiscard]] CFullRowListCtrl* list() const { return list_; }
    [[nodiscard]] bool running() const { return running_; }
    static SortState& Sort();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void LoadConnections();
    void FillList();

    ConsoleFrame& frame_;
    CFullRowListCtrl* list_;
    QPushButton* pause_;
    QCheckBox* resolve_;
    std::vector<ConnectionView> rows_;
    std::vector<const ConnectionView*> shown_;
    std::map<std::string, QIcon> icons_;
    kobj::Event ready_event_;
    kobj::Event request_event_;
    bool running_ = true;
    QTimer timer_;
};

class CViolationDlg : public CSizeableDlg {
    Q_OBJECT

public:
    explicit CViolationDlg(ConsoleFrame& frame, QWidget* parent = nullptr);

    void OnRefresh();
    void OnExport();
    void OnColumnClick(int column);
    [[nodiscard]] CFullRowListCtrl* list() const { return list_; }
    static SortState& Sort();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FillList();

    ConsoleFrame& frame_;
    CFullRowListCtrl* list_;
    QDateEdit* from_date_;
    QDateEdit* to_date_;
    std::vector<AlertRecord> alerts_;
    std::vector<const AlertRecord*> rows_;
};

class CAlertReportOptionsDlg : public QDialog {
    Q_OBJECT

public:
    CAlertReportOptionsDlg(std::uint32_t mask, QWidget* parent = nullptr);
    [[nodiscard]] std::uint32_t mask() const { return mask_; }

public slots:
    void accept() override;

private:
    std::uint32_t mask_;
    QListWidget* list_;
};

// Writes the visible columns of a report list (headings, then rows) to path as export text.
// false when the file cannot be written.
bool ExportList(const CFullRowListCtrl& list, const std::string& path);

}  // namespace nfx::console
