#pragma once
// Filter rule builders and the driver filter bookkeeping of one adapter instance: which rules a
// command sends (a FilterRuleSet picked from the instance's policies by rule group), where each
// new filter goes in the driver's ordered lists, setting them, deleting a kind's filters, and the
// engine's copy of the filter ids the driver holds (the system policy's recorded driver ids).
//
// The driver's lists of each direction are kept in ascending id order: a new filter is placed
// directly before the next larger id that is or will be in the driver, and a set is sent from its
// largest id down, so every reference id is in the driver when it is named.
//
// Threads: the configuration task only (one FilterRules per instance while a command runs). The
// registry's operations take the engine lock inside; nothing here holds it across a driver call.

#include <cstdint>
#include <optional>
#include <vector>

#include "service/engine/object_registry.h"
#include "service/engine/result_codes.h"

namespace nfx::engine {

// The driver filter operations the bookkeeping needs; the driver filter commands implement them
// over the packet-filter library. Each returns 0 or the failure's status.
class DriverFilterCommands {
public:
    virtual ~DriverFilterCommands() = default;
    // Sets one filter with placement 0 (after every filter), 1 (before every filter) or 2 (before
    // the rule's reference id).
    [[nodiscard]] virtual ResultCode SetFilter(const FilterRule& rule, std::uint8_t placement) = 0;
    // Deletes the ids in order; the first failure ends it.
    [[nodiscard]] virtual ResultCode DeleteFilters(const std::vector<std::uint32_t>& ids) = 0;
    // Appends the driver's ids of each direction in the driver's order.
    [[nodiscard]] virtual ResultCode QueryFilterIds(std::vector<std::uint32_t>& inbound,
                                                    std::vector<std::uint32_t>& outbound) = 0;
};

// Rule groups of each builder.
namespace rule_groups {
// The groups a user's web and content rules are filed under.
inline constexpr std::uint32_t kSitesAllowed = 6;
inline constexpr std::uint32_t kSitesBlocked = 7;
inline constexpr std::uint32_t kContentIndex1 = 8;
inline constexpr std::uint32_t kContentIndex2 = 9;
inline constexpr std::uint32_t kContentBody1 = 10;
inline constexpr std::uint32_t kContentBody2 = 11;
inline constexpr std::uint32_t kContentSearch1 = 22;
inline constexpr std::uint32_t kContentSearch2 = 23;
inline constexpr std::uint32_t kRatingsAllowed = 26;
inline constexpr std::uint32_t kRatingsBlocked = 27;
inline constexpr std::uint32_t kTypesAndSize = 40;  // file types, content types, download size
inline constexpr std::uint32_t kMembership =
    1000;  // a user's LAN membership; the system's firewall

inline const std::vector<std::uint32_t> kSystem = {1000, 2, 5, 4, 800, 500, 3, 30};
inline const std::vector<std::uint32_t> kUser = {1,
                                                 400,
                                                 kRatingsBlocked,
                                                 kRatingsAllowed,
                                                 kSitesBlocked,
                                                 kSitesAllowed,
                                                 kContentIndex1,
                                                 kContentIndex2,
                                                 kContentBody1,
                                                 kContentBody2,
                                                 110,
                                                 170,
                                                 kContentSearch1,
                                                 kContentSearch2,
                                                 24,
                                                 25,
                                                 kTypesAndSize,
                                                 kMembership};
inline const std::vector<std::uint32_t> kTime = {1};
inline const std::vector<std::uint32_t> kFirewall = {1000, 2};
inline const std::vector<std::uint32_t> kWebSite = {5, 4};
inline const std::vector<std::uint32_t> kUserFeatures = {400};
inline const std::vector<std::uint32_t> kRecording = {30};
inline const std::vector<std::uint32_t> kRateControls = {500};
inline const std::vector<std::uint32_t> kTrafficRules = {3};
}  // namespace rule_groups

class FilterRules {
public:
    FilterRules(ObjectRegistry& registry, std::uint32_t instance)
        : registry_(registry), instance_(instance) {}

    // The set of a command code (0, 30, 35 system; 1 time; 2 firewall; 3 web site; 5, 10, 12
    // user with the parameter as the user; 6 user features; 20 recording; 53 rate controls; 61
    // traffic rules); nullopt for other codes, a missing policy or no id collected.
    [[nodiscard]] std::optional<FilterRuleSet> BuildFilterRules(std::uint32_t code,
                                                                std::uint32_t parameter);

    [[nodiscard]] std::optional<FilterRuleSet> BuildSystem();
    [[nodiscard]] std::optional<FilterRuleSet> BuildTime(std::uint32_t user);
    [[nodiscard]] std::optional<FilterRuleSet> BuildFirewall();
    [[nodiscard]] std::optional<FilterRuleSet> BuildWebSite();
    // User 0: every selected user, into one set.
    [[nodiscard]] std::optional<FilterRuleSet> BuildUser(std::uint32_t user);
    [[nodiscard]] std::optional<FilterRuleSet> BuildUserFeatures(std::uint32_t user);
    // A non-zero user must be among the system policy's recorded users.
    [[nodiscard]] std::optional<FilterRuleSet> BuildRecording(std::uint32_t user);
    [[nodiscard]] std::optional<FilterRuleSet> BuildRateControls();
    [[nodiscard]] std::optional<FilterRuleSet> BuildTrafficRules();
    // A copy of the system policy's feature settings; nullopt without a system policy.
    [[nodiscard]] std::optional<ContentTypeList> BuildSystemFeatures();
    // The given ids (as they come) whose rules the system policy or a selected user's holds.
    [[nodiscard]] std::optional<FilterRuleSet> BuildSchedule(const std::vector<std::uint32_t>& ids);
    // Every id the system policy recorded from the driver, with the rules a policy holds.
    [[nodiscard]] std::optional<FilterRuleSet> BuildCurrent();

    // Users whose policies the instance's commands cover: the registry's members of the
    // instance's adapter group, of group 1 only the instance's current user.
    [[nodiscard]] std::vector<std::uint32_t> SelectedUsers();

    // Sets each rule's reference id and placement: before the next larger id of its direction
    // that is in the set or among the recorded driver ids (placement 2), else at the end (0).
    void LinkFilterRuleSet(FilterRuleSet& set);
    // Sets every rule of the set, all directions together from the largest id down, each with the
    // low byte of its placement. The first failure ends it and is returned.
    [[nodiscard]] ResultCode SetFilterRules(const FilterRuleSet& set, DriverFilterCommands& driver);
    // Deletes the recorded filters of a kind (user 0: the system policy's recorded driver ids;
    // otherwise the user's own ids) and re-syncs. 0, or the first failure's status.
    [[nodiscard]] ResultCode ReplaceUserFilters(std::uint32_t kind, std::uint32_t user,
                                                DriverFilterCommands& driver);
    // Reads the driver's ids into the system policy's recorded driver ids. Raises a failure.
    ResultCode ResyncDriverFilters(DriverFilterCommands& driver);

private:
    ObjectRegistry& registry_;
    std::uint32_t instance_;
};

}  // namespace nfx::engine
