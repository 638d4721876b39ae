#pragma once
// The System Configuration page's adapter road without a window: which driver instances an Apply
// removes, adds and updates, and the text each adapter is listed under.
//
// Threads: any.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/service/command_codes.h"
#include "storage/records/fixed_records.h"

namespace nfx::editors {

inline constexpr std::uint32_t kMaximumHistoryDays = 15;

// An adapter is assigned when its role is 1 (Internet side) or 2 (LAN side).
[[nodiscard]] bool IsAssignedRole(std::uint32_t role);

struct ApplyConfigPlan {
    std::vector<std::uint32_t> remove;                         // 31, group 0
    std::vector<std::pair<std::uint32_t, std::uint32_t>> add;  // 30: instance, new group
    std::vector<std::uint32_t> update;                         // 0, group 0
};

// What changed between the applied and the edited adapter lists, matched by instance id (an
// adapter missing from one side counts as unassigned there). For each adapter whose record differs:
// assigned before and after: update; assigned before only: remove; assigned after only: add with
// its role as group, and update. Adapters in the edited list's order, then those only applied.
[[nodiscard]] ApplyConfigPlan MakeApplyConfigPlan(
    const std::vector<storage::AdapterRecord>& applied,
    const std::vector<storage::AdapterRecord>& edited);

// "%s [%d]", or "%s [%d] [%s]" with the MAC address as upper-case pairs joined by "-".
[[nodiscard]] std::string AdapterDisplayText(const storage::AdapterRecord& record);

// The History field's value: a typed 0 keeps the current value; at most 15.
[[nodiscard]] std::uint32_t HistoryDays(std::uint32_t typed, std::uint32_t current);

}  // namespace nfx::editors
