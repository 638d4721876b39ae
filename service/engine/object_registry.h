#pragma once
// The engine's in-memory view of the loaded configuration: which adapter instance belongs to
// which adapter group, the members of each group, whose policy is active on each instance, the
// loaded policies, a cache of user names; the loaded policy classes; the reference-counted index
// of the host names the rules mention; the built-in service categories and filter priorities.
//
// Threads and locks:
// - ObjectRegistry: every operation takes the engine lock for its whole length. Policies are
//   handed out as shared pointers to constant objects: a reader (the alert path, the timer task)
//   keeps a complete policy however long it looks at it. The configuration task changes a policy
//   only by building a new one and swapping it in (EditUserPolicy, SetSystemPolicy), so nobody
//   ever sees a half-changed policy. The engine lock is taken before the Factory's shared lock.
// - NameRefIndex: used by the configuration task only; it has no lock of its own.
// - User slots (UserSlots): configuration task only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/engine/result_codes.h"
#include "storage/records/fixed_records.h"

namespace nfx::engine {

inline constexpr std::uint32_t kDefaultUser = storage::kDefaultUserId;          // 1000
inline constexpr std::uint32_t kDefaultComputer = storage::kDefaultComputerId;  // 5000

// One filter as the engine holds it before translation into the driver's record.
struct FilterRule {
    std::vector<std::string> host_names;
    std::uint8_t address_literal = 0;
    std::vector<std::vector<std::uint8_t>> content_chunks;
    std::vector<std::string> phrases;
    std::vector<storage::ComputerEntry> source_computers;
    std::vector<storage::ComputerEntry> destination_computers;
    std::vector<storage::NetworkGroupItem> source_addresses;
    std::vector<storage::NetworkGroupItem> destination_addresses;
    std::vector<std::uint32_t> local_ports;  // first port low 16 bits, last port high 16 bits
    std::vector<std::uint32_t> remote_ports;
    std::uint32_t id = 0;
    std::uint32_t action = 0;  // 1 allow, 2 block, 5 manage
    std::uint32_t first_hour = 0;
    std::uint32_t last_hour = 0;
    std::uint32_t protocol_low = 0;
    std::uint32_t protocol_high = 255;
    std::uint32_t port_side = 0;  // 0 both lists, 1 local only, 2 remote only
    std::uint32_t rate_bytes = 0;
    std::uint32_t rate_extra = 0;
    std::uint32_t alert_value = 0;
    std::uint32_t rate_limit = 0;
    std::uint32_t traffic_value = 0;  // bytes
    std::uint16_t min_packet_length = 54;
    std::uint16_t max_packet_length = 1500;
    std::uint16_t extra_word1 = 0;
    std::uint16_t extra_word2 = 0;
    std::uint32_t extra_byte = 0;
    std::uint32_t extra_u32_1 = 0;
    std::uint32_t extra_u32_2 = 0;
    std::uint32_t direction = 0;  // 0 inbound, 1 outbound
    std::uint32_t reference_id = 0;
    std::uint32_t flags = 0;
    std::uint32_t second_flags = 0;
    std::uint32_t extra_word3 = 0;
    std::uint32_t extra_word4 = 0;
    std::uint8_t marking_code = 0;
    std::uint8_t state = 1;
    std::uint8_t edit_placement = 0;
    std::uint8_t extra_u8_1 = 0;
    std::uint8_t extra_u8_2 = 0;
    std::vector<std::uint16_t> u16_values;
    std::uint32_t placement = 1;

    // Back to the values after construction.
    void Reset() { *this = FilterRule{}; }
};

// Filter ids by direction (insertion order) and the rules by id.
struct FilterRuleSet {
    std::vector<std::uint32_t> inbound;   // direction 0
    std::vector<std::uint32_t> outbound;  // any other direction
    std::map<std::uint32_t, FilterRule> rules;

    // Every host name of every rule, rule by rule.
    [[nodiscard]] std::vector<std::string> HostNames() const;
};

// The policy's feature settings (system policy only).
struct ContentTypeList {
    ContentTypeList();
    virtual ~ContentTypeList() = default;
    ContentTypeList(const ContentTypeList&) = default;
    ContentTypeList& operator=(const ContentTypeList&) = default;

