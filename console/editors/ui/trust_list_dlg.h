#pragma once
// CTrustListDlg: the application trust list, "Application & Component Trust Configuration". It
// shows the stored list "Default Trusted" merged with the service's table (after command 62) and
// stores it on "&Apply" (then command 60). Rows that fail "&Verify" are painted silver. Each row
// shows its trust state's icon and the program's own icon; the sort order (a header click) holds
// for the whole console run.
//
// Threads: the window thread only.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/groups/group_editors.h"
#include "console/editors/core/security/trust_list.h"
#include "console/shell/widgets/sizeable_dlg.h"

class QCheckBox;

namespace nfx::console {
class CFullRowListCtrl;
}

namespace nfx::editors {

class FileChooser;

inline constexpr std::string_view kCloseUnsavedText = "Do want to close without saving changes?";

class CTrustListDlg : public console::CSizeableDlg {
    Q_OBJECT
public:
    CTrustListDlg(EditorPrompter& prompter, ServiceBlockHost& host, FileChooser& chooser,
                  QWidget* parent = nullptr);

    [[nodiscard]] const TrustList& list() const { return list_; }
    // The keys of the rows in shown order.
    [[nodiscard]] std::vector<std::string> shown_keys() const { return keys_; }
    [[nodiscard]] const std::set<std::string>& failed() const { return failed_; }
    [[nodiscard]] console::CFullRowListCtrl* rows() const { return rows_; }
    // Runs Find Applications; a test may replace how it is run.
    std::function<std::optional<std::vector<AppRow>>()> run_find;

public slots:
    void OnApply();
    void OnNew();
    void OnRefresh();
    void OnVerify();
    // Adds every program Find Applications chose, to be asked about.
    void OnFind();
    // A click on a column header.
    void OnSortColumn(int column);
    // The context menu's "Recalc &Digest" on the selected rows.
    void RecalcSelected();
    // The context menu's "&Allow", "&Deny", "As&k" on the selected rows.
    void SetSelectedState(std::uint8_t state);
    void RemoveSelected();

protected:
    void reject() override;

private:
    void Load();
    void Fill();
    [[nodiscard]] std::vector<std::string> SelectedKeys() const;

    EditorPrompter& prompter_;
    ServiceBlockHost& host_;
    FileChooser& chooser_;
    TrustList list_;
    std::vector<std::string> keys_;
    std::set<std::string> failed_;
    QCheckBox* components_ = nullptr;
    console::CFullRowListCtrl* rows_ = nullptr;
};

}  // namespace nfx::editors
