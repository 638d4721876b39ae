// The loader's core: the policy edits, the id sequences, ports and names shared by every rule
// family, the system reload and the user's web, content, erase and type rules.
#include <algorithm>
#include <cstring>

#include "common/trace_log.h"
#include "protocol/engine/filter_kinds.h"
#include "protocol/engine/vxd_records.h"
#include "service/engine/filters/filter_rules.h"
#include "service/engine/loader/loader_internal.h"
#include "service/engine/loader/schedule_table.h"
#include "service/engine/loader/storage_ops.h"
#include "storage/records/content_category.h"
#include "storage/records/url_category.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::TraceLog;
namespace groups = rule_groups;

// The content tests of the web content rules: search words of requests, the head (index) and
// the body words of pages; the second list of each compares substrings.
constexpr std::uint32_t kSearchWords = VXD_FA_REQUEST_SIDE | VXD_FA_REQUEST_WORDS;
constexpr std::uint32_t kPageHeadWords = VXD_FA_RESPONSE_SIDE | VXD_FA_MIME | VXD_FA_HEAD_WORDS;
constexpr std::uint32_t kPageBodyWords = VXD_FA_RESPONSE_SIDE | VXD_FA_MIME | VXD_FA_BODY_WORDS;

// The web content rules in filing order: list, flags, filter kind, rule group, response side.
struct ContentRuleRow {
    std::vector<std::string> storage::ContentCategory::*list;
    std::uint32_t flags;
    std::uint32_t kind;
    std::uint32_t group;
    bool response;
};
const ContentRuleRow kContentRules[] = {
    {&storage::ContentCategory::search1, kSearchWords, VXD_FILTER_KIND_USER_WEB,
     groups::kContentSearch1, false},
    {&storage::ContentCategory::search2, kSearchWords | VXD_FA_SUBSTRING, VXD_FILTER_KIND_USER_WEB,
     groups::kContentSearch2, false},
    {&storage::ContentCategory::index1, kPageHeadWords, VXD_FILTER_KIND_USER_WEB,
     groups::kContentIndex1, true},
    {&storage::ContentCategory::index2, kPageHeadWords | VXD_FA_SUBSTRING, VXD_FILTER_KIND_USER_WEB,
     groups::kContentIndex2, true},
    {&storage::ContentCategory::body1, kPageBodyWords, VXD_FILTER_KIND_WEB_BODY,
     groups::kContentBody1, true},
    {&storage::ContentCategory::body2, kPageBodyWords | VXD_FA_SUBSTRING, VXD_FILTER_KIND_WEB_BODY,
     groups::kContentBody2, true},
};

// Merges a sorted list into a sorted accumulation; duplicates stay.
void MergeSorted(std::vector<std::string>& into, std::vector<std::string> more) {
    std::sort(more.begin(), more.end());
    std::vector<std::string> merged;
    merged.reserve(into.size() + more.size());
    std::merge(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(merged));
    into = std::move(merged);
}

std::uint32_t LiteralFlag(const FilterRule& rule) {
    return rule.address_literal ? VXD_FA_HEADER_HOST : 0u;
}

}  // namespace

// ---- construction and shared parts

Loader::~Loader() = default;

ResultCode Loader::Guard(const char* operation, const std::function<void()>& body) {
    try {
        body();
        return kResultSuccess;
    } catch (const ResultError& e) {
        TraceLog(kTraceError, "Loader: %s failed on instance %u [0x%08x]", operation, instance_,
                 e.code());
        return e.code();
    }
}

Loader::PolicyEdit::PolicyEdit(Loader& loader, std::optional<std::uint32_t> user)
    : loader_(loader), user_(user) {
    if (!user && loader.system_edit_ != nullptr) {
        target_ = loader.system_edit_;
        nested_ = true;
        return;
    }
    PolicyPtr current = user ? loader.registry_.GetUserPolicy(loader.instance_, *user)
                             : loader.registry_.GetSystemPolicy(loader.instance_);
    if (!current) throw ResultError(user ? kResultUserNotFound : kResultAdapterNotFound);
    own_ = *current;
    if (!user) loader.system_edit_ = &own_;
}