    std::uint8_t block_unsolicited = 0;
    std::uint8_t reports_on = 0;
    std::uint8_t name_keys = 0;
    std::uint8_t block_file_sharing = 0;
    std::uint8_t hide_computer = 0;
    std::uint8_t routing = 0;
    std::uint8_t unsolicited_silent = 0;
    std::uint8_t block_broadcast = 0;
    std::uint8_t hide_browser_information = 0;
    std::uint32_t server_mode = 4;  // 4 or 8
    std::uint8_t disarm_mail = 0;
    std::uint8_t content_file_types = 0;
    std::uint8_t content_scanning = 0;
    std::vector<std::string> attachment_file_types;
    std::vector<std::string> excluded_file_types;
    std::vector<std::string> scanned_content_types;
    std::vector<std::string> default_file_types;
    std::vector<std::string> default_content_types;
};
void CopyContentTypeList(const ContentTypeList& from, ContentTypeList& to);

class NameRefIndex;

// The loaded policy of one user (or of the system) on one adapter instance.
struct UserPolicy {
    std::vector<std::uint32_t> recorded_users;
    ContentTypeList content_types;
    std::vector<std::uint32_t> driver_ids_inbound;
    std::vector<std::uint32_t> driver_ids_outbound;
    std::map<std::uint32_t, std::vector<std::uint32_t>> rule_groups;
    FilterRuleSet rule_set;
    std::uint32_t user_id = 0;
    std::string user_name;
    std::uint32_t base_flags = 8;

    // Files the rule's id under the group (creating it) and in the list of its direction, and
    // stores a copy of the rule (replacing one with the same id).
    void AddRule(const FilterRule& rule, std::uint32_t group_key);
    // The same, taking the rule's lists instead of copying them.
    void AddRule(FilterRule&& rule, std::uint32_t group_key);
    // Releases the host names of the group's rules from names, removes the rules and the group.
    void RemoveRuleGroup(std::uint32_t group_key, NameRefIndex& names);
};

// Host name -> how many rules of the loaded rule sets name it. Counts saturate at their maximum
// instead of wrapping, so a name is never dropped while rules still use it.
class NameRefIndex {
public:
    void AddNames(const std::vector<std::string>& names);
    void ReleaseNames(const std::vector<std::string>& names);
    void ReleaseRuleSetNames(const FilterRuleSet& rules) { ReleaseNames(rules.HostNames()); }
    [[nodiscard]] bool Contains(std::string_view name) const;
    [[nodiscard]] std::uint32_t Count(std::string_view name) const;

private:
    std::map<std::string, std::uint32_t, std::less<>> counts_;
};

using PolicyPtr = std::shared_ptr<const UserPolicy>;

class ObjectRegistry {
public:
    explicit ObjectRegistry(NameRefIndex* names = nullptr) : names_(names) {}

    [[nodiscard]] std::uint32_t GetInstanceUser(std::uint32_t instance);
    void SetInstanceUser(std::uint32_t instance, std::uint32_t user);
    // An instance without entry is entered with group 0, and 0 is returned.
    [[nodiscard]] std::uint32_t GetInstanceGroup(std::uint32_t instance);
    // The instance's group in the last refresh's map; 0 (and nothing entered) when it has none.
    [[nodiscard]] std::uint32_t KnownInstanceGroup(std::uint32_t instance);
    [[nodiscard]] std::vector<std::uint32_t> ListGroupInstances(std::uint32_t group);
    // Replaces the instance -> group map.
    void SetInstanceGroups(std::map<std::uint32_t, std::uint32_t> groups);
    void SetGroupMembers(std::uint32_t group, std::vector<std::uint32_t> users);
    [[nodiscard]] bool IsGroupMember(std::uint32_t group, std::uint32_t user);
    [[nodiscard]] std::vector<std::uint32_t> CopyGroupMembers(std::uint32_t group);
    void CacheUserName(std::uint32_t user, std::string name);
    [[nodiscard]] std::optional<std::string> GetCachedUserName(std::uint32_t user);
    void ClearUserNames();

    // The promiscuous choice made when recording rules were set on an instance. Set stores it
    // only for an instance of the last refresh's instance -> group map; Remove returns the
    // removed byte, 0 when there was none.
    void SetRecordingEntry(std::uint32_t instance, std::uint8_t promiscuous);
    [[nodiscard]] std::optional<std::uint8_t> GetRecordingEntry(std::uint32_t instance);
    std::uint8_t RemoveRecordingEntry(std::uint32_t instance);
    // The registry holds a member list for the adapter group.
    [[nodiscard]] bool HasGroupMembers(std::uint32_t group);

