#include "console/shell/core/dialog_layout.h"

#include <algorithm>
#include <cstdlib>

namespace nfx::console {
namespace {

constexpr std::uint16_t kEndOfTable = 0x00;
constexpr std::uint16_t kEndOfGroup = 0xF0;
constexpr std::uint32_t kNoControl = 0xFFFFFFFF;

std::int16_t LowHalf(std::int32_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu);
}
std::int16_t HighHalf(std::int32_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(v) >> 16);
}

// The larger of lo and the smaller of value and hi, compared as unsigned numbers.
std::int32_t ClampUnsigned(std::int32_t value, std::int32_t lo, std::int32_t hi) {
    const auto v = static_cast<std::uint32_t>(value);
    const auto l = static_cast<std::uint32_t>(lo);
    const auto h = static_cast<std::uint32_t>(hi);
    return static_cast<std::int32_t>(std::max(l, std::min(v, h)));
}

}  // namespace

DialogLayout::DialogLayout(std::span<const LayoutItemDef> table) : table_(table) {
    std::size_t count = 0;
    while (count < table_.size() && table_[count].kind != kEndOfTable) ++count;
    items_.resize(count);
    if (count > 0 && IsGroup(0)) (void)LinkRun(0);
}

// Links the children of group (the run after it, up to its end item); returns the index after
// that end item.
std::size_t DialogLayout::LinkRun(std::size_t group) {
    std::size_t i = group + 1;
    while (i < items_.size() && table_[i].kind != kEndOfGroup) {
        items_[i].parent = group;
        items_[group].children.push_back(i);
        i = IsGroup(i) ? LinkRun(i) : i + 1;
    }
    return i + 1;
}

bool DialogLayout::IsGroup(std::size_t item) const {
    const unsigned role = table_[item].kind & 0xF0u;
    return role != 0x00 && role != 0xF0;
}

bool DialogLayout::IsVertical(std::size_t item) const {
    return (table_[item].kind & 0xF0u) == 0x10;
}

int DialogLayout::SizingType(std::size_t item) const { return table_[item].kind & 0x0F; }

bool DialogLayout::Binds(std::size_t item, const ControlHost& host) const {
    const std::uint32_t id = table_[item].control_id;
    return id != 0 && id != kNoControl && host.HasControl(id);
}

void DialogLayout::CaptureRects(ControlHost& host) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (Binds(i, host)) items_[i].rect = host.ControlRect(table_[i].control_id);
    }
}

void DialogLayout::Init(ControlHost& host) {
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i].extra = table_[i].extra;
    CaptureRects(host);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (IsGroup(i) || SizingType(i) != 4) continue;
        const LayoutRect& r = items_[i].rect;
        items_[i].extra =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(r.width()) & 0xFFFFu) |
                                      (static_cast<std::uint32_t>(r.height()) << 16));
    }
}

