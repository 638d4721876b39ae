#pragma once
// The subject lists of the navigation tree: CUserManager ("Local Internet Users", the page
// CLocalUsers) and CICSSoftware (the LAN computers, the page CLanComputers), each a sheet of one
// page with a list of names and New, Remove and Edit; and CAddUserDlg, which names a local user.
// The main frame behind SubjectViewHost keeps the subjects' tree items, views and records.
//
// Threads: the window thread only.

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console/editors/core/subjects/subject_list.h"

class QLineEdit;
class QListWidget;
class QTabWidget;

namespace nfx::editors {

class CAddUserDlg : public QDialog {
    Q_OBJECT
public:
    // initial: the name to edit (the title is then "Edit User Name"); empty for a new user.
    CAddUserDlg(EditorPrompter& prompter, SubjectViewHost& host, const std::string& initial,
                QWidget* parent = nullptr);
    // The accepted, trimmed name.
    [[nodiscard]] const std::string& name() const { return name_; }

public slots:
    void accept() override;

private:
    EditorPrompter& prompter_;
    SubjectViewHost& host_;
    QLineEdit* edit_ = nullptr;
    std::string name_;
};

// The page of one side: the listed subjects' names with their record ids as item data.
class CSubjectListPage : public QWidget {
    Q_OBJECT
public:
    // Adds the name with the id and selects it; the default subjects are never listed.
    void AddItem(std::uint32_t id, const std::string& name);
    [[nodiscard]] QListWidget* list() const { return list_; }

public slots:
    virtual void OnNew() = 0;
    void OnRemove();
    virtual void OnEdit() = 0;

protected:
    CSubjectListPage(SubjectSide side, EditorPrompter& prompter, SubjectViewHost& host,
                     QWidget* parent);
    // The selected entry's id and name; false without a selection.
    bool Selected(std::uint32_t& id, std::string& name) const;
    void ReplaceSelected(const std::string& name);

    SubjectSide side_;
    EditorPrompter& prompter_;
    SubjectViewHost& host_;
    QListWidget* list_ = nullptr;
};

class CLocalUsers : public CSubjectListPage {
    Q_OBJECT
public:
    // ask_name: the "Add User" dialog, given the initial name; nullopt when cancelled. By default
    // the modal CAddUserDlg.
    using AskName = std::function<std::optional<std::string>(const std::string& initial)>;
    CLocalUsers(EditorPrompter& prompter, SubjectViewHost& host, AskName ask_name = {},
                QWidget* parent = nullptr);

public slots:
    void OnNew() override;
    void OnEdit() override;

private:
    AskName ask_name_;
};

class CLanComputers : public CSubjectListPage {
    Q_OBJECT
public:
    // ask_group: the computer group dialog, empty (nullptr) or showing the group; nullopt when
    // cancelled.
    using AskGroup =
        std::function<std::optional<ComputerGroupDraft>(const ComputerGroupDraft* initial)>;
    CLanComputers(EditorPrompter& prompter, SubjectViewHost& host, AskGroup ask_group,
                  QWidget* parent = nullptr);

public slots:
    void OnNew() override;
    void OnEdit() override;

private:
    AskGroup ask_group_;
};

// The view of a one-page sheet: CUserManager over CLocalUsers, CICSSoftware over CLanComputers.
class CUserManager : public QWidget {
    Q_OBJECT
public:
    explicit CUserManager(CLocalUsers* page, QWidget* parent = nullptr);
    void AddUser(std::uint32_t id, const std::string& name) { page_->AddItem(id, name); }
    [[nodiscard]] CLocalUsers* page() const { return page_; }

private:
    CLocalUsers* page_;
};

class CICSSoftware : public QWidget {
    Q_OBJECT
public:
    explicit CICSSoftware(CLanComputers* page, QWidget* parent = nullptr);
    void AddComputerGroup(std::uint32_t id, const std::string& name) { page_->AddItem(id, name); }
    [[nodiscard]] CLanComputers* page() const { return page_; }

private:
    CLanComputers* page_;
};

}  // namespace nfx::editors