    // The instance's system policy, created empty when missing.
    [[nodiscard]] PolicyPtr GetSystemPolicy(std::uint32_t instance);
    void SetSystemPolicy(std::uint32_t instance, PolicyPtr policy);
    // kResultAdapterNotFound when the instance has none.
    [[nodiscard]] ResultCode RemoveSystemPolicy(std::uint32_t instance);

    // The user's policy on the instance, created empty when missing.
    [[nodiscard]] PolicyPtr GetUserPolicy(std::uint32_t instance, std::uint32_t user);
    [[nodiscard]] ResultCode CopyUserPolicy(std::uint32_t instance, std::uint32_t user,
                                            UserPolicy& out);
    void SetUserPolicy(std::uint32_t instance, std::uint32_t user, PolicyPtr policy);
    // Runs edit on a copy of the user's policy and swaps the copy in (configuration task only).
    void EditUserPolicy(std::uint32_t instance, std::uint32_t user,
                        const std::function<void(UserPolicy&)>& edit);
    // kResultUserNotFound when the instance or the user has none; the user's slot on the
    // instance is freed with it.
    [[nodiscard]] ResultCode RemoveUserPolicy(std::uint32_t instance, std::uint32_t user);

    [[nodiscard]] std::uint32_t default_user() const { return kDefaultUser; }
    // The host-name index the registry releases names from; null when it has none.
    [[nodiscard]] NameRefIndex* names() const { return names_; }

private:
    void ReleaseNames(const UserPolicy& policy);

    NameRefIndex* names_;
    std::mutex lock_;  // the engine lock: guards every map below
    std::map<std::uint32_t, std::uint32_t> instance_users_;
    std::map<std::uint32_t, std::uint8_t> recording_entries_;
    std::map<std::uint32_t, std::uint32_t> instance_groups_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> group_members_;
    std::map<std::uint32_t, std::string> user_names_;
    std::map<std::uint32_t, std::map<std::uint32_t, PolicyPtr>> user_policies_;
    std::map<std::uint32_t, PolicyPtr> system_policies_;
};

// The upper byte of the low 16 bits of the filter ids the loaders make for a user on an
// instance. The default computer always has slot 255; every other user gets the lowest free slot
// of 0..254 on that instance and keeps it until FreeUserSlot. Configuration task only.
class UserSlots {
public:
    // The slot times 256. When all 255 slots of the instance are taken: nullopt, and the caller
    // fails the command (a level-1 line "FilterRules: No filter slot left ..." is logged).
    [[nodiscard]] std::optional<std::uint16_t> GetUserSlot(std::uint32_t instance,
                                                           std::uint32_t user);
    // True when the user holds a slot on the instance or one is free for it; nothing is taken.
    [[nodiscard]] bool CanHold(std::uint32_t instance, std::uint32_t user) const;
    void FreeUserSlot(std::uint32_t instance, std::uint32_t user);
    void FreeInstance(std::uint32_t instance);
    // Frees every slot: the policies that held them are gone (the factory's cleanup, once the
    // configuration task has stopped).
    void Clear() { slots_.clear(); }

private:
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint8_t>> slots_;
};
// GetUserSlot of the process's slots raised as kResultGeneralFailure when none is left.
[[nodiscard]] std::uint16_t GetUserSlot(std::uint32_t instance, std::uint32_t user);
[[nodiscard]] UserSlots& ProcessUserSlots();

// Built-in service categories and filter priorities.
inline constexpr std::size_t kServiceCategoryCount = 13;
[[nodiscard]] std::string_view ServiceCategoryName(std::size_t index);
// The ports of the category: those of the user-defined service of its name when given, else the
// built-in ranges; each as first port | last port << 16. Empty for an index past the table.
[[nodiscard]] std::vector<std::uint32_t> GetServicePortRanges(
    std::size_t index, const std::vector<std::uint32_t>* user_defined_ranges);
// Loads the 19 pairs of the priority table into the process's map (Util::Refresh).
void LoadFilterPriorities();
// The kind's priority, 0 for a kind not in the table (or before LoadFilterPriorities).
[[nodiscard]] std::uint16_t GetFilterPriority(std::uint32_t kind);
// GetFilterPriority; for the default computer the high byte becomes 0x0F.
[[nodiscard]] std::uint16_t GetRulePriority(std::uint32_t kind, std::uint32_t user);
// The block-everything rule of direction 0 or 1.
[[nodiscard]] FilterRule SuspendRule(std::uint32_t direction);

}  // namespace nfx::engine
