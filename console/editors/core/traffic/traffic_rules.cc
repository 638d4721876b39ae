/*
 * Converts traffic rules between form, stored record and row texts, and keeps the ordered rule
 * list with at most one row under edit. A form goes through RuleFromForm and then Add, which
 * changes the list only once Check has passed; FormFromRule leads back from a listed rule to the
 * form. Deleting and moving are refused during an edit, so the index in editing_ keeps meaning the
 * same row. Add, Delete and the moves end with Renumber, which makes each list_position match its
 * row.
 */
#include "console/editors/core/traffic/traffic_rules.h"

#include <cstring>
#include <utility>

#include "storage/byte_io.h"

namespace nfx::editors {

namespace {

constexpr CodeName kFirewallTypes[] = {{"Allow", kRuleAllow}, {"Deny", kRuleDeny}};
constexpr CodeName kRateTypes[] = {{"Rate", kRuleRate}};
// RuleTypeName looks codes up here rather than in a table of one mode, so a rule gets its name
// whichever mode the page is in.
constexpr CodeName kAllTypes[] = {{"Allow", kRuleAllow}, {"Deny", kRuleDeny}, {"Rate", kRuleRate}};
constexpr CodeName kFirewallDirections[] = {
    {"Inbound", kDirectionInbound}, {"Outbound", kDirectionOutbound}, {"Both", kDirectionBoth}};
constexpr CodeName kRateDirections[] = {{"Both", kDirectionBoth}};

std::string_view NameOf(std::span<const CodeName> table, std::uint8_t code) {
    for (const CodeName& entry : table) {
        if (entry.code == code) return entry.name;
    }
    return {};
}

// Needs a zero-filled field: only the characters are copied, so the terminator is the zero already
// behind them. A field of N chars takes at most N - 1.
template <std::size_t N>
bool SetText(char (&field)[N], std::string_view text) {
    if (text.size() >= N) return false;  // keeps the terminator
    std::memcpy(field, text.data(), text.size());
    return true;
}

// An empty field reads as "<All>", so a cleared field and one that stores the text "<All>" look
// the same to the user.
template <std::size_t N>
std::string GetText(const char (&field)[N]) {
    const std::string text = storage::FixedFieldText(field);
    return text.empty() ? std::string(kAllEntry) : text;
}

// Stops at the first character that is not a digit and saturates instead of wrapping: "32k" gives
// 32, "x" and "" give 0, "4294967296" gives 4294967295. Testing after each digit keeps the 64-bit
// value far from its own overflow.
std::uint32_t LeadingNumber(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

std::string NumberOrBlank(std::uint32_t value) {
    return value == 0 ? std::string() : std::to_string(value);
}

}  // namespace

std::span<const CodeName> RuleTypeNames(bool firewall_mode) {
    if (firewall_mode) return kFirewallTypes;
    return kRateTypes;
}

std::span<const CodeName> DirectionNames(bool firewall_mode) {
    if (firewall_mode) return kFirewallDirections;
    return kRateDirections;
}

std::string_view RuleTypeName(std::uint8_t code) { return NameOf(kAllTypes, code); }
std::string_view DirectionName(std::uint8_t code) { return NameOf(kFirewallDirections, code); }

std::optional<storage::TrafficRule> RuleFromForm(const TrafficForm& form, std::string_view& error) {
    if (!form.direction || !form.rule_type) {
        error = kNoChoiceText;
        return std::nullopt;
    }
    storage::TrafficRule rule;
    // Must come before the SetText calls, which write no terminator. The position is not set here;
    // Renumber does that once the rule is in a list.
    storage::ClearTrafficRule(rule);
    rule.direction = *form.direction;
    rule.rule_type = *form.rule_type;
    // Equal hours have a single stored form: 5 to 5 and 9 to 9 both become 0 to 0, so they do not
    // count as different rules.
    const bool same = form.from_hour == form.to_hour;
    rule.first_hour = static_cast<std::uint16_t>(same ? 0 : form.from_hour);
    rule.last_hour = static_cast<std::uint16_t>(same ? 0 : form.to_hour);
    if (!SetText(rule.service, form.service) ||
        !SetText(rule.application_group, form.application_group) ||
        !SetText(rule.local_network_group, form.local_network) ||
        !SetText(rule.remote_network_group, form.remote_network)) {
        error = kTextTooLongText;
        return std::nullopt;
    }
    rule.marking_on = form.marking_on ? 1 : 0;
    rule.marking_code = form.marking_on ? form.marking_code : 0;
    rule.inbound_rate_kbps = LeadingNumber(form.rate_in);
    rule.outbound_rate_kbps = LeadingNumber(form.rate_out);
    return rule;
}

TrafficForm FormFromRule(const storage::TrafficRule& rule) {
    TrafficForm form;
    form.direction = rule.direction;
    form.rule_type = rule.rule_type;
    form.from_hour = rule.first_hour;
    form.to_hour = rule.last_hour;
    form.service = GetText(rule.service);
    form.application_group = GetText(rule.application_group);
    form.local_network = GetText(rule.local_network_group);
    form.remote_network = GetText(rule.remote_network_group);
    form.marking_on = rule.marking_on != 0;
    form.marking_code = rule.marking_code;
    // One nonzero rate fills both texts, the other one with "0". Only when both are zero do they
    // stay blank.
    if (rule.inbound_rate_kbps != 0 || rule.outbound_rate_kbps != 0) {
        form.rate_in = std::to_string(rule.inbound_rate_kbps);
        form.rate_out = std::to_string(rule.outbound_rate_kbps);
    }
    return form;
}

std::vector<std::string> RuleRowTexts(const storage::TrafficRule& rule) {
    const bool same = rule.first_hour == rule.last_hour;
    return {std::string(DirectionName(rule.direction)),
            std::string(RuleTypeName(rule.rule_type)),
            same ? std::string() : std::to_string(rule.first_hour),
            same ? std::string() : std::to_string(rule.last_hour),
            GetText(rule.service),
            GetText(rule.application_group),
            GetText(rule.local_network_group),
            GetText(rule.remote_network_group),
            NumberOrBlank(rule.inbound_rate_kbps),
            NumberOrBlank(rule.outbound_rate_kbps)};
}

// The loaded positions are kept as they are until the next change renumbers the rows. An open edit
// ends, because its index referred to the old rows.
void TrafficRuleList::Load(std::vector<storage::TrafficRule> rules) {
    rules_ = std::move(rules);
    editing_.reset();
}

std::string_view TrafficRuleList::Check(const storage::TrafficRule& rule) const {
    // A rate rule with marking on passes without rates.
    if (rule.rule_type == kRuleRate && rule.marking_on == 0 && rule.inbound_rate_kbps == 0 &&
        rule.outbound_rate_kbps == 0) {
        return kNoRatesText;
    }
    if (rule.first_hour > rule.last_hour) return kHoursText;
    // The row under edit is compared as well, so committing it unchanged reports a duplicate.
    for (const storage::TrafficRule& listed : rules_) {
        if (storage::TrafficRuleEqual(listed, rule)) return kDuplicateText;
    }
    return {};
}

std::string_view TrafficRuleList::Add(const storage::TrafficRule& rule) {
    // Returning before editing_ is touched leaves a failed edit open, so the user can correct the
    // form and try again.
    if (const std::string_view error = Check(rule); !error.empty()) return error;
    if (editing_) {
        rules_[*editing_] = rule;
        editing_.reset();
    } else {
        rules_.push_back(rule);
    }
    Renumber();
    return {};
}

bool TrafficRuleList::BeginEdit(std::size_t row) {
    if (row >= rules_.size()) return false;
    // A call during another edit simply switches to the new row; nothing of the earlier edit is
    // held here.
    editing_ = row;
    return true;
}

bool TrafficRuleList::Delete(std::size_t row) {
    if (editing_ || row >= rules_.size()) return false;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(row));
    Renumber();
    return true;
}

bool TrafficRuleList::MoveUp(std::size_t row) {
    if (editing_ || row == 0 || row >= rules_.size()) return false;
    std::swap(rules_[row - 1], rules_[row]);
    Renumber();
    return true;
}

bool TrafficRuleList::MoveDown(std::size_t row) {
    if (editing_ || row + 1 >= rules_.size()) return false;
    std::swap(rules_[row], rules_[row + 1]);
    Renumber();
    return true;
}

void TrafficRuleList::Renumber() {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        rules_[i].list_position = static_cast<std::uint32_t>(i);
    }
}

}  // namespace nfx::editors
