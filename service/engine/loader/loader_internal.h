#pragma once
// The loader's working parts, shared by its source files only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/loader/loader_support.h"
#include "storage/records/group_tables.h"
#include "storage/records/service_table.h"

namespace nfx::engine {

// What one loader reads more than once while it lives (one command on one instance): the
// application group names and table, the service table, the network group table and the sorted
// URL lists of the web site groups (nullopt: the group is missing).
struct Loader::Cache {
    std::optional<std::vector<std::string>> app_group_names;
    std::optional<storage::AppGroupTable> app_groups;
    std::optional<storage::ServiceTable> services;
    std::optional<storage::NetworkGroupTable> networks;
    std::optional<std::vector<std::string>> url_group_names;
    std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> url_groups;
    std::map<std::string, storage::AppGroup, std::less<>> app_group_copies;
};

// A working copy of one policy: changed here and put back into the registry when the edit ends
// (also when the operation fails, so the rules filed before a failure stay).
class Loader::PolicyEdit {
public:
    // user: the user's policy (created when missing); nullopt: the instance's system policy.
    PolicyEdit(Loader& loader, std::optional<std::uint32_t> user);
    ~PolicyEdit();
    PolicyEdit(const PolicyEdit&) = delete;
    PolicyEdit& operator=(const PolicyEdit&) = delete;

    // An edit of the system policy inside another one works on the outer edit's copy.
    UserPolicy& policy() { return *target_; }
    void RemoveRuleGroup(std::uint32_t group);
    void AddRule(const FilterRule& rule, std::uint32_t group) { target_->AddRule(rule, group); }
    void AddRule(FilterRule&& rule, std::uint32_t group) {
        target_->AddRule(std::move(rule), group);
    }

private:
    Loader& loader_;
    std::optional<std::uint32_t> user_;
    UserPolicy own_;
    UserPolicy* target_ = &own_;
    bool nested_ = false;
};

// The user a user-policy operation works for: the protected computers, the alert bit and the
// ids drawn so far.
struct Loader::UserContext {
    std::uint32_t user = 0;
    std::uint32_t alert_bit = 0;
    std::vector<storage::NetworkGroupItem> addresses;
    std::vector<storage::ComputerEntry> computers;
    std::uint16_t slot_base = 0;
    std::uint32_t taken = 0;
    bool cap_logged = false;

    // Builds the protected computers from the record and takes the user's slot (raised when the
    // instance has no free slot).
    void Start(Loader& loader, const storage::UserRecord& record);
    // The next id of the kind, or nullopt (logged once) when the operation has used the 256
    // values of the user's slot.
    std::optional<std::uint32_t> NextId(std::uint32_t kind);
    // The id that follows the last one drawn, without drawing it (the second rule of a pair that
    // shares the step); nullopt past the slot.
    std::optional<std::uint32_t> FollowingId(std::uint32_t kind);

    void AsRequest(const Loader& loader, FilterRule& rule) const;
    void AsResponse(const Loader& loader, FilterRule& rule) const;
};

}  // namespace nfx::engine