Loader::PolicyEdit::~PolicyEdit() {
    if (nested_) return;
    if (!user_) loader_.system_edit_ = nullptr;
    auto policy = std::make_shared<const UserPolicy>(std::move(own_));
    if (user_) {
        loader_.registry_.SetUserPolicy(loader_.instance_, *user_, std::move(policy));
    } else {
        loader_.registry_.SetSystemPolicy(loader_.instance_, std::move(policy));
    }
}

void Loader::PolicyEdit::RemoveRuleGroup(std::uint32_t group) {
    if (NameRefIndex* names = loader_.registry_.names()) {
        target_->RemoveRuleGroup(group, *names);
    } else {
        NameRefIndex scratch;
        target_->RemoveRuleGroup(group, scratch);
    }
}

void Loader::UserContext::Start(Loader& loader, const storage::UserRecord& record) {
    user = record.id;
    alert_bit = record.kind == 1 ? 0x20 : 0x40;
    addresses.clear();
    computers.clear();
    if (record.kind != 1) {
        for (const storage::AddressEntry& entry : record.address_entries) {
            if (entry.first == 0 && entry.last == 0) {
                addresses.push_back({entry.subnet, 0, entry.mask});
            } else {
                addresses.push_back({entry.first, entry.last, 0});
            }
        }
        for (const storage::ComputerEntry& entry : record.computer_entries) {
            if (entry.has_mac != 0) computers.push_back(entry);
        }
    }
    if (user == kDefaultComputer) {
        addresses.clear();
        computers.clear();
    }
    slot_base = GetUserSlot(loader.instance_, user);
    taken = 0;
    cap_logged = false;
}

