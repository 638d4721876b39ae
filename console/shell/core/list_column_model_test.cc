/*
 * Exercises the column model without a view. Most tests start from the same six columns and check
 * number translation, sort state changes, reordering and the stored state. One compares the saved
 * bytes with a literal layout, and another alters single bytes of a saved value to reach each
 * outcome of LoadState.
 */
#include "console/shell/core/list_column_model.h"

#include <gtest/gtest.h>

namespace nfx::console {
namespace {

// Column 0 stays fixed and columns 1 to 5 may be hidden. The widths 50 to 55 differ, and the
// orders equal the real numbers.
ListColumnModel SixColumns() {
    ListColumnModel m;
    for (int c = 0; c < 6; ++c) m.InsertColumn(c, "C" + std::to_string(c), 50 + c);
    for (int c = 1; c < 6; ++c) m.SetColumnHideable(c, true);
    return m;
}

TEST(ListColumnModel, TranslatesBetweenRealAndVisibleColumns) {
    ListColumnModel m = SixColumns();
    EXPECT_TRUE(m.ShowColumn(3, false, 77));
    // With real column 3 hidden the visible ones are 0, 1, 2, 4 and 5, so visible 3 is real 4 and
    // there is no visible 5.
    EXPECT_EQ(m.GetRealColumn(3), 4);
    EXPECT_EQ(m.RealToVisible(4), 3);
    EXPECT_EQ(m.GetRealColumn(5), -1);
    EXPECT_EQ(m.column(3).width, 77);
    EXPECT_FALSE(m.SetColumnHideable(0, true));
    EXPECT_FALSE(m.column(0).hideable);
    EXPECT_TRUE(m.SetColumnHideable(3, false));  // forbidding shows it again
    EXPECT_TRUE(m.column(3).visible);
}

TEST(ListColumnModel, HeaderClicksFlipTheSortState) {
    ListColumnModel m = SixColumns();
    EXPECT_EQ(m.ColumnClicked(2), 3);
    EXPECT_EQ(m.ColumnClicked(2), -3);
    EXPECT_EQ(m.ColumnClicked(2), 3);
    EXPECT_EQ(m.ColumnClicked(4), 5);
    // Deleting the column right after the sorted one keeps the sort state.
    EXPECT_EQ(m.ColumnClicked(2), 3);
    EXPECT_TRUE(m.DeleteColumn(3));
    EXPECT_EQ(m.sort_state(), 3);
    // The sorted column moves from real 2 to real 1, so the state drops from 3 to 2; the next
    // delete removes the sorted column itself and clears it.
    EXPECT_TRUE(m.DeleteColumn(0));
    EXPECT_EQ(m.sort_state(), 2);
    EXPECT_TRUE(m.DeleteColumn(1));
    EXPECT_EQ(m.sort_state(), 0);
}

TEST(ListColumnModel, StateBlobIsTheStoredLayout) {
    ListColumnModel m;
    m.InsertColumn(0, "A", 10);
    m.InsertColumn(1, "B", 20);
    m.SetColumnHideable(1, true);
    // Hiding remembers 33, so the blob holds 0x21 for B and not the 0 passed as its live width.
    m.ShowColumn(1, false, 33);
    m.ColumnClicked(0);
    m.ColumnClicked(0);
    const std::vector<std::int32_t> live = {120, 0};
    const std::vector<std::uint8_t> expected = {
        0x02, 0x00, 0x00, 0x00,                                // two columns
        0xFF, 0xFF, 0xFF, 0xFF,                                // sorted descending by column 0
        0x01, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // A: visible, 120, order 0
        0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // B: hidden, 33, order 1
    };
    EXPECT_EQ(m.SaveState(live), expected);
}

TEST(ListColumnModel, LoadStateChecksBeforeItChangesAnything) {
    ListColumnModel m = SixColumns();
    std::vector<std::int32_t> widths(6, 40);
    std::vector<std::uint8_t> saved = m.SaveState(widths);

    ListColumnModel longer = SixColumns();
    longer.InsertColumn(6, "C6", 10);
    // Seven columns need 8 + 63 = 71 bytes, while the saved value for six has 62.
    EXPECT_EQ(longer.LoadState(saved), ColumnStateResult::kIgnored);

    std::vector<std::uint8_t> bad_sort = saved;
    // Byte 4 is the low byte of the sort state; 20 lies outside the -6 to 6 allowed for six
    // columns.
    bad_sort[4] = 20;
    EXPECT_EQ(m.LoadState(bad_sort), ColumnStateResult::kRefused);

    // Orders that are not a permutation are refused whole: no column changes.
    std::vector<std::uint8_t> repeated = saved;
    // This valid change comes before the bad order, so a loader that wrote while checking would
    // already have hidden column 2.
    repeated[8 + 9 * 2] = 0;   // column 2 hidden ...
    repeated[13 + 9 * 3] = 0;  // ... and column 3 takes column 0's order
    EXPECT_EQ(m.LoadState(repeated), ColumnStateResult::kRefused);
    EXPECT_TRUE(m.column(2).visible);
    EXPECT_EQ(m.column(3).order, 3);

    std::vector<std::uint8_t> good = saved;
    good[8 + 9 * 2] = 0;
    // Columns 0 and 1 swap orders, which keeps the permutation intact; the low bytes suffice for
    // such small values.
    good[13 + 9 * 0] = 1;
    good[13 + 9 * 1] = 0;
    EXPECT_EQ(m.LoadState(good), ColumnStateResult::kApplied);
    EXPECT_FALSE(m.column(2).visible);
    EXPECT_EQ(m.ColumnOrderArray(), (std::vector<int>{1, 0, 2, 3, 4, 5}));
    EXPECT_EQ(ListColumnModel().LoadState(saved), ColumnStateResult::kNoValue);
}

TEST(ListColumnModel, ColumnOrderArray) {
    ListColumnModel m = SixColumns();
    // A partial list: 5 and 0 come first, and the unlisted 1 to 4 follow in their earlier
    // sequence.
    const int order[] = {5, 0};
    EXPECT_TRUE(m.SetColumnOrderArray(order));
    EXPECT_EQ(m.ColumnOrderArray(), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    const int bad[] = {6};
    EXPECT_FALSE(m.SetColumnOrderArray(bad));
}

TEST(ListColumnModel, CheckToggleRows) {
    const int selected[] = {1, 3, 4};
    EXPECT_EQ(CheckToggleRows(3, selected), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(CheckToggleRows(2, selected), (std::vector<int>{2}));
}

}  // namespace
}  // namespace nfx::console
