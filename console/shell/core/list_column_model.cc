/*
 * Keeps a list's columns by real number, with their display orders, visibility, widths and sort
 * state, and converts them to and from a stored byte value. The methods rely on one invariant: the
 * orders form a permutation of 0 to n-1. Inserting and deleting shift the other orders to open or
 * close a gap, reordering renumbers them all, and loading checks the whole value before it writes.
 * The sort state embeds a real column number, so it has to follow whenever real positions shift.
 */
#include "console/shell/core/list_column_model.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace nfx::console {
namespace {

void PutI32(std::vector<std::uint8_t>& out, std::int32_t value) {
    // Shifting the unsigned copy gives the two's complement bytes, low byte first: -1 becomes four
    // 0xFF bytes.
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Does no bounds check: the caller must know that four bytes exist from the given offset.
std::int32_t GetI32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(bytes[at + k]) << (8 * k);
    return static_cast<std::int32_t>(v);
}

}  // namespace

int ListColumnModel::InsertColumn(int real, std::string title, std::int32_t width,
                                  std::optional<std::int32_t> order) {
    if (real < 0 || real > column_count()) return -1;
    const std::int32_t new_order =
        std::clamp<std::int32_t>(order.value_or(real), 0, column_count());
    // Runs before the new column is stored, so that one is not shifted itself. Orders 0, 1, 2 with
    // a new order of 1 become 0, 2, 3, leaving 1 free.
    for (ListColumn& c : columns_) {
        if (c.order >= new_order) ++c.order;
    }
    ListColumn column;
    column.title = std::move(title);
    column.width = width;
    column.order = new_order;
    columns_.insert(columns_.begin() + real, std::move(column));
    const int sorted = std::abs(sort_state_) - 1;
    // The magnitude grows whatever the direction: sorted descending by column 2 is -3, and an
    // insert at position 1 makes it -4. An unsorted list stays at 0.
    if (sort_state_ != 0 && sorted >= real) sort_state_ += sort_state_ > 0 ? 1 : -1;
    return real;
}

bool ListColumnModel::DeleteColumn(int real) {
    if (real < 0 || real >= column_count()) return false;
    const std::int32_t order = columns_[static_cast<std::size_t>(real)].order;
    columns_.erase(columns_.begin() + real);
    // Closes the gap the deleted column left, so the orders stay a permutation of 0 to n-1.
    for (ListColumn& c : columns_) {
        if (c.order > order) --c.order;
    }
    const int sorted = std::abs(sort_state_) - 1;
    if (sort_state_ != 0) {
        if (sorted == real) {
            sort_state_ = 0;
        } else if (sorted > real) {
            sort_state_ += sort_state_ > 0 ? -1 : 1;
        }
    }
    return true;
}

bool ListColumnModel::SetColumnHideable(int real, bool hideable) {
    if (real <= 0 || real >= column_count()) return false;
    ListColumn& c = columns_[static_cast<std::size_t>(real)];
    bool changed = false;
    // ShowColumn refuses columns that are not hideable, so one left hidden here could not be shown
    // through it again.
    if (!hideable && !c.visible) {
        c.visible = true;
        changed = true;
    }
    c.hideable = hideable;
    return changed;
}

bool ListColumnModel::ShowColumn(int real, bool show, std::int32_t live_width) {
    if (real < 0 || real >= column_count()) return false;
    ListColumn& c = columns_[static_cast<std::size_t>(real)];
    if (!c.hideable || c.visible == show) return false;
    // Recorded only when hiding; on showing, the width stays as remembered, and the argument is
    // ignored.
    if (!show) c.width = live_width;
    c.visible = show;
    return true;
}

void ListColumnModel::SetRememberedWidth(int real, std::int32_t width) {
    if (real >= 0 && real < column_count()) columns_[static_cast<std::size_t>(real)].width = width;
}

// Counts the visible columns before the given one. For a hidden column this is the place it would
// take if shown: with column 3 of six hidden, both 3 and 4 give 3.
int ListColumnModel::RealToVisible(int real) const {
    int visible = 0;
    for (int c = 0; c < real && c < column_count(); ++c) {
        if (columns_[static_cast<std::size_t>(c)].visible) ++visible;
    }
    return visible;
}

int ListColumnModel::GetRealColumn(int visible) const {
    int seen = 0;
    for (int c = 0; c < column_count(); ++c) {
        if (!columns_[static_cast<std::size_t>(c)].visible) continue;
        if (seen == visible) return c;
        ++seen;
    }
    return -1;
}

bool ListColumnModel::AnyHideable() const {
    return std::any_of(columns_.begin(), columns_.end(),
                       [](const ListColumn& c) { return c.hideable; });
}