std::optional<std::uint32_t> Loader::UserContext::FollowingId(std::uint32_t kind) {
    if (taken >= kMaxRulesPerOperation) {
        if (!cap_logged) {
            TraceLog(kTraceError,
                     "Loader: User [%u] has more than %u rules of one load; the rest are left out",
                     user, kMaxRulesPerOperation);
            cap_logged = true;
        }
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(GetRulePriority(kind, user)) << VXD_FILTER_ID_PRIORITY_SHIFT |
           static_cast<std::uint16_t>(slot_base + taken);
}

std::optional<std::uint32_t> Loader::UserContext::NextId(std::uint32_t kind) {
    const auto id = FollowingId(kind);
    if (id) ++taken;
    return id;
}

void Loader::UserContext::AsRequest(const Loader& loader, FilterRule& rule) const {
    rule.direction = loader.RequestDirection();
    rule.source_addresses = addresses;
    rule.source_computers = computers;
    rule.destination_addresses.clear();
    rule.destination_computers.clear();
}

void Loader::UserContext::AsResponse(const Loader& loader, FilterRule& rule) const {
    rule.direction = loader.ResponseDirection();
    rule.destination_addresses = addresses;
    rule.destination_computers = computers;
    rule.source_addresses.clear();
    rule.source_computers.clear();
}

void Loader::AddCategoryPorts(FilterRule& rule, std::string_view category) {
    std::size_t index = kServiceCategoryCount;
    for (std::size_t i = 0; i < kServiceCategoryCount; ++i) {
        if (ServiceCategoryName(i) == category) index = i;
    }
    if (!cache_->services) {
        cache_->services.emplace();
        (void)cache_->services->Load();
    }
    storage::ServiceGroup service;
    cache_->services->FindService(category, service);
    const std::vector<std::uint32_t> ranges =
        service.name.empty() ? GetServicePortRanges(index, nullptr)
                             : GetServicePortRanges(index, &service.port_ranges);
    auto& ports = group_ == 2 ? rule.local_ports : rule.remote_ports;
    ports.insert(ports.end(), ranges.begin(), ranges.end());
}

bool Loader::AddServicePorts(FilterRule& rule, std::string_view name) {
    if (!cache_->services) {
        cache_->services.emplace();
        (void)cache_->services->Load();
    }
    storage::ServiceGroup service;
    cache_->services->FindService(name, service);
    if (service.name.empty()) return false;
    rule.protocol_low = service.first_protocol;
    rule.protocol_high = service.last_protocol;
    if ((service.port_side == 1) == (group_ == 2)) {
        rule.local_ports.insert(rule.local_ports.end(), service.port_ranges.begin(),
                                service.port_ranges.end());
        rule.port_side = 1;
    } else {
        rule.remote_ports.insert(rule.remote_ports.end(), service.port_ranges.begin(),
                                 service.port_ranges.end());
        rule.port_side = 2;
    }
    return true;
}

const std::vector<std::string>* Loader::FindUrlGroup(const std::string& name) {
    auto cached = cache_->url_groups.find(name);
    if (cached == cache_->url_groups.end()) {
        if (!cache_->url_group_names) {
            cache_->url_group_names.emplace();
            (void)storage::ListUrlCategories(storage::kGroupFile, *cache_->url_group_names);
        }
        const auto& known = *cache_->url_group_names;
        std::optional<storage::UrlCategory> category;
        std::optional<std::vector<std::string>> urls;
        if (std::find(known.begin(), known.end(), name) != known.end() &&
            storage::OpenUrlCategory(storage::kGroupFile, name, category) == 0 && category) {
            urls = std::move(category->urls);
            std::sort(urls->begin(), urls->end());
        }
        cached = cache_->url_groups.emplace(name, std::move(urls)).first;
    }
    return cached->second ? &*cached->second : nullptr;
}

std::vector<std::string> Loader::MergeUrlGroups(const std::vector<std::string>& names) {
    std::vector<std::string> merged;
    for (const std::string& name : names) {
        const std::vector<std::string>* urls = FindUrlGroup(name);
        if (urls == nullptr) {
            TraceLog(kTraceError, "Loader: URL category [%s] not found", name.c_str());
            continue;
        }
        MergeSorted(merged, *urls);
    }
    return merged;
}

const storage::AppGroup* Loader::FindAppGroup(const std::string& name) {
    if (!cache_->app_group_names) {
        cache_->app_group_names.emplace();
        (void)ListAppGroupNames(*cache_->app_group_names);
    }
    const auto& names = *cache_->app_group_names;
    if (std::find(names.begin(), names.end(), name) == names.end()) return nullptr;
    auto copy = cache_->app_group_copies.find(name);
    if (copy == cache_->app_group_copies.end()) {
        if (!cache_->app_groups) cache_->app_groups.emplace(storage::GetAppGroupTable());
        storage::AppGroup group;
        (void)cache_->app_groups->GetGroup(name, group);
        copy = cache_->app_group_copies.emplace(name, std::move(group)).first;
    }
    return &copy->second;
}

std::vector<std::string> Loader::TypeGroupItems(bool content_types, const std::string& name,
                                                std::size_t limit) {
    storage::TypeGroupTable table =
        content_types ? storage::GetContentTypeGroupTable() : storage::GetFileTypeGroupTable();
    storage::TypeGroup group;
    (void)table.GetGroup(name, group);
    if (group.items.size() > limit) group.items.resize(limit);
    return group.items;
}

// ---- system reload and users

ResultCode Loader::LoadSystemConfiguration() {
    return Guard("LoadSystemConfiguration", [&] {
        (void)registry_.RemoveSystemPolicy(instance_);
        (void)registry_.GetSystemPolicy(instance_);
        (void)LoadSystemFeatures();
        (void)LoadFirewall();
        (void)LoadSystemWebsite();
        (void)StartRecording(/*reload=*/true);
        (void)LoadTrafficRules();
        (void)LoadRateControls();

        const std::uint32_t group = registry_.KnownInstanceGroup(instance_);
        if (group == 0 || !registry_.HasGroupMembers(group)) return;
        const std::vector<std::uint32_t> members = registry_.CopyGroupMembers(group);
        const std::uint32_t current = registry_.GetInstanceUser(instance_);
        ResultCode unreadable = kResultSuccess;
        std::size_t without_slot = 0;
        for (const std::uint32_t member : members) {
            if (registry_.IsGroupMember(1, member) && member != current) continue;
            // A user the adapter has no filter slot for gets no rules (its ids would take
            // another user's); counted here and reported once.
            if (!ProcessUserSlots().CanHold(instance_, member)) {
                ++without_slot;
                continue;
            }
            const ResultCode loaded = LoadUserPolicy(member);
            if (loaded == kResultRecordUnreadable && unreadable == kResultSuccess) {
                unreadable = loaded;
            }
        }
        if (without_slot != 0) {
            TraceLog(kTraceError,
                     "Loader: %zu users of instance %u have no rules: the adapter's 255 filter "
                     "slots are taken",
                     without_slot, instance_);
        }
        // Every other user's policy is in; the first record that could not be read, else a
        // user left without a slot, is the reload's failure.
        if (unreadable != kResultSuccess) throw ResultError(unreadable);
        if (without_slot != 0) throw ResultError(kResultNoUserSlot);
    });
}

ResultCode Loader::RemoveUser(std::uint32_t user) {
    (void)registry_.RemoveUserPolicy(instance_, user);
    return kResultSuccess;
}

ResultCode Loader::LoadUserPolicy(std::uint32_t user) {
    storage::UserRecord probe;
    switch (storage::ReadStoredUserRecord(user, probe)) {
        case storage::StoredUserRecord::kUnreadable:
            // A damaged record must not pass for an empty one: the policy in force stays.
            TraceLog(kTraceError, "Loader: User [%u] record cannot be read; its policy stays",
                     user);
            return kResultRecordUnreadable;
        case storage::StoredUserRecord::kMissing:
            // No record, no rules; and no slot held for an id that names nobody.
            (void)registry_.RemoveUserPolicy(instance_, user);
            ProcessScheduleTable().RemoveUser(instance_, user);
            return kResultSuccess;
        case storage::StoredUserRecord::kFound:
            break;
    }
    (void)registry_.RemoveUserPolicy(instance_, user);
    struct InHand {
        const storage::UserRecord*& slot;
        ~InHand() { slot = nullptr; }
    } in_hand{record_in_hand_ = &probe};
    (void)LoadUserAccess(user);
    (void)LoadUserAppControl(user);
    return Guard("LoadUserPolicy", [&] { LoadUserRules(user); });
}

const storage::UserRecord& Loader::UserRecordOf(std::uint32_t user, storage::UserRecord& loaded) {
    if (record_in_hand_ != nullptr && record_in_hand_->id == user) return *record_in_hand_;
    CheckStatus(static_cast<std::int32_t>(storage::GetUserRecord(user, loaded)));
    return loaded;
}

void Loader::LoadUserRules(std::uint32_t user) {
    if (group_ == 1) {
        for (const std::uint32_t kind : {170u, 110u, 24u}) {
            services_.RemoveAppFilterKind(kind, instance_);
        }
    }
    PolicyEdit edit(*this, user);
    storage::UserRecord loaded;
    const storage::UserRecord& record = UserRecordOf(user, loaded);
    edit.policy().user_id = user;
    edit.policy().user_name = record.name;

    UserContext context;
    context.Start(*this, record);
    FileWebRules(edit, record, context);
    FileEraseRules(edit, record, context);
    FileTypeRules(edit, record, context);
}

void Loader::FileWebRules(PolicyEdit& edit, const storage::UserRecord& record, UserContext& user) {
    const std::uint32_t base = edit.policy().base_flags;
    const std::uint32_t alert = AlertValue(user.alert_bit);
    const bool strict = record.strict_web_access != 0;

    auto site_rule = [&](const std::vector<std::string>& urls, bool allow) {
        if (urls.empty()) return;
        FilterRule rule;
        AddCategoryPorts(rule, "Web");
        const auto id = user.NextId(VXD_FILTER_KIND_USER_WEB);
        if (!id) return;
        rule.id = *id;
        user.AsRequest(*this, rule);
        rule.action = allow ? VXD_KIND_ALLOW : VXD_KIND_BLOCK;
        AddRuleHosts(urls, rule);
        rule.flags = base | (allow ? VXD_FA_MARK_ALLOWED : 0u) | LiteralFlag(rule);
        rule.alert_value = alert;
        edit.AddRule(std::move(rule), allow ? groups::kSitesAllowed : groups::kSitesBlocked);
    };
    if (!strict) site_rule(record.blocked_sites, false);
    site_rule(record.allowed_sites, true);
    if (!strict) site_rule(MergeUrlGroups(record.blocked_site_groups), false);
    site_rule(MergeUrlGroups(record.allowed_site_groups), true);
    if (strict) {
        FilterRule rule;
        AddCategoryPorts(rule, "Web");
        user.AsRequest(*this, rule);
        rule.flags = base;
        rule.action = VXD_KIND_BLOCK;
        rule.alert_value = alert;
        (void)user.NextId(VXD_FILTER_KIND_USER_WEB);
        if (const auto id = user.NextId(VXD_FILTER_KIND_USER_WEB)) {
            rule.id = *id;
            AddRuleHosts({"127.0.0.1"}, rule);
            rule.flags |= VXD_FA_HEADER_HOST;
            rule.second_flags = VXD_FB_HOST_MISS_MATCHES;
            edit.AddRule(rule, groups::kSitesAllowed);
        }
    }

    // Web content groups: each list merged over the groups in record order.
    std::vector<std::string> lists[std::size(kContentRules)];
    for (const std::string& name : record.web_content_groups) {
        storage::ContentCategory category = storage::GetWebContentCategory(name);
        if (category.name.empty()) {
            TraceLog(kTraceError, "Loader: Web content group [%s] not found", name.c_str());
            continue;
        }
        for (std::size_t i = 0; i < std::size(kContentRules); ++i) {
            MergeSorted(lists[i], std::move(category.*kContentRules[i].list));
        }
    }
    for (std::size_t i = 0; i < std::size(kContentRules); ++i) {
        const ContentRuleRow& row = kContentRules[i];
        if (lists[i].empty()) continue;
        FilterRule rule;
        row.response ? user.AsResponse(*this, rule) : user.AsRequest(*this, rule);
        LowerCaseCopy(rule, lists[i]);
        AddCategoryPorts(rule, "Web");
        rule.alert_value = alert;
        rule.action = VXD_KIND_BLOCK;
        rule.flags = base | row.flags;
        const auto id = user.NextId(row.kind);
        if (!id) return;
        rule.id = *id;
        edit.AddRule(rule, row.group);
    }
}

void Loader::FileTypeRules(PolicyEdit& edit, const storage::UserRecord& record, UserContext& user) {
    const std::uint32_t base = edit.policy().base_flags;
    const std::uint32_t alert = AlertValue(user.alert_bit);
    auto phrase_rule = [&](const std::vector<std::string>& phrases, bool response,
                           std::uint32_t action, std::uint32_t flags, std::uint32_t second,
                           std::uint32_t kind, std::uint32_t group) {
        FilterRule rule;
        response ? user.AsResponse(*this, rule) : user.AsRequest(*this, rule);
        LowerCaseCopy(rule, phrases);
        AddCategoryPorts(rule, "Web");
        rule.alert_value = alert;
        rule.action = action;
        rule.flags = base | flags;
        rule.second_flags = second;
        const auto id = user.NextId(kind);
        if (!id) return;
        rule.id = *id;
        edit.AddRule(rule, group);
    };
    constexpr std::uint32_t kRatings = VXD_FA_RATINGS | kPageHeadWords;
    if (!record.blocked_rating_labels.empty()) {
        phrase_rule(record.blocked_rating_labels, true, VXD_KIND_BLOCK, kRatings, 0,
                    VXD_FILTER_KIND_RATING_LABEL, groups::kRatingsBlocked);
    }
    if (!record.allowed_rating_labels.empty()) {
        phrase_rule(record.allowed_rating_labels, true, VXD_KIND_ALLOW,
                    VXD_FA_MARK_ALLOWED | kRatings, 0, VXD_FILTER_KIND_RATING_LABEL,
                    groups::kRatingsAllowed);
    }

    // A type rule without types would refuse every web connection of the user: a group that is
    // empty or gone files none.
    const auto type_rule = [&](bool content_types, const std::string& name, bool response,
                               std::uint32_t flags, std::uint32_t second) {
        std::vector<std::string> types = TypeGroupItems(content_types, name, 64);
        if (types.empty()) {
            TraceLog(kTraceError, "Loader: %s type group [%s] is empty or missing; no rule filed",
                     content_types ? "Content" : "File", name.c_str());
            return;
        }
        phrase_rule(types, response, VXD_KIND_BLOCK, flags, second, VXD_FILTER_KIND_USER_WEB,
                    groups::kTypesAndSize);
    };
    const storage::ContentControl& control = record.content_control;
    if (control.block_file_types != 0) {
        const std::string name(control.file_type_group,
                               strnlen(control.file_type_group, sizeof control.file_type_group));
        type_rule(false, name, false, VXD_FA_REQUEST_SIDE, VXD_FB_URL_EXTENSION);
    }
    if (control.block_content_types != 0) {
        const std::string name(
            control.content_type_group,
            strnlen(control.content_type_group, sizeof control.content_type_group));
        type_rule(true, name, true, VXD_FA_RESPONSE_SIDE | VXD_FA_MIME, VXD_FB_CONTENT_TYPE);
    }
    if (control.limit_download_length != 0) {
        FilterRule rule;
        user.AsResponse(*this, rule);
        AddCategoryPorts(rule, "Web");
        rule.alert_value = alert;
        rule.action = VXD_KIND_BLOCK;
        // The limit in bytes is the block rule's allowance (record offset 1036): the engine lets a
        // connection's responses through until they pass it. Without VXD_FA_ALLOWANCE_IS_TIME,
        // which would make the engine read the allowance as seconds of the connection's life.
        rule.flags = base | VXD_FA_RESPONSE_SIDE | VXD_FA_MIME;
        rule.extra_word4 = control.length_limit_kb * 1024u;
        if (const auto id = user.NextId(VXD_FILTER_KIND_USER_WEB)) {
            rule.id = *id;
            edit.AddRule(rule, groups::kTypesAndSize);
        }
    }

    // LAN membership of a computer group: to its computers, then from them, one step. The allow
    // decides its computers' frames, so it comes after every rule of the group's own, whatever its
    // kind (an earlier one would pass their pages before the page rules read them), and before
    // the Default Computer's (priorities from 0x0F00), which it keeps from them.
    if (group_ == 2 && record.kind != 1 && user.user != kDefaultComputer) {
        constexpr std::uint32_t kMembershipPriority = 0x00FF;
        const auto membership = [](std::uint32_t id) {
            return kMembershipPriority << VXD_FILTER_ID_PRIORITY_SHIFT | (id & 0xFFFFu);
        };
        // On the LAN group a response goes out (1) to the computers, a request comes in (0).
        FilterRule rule;
        rule.action = VXD_KIND_ALLOW;
        user.AsResponse(*this, rule);
        const auto id = user.NextId(VXD_FILTER_KIND_USER_WEB);
        if (!id) return;
        rule.id = membership(*id);
        edit.AddRule(rule, groups::kMembership);
        user.AsRequest(*this, rule);
        const auto following = user.FollowingId(VXD_FILTER_KIND_USER_WEB);
        if (!following) return;
        rule.id = membership(*following);
        edit.AddRule(rule, groups::kMembership);
    }
}

}  // namespace nfx::engine
