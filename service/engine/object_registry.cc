#include "service/engine/object_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>

#include "common/trace_log.h"
#include "protocol/engine/filter_kinds.h"
#include "service/engine/named_objects.h"

namespace nfx::engine {
namespace {

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};

struct ServiceCategory {
    std::string_view name;
    std::vector<PortRange> ranges;
};

const std::array<ServiceCategory, kServiceCategoryCount>& Categories() {
    static const std::array<ServiceCategory, kServiceCategoryCount> table{{
        {"Chat",
         {{6660, 6669},
          {7000, 7000},
          {5001, 5001},
          {194, 194},
          {258, 258},
          {531, 531},
          {902, 902},
          {1336, 1336},
          {1735, 1735},
          {2330, 2330},
          {2451, 2451},
          {2703, 2703},
          {3032, 3032},
          {4455, 4456},
          {4801, 4801}}},
        {"Web", {{80, 81}, {8080, 8081}}},
        {"Instant Messenger", {{1025, 1100}, {1101, 1500}}},
        {"News", {{119, 119}}},
        {"FTP", {{20, 21}}},
        {"Secure HTTP", {{443, 443}}},
        {"POP3 Client", {{110, 110}}},
        {"SMTP Client", {{25, 25}}},
        {"IMAP4 Client", {{143, 143}}},
        {"POP3 Server", {{110, 110}}},
        {"SMTP Server", {{25, 25}}},
        {"IMAP4 Server", {{143, 143}}},
        {"Proxy", {{80, 80}, {8080, 8080}, {110, 110}, {443, 443}, {20, 21}}},
    }};
    return table;
}

constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 19> kFilterPriorities{{
    {VXD_FILTER_KIND_GLOBAL_FILTERING, 1}, {VXD_FILTER_KIND_CONTENT_SCAN, 3},
    {VXD_FILTER_KIND_FIREWALL, 4},         {VXD_FILTER_KIND_SYSTEM_FEATURES, 5},
    {VXD_FILTER_KIND_TRAFFIC, 6},          {VXD_FILTER_KIND_ACCESS_MODE, 7},
    {VXD_FILTER_KIND_TIME_WINDOW, 8},      {VXD_FILTER_KIND_APP_CONTROL, 9},
    {VXD_FILTER_KIND_RATING_LABEL, 10},    {VXD_FILTER_KIND_USER_WEB, 11},
    {VXD_FILTER_KIND_SPARE_19, 12},        {VXD_FILTER_KIND_WEB_BODY, 13},
    {VXD_FILTER_KIND_SYSTEM_WEBSITE, 14},  {VXD_FILTER_KIND_SPARE_11, 15},
    {VXD_FILTER_KIND_SPARE_9, 16},         {VXD_FILTER_KIND_INCOMING_ERASE, 17},
    {VXD_FILTER_KIND_RATE_CONTROL, 18},    {VXD_FILTER_KIND_SPARE_18, 19},
    {VXD_FILTER_KIND_RECORDING, 0xF0FF},
}};

void RemoveId(std::vector<std::uint32_t>& ids, std::uint32_t id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

std::vector<std::string> FilterRuleSet::HostNames() const {
    std::vector<std::string> names;
    for (const auto& [id, rule] : rules) {
        names.insert(names.end(), rule.host_names.begin(), rule.host_names.end());
    }
    return names;
}

ContentTypeList::ContentTypeList()
    : default_file_types{"pdf", "exe", "bin", "xls", "jpg", "bmp", "tiff", "mpg", "mp3", "avi"},
      default_content_types{"text/html", "text/xml", "text/plain", "application/x-www-url-encode"} {
}

void CopyContentTypeList(const ContentTypeList& from, ContentTypeList& to) { to = from; }

void UserPolicy::AddRule(const FilterRule& rule, std::uint32_t group_key) {
    rule_groups[group_key].push_back(rule.id);
    if (rule.direction == 0) {
        rule_set.inbound.push_back(rule.id);
    } else {
        rule_set.outbound.push_back(rule.id);
    }
    rule_set.rules[rule.id] = rule;
}

void UserPolicy::AddRule(FilterRule&& rule, std::uint32_t group_key) {
    const std::uint32_t id = rule.id;
    rule_groups[group_key].push_back(id);
    (rule.direction == 0 ? rule_set.inbound : rule_set.outbound).push_back(id);
    rule_set.rules[id] = std::move(rule);
}

void UserPolicy::RemoveRuleGroup(std::uint32_t group_key, NameRefIndex& names) {
    const auto group = rule_groups.find(group_key);
    if (group == rule_groups.end()) return;
    for (const std::uint32_t id : group->second) {
        const auto rule = rule_set.rules.find(id);
        if (rule != rule_set.rules.end()) {
            names.ReleaseNames(rule->second.host_names);
            rule_set.rules.erase(rule);
        }
        RemoveId(rule_set.inbound, id);
        RemoveId(rule_set.outbound, id);
    }
    rule_groups.erase(group);
}

void NameRefIndex::AddNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::uint32_t& count = counts_[name];
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
}

void NameRefIndex::ReleaseNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const auto it = counts_.find(name);
        if (it == counts_.end()) continue;
        if (--it->second == 0) counts_.erase(it);
    }
}