// The result is the inverse of the stored orders: columns with orders 2, 0, 1 give the array 1, 2,
// 0.
std::vector<int> ListColumnModel::ColumnOrderArray() const {
    std::vector<int> array(columns_.size());
    std::iota(array.begin(), array.end(), 0);
    std::stable_sort(array.begin(), array.end(), [&](int a, int b) {
        return columns_[static_cast<std::size_t>(a)].order <
               columns_[static_cast<std::size_t>(b)].order;
    });
    return array;
}

bool ListColumnModel::SetColumnOrderArray(std::span<const int> list) {
    // The whole list is checked before any order is written, so a refusal leaves the model as it
    // was.
    std::vector<bool> listed(columns_.size(), false);
    for (int c : list) {
        if (c < 0 || c >= column_count() || listed[static_cast<std::size_t>(c)]) return false;
        listed[static_cast<std::size_t>(c)] = true;
    }
    // Must be taken before the loop below overwrites orders, since the unlisted columns are
    // appended in this old sequence.
    const std::vector<int> previous = ColumnOrderArray();
    std::int32_t next = 0;
    for (int c : list) columns_[static_cast<std::size_t>(c)].order = next++;
    for (int c : previous) {
        if (!listed[static_cast<std::size_t>(c)])
            columns_[static_cast<std::size_t>(c)].order = next++;
    }
    return true;
}

std::int32_t ListColumnModel::ColumnClicked(int real) {
    if (real < 0 || real >= column_count()) return sort_state_;
    if (sort_state_ != 0 && std::abs(sort_state_) - 1 == real) {
        sort_state_ = -sort_state_;
    } else {
        // The offset of one keeps column 0 distinct from the unsorted state 0 and gives it a sign
        // to flip.
        sort_state_ = real + 1;
    }
    return sort_state_;
}

std::vector<std::uint8_t> ListColumnModel::SaveState(
    std::span<const std::int32_t> live_widths) const {
    std::vector<std::uint8_t> out;
    if (columns_.empty()) return out;
    PutI32(out, column_count());
    PutI32(out, sort_state_);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const ListColumn& column = columns_[c];
        const bool visible = column.visible || !column.hideable;
        out.push_back(visible ? 1 : 0);
        // A hidden column is saved with its remembered width, as is a visible one for which the
        // caller passed no live width.
        const std::int32_t width =
            column.visible && c < live_widths.size() ? live_widths[c] : column.width;
        PutI32(out, width);
        PutI32(out, column.order);
    }
    return out;
}

ColumnStateResult ListColumnModel::LoadState(std::span<const std::uint8_t> value) {
    if (columns_.empty() || value.empty()) return ColumnStateResult::kNoValue;
    const std::size_t n = columns_.size();
    // The exact length is tested first, so the fixed offsets below stay in range. Column c starts
    // at 8 + 9c, with its width at 9 + 9c and its order at 13 + 9c; two columns need 26 bytes.
    if (value.size() != 8 + 9 * n || GetI32(value, 0) != static_cast<std::int32_t>(n)) {
        return ColumnStateResult::kIgnored;
    }
    const std::int32_t sort = GetI32(value, 4);
    if (sort < -static_cast<std::int32_t>(n) || sort > static_cast<std::int32_t>(n)) {
        return ColumnStateResult::kRefused;
    }
    // The orders must be a permutation of 0..n-1, or nothing is taken.
    std::vector<bool> seen(n, false);
    for (std::size_t c = 0; c < n; ++c) {
        const std::int32_t order = GetI32(value, 13 + 9 * c);
        if (order < 0 || order >= static_cast<std::int32_t>(n) ||
            seen[static_cast<std::size_t>(order)]) {
            return ColumnStateResult::kRefused;
        }
        seen[static_cast<std::size_t>(order)] = true;
    }
    // Nothing from here on can be refused, so a value is applied whole or not at all.
    sort_state_ = sort;
    for (std::size_t c = 0; c < n; ++c) {
        ListColumn& column = columns_[c];
        const bool visible = value[8 + 9 * c] != 0;
        // A stored hidden flag is skipped for a column that may not be hidden; a stored visible
        // flag is taken for any column.
        if (visible != column.visible && (column.hideable || !column.visible))
            column.visible = visible;
        column.width = GetI32(value, 9 + 9 * c);
        column.order = GetI32(value, 13 + 9 * c);
    }
    return ColumnStateResult::kApplied;
}

std::vector<int> CheckToggleRows(int clicked, std::span<const int> selected) {
    if (std::find(selected.begin(), selected.end(), clicked) != selected.end()) {
        return std::vector<int>(selected.begin(), selected.end());
    }
    return {clicked};
}

}  // namespace nfx::console
