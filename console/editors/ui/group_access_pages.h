#pragma once
// Three pages of a subject's sheet over the models of group_access_pages.h:
// CUserGeneral ("Application Control"), CUserSelectFilters ("Web Filters") and CRestrictContent
// ("Erase Content"). Each loads from a record and the group file, collects into a record, and
// emits changed() for every edit once it was loaded. The view owns them and decides when to load.
//
// Threads: the window thread only.

#include <QWidget>
#include <cstdint>
#include <string>

#include "console/editors/core/subjects/group_access_pages.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;

namespace nfx::console {
class CFullRowListCtrl;
class CHScrollListBox;
}  // namespace nfx::console

namespace nfx::editors {

// A pair of check lists over the same rows ("Name", "Type"), sorted by a header click; rows carry
// their index in the model, so sorting one list keeps every check on its own group.
class GroupListPair : public QObject {
    Q_OBJECT
public:
    GroupListPair(QWidget* parent, std::uint32_t first_id, std::uint32_t second_id);
    void Fill(const DualCheckList& lists);
    // Sets a row's check (by model row) without reporting it.
    void SetCheck(bool first, std::size_t row, bool checked);
    [[nodiscard]] console::CFullRowListCtrl* list(bool first) const {
        return first ? first_ : second_;
    }

signals:
    // A row's check changed by the user: the list, the model row and the new state.
    void checkChanged(bool first, std::size_t row, bool checked);

private:
    void Watch(bool first);
    console::CFullRowListCtrl* first_;
    console::CFullRowListCtrl* second_;
    bool filling_ = false;
};

class CUserGeneral : public QWidget {
    Q_OBJECT
public:
    explicit CUserGeneral(QWidget* parent = nullptr);
    void Load(const CGroupCatalog* catalog, const storage::UserRecord& record);
    void Collect(storage::UserRecord& record) const { model_.Collect(record); }
    [[nodiscard]] bool loaded() const { return loaded_; }
    [[nodiscard]] std::uint32_t load_counter() const { return counter_; }
    [[nodiscard]] const AppControlModel& model() const { return model_; }
    [[nodiscard]] GroupListPair& lists() { return *lists_; }

signals:
    void changed();

private:
    AppControlModel model_;
    GroupListPair* lists_;
    bool loaded_ = false;
    std::uint32_t counter_ = 0;
};

class CUserSelectFilters : public QWidget {
    Q_OBJECT
public:
    explicit CUserSelectFilters(QWidget* parent = nullptr);
    void Load(const CGroupCatalog* catalog, const storage::UserRecord& record);
    void Collect(storage::UserRecord& record) const;
    [[nodiscard]] bool loaded() const { return loaded_; }
    [[nodiscard]] std::uint32_t load_counter() const { return counter_; }
    [[nodiscard]] const WebFiltersModel& model() const { return model_; }

signals:
    void changed();

private:
    void ShowStrict(bool strict);
    void ShowSiteRows();

    WebFiltersModel model_;
    QCheckBox* strict_;
    console::CHScrollListBox* allow_groups_;
    console::CHScrollListBox* block_groups_;
    console::CHScrollListBox* content_groups_;
    QPlainTextEdit* allow_sites_;
    QPlainTextEdit* block_sites_;
    QLabel* block_groups_label_;
    QLabel* content_label_;
    QLabel* block_sites_label_;
    bool loaded_ = false;
    bool filling_ = false;
    std::uint32_t counter_ = 0;
};

class CRestrictContent : public QWidget {
    Q_OBJECT
public:
    explicit CRestrictContent(QWidget* parent = nullptr);
    void Load(const CGroupCatalog* catalog, const storage::UserRecord& record);
    void Collect(storage::UserRecord& record) const;
    [[nodiscard]] bool loaded() const { return loaded_; }
    [[nodiscard]] std::uint32_t load_counter() const { return counter_; }
    [[nodiscard]] const EraseContentModel& model() const { return model_; }

signals:
    void changed();

private:
    EraseContentModel model_;
    GroupListPair* lists_;
    console::CHScrollListBox* content_groups_;
    QPlainTextEdit* phrases_;
    bool loaded_ = false;
    bool filling_ = false;
    std::uint32_t counter_ = 0;
};

}  // namespace nfx::editors