LayoutSizeInfo DialogLayout::GetSizeInfo(std::size_t item, ControlHost* host) {
    LayoutSizeInfo info;
    const ItemState& state = items_[item];
    if (IsGroup(item)) {
        const bool vertical = IsVertical(item);
        for (std::size_t child : state.children) {
            const LayoutSizeInfo c = GetSizeInfo(child, host);
            if (vertical) {
                info.min_width = std::max(info.min_width, c.min_width);
                info.min_height += c.min_height;
                info.max_width = std::min(info.max_width, c.max_width);
                info.max_height = std::min(kLayoutMaxSize, info.max_height + c.max_height);
                info.desired_width = std::max(info.desired_width, c.desired_width);
                info.desired_height += c.desired_height;
            } else {
                info.min_height = std::max(info.min_height, c.min_height);
                info.min_width += c.min_width;
                info.max_height = std::min(info.max_height, c.max_height);
                info.max_width = std::min(kLayoutMaxSize, info.max_width + c.max_width);
                info.desired_height = std::max(info.desired_height, c.desired_height);
                info.desired_width += c.desired_width;
            }
        }
        const std::int32_t mx = LowHalf(state.extra);
        const std::int32_t my = HighHalf(state.extra);
        if (2 * mx > 0) info.min_width += 2 * mx;
        if (2 * my > 0) info.min_height += 2 * my;
        info.desired_width += std::abs(2 * mx);
        info.desired_height += std::abs(2 * my);
        return info;
    }

    info.desired_width = state.rect.width();
    info.desired_height = state.rect.height();
    const ItemState& parent = items_[state.parent];
    const bool along_vertical = item != 0 && IsVertical(state.parent);
    std::int32_t& desired_along = along_vertical ? info.desired_height : info.desired_width;
    std::int32_t& desired_across = along_vertical ? info.desired_width : info.desired_height;
    std::int32_t& min_along = along_vertical ? info.min_height : info.min_width;
    std::int32_t& max_along = along_vertical ? info.max_height : info.max_width;
    const std::int32_t parent_along = along_vertical ? parent.rect.height() : parent.rect.width();
    const std::int32_t parent_across = along_vertical ? parent.rect.width() : parent.rect.height();
    const std::int32_t extra = state.extra;
    switch (SizingType(item)) {
        case 1:
            desired_along = max_along = std::abs(extra);
            min_along = extra >= 0 ? extra : 0;
            break;
        case 2:
            desired_along =
                static_cast<std::int32_t>(static_cast<std::int64_t>(parent_along) * extra / 100);
            desired_across = parent_across;
            break;
        case 4:
            if (extra != 0) {
                info.desired_width =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(extra) & 0xFFFFu);
                info.desired_height =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(extra) >> 16);
            }
            break;
        default:
            break;
    }
    if (host != nullptr && Binds(item, *host)) {
        const std::uint32_t id = table_[item].control_id;
        if (host->ControlHidden(id)) {
            info.desired_width = 0;
            info.desired_height = 0;
        } else {
            LayoutSizeInfo query = info;
            query.parent_width = parent.rect.width();
            query.parent_height = parent.rect.height();
            if (host->QuerySize(id, query)) info = query;
        }
    }
    info.desired_width = ClampUnsigned(info.desired_width, info.min_width, info.max_width);
    info.desired_height = ClampUnsigned(info.desired_height, info.min_height, info.max_height);
    return info;
}

void DialogLayout::Distribute(std::size_t child, bool vertical, std::int32_t& remaining,
                              const LayoutSizeInfo& info) {
    LayoutRect& r = items_[child].rect;
    const std::int32_t current = vertical ? r.height() : r.width();
    std::int32_t target = vertical ? info.desired_height : info.desired_width;
    if (SizingType(child) == 3) target = remaining + current;
    const std::int32_t grant = std::clamp(target - current, 0, std::max(remaining, 0));
    if (vertical) {
        r.bottom += grant;
    } else {
        r.right += grant;
    }
    remaining -= grant;
}

void DialogLayout::PlaceChildren(std::size_t group, const LayoutRect& inner, bool vertical) {
    std::int32_t position = vertical ? inner.top : inner.left;
    for (std::size_t child : items_[group].children) {
        LayoutRect& r = items_[child].rect;
        if (vertical) {
            const std::int32_t extent = r.height();
            r = {inner.left, position, inner.right, position + extent};
            position += extent;
        } else {
            const std::int32_t extent = r.width();
            r = {position, inner.top, position + extent, inner.bottom};
            position += extent;
        }
    }
}

void DialogLayout::LayoutGroup(std::size_t group, ControlHost& host) {
    ItemState& state = items_[group];
    const LayoutRect outer = state.rect;
    const std::int32_t mx = std::abs(static_cast<std::int32_t>(LowHalf(state.extra)));
    const std::int32_t my = std::abs(static_cast<std::int32_t>(HighHalf(state.extra)));
    const std::int32_t dx = mx < outer.width() / 2 ? mx : outer.width() / 2;
    const std::int32_t dy = my < outer.height() / 2 ? my : outer.height() / 2;
    const LayoutRect inner{outer.left + dx, outer.top + dy, outer.right - dx, outer.bottom - dy};
    const bool vertical = IsVertical(group);
    std::int32_t remaining = vertical ? inner.height() : inner.width();

    const std::vector<std::size_t> children = state.children;
    std::vector<LayoutSizeInfo> infos;
    infos.reserve(children.size());
    for (std::size_t child : children) infos.push_back(GetSizeInfo(child, &host));

    for (std::size_t k = 0; k < children.size(); ++k) {
        const std::int32_t minimum = vertical ? infos[k].min_height : infos[k].min_width;
        const std::int32_t extent = minimum < remaining ? minimum : remaining;
        LayoutRect& r = items_[children[k]].rect;
        r = vertical ? LayoutRect{inner.left, 0, inner.right, extent}
                     : LayoutRect{0, inner.top, extent, inner.bottom};
        remaining -= extent;
    }
    std::size_t last_fill = children.size();
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (SizingType(children[k]) == 3) {
            last_fill = k;
            continue;
        }
        Distribute(children[k], vertical, remaining, infos[k]);
    }
    if (last_fill < children.size()) {
        Distribute(children[last_fill], vertical, remaining, infos[last_fill]);
    }
    PlaceChildren(group, inner, vertical);
    for (std::size_t child : children) {
        if (IsGroup(child)) LayoutGroup(child, host);
    }
}

