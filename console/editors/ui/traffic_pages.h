#pragma once
// The traffic rule page CSecAdvPage (firewall mode in the security view, rate mode in the traffic
// rate view) and the packet marking dialog CPktMarkingDlg.
//
// Threads: the window thread only.

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/traffic/traffic_rules.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace nfx::console {
class Profile;
class CFullRowListCtrl;
class CHScrollListBox;
}  // namespace nfx::console

namespace nfx::editors {

class CPktMarkingDlg : public QDialog {
    Q_OBJECT
public:
    CPktMarkingDlg(EditorPrompter& prompter, std::uint8_t code, QWidget* parent = nullptr);
    [[nodiscard]] std::uint8_t code() const { return code_; }

public slots:
    void OnOK();

private:
    void ChooseCodePoint(bool code_point);

    EditorPrompter& prompter_;
    std::uint8_t code_;
    QRadioButton* code_point_ = nullptr;
    QRadioButton* tos_ = nullptr;
    QComboBox* code_points_ = nullptr;
    QComboBox* precedences_ = nullptr;
    console::CHScrollListBox* tos_bits_ = nullptr;
};

// Where a traffic rule page reads and writes its rules.
class TrafficRuleStore {
public:
    virtual ~TrafficRuleStore() = default;
    // The rules as stored; nullopt when there is nothing to edit (no Internet adapter group).
    [[nodiscard]] virtual std::optional<std::vector<storage::TrafficRule>> Load() = 0;
    // Replaces the stored rules; false when they could not be stored.
    [[nodiscard]] virtual bool Store(const std::vector<storage::TrafficRule>& rules) = 0;
    // The group names the lists offer: services, applications, networks.
    [[nodiscard]] virtual std::vector<std::string> Names(std::uint32_t type) = 0;
    // Where the list's column state is kept (entry "State" of that profile section); nullptr or
    // an empty section: nowhere.
    [[nodiscard]] virtual console::Profile* ColumnProfile() { return nullptr; }
    [[nodiscard]] virtual std::string ColumnSection() const { return {}; }
};

class CSecAdvPage : public QWidget {
    Q_OBJECT
public:
    // firewall_mode: allow and deny rules, command 2 for group 1; else rate rules, command 61
    // for group 0.
    CSecAdvPage(bool firewall_mode, EditorPrompter& prompter, CommandPoster& poster,
                TrafficRuleStore& store, QWidget* parent = nullptr);
    // Keeps the list's column state where the store says.
    ~CSecAdvPage() override;

    [[nodiscard]] const TrafficRuleList& list() const { return list_; }

public slots:
    void OnAdd();
    void OnEdit();
    void OnCancel();
    void OnDelete();
    void OnUp();
    void OnDown();
    void OnApply();

protected:
    // Shown after a group changed (GroupChangeCounter grew): the group lists are filled again.
    void showEvent(QShowEvent* event) override;

private:
    void FillChoices();
    void FillGroupChoices();
    void ResetForm();
    void ShowRules(int select_row);
    [[nodiscard]] TrafficForm ReadForm() const;
    void ShowForm(const TrafficForm& form);
    void OnRuleChosen();
    void SetEditing(bool editing);
    [[nodiscard]] int SelectedRow() const;

    bool firewall_mode_;
    EditorPrompter& prompter_;
    CommandPoster& poster_;
    TrafficRuleStore& store_;
    TrafficRuleList list_;
    bool usable_ = false;
    std::uint8_t marking_code_ = 0;
    std::uint32_t choices_counter_ = 0;  // GroupChangeCounter when the group lists were filled

    QComboBox* direction_ = nullptr;
    QComboBox* rule_ = nullptr;
    QComboBox* service_ = nullptr;
    QComboBox* application_ = nullptr;
    QComboBox* local_ = nullptr;
    QComboBox* remote_ = nullptr;
    QTimeEdit* from_ = nullptr;
    QTimeEdit* to_ = nullptr;
    QLineEdit* rate_in_ = nullptr;
    QLineEdit* rate_out_ = nullptr;
    QWidget* rate_box_ = nullptr;
    QWidget* marking_box_ = nullptr;
    QCheckBox* marking_on_ = nullptr;
    QPushButton* marking_button_ = nullptr;
    QLineEdit* marking_text_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* apply_ = nullptr;
    std::vector<QPushButton*> row_buttons_;  // Up, Dn, Del, Edit
    console::CFullRowListCtrl* rules_ = nullptr;
};

}  // namespace nfx::editors
