/*
 * Tests the path from form to record to list, mostly by changing single fields of one valid rate
 * form. They pin the byte layout of the stored record, the order and messages of the checks, the
 * row numbers after each kind of change, and the way back from a record to the form. Each test
 * builds its own list or record, so they do not depend on one another.
 */
#include "console/editors/core/traffic/traffic_rules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/testing/state_root_environment.h"

namespace nfx::editors {
namespace {

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

// A form that passes the checks on an empty list. The local network keeps its default "<All>", and
// "32k" shows that text after the leading digits is ignored.
TrafficForm RateForm() {
    TrafficForm form;
    form.direction = kDirectionBoth;
    form.rule_type = kRuleRate;
    form.from_hour = 8;
    form.to_hour = 18;
    form.service = "Web";
    form.application_group = "Browsers";
    form.remote_network = "Office";
    form.marking_on = true;
    form.marking_code = 0x48;
    form.rate_in = "64";
    form.rate_out = "32k";
    return form;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with an empty record.
storage::TrafficRule Rule(const TrafficForm& form) {
    std::string_view error;
    const auto rule = RuleFromForm(form, error);
    EXPECT_TRUE(rule.has_value()) << error;
    return rule.value_or(storage::TrafficRule{});
}

TEST(TrafficRules, RecordIsTheGoldenLayout) {
    TrafficRuleList list;
    ASSERT_EQ(list.Add(Rule(RateForm())), "");
    // Bytes not set below must be zero, including the rest of each text field. The four text
    // fields start 255 bytes apart: 6, 261, 516 and 771.
    std::uint8_t golden[1049] = {};
    golden[0] = 2;
    golden[1] = 5;
    // The hours take two bytes each, low byte first, so the high bytes at 3 and 5 stay zero.
    golden[2] = 8;
    golden[4] = 18;
    std::memcpy(golden + 6, "Web", 3);
    std::memcpy(golden + 261, "Browsers", 8);
    std::memcpy(golden + 516, "<All>", 5);
    std::memcpy(golden + 771, "Office", 6);
    golden[1026] = 1;
    golden[1027] = 0x48;
    golden[1037] = 64;
    golden[1041] = 32;
    golden[1045] = 0;  // position: row 0
    std::uint8_t bytes[sizeof(storage::TrafficRule)];
    static_assert(sizeof bytes == 1049);
    std::memcpy(bytes, &list.rules()[0], sizeof bytes);
    for (std::size_t i = 0; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], golden[i]) << "offset " << i;

    EXPECT_EQ(RuleRowTexts(list.rules()[0]),
              (std::vector<std::string>{"Both", "Rate", "8", "18", "Web", "Browsers", "<All>",
                                        "Office", "64", "32"}));
}

TEST(TrafficRules, AddChecksInOrder) {
    TrafficRuleList list;
    TrafficForm base = RateForm();
    base.marking_on = false;
    ASSERT_EQ(list.Add(Rule(base)), "");
    struct Case {
        const char* name;
        void (*change)(TrafficForm&);
        std::string_view message;
    };
    // Each change starts from the unmarked base rule with hours 8 to 18. The text "x" has no
    // leading digits, so both rates become 0 and only the marking lets that rule pass.
    const Case cases[] = {
        {"rate rule without rates", [](TrafficForm& f) { f.rate_in = f.rate_out = ""; },
         kNoRatesText},
        {"rate rule without rates but marked",
         [](TrafficForm& f) {
             f.rate_in = f.rate_out = "x";
             f.marking_on = true;
         },
         ""},
        {"hours the wrong way", [](TrafficForm& f) { f.from_hour = 19; }, kHoursText},
        {"equal hours are all day", [](TrafficForm& f) { f.from_hour = f.to_hour = 5; }, ""},
        {"same rule again", [](TrafficForm&) {}, kDuplicateText},
        {"another remote network", [](TrafficForm& f) { f.remote_network = "Home"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficForm form = base;
        c.change(form);
        // A fresh copy holds just the base rule, so a rule added by one case cannot make a later
        // one a duplicate.
        TrafficRuleList copy = list;
        EXPECT_EQ(copy.Add(Rule(form)), c.message);
        EXPECT_EQ(copy.rules().size(), c.message.empty() ? 2u : 1u);
    }
    TrafficForm all_day = base;
    all_day.from_hour = all_day.to_hour = 5;
    const storage::TrafficRule rule = Rule(all_day);
    // The braces make a plain copy, since EXPECT_EQ takes its arguments by reference.
    EXPECT_EQ(std::uint32_t{rule.first_hour}, 0u);
    EXPECT_EQ(std::uint32_t{rule.last_hour}, 0u);
    EXPECT_EQ(RuleRowTexts(rule)[2], "");

    TrafficForm unchosen = base;
    unchosen.rule_type.reset();
    std::string_view error;
    EXPECT_FALSE(RuleFromForm(unchosen, error).has_value());
    EXPECT_EQ(error, kNoChoiceText);
    TrafficForm long_name = base;
    // The field has 255 bytes, one of them for the terminator: 255 characters are refused and 254
    // fit.
    long_name.service = std::string(255, 's');
    EXPECT_FALSE(RuleFromForm(long_name, error).has_value());
    long_name.service.resize(254);
    EXPECT_TRUE(RuleFromForm(long_name, error).has_value());
}

TEST(TrafficRules, PositionsFollowTheRowsAfterEveryChange) {
    TrafficRuleList list;
    for (const char* service : {"a", "b", "c", "d"}) {
        TrafficForm form = RateForm();
        form.service = service;
        ASSERT_EQ(list.Add(Rule(form)), "");
    }
    // Writes each row as service name and position, so one string checks both the order and the
    // numbering.
    const auto order = [&] {
        std::string out;
        for (const auto& rule : list.rules()) {
            out += rule.service;
            out += std::to_string(rule.list_position);
        }
        return out;
    };
    EXPECT_EQ(order(), "a0b1c2d3");
    EXPECT_TRUE(list.Delete(1));
    EXPECT_EQ(order(), "a0c1d2");
    EXPECT_TRUE(list.MoveUp(2));
    EXPECT_EQ(order(), "a0d1c2");
    EXPECT_FALSE(list.MoveUp(0));
    EXPECT_FALSE(list.MoveDown(2));
    EXPECT_TRUE(list.MoveDown(0));
    EXPECT_EQ(order(), "d0a1c2");

    // Editing: an unchanged commit is a duplicate and the edit goes on; a changed one keeps the
    // row.
    ASSERT_TRUE(list.BeginEdit(1));
    EXPECT_FALSE(list.Delete(0));
    const TrafficForm shown = FormFromRule(list.rules()[1]);
    EXPECT_EQ(shown.rate_out, "32");
    // The rule is built anew from the form and has not been numbered, yet it matches row 1: the
    // duplicate check does not count the position.
    EXPECT_EQ(list.Add(Rule(shown)), kDuplicateText);
    EXPECT_EQ(list.editing(), 1u);
    TrafficForm changed = shown;
    changed.service = "e";
    EXPECT_EQ(list.Add(Rule(changed)), "");
    EXPECT_FALSE(list.editing().has_value());
    EXPECT_EQ(order(), "d0e1c2");
}

// An empty inbound rate is stored as 0 and comes back as "0", because the outbound rate is not
// zero.
TEST(TrafficRules, OutOnlyRuleOpensWithBothRates) {
    TrafficForm form = RateForm();
    form.rate_in = "";
    const TrafficForm shown = FormFromRule(Rule(form));
    EXPECT_EQ(shown.rate_in, "0");
    EXPECT_EQ(shown.rate_out, "32");
    EXPECT_EQ(RuleTypeNames(false).size(), 1u);
    EXPECT_EQ(DirectionNames(false)[0].name, "Both");
    EXPECT_EQ(RuleTypeName(9), "");
}

}  // namespace
}  // namespace nfx::editors
