#include "service/engine/filters/filter_rules.h"

#include <algorithm>

#include "common/trace_log.h"
#include "protocol/engine/filter_kinds.h"
#include "service/engine/command_channel.h"
#include "service/engine/loader/loader_support.h"

namespace nfx::engine {
namespace {

using Working = std::vector<std::uint32_t>;

// Merges the ids of the policy's groups into the working list, kept ascending (duplicates stay).
void Collect(const UserPolicy& policy, const std::vector<std::uint32_t>& groups, Working& working) {
    for (const std::uint32_t group : groups) {
        const auto found = policy.rule_groups.find(group);
        if (found == policy.rule_groups.end() || found->second.empty()) continue;
        working.insert(working.end(), found->second.begin(), found->second.end());
    }
    std::sort(working.begin(), working.end());
}

// Takes every id of the working list that the policy holds, lowest first, into the set, and
// removes the taken ids from the working list.
void Take(const UserPolicy& policy, Working& working, FilterRuleSet& set) {
    Working rest;
    for (const std::uint32_t id : working) {
        const auto rule = policy.rule_set.rules.find(id);
        if (rule == policy.rule_set.rules.end()) {
            rest.push_back(id);
            continue;
        }
        (rule->second.direction == 0 ? set.inbound : set.outbound).push_back(id);
        set.rules[id] = rule->second;
    }
    working = std::move(rest);
}

std::optional<FilterRuleSet> NonEmpty(FilterRuleSet set) {
    if (set.rules.empty()) return std::nullopt;
    return set;
}

}  // namespace

std::vector<std::uint32_t> FilterRules::SelectedUsers() {
    const std::uint32_t group = registry_.GetInstanceGroup(instance_);
    std::vector<std::uint32_t> users = registry_.CopyGroupMembers(group);
    if (group == 1) {
        const std::uint32_t current = registry_.GetInstanceUser(instance_);
        std::erase_if(users, [current](std::uint32_t u) { return u != current; });
    }
    return users;
}

std::optional<FilterRuleSet> FilterRules::BuildFilterRules(std::uint32_t code,
                                                           std::uint32_t parameter) {
    switch (code) {
        case kCmdSystemConfiguration:
        case kCmdProvisionAdapter:
        case kCmdEnableAdapter:
            return BuildSystem();
        case kCmdUserTimeSettings:
            return BuildTime(parameter);
        case kCmdFirewallConfiguration:
            return BuildFirewall();
        case kCmdSystemWebsiteConfiguration:
            return BuildWebSite();
        case kCmdUserConfiguration:
        case kCmdAddUser:
        case kCmdLoggedOnUserChanged:
            return BuildUser(parameter);
        case kCmdUserFeaturesConfiguration:
            return BuildUserFeatures(parameter);
        case kCmdStartRecording:
            return BuildRecording(parameter);
        case kCmdRateControls:
            return BuildRateControls();
        case kCmdTrafficRules:
            return BuildTrafficRules();
        default:
            return std::nullopt;
    }
}

std::optional<FilterRuleSet> FilterRules::BuildSystem() {
    const PolicyPtr system = registry_.GetSystemPolicy(instance_);
    Working working;
    Collect(*system, rule_groups::kSystem, working);
    std::vector<std::pair<std::uint32_t, UserPolicy>> users;
    for (const std::uint32_t user : SelectedUsers()) {
        UserPolicy policy;
        if (registry_.CopyUserPolicy(instance_, user, policy) != kResultSuccess) continue;
        Collect(policy, rule_groups::kUser, working);
        users.emplace_back(user, std::move(policy));
    }
    if (working.empty()) return std::nullopt;
    FilterRuleSet set;
    Take(*system, working, set);
    for (const auto& [user, policy] : users) Take(policy, working, set);
    return NonEmpty(std::move(set));
}

namespace {
std::optional<FilterRuleSet> FromOnePolicy(const UserPolicy& policy,
                                           const std::vector<std::uint32_t>& groups) {
    Working working;
    Collect(policy, groups, working);
    if (working.empty()) return std::nullopt;
    FilterRuleSet set;
    Take(policy, working, set);
    return NonEmpty(std::move(set));
}
}  // namespace

std::optional<FilterRuleSet> FilterRules::BuildTime(std::uint32_t user) {
    if (registry_.GetInstanceGroup(instance_) == 1 && user != registry_.GetInstanceUser(instance_))
        return std::nullopt;
    UserPolicy policy;
    if (registry_.CopyUserPolicy(instance_, user, policy) != kResultSuccess) return std::nullopt;
    return FromOnePolicy(policy, rule_groups::kTime);
}

std::optional<FilterRuleSet> FilterRules::BuildFirewall() {
    return FromOnePolicy(*registry_.GetSystemPolicy(instance_), rule_groups::kFirewall);
}

std::optional<FilterRuleSet> FilterRules::BuildWebSite() {
    return FromOnePolicy(*registry_.GetSystemPolicy(instance_), rule_groups::kWebSite);
}

std::optional<FilterRuleSet> FilterRules::BuildUser(std::uint32_t user) {
    std::vector<std::uint32_t> users;
    if (user == 0) {
        users = SelectedUsers();
    } else {
        if (registry_.GetInstanceGroup(instance_) == 1 &&
            user != registry_.GetInstanceUser(instance_))
            return std::nullopt;
        users.push_back(user);
    }
    FilterRuleSet set;
    for (const std::uint32_t u : users) {
        UserPolicy policy;
        if (registry_.CopyUserPolicy(instance_, u, policy) != kResultSuccess) continue;
        Working working;
        Collect(policy, rule_groups::kUser, working);
        Take(policy, working, set);
    }
    return NonEmpty(std::move(set));
}

std::optional<FilterRuleSet> FilterRules::BuildUserFeatures(std::uint32_t user) {
    if (registry_.GetInstanceGroup(instance_) == 1 && user != registry_.GetInstanceUser(instance_))
        return std::nullopt;
    UserPolicy policy;
    if (registry_.CopyUserPolicy(instance_, user, policy) != kResultSuccess) return std::nullopt;
    return FromOnePolicy(policy, rule_groups::kUserFeatures);
}

std::optional<FilterRuleSet> FilterRules::BuildRecording(std::uint32_t user) {
    const PolicyPtr system = registry_.GetSystemPolicy(instance_);
    if (user != 0 && std::find(system->recorded_users.begin(), system->recorded_users.end(),
                               user) == system->recorded_users.end()) {
        return std::nullopt;
    }
    return FromOnePolicy(*system, rule_groups::kRecording);
}

std::optional<FilterRuleSet> FilterRules::BuildRateControls() {
    return FromOnePolicy(*registry_.GetSystemPolicy(instance_), rule_groups::kRateControls);
}

std::optional<FilterRuleSet> FilterRules::BuildTrafficRules() {
    return FromOnePolicy(*registry_.GetSystemPolicy(instance_), rule_groups::kTrafficRules);
}

std::optional<ContentTypeList> FilterRules::BuildSystemFeatures() {
    const PolicyPtr system = registry_.GetSystemPolicy(instance_);
    if (!system) return std::nullopt;
    return system->content_types;
}

namespace {
// Takes the working list against the system policy, then each selected user's.
std::optional<FilterRuleSet> TakeFromAll(ObjectRegistry& registry, std::uint32_t instance,
                                         const std::vector<std::uint32_t>& users, Working working) {
    if (working.empty()) return std::nullopt;
    FilterRuleSet set;
    Take(*registry.GetSystemPolicy(instance), working, set);
    for (const std::uint32_t user : users) {
        UserPolicy policy;
        if (registry.CopyUserPolicy(instance, user, policy) != kResultSuccess) continue;
        Take(policy, working, set);
    }
    return NonEmpty(std::move(set));
}
}  // namespace

std::optional<FilterRuleSet> FilterRules::BuildSchedule(const std::vector<std::uint32_t>& ids) {
    try {
        return TakeFromAll(registry_, instance_, SelectedUsers(), ids);
    } catch (const ResultError& e) {
        common::TraceLog(common::kTraceError, "FilterRules: Error [0x%08x] retrieving filters",
                         e.code());
        return std::nullopt;
    }
}

std::optional<FilterRuleSet> FilterRules::BuildCurrent() {
    try {
        const PolicyPtr system = registry_.GetSystemPolicy(instance_);
        Working working = system->driver_ids_inbound;
        working.insert(working.end(), system->driver_ids_outbound.begin(),
                       system->driver_ids_outbound.end());
        std::sort(working.begin(), working.end());
        return TakeFromAll(registry_, instance_, SelectedUsers(), std::move(working));
    } catch (const ResultError& e) {
        common::TraceLog(common::kTraceError, "FilterRules: Error [0x%08x] retrieving filters",
                         e.code());
        return std::nullopt;
    }
}

void FilterRules::LinkFilterRuleSet(FilterRuleSet& set) {
    const PolicyPtr system = registry_.GetSystemPolicy(instance_);
    if (!system) return;
    for (const std::uint32_t direction : {0u, 1u}) {
        std::vector<std::uint32_t> merged = direction == 0 ? set.inbound : set.outbound;
        const auto& recorded =
            direction == 0 ? system->driver_ids_inbound : system->driver_ids_outbound;
        merged.insert(merged.end(), recorded.begin(), recorded.end());
        std::sort(merged.begin(), merged.end());
        for (std::size_t i = 0; i < merged.size(); ++i) {
            const auto rule = set.rules.find(merged[i]);
            if (rule == set.rules.end() || (rule->second.direction == 0 ? 0u : 1u) != direction) {
                continue;
            }
            // The next larger id: a filter is never placed before itself when the driver
            // already holds its id.
            const auto next = std::upper_bound(merged.begin() + static_cast<std::ptrdiff_t>(i),
                                               merged.end(), merged[i]);
            if (next != merged.end()) {
                rule->second.reference_id = *next;
                rule->second.placement = 2;
            } else {
                rule->second.reference_id = 0;
                rule->second.placement = 0;
            }
        }
    }
}

ResultCode FilterRules::SetFilterRules(const FilterRuleSet& set, DriverFilterCommands& driver) {
    std::vector<std::uint32_t> ids = set.inbound;
    ids.insert(ids.end(), set.outbound.begin(), set.outbound.end());
    std::sort(ids.begin(), ids.end(), std::greater<>());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::uint32_t id : ids) {
        const auto rule = set.rules.find(id);
        if (rule == set.rules.end()) continue;
        const ResultCode code =
            driver.SetFilter(rule->second, static_cast<std::uint8_t>(rule->second.placement));
        if (code != kResultSuccess) return code;
    }
    return kResultSuccess;
}

