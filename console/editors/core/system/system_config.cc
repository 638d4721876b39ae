#include "console/editors/core/system/system_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nfx::editors {

namespace {

const storage::AdapterRecord* Find(const std::vector<storage::AdapterRecord>& list,
                                   std::uint32_t instance) {
    for (const storage::AdapterRecord& record : list) {
        if (record.instance == instance) return &record;
    }
    return nullptr;
}

void Plan(ApplyConfigPlan& plan, std::uint32_t instance, const storage::AdapterRecord* before,
          const storage::AdapterRecord* after) {
    if (before != nullptr && after != nullptr && storage::SameBytes(*before, *after)) return;
    const bool was = before != nullptr && IsAssignedRole(before->role);
    const bool is = after != nullptr && IsAssignedRole(after->role);
    if (was && is) {
        plan.update.push_back(instance);
    } else if (was) {
        plan.remove.push_back(instance);
    } else if (is) {
        const std::uint32_t group = after->role;  // a copy: the record is packed
        plan.add.emplace_back(instance, group);
        plan.update.push_back(instance);
    }
}

}  // namespace

bool IsAssignedRole(std::uint32_t role) { return role == 1 || role == 2; }

ApplyConfigPlan MakeApplyConfigPlan(const std::vector<storage::AdapterRecord>& applied,
                                    const std::vector<storage::AdapterRecord>& edited) {
    ApplyConfigPlan plan;
    for (const storage::AdapterRecord& record : edited) {
        Plan(plan, record.instance, Find(applied, record.instance), &record);
    }
    for (const storage::AdapterRecord& record : applied) {
        if (Find(edited, record.instance) == nullptr) {
            Plan(plan, record.instance, &record, nullptr);
        }
    }
    return plan;
}

std::string AdapterDisplayText(const storage::AdapterRecord& record) {
    const std::string name(record.name, strnlen(record.name, sizeof record.name));
    std::string text = name + " [" + std::to_string(record.instance) + "]";
    if (std::all_of(std::begin(record.mac), std::end(record.mac),
                    [](std::uint8_t b) { return b == 0; })) {
        return text;
    }
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", record.mac[0], record.mac[1],
                  record.mac[2], record.mac[3], record.mac[4], record.mac[5]);
    return text + " [" + mac + "]";
}

std::uint32_t HistoryDays(std::uint32_t typed, std::uint32_t current) {
    if (typed == 0) return current;
    return std::min(typed, kMaximumHistoryDays);
}

}  // namespace nfx::editors
