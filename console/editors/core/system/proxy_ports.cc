#include "console/editors/core/system/proxy_ports.h"

#include <algorithm>
#include <functional>

#include "console/editors/core/subjects/subject_logic.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"

namespace nfx::editors {

bool ProxyPortList::Load() {
    storage::ProxyPortTable table;
    // A missing or unreadable stream gives the defaults; an unopenable file too, but as a failure.
    const bool loaded = table.Load() != storage::kStatusUnavailable;
    SetPacked(loaded ? table.ranges : storage::DefaultProxyPorts());
    return loaded;
}

void ProxyPortList::SetPacked(const std::vector<std::uint32_t>& packed) {
    rows_.clear();
    listed_.clear();
    for (const std::uint32_t range : packed) {
        const PortRange row{static_cast<std::uint16_t>(range & 0xFFFFu),
                            static_cast<std::uint16_t>(range >> 16)};
        rows_.push_back(row);
        listed_.insert(row);
    }
}

bool ProxyPortList::Add(std::string_view from, std::string_view to, EditorPrompter& prompter) {
    std::string_view error;
    const std::optional<PortRange> range = ParsePortRange(from, to, error);
    if (!range) {
        prompter.ShowMessage(error, kPortErrorCaption, BoxIcon::kWarning);
        return false;
    }
    if (!listed_.insert(*range).second) return false;
    rows_.push_back(*range);
    return true;
}

void ProxyPortList::Remove(std::vector<std::size_t> rows) {
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const std::size_t row : rows) {
        if (row >= rows_.size()) continue;
        listed_.erase(rows_[row]);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
    }
}

std::vector<std::uint32_t> ProxyPortList::Packed() const {
    std::vector<std::uint32_t> packed;
    for (const PortRange& row : rows_) packed.push_back(storage::PortRange(row.from, row.to));
    return packed;
}

bool ProxyPortList::Save(EditorPrompter& prompter) const {
    storage::ProxyPortTable table;
    table.ranges = Packed();
    if (table.Save() != 0) {
        prompter.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return false;
    }
    return true;
}

}  // namespace nfx::editors
