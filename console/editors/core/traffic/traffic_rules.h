#pragma once
// The traffic rule list of the Traffic Management page without a window: the form's record, the
// checks of Add, editing, and the moves. The list's order is the rule order; each rule's position
// is its row number after every Add, Del, Up and Dn.
//
// Threads: the window thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"

namespace nfx::editors {

inline constexpr std::string_view kAllEntry = "<All>";
inline constexpr std::uint8_t kRuleAllow = 1;
inline constexpr std::uint8_t kRuleDeny = 2;
inline constexpr std::uint8_t kRuleRate = 5;
inline constexpr std::uint8_t kDirectionInbound = 0;
inline constexpr std::uint8_t kDirectionOutbound = 1;
inline constexpr std::uint8_t kDirectionBoth = 2;

inline constexpr std::string_view kNoRatesText = "Rate rule should have valid In/Out Rates";
inline constexpr std::string_view kHoursText = "'From Hour' should be lower than 'To Hour'";
inline constexpr std::string_view kDuplicateText = "This entry already exists in the list";
inline constexpr std::string_view kNoChoiceText = "Choose a direction and a rule";
inline constexpr std::string_view kRateDirectionText =
    "Rate selection is valid only when direction selection is BOTH";
inline constexpr std::string_view kTextTooLongText = "A group name is too long for a rule";

struct CodeName {
    std::string_view name;
    std::uint8_t code;
};
// Firewall mode: "Allow" 1 and "Deny" 2, "Inbound" 0, "Outbound" 1 and "Both" 2. Rate mode: "Rate"
// 5 and "Both" 2.
[[nodiscard]] std::span<const CodeName> RuleTypeNames(bool firewall_mode);
[[nodiscard]] std::span<const CodeName> DirectionNames(bool firewall_mode);
// The name of a code in the full tables; empty for a code without one.
[[nodiscard]] std::string_view RuleTypeName(std::uint8_t code);
[[nodiscard]] std::string_view DirectionName(std::uint8_t code);

// What the page's form holds.
struct TrafficForm {
    std::optional<std::uint8_t> direction;  // nullopt: no selection
    std::optional<std::uint8_t> rule_type;
    int from_hour = 0;
    int to_hour = 0;
    std::string service = std::string(kAllEntry);
    std::string application_group = std::string(kAllEntry);
    std::string local_network = std::string(kAllEntry);
    std::string remote_network = std::string(kAllEntry);
    bool marking_on = false;
    std::uint8_t marking_code = 0;
    std::string rate_in;  // as typed
    std::string rate_out;
};

// The record of a form: zero-filled, equal hours both 0, rates from their leading digits, the
// marking code only when marking is on. nullopt (with the message) when no direction or rule type
// is chosen or a text does not fit its field.
[[nodiscard]] std::optional<storage::TrafficRule> RuleFromForm(const TrafficForm& form,
                                                               std::string_view& error);
// The form showing a rule.
[[nodiscard]] TrafficForm FormFromRule(const storage::TrafficRule& rule);

// The texts of a rule's row: Dir, Rule, From Hour, To Hour, Service, App, Local Net, Remote Net,
// Rate In, Rate Out.
[[nodiscard]] std::vector<std::string> RuleRowTexts(const storage::TrafficRule& rule);

class TrafficRuleList {
public:
    // The stored list, in its order.
    void Load(std::vector<storage::TrafficRule> rules);

    // The checks of Add, in order; empty when the rule may be added (or commit the edit).
    [[nodiscard]] std::string_view Check(const storage::TrafficRule& rule) const;
    // Checks, then appends the rule (or replaces the edited one and ends the edit). The message
    // of the failed check, nothing changed; empty on success.
    [[nodiscard]] std::string_view Add(const storage::TrafficRule& rule);

    // Starts editing a row; false for a row out of range.
    bool BeginEdit(std::size_t row);
    void CancelEdit() { editing_.reset(); }
    [[nodiscard]] std::optional<std::size_t> editing() const { return editing_; }

    // Each false (nothing changed) for a row out of range, the top row's Up and the last row's Dn,
    // or while a rule is being edited.
    bool Delete(std::size_t row);
    bool MoveUp(std::size_t row);
    bool MoveDown(std::size_t row);

    [[nodiscard]] const std::vector<storage::TrafficRule>& rules() const { return rules_; }

private:
    void Renumber();

    std::vector<storage::TrafficRule> rules_;
    std::optional<std::size_t> editing_;
};

}  // namespace nfx::editors
