#pragma once
// What the policy loaders stand on: the Loader of one adapter instance (its adapter group and that
// group's settings), the alert and flag helpers, the conversion of URL lists into a rule's host
// names, content chunks, case folding, the proxy port ranges, and the recorded driver ids of an
// instance's system policy.
//
// Threads: the configuration task only. The registry operations take the engine lock inside.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/loader/loader_services.h"
#include "service/engine/object_registry.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/records/rule_streams.h"
#include "storage/records/user_record.h"

namespace nfx::engine {

// Bits of an adapter group's "Report Enable" word.
inline constexpr std::uint32_t kAlertReportsOn = 0x2;
// The alert value a rule carries when its alert option is on.
inline constexpr std::uint32_t kAlertLogMatch = 4;

// Per-user cap of the rules one loader operation files: the ids of a user live in the 256 values
// of the user's slot, so a further rule would take an id of the next slot.
inline constexpr std::uint32_t kMaxRulesPerOperation = 256;

// The failure of a load whose user record is stored but cannot be used (it fails its integrity
// check or does not parse, or the group file cannot be opened): the storage's E_FAIL.
inline constexpr ResultCode kResultRecordUnreadable = 0x80004005;
// The failure of a system configuration some of whose users got no rules because the adapter had
// no filter slot left for them (UserSlots): the general failure a slot that cannot be had raises.
inline constexpr ResultCode kResultNoUserSlot = kResultGeneralFailure;

// Turns the stored configuration of one adapter instance into the engine's policies: the system
// policy of the instance and one user policy for each user the instance filters. Nothing is sent
// to a driver; the command handlers run a builder over the rule groups filed here.
//
// Every operation returns 0 or the result code raised inside it (a policy, a user record or a
// table that could not be had); rules filed before the failure stay in the policy. Problems are
// logged with the prefix "Loader:".
class Loader {
public:
    // Looks the instance up in the adapter store and loads its adapter group's settings. Raises
    // kResultInvalidInstance when the store has no record of the instance, and the status of a
    // failed group load. services: application control and the service host (default: the
    // process's, see SetLoaderServices).
    Loader(ObjectRegistry& registry, std::uint32_t instance, LoaderServices* services = nullptr);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The system policy anew (features, firewall, system web sites, recording, traffic rules,
    // rate controls) and the policies of the group's members: every LAN computer group and other
    // group's member, and of the Internet group's local users only the instance's current user.
    // A user whose record cannot be read keeps the policy in force; the first such failure is
    // returned once every other user is loaded.
    [[nodiscard]] ResultCode LoadSystemConfiguration();
    // The user's policy anew: access and time windows (group 1), application control (400), web
    // sites (6, 7), web content (8-11, 22, 23), erase (24, 110, 170), ratings (26, 27), types and
    // size (40), LAN membership (1000). A user without a stored record has no policy and no slot
    // (0); a record that is stored but cannot be read leaves the policy in force untouched and
    // returns kResultRecordUnreadable.
    [[nodiscard]] ResultCode LoadUserPolicy(std::uint32_t user);
    // Rule group 1 of the user: access mode and time windows; refills the schedule table.
    [[nodiscard]] ResultCode LoadUserAccess(std::uint32_t user);
    // Rule group 400 of the user and the policy application lists.
    [[nodiscard]] ResultCode LoadUserAppControl(std::uint32_t user);
    // Drops the user's policy on the instance. 0.
    [[nodiscard]] ResultCode RemoveUser(std::uint32_t user);
    // The system policy's feature settings; no rule.
    [[nodiscard]] ResultCode LoadSystemFeatures();
    // Rule group 2 (firewall traffic rules, firewall options) and, through LoadGlobalFiltering,
    // group 1000.
    [[nodiscard]] ResultCode LoadFirewall();
    [[nodiscard]] ResultCode LoadGlobalFiltering();
    [[nodiscard]] ResultCode LoadContentScanning();
    // Rule groups 5 (blocked) and 4 (allowed) of the system web site groups.
    [[nodiscard]] ResultCode LoadSystemWebsite();
    // Rule group 3 from the traffic rule table's list of the group's side.
    [[nodiscard]] ResultCode LoadTrafficRules();
    // Rule group 500 from the rate-control table's list of the group's side.
    [[nodiscard]] ResultCode LoadRateControls();
    // Rule group 30 and the recorded users from the group's recording settings; sets the
    // recording store's size and, without append, empties it. A system reload (`reload`) keeps
    // what a running recording holds: only a start command begins a new recording.
    [[nodiscard]] ResultCode StartRecording(bool reload = false);
    [[nodiscard]] ResultCode StopRecording();
    // Files the system-policy rules of a list of traffic rules in group, ids from *counter (of
    // kind), incremented after each use.
    [[nodiscard]] ResultCode TrafficRulesToFilters(const std::vector<storage::TrafficRule>& rules,
                                                   std::uint16_t* counter, std::uint32_t kind,
                                                   std::uint32_t group);

    [[nodiscard]] ObjectRegistry& registry() const { return registry_; }
    [[nodiscard]] std::uint32_t instance() const { return instance_; }
    [[nodiscard]] std::uint32_t group() const { return group_; }
    [[nodiscard]] const std::optional<storage::AdapterGroup>& adapter_group() const {
        return adapter_group_;
    }

    // The group records traffic ("Record Mode" not 0).
    [[nodiscard]] bool WantsPromiscuous() const;
    // kAlertLogMatch when the group's alert reports are on and the option bit is set, else 0.
    [[nodiscard]] std::uint32_t AlertValue(std::uint32_t option_bit) const;

    // Direction of a protected computer's request on this adapter: 1 on the Internet group, 0
    // on the LAN group; a response goes the other way.
    [[nodiscard]] std::uint32_t RequestDirection() const { return group_ == 1 ? 1u : 0u; }
    [[nodiscard]] std::uint32_t ResponseDirection() const { return group_ == 1 ? 0u : 1u; }

private:
    struct Cache;
    struct UserContext;
    class PolicyEdit;

    ResultCode Guard(const char* operation, const std::function<void()>& body);
    // The user's record: the one LoadUserPolicy has in hand, else read into loaded (a failed
    // read raises its status).
    [[nodiscard]] const storage::UserRecord& UserRecordOf(std::uint32_t user,
                                                          storage::UserRecord& loaded);
    void LoadUserRules(std::uint32_t user);
    void FileWebRules(PolicyEdit& edit, const storage::UserRecord& record, UserContext& user);
    void FileEraseRules(PolicyEdit& edit, const storage::UserRecord& record, UserContext& user);
    void FileTypeRules(PolicyEdit& edit, const storage::UserRecord& record, UserContext& user);
    void FileRecordingPair(PolicyEdit& edit, FilterRule rule, std::uint32_t flags,
                           std::uint16_t& sequence, bool response_flag,
                           std::vector<std::uint32_t>* ids);

    // Ports of a category of the built-in service table, placed by the adapter group.
    void AddCategoryPorts(FilterRule& rule, std::string_view category);
    // A named service's protocols and ports; false when no service has the name.
    bool AddServicePorts(FilterRule& rule, std::string_view name);
    // The sorted URL list of a web site group; null (nothing logged) when there is no such group.
    [[nodiscard]] const std::vector<std::string>* FindUrlGroup(const std::string& name);
    // The sorted merge of the URL lists of the named web site groups (missing ones logged).
    [[nodiscard]] std::vector<std::string> MergeUrlGroups(const std::vector<std::string>& names);
    // The application group of the name when the group list holds it.
    [[nodiscard]] const storage::AppGroup* FindAppGroup(const std::string& name);
    [[nodiscard]] std::vector<std::string> TypeGroupItems(bool content_types,
                                                          const std::string& name,
                                                          std::size_t limit);

    ObjectRegistry& registry_;
    std::uint32_t instance_;
    std::uint32_t group_ = 0;
    std::optional<storage::AdapterGroup> adapter_group_;
    LoaderServices& services_;
    std::unique_ptr<Cache> cache_;
    UserPolicy* system_edit_ = nullptr;  // the system policy while an operation changes it
    // The record LoadUserPolicy read, while its parts load: each part would read it again.
    const storage::UserRecord* record_in_hand_ = nullptr;
};

// Adds to a second-flags word the complement bits of the other side: side 0 adds 0x800 for 0x400,
// 0x2000 for 0x1000 and 0x100000 for 0x80000; side 1 the reverse. 0 stays 0.
[[nodiscard]] std::uint32_t MirrorComplementFlags(std::uint32_t second_flags, std::uint32_t side);

// Appends the lower-cased host of each URL text to the rule's host names (duplicates kept); texts
// without a host give nothing. Sets the rule's address-literal flag when a host is a dotted IPv4
// address or "255.255.255.255".
void AddRuleHosts(const std::vector<std::string>& urls, FilterRule& rule);

// Appends a copy of the bytes as one content chunk when there are any.
void AddContentChunk(FilterRule& rule, const std::uint8_t* bytes, std::size_t length);

// The rule's phrases become the strings lower-cased character by character (Windows-1252).
void LowerCaseCopy(FilterRule& rule, const std::vector<std::string>& phrases);
// One Windows-1252 character lower-cased.
[[nodiscard]] char LowerCase1252(char c);

// Loads the table when it holds no ranges yet and appends its ranges (first port low word, last
// port high word) to out.
void GetProxyPortRanges(storage::ProxyPortTable& table, std::vector<std::uint32_t>& out);

// A zero-filled computer entry.
void InitComputerEntry(storage::ComputerEntry& entry);

// Replaces the recorded driver ids of the instance's system policy.
void SetRecordedDriverIds(ObjectRegistry& registry, std::uint32_t instance,
                          std::vector<std::uint32_t> inbound, std::vector<std::uint32_t> outbound);

}  // namespace nfx::engine
