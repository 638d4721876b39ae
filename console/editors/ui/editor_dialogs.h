#pragma once
// The policy editors' windows: the group editors, the Find Applications and Browse Network
// dialogs, the content filter wizard, the Import/Export Groups dialog and the Group Management
// page with its view. Each window keeps its class name as object name and every control its id
// ("c1225"); the logic lives in console/editors/core.
//
// Threads: the window thread only, except the Find Applications search, which runs on the
// dialog's own worker thread and hands rows back by queued calls.

#include <QDialog>
#include <QWidget>
#include <QWizard>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/editors/core/groups/file_finder.h"
#include "console/editors/core/groups/group_editors.h"
#include "console/editors/core/groups/group_manager.h"
#include "console/editors/core/groups/network_browser.h"
#include "console/shell/core/profile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace nfx::console {
class CFullRowListCtrl;
class CListCtrlEx;
}  // namespace nfx::console

namespace nfx::editors {

// File and folder choices; a test answers them.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // A file to open (Qt filter text); nothing when cancelled.
    virtual std::optional<std::string> OpenFile(QWidget* parent, const QString& filter) = 0;
    // A file to open that need not exist yet (a name typed in the dialog is taken as it is);
    // nothing when cancelled. By default OpenFile.
    virtual std::optional<std::string> OpenOrNameFile(QWidget* parent, const QString& filter) {
        return OpenFile(parent, filter);
    }
    virtual std::optional<std::string> ChooseFolder(QWidget* parent, const QString& title) = 0;
};

// What every editor window needs from the console.
struct EditorContext {
    EditorPrompter& prompter;
    FileChooser& chooser;
    std::string group_file = "ichgroup.dfl";
    console::Profile* profile = nullptr;
    // Start folder of Find Applications (the system's program tree by default).
    std::string program_folder = "/usr";
};

// The real boxes and dialogs.
class QtPrompter final : public EditorPrompter {
public:
    explicit QtPrompter(QWidget* parent) : parent_(parent) {}
    void ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) override;
    bool Confirm(std::string_view text, std::string_view caption, BoxIcon icon,
                 QuestionButtons buttons) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

private:
    QWidget* parent_;
};

class QtFileChooser final : public FileChooser {
public:
    std::optional<std::string> OpenFile(QWidget* parent, const QString& filter) override;
    std::optional<std::string> OpenOrNameFile(QWidget* parent, const QString& filter) override;
    std::optional<std::string> ChooseFolder(QWidget* parent, const QString& title) override;
};

// A four-field IPv4 address control.
class CIPAddressCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);
    [[nodiscard]] AddressFields fields() const;
    void SetAddress(std::uint32_t address);
    void Clear();
    // Sets the text of each field ("10.0.0.1" fills all four; blanks leave fields empty).
    void SetText(const QString& dotted);

signals:
    void fieldChanged();

private:
    std::array<QLineEdit*, 4> parts_{};
};

class CFindAppsDlg : public QDialog {
    Q_OBJECT
public:
    CFindAppsDlg(EditorContext& context, QWidget* parent = nullptr);
    ~CFindAppsDlg() override;
    [[nodiscard]] const std::vector<AppRow>& selected() const { return result_; }
    [[nodiscard]] bool searching() const { return searching_; }

public slots:
    void OnFind();
    void OnSelect();
    void OnClose();

signals:
    void searchFinished();

protected:
    void reject() override { OnSelect(); }
    void closeEvent(QCloseEvent* event) override;
    // The first size the dialog is shown at (once per console run) is its smallest.
    void showEvent(QShowEvent* event) override;

private:
    void AddFound(const QString& path, const FoundProgram& row);
    void EndSearch();
    void StopAndJoin();

    EditorContext& context_;
    std::vector<AppRow> result_;
    QLineEdit* find_in_;
    QLabel* status_;
    QPushButton* find_;
    QPushButton* close_;
    QPushButton* select_;
    console::CListCtrlEx* list_;
    QCheckBox* sub_folders_;
    QLineEdit* pattern_;
    QCheckBox* add_to_list_;
    bool searching_ = false;
    CFileFinder finder_;
    std::jthread worker_;  // last: stopped before what it uses goes
};

