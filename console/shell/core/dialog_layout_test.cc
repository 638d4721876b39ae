#include "console/shell/core/dialog_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nfx::console {
namespace {

// A dialog of controls with template rectangles, recording moves.
class FakeDialog final : public ControlHost {
public:
    explicit FakeDialog(std::map<std::uint32_t, LayoutRect> controls)
        : rects_(std::move(controls)) {}
    bool HasWindow() const override { return true; }
    bool HasControl(std::uint32_t id) const override { return rects_.count(id) != 0; }
    LayoutRect ControlRect(std::uint32_t id) const override { return rects_.at(id); }
    bool ControlHidden(std::uint32_t id) const override { return hidden_.count(id) != 0; }
    void MoveControl(std::uint32_t id, const LayoutRect& rect) override { rects_[id] = rect; }
    void Hide(std::uint32_t id) { hidden_.insert(id); }
    const LayoutRect& at(std::uint32_t id) const { return rects_.at(id); }

private:
    std::map<std::uint32_t, LayoutRect> rects_;
    std::set<std::uint32_t> hidden_;
};

LayoutRect Sized(std::int32_t w, std::int32_t h) { return {0, 0, w, h}; }

FakeDialog AlertsDialog() {
    return FakeDialog({{1345, Sized(50, 14)},
                       {1354, Sized(80, 20)},
                       {1346, Sized(50, 14)},
                       {1355, Sized(80, 20)},
                       {1454, Sized(60, 22)},
                       {1353, Sized(60, 22)},
                       {1316, Sized(300, 200)}});
}

void LayOut(DialogLayout& layout, FakeDialog& dialog, std::int32_t w, std::int32_t h) {
    layout.Layout(dialog, {0, 0, w, h});
    layout.Apply(dialog);
}

TEST(DialogLayout, AlertsReportRowShrinksFromItsEnd) {
    FakeDialog dialog = AlertsDialog();
    DialogLayout layout(AlertsReportLayout());
    layout.Init(dialog);
    LayOut(layout, dialog, 400, 300);
    // Every control of the row gets the row's height (the tallest, 22); the list takes the rest.
    EXPECT_EQ(dialog.at(1345), (LayoutRect{8, 8, 58, 30}));
    EXPECT_EQ(dialog.at(1354), (LayoutRect{58, 8, 138, 30}));
    EXPECT_EQ(dialog.at(1346), (LayoutRect{148, 8, 198, 30}));
    EXPECT_EQ(dialog.at(1355), (LayoutRect{198, 8, 278, 30}));
    EXPECT_EQ(dialog.at(1454), (LayoutRect{288, 8, 348, 30}));
    EXPECT_EQ(dialog.at(1353), (LayoutRect{358, 8, 392, 30}));  // "Refresh" shrinks first
    EXPECT_EQ(dialog.at(1316), (LayoutRect{8, 32, 392, 292}));

    LayOut(layout, dialog, 600, 400);
    EXPECT_EQ(dialog.at(1353), (LayoutRect{358, 8, 418, 30}));  // room again: its template width
    EXPECT_EQ(dialog.at(1316), (LayoutRect{8, 32, 592, 392}));

    LayOut(layout, dialog, 300, 200);
    EXPECT_EQ(dialog.at(1454), (LayoutRect{288, 8, 292, 30}));  // "&Export" next, to 4 pixels
    EXPECT_EQ(dialog.at(1353).width(), 0);
}

TEST(DialogLayout, MinimisedGivesZeroExtentsAndTheNextSizeRestores) {
    FakeDialog dialog = AlertsDialog();
    DialogLayout layout(AlertsReportLayout());
    layout.Init(dialog);
    LayOut(layout, dialog, 0, 0);
    for (std::uint32_t id : {1345u, 1354u, 1346u, 1355u, 1454u, 1353u, 1316u}) {
        EXPECT_EQ(dialog.at(id).width(), 0) << id;
        EXPECT_EQ(dialog.at(id).height(), 0) << id;
    }
    LayOut(layout, dialog, 400, 300);
    EXPECT_EQ(dialog.at(1353), (LayoutRect{358, 8, 392, 30}));
    EXPECT_EQ(dialog.at(1316), (LayoutRect{8, 32, 392, 292}));
}

TEST(DialogLayout, HiddenControlCollapsesAndNeighboursCloseUp) {
    FakeDialog dialog = AlertsDialog();
    dialog.Hide(1346);
    DialogLayout layout(AlertsReportLayout());
    layout.Init(dialog);
    LayOut(layout, dialog, 600, 300);
    EXPECT_EQ(dialog.at(1346).width(), 0);
    EXPECT_EQ(dialog.at(1355), (LayoutRect{148, 8, 228, 30}));
}

TEST(DialogLayout, TrustListIsServedAfterTheButtonRow) {
    FakeDialog dialog({{1483, Sized(150, 16)},
                       {1417, Sized(400, 200)},
                       {1, Sized(60, 22)},
                       {1419, Sized(60, 22)},
                       {1260, Sized(60, 22)},
                       {1261, Sized(60, 22)},
                       {1353, Sized(60, 22)},
                       {2, Sized(60, 22)}});
    DialogLayout layout(TrustConfigurationLayout());
    layout.Init(dialog);
    LayOut(layout, dialog, 500, 80);
    EXPECT_EQ(dialog.at(1483), (LayoutRect{8, 8, 492, 24}));
    EXPECT_EQ(dialog.at(1417), (LayoutRect{8, 26, 492, 48}));
    EXPECT_EQ(dialog.at(1), (LayoutRect{8, 50, 68, 72}));
    EXPECT_EQ(dialog.at(2).height(), 22);
}

TEST(DialogLayout, MinimumTrackingSizeIsTheMargins) {
    for (auto table : {NetworkActivityLayout(), ApplicationActivityLayout(),
                       TrustConfigurationLayout(), AlertsReportLayout()}) {
        FakeDialog dialog({});
        DialogLayout layout(table);
        layout.Init(dialog);
        std::int32_t min_w = 0, min_h = 0, max_w = 0, max_h = 0;
        layout.GetMinMax(dialog, min_w, min_h, max_w, max_h);
        EXPECT_EQ(min_w, 16);
        EXPECT_EQ(min_h, 16);
        EXPECT_EQ(max_h, kLayoutMaxSize);
        EXPECT_EQ(max_w, kLayoutMaxSize);
    }
}

TEST(DialogLayout, TwoDialogsOverOneTableKeepTheirOwnState) {
    FakeDialog small = AlertsDialog();
    FakeDialog wide({{1345, Sized(100, 14)}, {1316, Sized(10, 10)}});
    DialogLayout a(AlertsReportLayout());
    DialogLayout b(AlertsReportLayout());
    a.Init(small);
    b.Init(wide);
    LayOut(b, wide, 500, 500);
    LayOut(a, small, 400, 300);
    EXPECT_EQ(small.at(1345), (LayoutRect{8, 8, 58, 30}));
    EXPECT_EQ(wide.at(1345), (LayoutRect{8, 8, 108, 22}));
}

}  // namespace
}  // namespace nfx::console
