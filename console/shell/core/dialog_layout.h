#pragma once
// DialogLayout: the box-layout engine of the console's resizable dialogs. A static table of
// LayoutItemDef describes nested rows and columns of controls, fixed or shrinkable gaps and one
// control that takes the remaining space; the engine computes every control's rectangle for a
// client size and moves the controls through a ControlHost. It never creates controls.
//
// Table form: the first item is the root group; a group is followed by its children and its run
// is closed by an end item (kind 0xF0); after the root's end item comes the end of the table
// (kind 0). The kind's high nibble is the role (0x10 vertical group, 0x00 leaf, 0xF0 end, any
// other value a horizontal group), its low nibble the sizing type (1 spacer, 2 percentage, 3 fill,
// 4 the control's template size, other: its current size). Extra: a group's margins (low 16 bits
// horizontal, high 16 bits vertical, signed); a spacer's length (negative: may shrink to nothing);
// a percentage of the parent's extent.
//
// Space is given in table order: first every child's minimum, then each child up to its desired
// size, then the last fill child takes what is left; so when the dialog is too small the items
// nearest the end of the table shrink first, down to nothing.
//
// Run-time state (links, rectangles, captured template sizes) lives in each DialogLayout, never
// in the shared table, so two dialogs over one table never disturb each other.
//
// Threads: the dialog's window thread only.

#include <cstdint>
#include <span>
#include <vector>

namespace nfx::console {

struct LayoutRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    [[nodiscard]] std::int32_t width() const { return right - left; }
    [[nodiscard]] std::int32_t height() const { return bottom - top; }
    bool operator==(const LayoutRect&) const = default;
};

struct LayoutItemDef {
    std::uint16_t kind;
    std::uint32_t control_id;  // 0: no control; 0xFFFFFFFF and 10 name no control of these dialogs
    std::int32_t extra;
};

inline constexpr std::int32_t kLayoutMaxSize = 32767;

struct LayoutSizeInfo {
    std::int32_t parent_width = 0;
    std::int32_t parent_height = 0;
    std::int32_t desired_width = 0;
    std::int32_t desired_height = 0;
    std::int32_t min_width = 0;
    std::int32_t min_height = 0;
    std::int32_t max_width = kLayoutMaxSize;
    std::int32_t max_height = kLayoutMaxSize;
};

// What the engine needs of the dialog that holds the controls.
class ControlHost {
public:
    virtual ~ControlHost() = default;
    // False when the dialog has no window.
    [[nodiscard]] virtual bool HasWindow() const = 0;
    [[nodiscard]] virtual bool HasControl(std::uint32_t id) const = 0;
    // The control's rectangle in the dialog's client coordinates.
    [[nodiscard]] virtual LayoutRect ControlRect(std::uint32_t id) const = 0;
    // True when the control is not visible while the dialog is visible.
    [[nodiscard]] virtual bool ControlHidden(std::uint32_t id) const = 0;
    // The size query: the dialog, then the control, may change info; true when it did.
    [[nodiscard]] virtual bool QuerySize(std::uint32_t id, LayoutSizeInfo& info) {
        (void)id;
        (void)info;
        return false;
    }
    virtual void MoveControl(std::uint32_t id, const LayoutRect& rect) = 0;
    virtual void Invalidate(const LayoutRect& rect) { (void)rect; }
};

class DialogLayout {
public:
    // Links the table's runs. The table must outlive the layout.
    explicit DialogLayout(std::span<const LayoutItemDef> table);
    virtual ~DialogLayout() = default;

    // Captures the controls' rectangles and the template sizes of the type-4 controls.
    void Init(ControlHost& host);
    // Lays the root out in the rectangle.
    void Layout(ControlHost& host, const LayoutRect& client);
    // Moves every control to its item's rectangle.
    void Apply(ControlHost& host);
    // The smallest and largest client size (no window frame).
    void GetMinMax(ControlHost& host, std::int32_t& min_width, std::int32_t& min_height,
                   std::int32_t& max_width, std::int32_t& max_height);

    // The rectangle of the first item that places control id, or nullptr.
    [[nodiscard]] const LayoutRect* RectOf(std::uint32_t control_id) const;
    [[nodiscard]] std::size_t size() const { return items_.size(); }

protected:
    virtual void CaptureRects(ControlHost& host);
    virtual LayoutSizeInfo GetSizeInfo(std::size_t item, ControlHost* host);
    virtual void LayoutGroup(std::size_t group, ControlHost& host);
    virtual void Distribute(std::size_t child, bool vertical, std::int32_t& remaining,
                            const LayoutSizeInfo& info);
    virtual void PlaceChildren(std::size_t group, const LayoutRect& inner, bool vertical);

private:
    struct ItemState {
        std::size_t parent = 0;
        std::vector<std::size_t> children;
        LayoutRect rect;
        std::int32_t extra = 0;
    };
    [[nodiscard]] bool IsGroup(std::size_t item) const;
    [[nodiscard]] bool IsVertical(std::size_t item) const;
    [[nodiscard]] int SizingType(std::size_t item) const;
    [[nodiscard]] bool Binds(std::size_t item, const ControlHost& host) const;
    std::size_t LinkRun(std::size_t group);

    std::span<const LayoutItemDef> table_;
    std::vector<ItemState> items_;  // the table up to, not including, its end item
};

// The four tables of the console's resizable dialogs.
[[nodiscard]] std::span<const LayoutItemDef> NetworkActivityLayout();
[[nodiscard]] std::span<const LayoutItemDef> ApplicationActivityLayout();
[[nodiscard]] std::span<const LayoutItemDef> TrustConfigurationLayout();
[[nodiscard]] std::span<const LayoutItemDef> AlertsReportLayout();

}  // namespace nfx::console