class CAppGroupDlg : public QDialog {
    Q_OBJECT
public:
    CAppGroupDlg(EditorContext& context, const std::string& name, QWidget* parent = nullptr);
    [[nodiscard]] const AppGroupEditor& editor() const { return editor_; }
    [[nodiscard]] QString group_name() const;
    // Runs Find Applications; a test may replace how it is run.
    std::function<std::optional<std::vector<AppRow>>()> run_find;

private:
    void Refill();
    EditorContext& context_;
    AppGroupEditor editor_;
    QLineEdit* name_;
    QLineEdit* location_;
    QCheckBox* complement_;
    console::CFullRowListCtrl* list_;
};

class CServiceGroupDlg : public QDialog {
    Q_OBJECT
public:
    CServiceGroupDlg(EditorContext& context, const std::string& name, QWidget* parent = nullptr);
    [[nodiscard]] const ServiceGroupEditor& editor() const { return editor_; }
    [[nodiscard]] QString group_name() const;

private:
    void Refill();
    ServiceGroupEditor editor_;
    QLineEdit* name_;
    QLineEdit* from_;
    QLineEdit* to_;
    QComboBox* protocol_;
    QRadioButton* local_;
    QRadioButton* remote_;
    console::CFullRowListCtrl* list_;
};

class CNetworkGroupDlg : public QDialog {
    Q_OBJECT
public:
    CNetworkGroupDlg(EditorContext& context, const std::string& name, QWidget* parent = nullptr);
    [[nodiscard]] QString group_name() const;

private:
    void Refill();
    NetworkGroupEditor editor_;
    QLineEdit* name_;
    QCheckBox* complement_;
    CIPAddressCtrl* network_;
    CIPAddressCtrl* mask_;
    CIPAddressCtrl* from_;
    CIPAddressCtrl* to_;
    console::CFullRowListCtrl* networks_;
    console::CFullRowListCtrl* ranges_;
};

