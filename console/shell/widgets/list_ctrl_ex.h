#pragma once
// CListCtrlEx and CFullRowListCtrl: the console's report lists. A QTreeView over a model that holds
// every real column; hidden columns are hidden header sections, so their texts and widths stay.
// The column rules (hideable columns, orders, sort state, the stored column state) are
// ListColumnModel's; this class presents them and turns clicks into them.
//
// Threads: the window thread only.

#include <QColor>
#include <QIcon>
#include <QStandardItemModel>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/shell/core/list_column_model.h"
#include "console/shell/core/profile.h"

class QMenu;

namespace nfx::console {

class CListCtrlEx : public QTreeView {
    Q_OBJECT

public:
    explicit CListCtrlEx(QWidget* parent = nullptr);
    ~CListCtrlEx() override;

    // Columns, by real number.
    int InsertColumn(int real, const QString& title, int width);
    bool DeleteColumn(int real);
    [[nodiscard]] int GetColumnCount() const { return columns_.column_count(); }
    void SetColumnHideable(int real, bool hideable);
    void ShowColumn(int real, bool show);
    [[nodiscard]] bool IsColumnVisible(int real) const;
    [[nodiscard]] int GetColumnWidth(int real) const;
    bool SetColumnWidth(int real, int width);
    [[nodiscard]] int GetRealColumn(int visible) const { return columns_.GetRealColumn(visible); }
    [[nodiscard]] std::int32_t GetSortState() const { return columns_.sort_state(); }
    [[nodiscard]] const ListColumnModel& columns() const { return columns_; }

    // Rows.
    int InsertItem(int row, const QString& text);
    bool SetItemText(int row, int real, const QString& text);
    [[nodiscard]] QString GetItemText(int row, int real) const;
    [[nodiscard]] int GetItemCount() const;
    bool DeleteAllItems();
    // The small icon shown before the row's first column.
    void SetItemIcon(int row, const QIcon& icon);
    // Check boxes (rows get one when the list has check boxes).
    void SetCheckBoxes(bool on) { check_boxes_ = on; }
    [[nodiscard]] bool GetCheck(int row) const;
    void SetCheck(int row, bool checked);

    // The owner's colours of a row, asked for each time the row is painted; it answers false to
    // keep the list's own, and may leave either colour invalid to keep that one. Every cell of
    // the row takes them, its icon and check-box area too; a selected row shows the selection.
    using RowColours = std::function<bool(int row, QColor& text, QColor& background)>;
    void SetRowColours(RowColours colours) {
        row_colours_ = std::move(colours);
        viewport()->update();
    }

    // Column state in the user's profile; see ListColumnModel for the stored form.
    bool LoadColumnState(Profile& profile, const std::string& section, const std::string& entry);
    bool SaveColumnState(Profile& profile, const std::string& section, const std::string& entry);

    // The header's pop-up menu (nullptr when no column is hideable). The caller owns it.
    [[nodiscard]] QMenu* BuildHeaderMenu(QWidget* parent);

signals:
    // A header click, with the real column, after the sort state changed.
    void columnClicked(int real);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void ApplyColumnsToHeader();

private:
    bool ToggleChecksAt(const QPoint& position);
    void OnHeaderClicked(int logical);
    void OnHeaderMenu(const QPoint& position);

    class RowColourDelegate;

    QStandardItemModel model_;
    ListColumnModel columns_;
    bool check_boxes_ = false;
    RowColours row_colours_;
};

class CFullRowListCtrl : public CListCtrlEx {
    Q_OBJECT

public:
    explicit CFullRowListCtrl(QWidget* parent = nullptr);
    // Sizes every visible column to its contents (-1) or to its contents and header (-2).
    void AutoSizeColumns(int mode = -1);
    // The row under the mouse, -1 when none.
    [[nodiscard]] int GetItemUnderCursor() const;
};

}  // namespace nfx::console