bool NameRefIndex::Contains(std::string_view name) const { return counts_.contains(name); }

std::uint32_t NameRefIndex::Count(std::string_view name) const {
    const auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

std::uint32_t ObjectRegistry::GetInstanceUser(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    const auto it = instance_users_.find(instance);
    return it == instance_users_.end() ? kDefaultUser : it->second;
}

void ObjectRegistry::SetInstanceUser(std::uint32_t instance, std::uint32_t user) {
    std::lock_guard lock(lock_);
    instance_users_[instance] = user;
}

std::uint32_t ObjectRegistry::GetInstanceGroup(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    return instance_groups_.try_emplace(instance, 0).first->second;
}

std::uint32_t ObjectRegistry::KnownInstanceGroup(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    const auto it = instance_groups_.find(instance);
    return it == instance_groups_.end() ? 0 : it->second;
}

std::vector<std::uint32_t> ObjectRegistry::ListGroupInstances(std::uint32_t group) {
    std::lock_guard lock(lock_);
    std::vector<std::uint32_t> instances;
    for (const auto& [instance, instance_group] : instance_groups_) {
        if (instance_group == group) instances.push_back(instance);
    }
    return instances;
}

void ObjectRegistry::SetInstanceGroups(std::map<std::uint32_t, std::uint32_t> groups) {
    std::lock_guard lock(lock_);
    instance_groups_ = std::move(groups);
}

void ObjectRegistry::SetGroupMembers(std::uint32_t group, std::vector<std::uint32_t> users) {
    std::lock_guard lock(lock_);
    group_members_[group] = std::move(users);
}

bool ObjectRegistry::IsGroupMember(std::uint32_t group, std::uint32_t user) {
    std::lock_guard lock(lock_);
    const auto it = group_members_.find(group);
    return it != group_members_.end() &&
           std::find(it->second.begin(), it->second.end(), user) != it->second.end();
}

std::vector<std::uint32_t> ObjectRegistry::CopyGroupMembers(std::uint32_t group) {
    std::lock_guard lock(lock_);
    const auto it = group_members_.find(group);
    return it == group_members_.end() ? std::vector<std::uint32_t>{} : it->second;
}

void ObjectRegistry::CacheUserName(std::uint32_t user, std::string name) {
    std::lock_guard lock(lock_);
    user_names_[user] = std::move(name);
}

std::optional<std::string> ObjectRegistry::GetCachedUserName(std::uint32_t user) {
    std::lock_guard lock(lock_);
    const auto it = user_names_.find(user);
    if (it == user_names_.end()) return std::nullopt;
    return it->second;
}

void ObjectRegistry::ClearUserNames() {
    std::lock_guard lock(lock_);
    user_names_.clear();
}

void ObjectRegistry::SetRecordingEntry(std::uint32_t instance, std::uint8_t promiscuous) {
    std::lock_guard lock(lock_);
    // Only an instance of the last refresh gets an entry.
    if (instance_groups_.count(instance) != 0) recording_entries_[instance] = promiscuous;
}

std::optional<std::uint8_t> ObjectRegistry::GetRecordingEntry(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    const auto it = recording_entries_.find(instance);
    if (it == recording_entries_.end()) return std::nullopt;
    return it->second;
}

std::uint8_t ObjectRegistry::RemoveRecordingEntry(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    const auto it = recording_entries_.find(instance);
    if (it == recording_entries_.end()) return 0;
    const std::uint8_t promiscuous = it->second;
    recording_entries_.erase(it);
    return promiscuous;
}

bool ObjectRegistry::HasGroupMembers(std::uint32_t group) {
    std::lock_guard lock(lock_);
    return group_members_.count(group) != 0;
}

PolicyPtr ObjectRegistry::GetSystemPolicy(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    PolicyPtr& policy = system_policies_[instance];
    if (!policy) policy = std::make_shared<const UserPolicy>();
    return policy;
}

void ObjectRegistry::SetSystemPolicy(std::uint32_t instance, PolicyPtr policy) {
    std::lock_guard lock(lock_);
    system_policies_[instance] = std::move(policy);
}

void ObjectRegistry::ReleaseNames(const UserPolicy& policy) {
    if (names_ != nullptr) names_->ReleaseRuleSetNames(policy.rule_set);
}

ResultCode ObjectRegistry::RemoveSystemPolicy(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    const auto it = system_policies_.find(instance);
    if (it == system_policies_.end()) return kResultAdapterNotFound;
    if (it->second) ReleaseNames(*it->second);
    system_policies_.erase(it);
    return kResultSuccess;
}

PolicyPtr ObjectRegistry::GetUserPolicy(std::uint32_t instance, std::uint32_t user) {
    std::lock_guard lock(lock_);
    PolicyPtr& policy = user_policies_[instance][user];
    if (!policy) policy = std::make_shared<const UserPolicy>();
    return policy;
}

ResultCode ObjectRegistry::CopyUserPolicy(std::uint32_t instance, std::uint32_t user,
                                          UserPolicy& out) {
    const PolicyPtr policy = GetUserPolicy(instance, user);
    out = *policy;
    return kResultSuccess;
}

void ObjectRegistry::SetUserPolicy(std::uint32_t instance, std::uint32_t user, PolicyPtr policy) {
    std::lock_guard lock(lock_);
    user_policies_[instance][user] = std::move(policy);
}

void ObjectRegistry::EditUserPolicy(std::uint32_t instance, std::uint32_t user,
                                    const std::function<void(UserPolicy&)>& edit) {
    auto copy = std::make_shared<UserPolicy>(*GetUserPolicy(instance, user));
    edit(*copy);
    SetUserPolicy(instance, user, std::move(copy));
}

ResultCode ObjectRegistry::RemoveUserPolicy(std::uint32_t instance, std::uint32_t user) {
    std::lock_guard lock(lock_);
    const auto users = user_policies_.find(instance);
    if (users == user_policies_.end()) return kResultUserNotFound;
    const auto it = users->second.find(user);
    if (it == users->second.end()) return kResultUserNotFound;
    if (it->second) ReleaseNames(*it->second);
    users->second.erase(it);
    ProcessUserSlots().FreeUserSlot(instance, user);
    return kResultSuccess;
}

std::optional<std::uint16_t> UserSlots::GetUserSlot(std::uint32_t instance, std::uint32_t user) {
    constexpr std::uint16_t kComputerSlot = 255;
    if (user == kDefaultComputer) return static_cast<std::uint16_t>(kComputerSlot << 8);
    auto& taken = slots_[instance];
    if (const auto it = taken.find(user); it != taken.end()) {
        return static_cast<std::uint16_t>(it->second << 8);
    }
    std::array<bool, kComputerSlot> used{};
    for (const auto& [other, slot] : taken) used[slot] = true;
    for (std::uint16_t slot = 0; slot < kComputerSlot; ++slot) {
        if (!used[slot]) {
            taken[user] = static_cast<std::uint8_t>(slot);
            return static_cast<std::uint16_t>(slot << 8);
        }
    }
    common::TraceLog(common::kTraceError,
                     "FilterRules: No filter slot left on adapter [%u] for user [%u]", instance,
                     user);
    return std::nullopt;
}

bool UserSlots::CanHold(std::uint32_t instance, std::uint32_t user) const {
    if (user == kDefaultComputer) return true;
    const auto it = slots_.find(instance);
    return it == slots_.end() || it->second.contains(user) || it->second.size() < 255;
}

void UserSlots::FreeUserSlot(std::uint32_t instance, std::uint32_t user) {
    const auto it = slots_.find(instance);
    if (it != slots_.end()) it->second.erase(user);
}

void UserSlots::FreeInstance(std::uint32_t instance) { slots_.erase(instance); }

UserSlots& ProcessUserSlots() {
    static UserSlots* const slots = new UserSlots();
    return *slots;
}

std::uint16_t GetUserSlot(std::uint32_t instance, std::uint32_t user) {
    const auto slot = ProcessUserSlots().GetUserSlot(instance, user);
    if (!slot) throw ResultError(kResultGeneralFailure);
    return *slot;
}

std::string_view ServiceCategoryName(std::size_t index) {
    return index < kServiceCategoryCount ? Categories()[index].name : std::string_view{};
}

std::vector<std::uint32_t> GetServicePortRanges(
    std::size_t index, const std::vector<std::uint32_t>* user_defined_ranges) {
    if (index >= kServiceCategoryCount) return {};
    if (user_defined_ranges != nullptr) return *user_defined_ranges;
    std::vector<std::uint32_t> ranges;
    for (const PortRange& range : Categories()[index].ranges) {
        ranges.push_back(static_cast<std::uint32_t>(range.first) |
                         static_cast<std::uint32_t>(range.last) << 16);
    }
    return ranges;
}

void LoadFilterPriorities() { Factory::Instance().priorities_loaded().store(true); }

std::uint16_t GetFilterPriority(std::uint32_t kind) {
    if (!Factory::Instance().priorities_loaded().load()) return 0;
    for (const auto& [table_kind, priority] : kFilterPriorities) {
        if (table_kind == kind) return priority;
    }
    return 0;
}

std::uint16_t GetRulePriority(std::uint32_t kind, std::uint32_t user) {
    const std::uint16_t priority = GetFilterPriority(kind);
    if (user != kDefaultComputer) return priority;
    return static_cast<std::uint16_t>(0x0F00u | (priority & 0xFFu));
}

FilterRule SuspendRule(std::uint32_t direction) {
    FilterRule rule;
    rule.id = direction == 0 ? 1 : 2;
    rule.direction = direction == 0 ? 0 : 1;
    rule.action = 2;
    rule.flags = 0x10000080;
    return rule;
}

}  // namespace nfx::engine