ResultCode FilterRules::ReplaceUserFilters(std::uint32_t kind, std::uint32_t user,
                                           DriverFilterCommands& driver) {
    try {
        const std::uint32_t priority = GetFilterPriority(kind) & 0xFFu;
        std::vector<std::uint32_t> inbound;
        std::vector<std::uint32_t> outbound;
        if (user == 0) {
            const PolicyPtr system = registry_.GetSystemPolicy(instance_);
            inbound = system->driver_ids_inbound;
            outbound = system->driver_ids_outbound;
        } else {
            UserPolicy policy;
            if (registry_.CopyUserPolicy(instance_, user, policy) != kResultSuccess) {
                return kResultSuccess;
            }
            inbound = policy.rule_set.inbound;
            outbound = policy.rule_set.outbound;
        }
        const auto other_kind = [priority](std::uint32_t id) {
            return ((id >> VXD_FILTER_ID_PRIORITY_SHIFT) & 0xFFu) != priority;
        };
        std::erase_if(inbound, other_kind);
        std::erase_if(outbound, other_kind);
        if (inbound.empty() && outbound.empty()) return kResultSuccess;
        if (!inbound.empty()) CheckResult(driver.DeleteFilters(inbound));
        if (!outbound.empty()) CheckResult(driver.DeleteFilters(outbound));
        return ResyncDriverFilters(driver);
    } catch (const ResultError& e) {
        return e.code();
    }
}

ResultCode FilterRules::ResyncDriverFilters(DriverFilterCommands& driver) {
    std::vector<std::uint32_t> inbound;
    std::vector<std::uint32_t> outbound;
    CheckResult(driver.QueryFilterIds(inbound, outbound));
    SetRecordedDriverIds(registry_, instance_, std::move(inbound), std::move(outbound));
    return kResultSuccess;
}

}  // namespace nfx::engine
