#pragma once
// ListColumnModel: the column rules of the console's extended list controls, without a toolkit.
//
// Columns are numbered by their real number (insertion order, hidden ones included); a column's
// order is its place in the display order among all columns. A column the user may hide is
// hideable (never column 0); a hidden column keeps its title, its width and every row's text, so
// showing it brings it back as it was. The sort state records the last header click: 0 unsorted,
// c+1 ascending by real column c, -(c+1) descending.
//
// The column state a window keeps in the user's profile is one binary value, little-endian, for n
// columns: n (i32), the sort state (i32), then per column in real order the visible byte, the
// width (i32) and the order (i32): 8 + 9n bytes.
//
// Threads: the owning window's thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nfx::console {

struct ListColumn {
    std::string title;
    bool hideable = false;
    bool visible = true;
    std::int32_t width = 0;  // remembered width while hidden; the live width is the view's
    std::int32_t order = 0;
};

// The outcome of applying a stored column state.
enum class ColumnStateResult {
    kNoValue,  // no columns or no value: false, nothing changed
    kIgnored,  // length or column count does not match: true, nothing changed
    kRefused,  // bad sort state or orders that are not a permutation: false, nothing changed
    kApplied,  // true
};

class ListColumnModel {
public:
    [[nodiscard]] int column_count() const { return static_cast<int>(columns_.size()); }
    [[nodiscard]] const ListColumn& column(int real) const {
        return columns_.at(static_cast<std::size_t>(real));
    }
    [[nodiscard]] std::int32_t sort_state() const { return sort_state_; }

    // Inserts a column at real position 0..count (visible, not hideable). Its order is the given
    // one, else the column number; columns at or after that order move one place right, and the
    // sort state follows the shifted columns. Returns the real column, -1 when out of range.
    int InsertColumn(int real, std::string title, std::int32_t width,
                     std::optional<std::int32_t> order = {});
    // Deletes a column; false when out of range. Later orders move left; the sort state is cleared
    // when it was this column and moves down when it lay after it.
    bool DeleteColumn(int real);

    // Allows or forbids hiding; forbidding shows a hidden column first. Column 0 and out-of-range
    // columns are ignored. Returns true when the column's visibility changed.
    bool SetColumnHideable(int real, bool hideable);
    // Shows or hides a hideable column; `live_width` is remembered when hiding. Returns true when
    // the visibility changed.
    bool ShowColumn(int real, bool show, std::int32_t live_width = 0);
    // Remembers a width (used while the column is hidden).
    void SetRememberedWidth(int real, std::int32_t width);

    [[nodiscard]] int RealToVisible(int real) const;
    // The real column of a visible column number, -1 when none.
    [[nodiscard]] int GetRealColumn(int visible) const;
    [[nodiscard]] bool AnyHideable() const;

    // Entry p: the real column whose order is p.
    [[nodiscard]] std::vector<int> ColumnOrderArray() const;
    // The listed real columns take orders 0, 1, ...; the others keep their relative order behind
    // them. False (no change) when an entry is out of range or repeated.
    bool SetColumnOrderArray(std::span<const int> columns);

    // A header click on a real column: the sorted column flips its direction, another becomes
    // ascending. Returns the new sort state.
    std::int32_t ColumnClicked(int real);

    // The stored value; live_widths[c] is the view's width of each visible column. Empty when the
    // list has no columns.
    [[nodiscard]] std::vector<std::uint8_t> SaveState(
        std::span<const std::int32_t> live_widths) const;
    // Checks a stored value and, unless it is refused or ignored, takes it over: visibility (of
    // hideable or hidden columns), widths, orders and the sort state.
    ColumnStateResult LoadState(std::span<const std::uint8_t> value);

private:
    std::vector<ListColumn> columns_;
    std::int32_t sort_state_ = 0;
};

// Check-box toggling: with the clicked row selected every selected row takes the opposite of the
// clicked row's state, otherwise only the clicked row. Returns the rows to set.
[[nodiscard]] std::vector<int> CheckToggleRows(int clicked, std::span<const int> selected);

}  // namespace nfx::console