void DialogLayout::Layout(ControlHost& host, const LayoutRect& client) {
    if (items_.empty()) return;
    items_[0].rect = client;
    if (IsGroup(0)) LayoutGroup(0, host);
}

void DialogLayout::Apply(ControlHost& host) {
    if (items_.empty() || !host.HasWindow()) return;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const std::uint32_t id = table_[i].control_id;
        if (id == 0) {
            host.Invalidate(items_[i].rect);
        } else if (Binds(i, host)) {
            host.MoveControl(id, items_[i].rect);
        }
    }
}

void DialogLayout::GetMinMax(ControlHost& host, std::int32_t& min_width, std::int32_t& min_height,
                             std::int32_t& max_width, std::int32_t& max_height) {
    if (items_.empty()) {
        min_width = min_height = 0;
        max_width = max_height = kLayoutMaxSize;
        return;
    }
    const LayoutSizeInfo info = GetSizeInfo(0, &host);
    min_width = info.min_width;
    min_height = info.min_height;
    max_width = info.max_width;
    max_height = info.max_height;
}

const LayoutRect* DialogLayout::RectOf(std::uint32_t control_id) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (table_[i].control_id == control_id) return &items_[i].rect;
    }
    return nullptr;
}

namespace {

constexpr std::uint32_t kRow = 10;
constexpr LayoutItemDef Control(std::uint32_t id) { return {0x04, id, 0}; }
constexpr LayoutItemDef Gap(std::int32_t n) { return {0x01, kNoControl, -n}; }
constexpr LayoutItemDef Fill(std::uint32_t id) { return {0x03, id, 0}; }
constexpr LayoutItemDef Row() { return {0x24, kRow, 0}; }
constexpr LayoutItemDef Root(std::uint16_t kind) { return {kind, 0, (8 << 16) | 8}; }
constexpr LayoutItemDef End() { return {kEndOfGroup, kNoControl, 0}; }
constexpr LayoutItemDef EndOfTable() { return {kEndOfTable, 0, 0}; }

constexpr LayoutItemDef kNetworkActivity[] = {
    Root(0x13),    Row(),         Control(1345), Control(1351), Gap(10),       Control(1490),
    Gap(10),       Control(1390), Gap(10),       Control(1393), Control(1395), End(),
    Gap(2),        Row(),         Control(1346), Control(1352), Gap(10),       Control(1491),
    Gap(10),       Control(1493), Control(1492), Gap(10),       Control(1392), Gap(10),
    Control(1454), Gap(10),       Control(1353), End(),         Gap(2),        Fill(1342),
    End(),         EndOfTable(),
};

constexpr LayoutItemDef kApplicationActivity[] = {
    Root(0x14), Row(),  Control(1353), Gap(10), Control(1481),
    End(),      Gap(2), Fill(1362),    End(),   EndOfTable(),
};

constexpr LayoutItemDef kTrustConfiguration[] = {
    Root(0x13),    Control(1483), Gap(2),     Fill(1417),    Gap(2),  Row(),         Control(1),
    Gap(10),       Control(1419), Gap(10),    Control(1260), Gap(10), Control(1261), Gap(10),
    Control(1353), Gap(10),       Control(2), End(),         End(),   EndOfTable(),
};

constexpr LayoutItemDef kAlertsReport[] = {
    Root(0x13),    Row(),      Control(1345), Control(1354), Gap(10),       Control(1346),
    Control(1355), Gap(10),    Control(1454), Gap(10),       Control(1353), End(),
    Gap(2),        Fill(1316), End(),         EndOfTable(),
};

}  // namespace

std::span<const LayoutItemDef> NetworkActivityLayout() { return kNetworkActivity; }
std::span<const LayoutItemDef> ApplicationActivityLayout() { return kApplicationActivity; }
std::span<const LayoutItemDef> TrustConfigurationLayout() { return kTrustConfiguration; }
std::span<const LayoutItemDef> AlertsReportLayout() { return kAlertsReport; }

}  // namespace nfx::console