class CWebSiteGroupDlg : public QDialog {
    Q_OBJECT
public:
    CWebSiteGroupDlg(EditorContext& context, const std::string& name, const std::string& sites,
                     QWidget* parent = nullptr);
    [[nodiscard]] QString group_name() const;
    // The cleaned site text after Save.
    [[nodiscard]] const std::string& sites() const { return sites_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    EditorContext& context_;
    bool new_group_;
    std::string sites_;
    QLineEdit* name_;
    QPlainTextEdit* text_;
};

class CFileTypeGroupDlg : public QDialog {
    Q_OBJECT
public:
    CFileTypeGroupDlg(EditorContext& context, std::uint32_t type, const std::string& name,
                      QWidget* parent = nullptr);
    [[nodiscard]] QString group_name() const;

private:
    TypeGroupEditor editor_;
    QLineEdit* name_;
    QPlainTextEdit* text_;
};

class CBrowseNetwork : public QDialog {
    Q_OBJECT
public:
    using Enumerate = std::function<std::vector<BrowsedComputer>()>;
    // `enumerate` lists the computers found; BrowseNeighbourhood by default.
    explicit CBrowseNetwork(Enumerate enumerate = nullptr, QWidget* parent = nullptr);
    [[nodiscard]] const std::vector<storage::ComputerEntry>& result() const { return result_; }
    void OnBrowse();

private:
    Enumerate enumerate_;
    console::CFullRowListCtrl* list_;
    std::vector<storage::ComputerEntry> result_;
};

class CAddComputerGroupDlg : public QDialog {
    Q_OBJECT
public:
    CAddComputerGroupDlg(EditorContext& context, ComputerGroupEditor::NameInUse name_in_use,
                         ComputerGroupEditor::Resolver resolver, QWidget* parent = nullptr);
    // Editing: the caller's group, set before the dialog is shown.
    void LoadGroup(const std::string& name, std::uint32_t kind, std::uint32_t start,
                   std::uint32_t end, std::uint32_t network, std::uint32_t mask,
                   const std::vector<storage::ComputerEntry>& computers);
    [[nodiscard]] const ComputerGroupEditor& editor() const { return editor_; }
    std::function<std::vector<storage::ComputerEntry>()> run_browse;

private:
    void ShowKind(std::uint32_t kind);
    void Refill();
    ComputerGroupEditor editor_;
    QLineEdit* name_;
    std::array<QRadioButton*, 4> kinds_{};
    QLabel* first_label_;
    CIPAddressCtrl* first_;
    CIPAddressCtrl* end_;
    CIPAddressCtrl* mask_;
    QLineEdit* computer_;
    QLineEdit* mac_;
    console::CFullRowListCtrl* list_;
    std::vector<QWidget*> name_controls_;
};

class CNFXWizSheet : public QWizard {
    Q_OBJECT
public:
    CNFXWizSheet(EditorContext& context, std::uint32_t type, const std::string& name,
                 QWidget* parent = nullptr);
    // The final group name after Finish; empty otherwise.
    [[nodiscard]] const std::string& group_name() const { return final_name_; }
    // Finish: the pages' texts are stored.
    void accept() override;

protected:
    bool validateCurrentPage() override;

private:
    void Collect();
    ContentWizard wizard_;
    std::vector<std::pair<QPlainTextEdit*, QPlainTextEdit*>> boxes_;
    QLineEdit* name_ = nullptr;
    std::string final_name_;
};

class CImportExportGroupsDlg : public QDialog {
    Q_OBJECT
public:
    CImportExportGroupsDlg(EditorContext& context, QWidget* parent = nullptr);
    [[nodiscard]] const ImportExportGroups& logic() const { return logic_; }
    // Chooses a file through the "..." button of a side.
    void Browse(Side side);

signals:
    // Groups copied into or removed from the system's group file; the vector is a copy.
    void groupsAdded(std::vector<nfx::editors::GroupEntry> entries);
    void groupsRemoved(std::vector<nfx::editors::GroupEntry> entries);

private:
    void OnChoose(Side side);
    void Refill(Side side);
    EditorContext& context_;
    ImportExportGroups logic_;
    std::array<QComboBox*, 2> files_{};
    std::array<console::CFullRowListCtrl*, 2> lists_{};
};

// The question asked before a web content group is opened for editing: "&Yes" accepts, "&No"
// rejects; suppress_warning() tells whether "Suppress this warning" was ticked.
class CContentWarn : public QDialog {
    Q_OBJECT
public:
    explicit CContentWarn(QWidget* parent = nullptr);
    [[nodiscard]] bool suppress_warning() const;

private:
    QCheckBox* suppress_;
};

// The Group Management page.
class CGroupMgr : public QWidget {
    Q_OBJECT
public:
    // Runs one editor modally: the type, the group name (empty: new) and, for web site groups,
    // the site text in and out. True when it ended with Save (or Finish); `name` then holds the
    // editor's name. The default runs the real dialogs.
    using RunEditor =
        std::function<bool(const std::string& type, std::string& name, std::string& sites)>;

    CGroupMgr(EditorContext& context, QWidget* parent = nullptr);
    void Activate();
    void OnNew();
    void OnEdit();
    void OnDelete();
    [[nodiscard]] const GroupManager& logic() const { return logic_; }
    RunEditor run_editor;
    // The content warning before a web content group is edited; true to go on.
    std::function<bool()> content_warning;

public slots:
    void OnGroupsAdded(std::vector<nfx::editors::GroupEntry> entries);
    void OnGroupsRemoved(std::vector<nfx::editors::GroupEntry> entries);

private:
    bool RunDefaultEditor(const std::string& type, std::string& name, std::string& sites);
    bool AskContentWarning();
    [[nodiscard]] int SelectedRow() const;
    void Refill();
    EditorContext& context_;
    GroupManager logic_;
    QComboBox* filter_;
    QPushButton* delete_;
    console::CFullRowListCtrl* list_;
};

// The form view of the "Groups" entry: a sheet with the Group Management page.
class CFilterGroupView : public QWidget {
    Q_OBJECT
public:
    CFilterGroupView(EditorContext& context, QWidget* parent = nullptr);
    [[nodiscard]] CGroupMgr* page() const { return page_; }

private:
    QTabWidget* sheet_;
    CGroupMgr* page_;
};

}  // namespace nfx::editors
