// Rule builders and the driver filter bookkeeping. The driver is the packet filter engine itself:
// its rule tables refuse a duplicate id (514) and a missing reference (513), so every command
// sequence below runs against the code that will enforce the filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "service/engine/filters/filter_rules.h"
#include "service/engine/filters/filter_translation.h"
#include "service/engine/loader/loader_support.h"

namespace nfx::engine {
namespace {

constexpr std::uint32_t kInstance = 4;

std::vector<std::uint32_t> EngineIds(std::uint8_t table) {
    std::vector<std::uint8_t> out(4 + 4 * 512);
    const std::uint32_t n =
        VxdRules_ListIds(0, table, out.data(), static_cast<std::uint32_t>(out.size()));
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 4; i + 4 <= n; i += 4) {
        ids.push_back(out[i] | std::uint32_t{out[i + 1]} << 8 | std::uint32_t{out[i + 2]} << 16 |
                      std::uint32_t{out[i + 3]} << 24);
    }
    return ids;
}

// The driver filter operations on the engine's tables of adapter 0.
class EngineDriver : public DriverFilterCommands {
public:
    ResultCode SetFilter(const FilterRule& rule, std::uint8_t placement) override {
        const std::uint8_t table = rule.direction == 0 ? 0 : 1;
        sent.push_back(rule.id);
        if (placement == 2) {
            const auto ids = EngineIds(table);
            if (std::find(ids.begin(), ids.end(), rule.reference_id) == ids.end()) {
                ADD_FAILURE() << "reference " << rule.reference_id << " of " << rule.id
                              << " is not in the driver";
            }
        }
        const auto buffer = FilterCommandBuffer(rule, placement);
        return VxdRules_Add(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 7, 8);
    }
    ResultCode DeleteFilters(const std::vector<std::uint32_t>& ids) override {
        for (const std::uint32_t id : ids) {
            deleted.push_back(id);
            if (const std::uint32_t r = VxdRules_ByIdOp(0, id, VXD_OP_DELETE, 7, 8); r != VXD_OK) {
                return r;
            }
        }
        return 0;
    }
    ResultCode QueryFilterIds(std::vector<std::uint32_t>& inbound,
                              std::vector<std::uint32_t>& outbound) override {
        ++queries;
        inbound = EngineIds(0);
        outbound = EngineIds(1);
        return 0;
    }
    // The list replacement of the system configuration.
    void SetFilterList(const FilterRuleSet& set) {
        FilterListBuffers lists = TranslateFilterLists(set);
        for (const std::uint8_t table : {std::uint8_t{0}, std::uint8_t{1}}) {
            auto& list = table == 0 ? lists.inbound : lists.outbound;
            list[0] = 0;
            list[1] = table;
            ASSERT_EQ(VxdRules_Import(list.data(), static_cast<std::uint32_t>(list.size()), 7, 8),
                      VXD_OK);
        }
    }
    std::vector<std::uint32_t> sent, deleted;
    int queries = 0;
};

FilterRule Rule(std::uint32_t id, std::uint32_t direction) {
    FilterRule r;
    r.id = id;
    r.direction = direction;
    r.action = 2;
    return r;
}

class BuildersTest : public vxd::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LoadFilterPriorities();
        registry_.SetInstanceGroups({{kInstance, 2}});
        registry_.SetGroupMembers(2, {1000, 1001});
    }
    void AddSystemRule(const FilterRule& rule, std::uint32_t group) {
        auto policy = std::make_shared<UserPolicy>(*registry_.GetSystemPolicy(kInstance));
        policy->AddRule(rule, group);
        registry_.SetSystemPolicy(kInstance, policy);
    }
    void AddUserRule(std::uint32_t user, const FilterRule& rule, std::uint32_t group) {
        registry_.EditUserPolicy(kInstance, user, [&](UserPolicy& p) { p.AddRule(rule, group); });
    }
    PolicyPtr System() { return registry_.GetSystemPolicy(kInstance); }

    ObjectRegistry registry_;
    FilterRules rules_{registry_, kInstance};
    EngineDriver driver_;
};

TEST_F(BuildersTest, NewFiltersGoBeforeTheNextLargerIdAndLargerIdsAreSentFirst) {
    // The driver holds 12 and 19.
    FilterRuleSet held;
    for (std::uint32_t id : {12u, 19u}) {
        held.inbound.push_back(id);
        held.rules[id] = Rule(id, 0);
    }
    driver_.SetFilterList(held);
    ASSERT_EQ(rules_.ResyncDriverFilters(driver_), 0u);

    FilterRuleSet set;
    for (std::uint32_t id : {11u, 13u, 25u}) {
        set.inbound.push_back(id);
        set.rules[id] = Rule(id, 0);
    }
    rules_.LinkFilterRuleSet(set);
    EXPECT_EQ(set.rules[11].reference_id, 12u);
    EXPECT_EQ(set.rules[11].placement, 2u);
    EXPECT_EQ(set.rules[13].reference_id, 19u);
    EXPECT_EQ(set.rules[13].placement, 2u);
    EXPECT_EQ(set.rules[25].reference_id, 0u) << "the largest id goes after every filter";
    EXPECT_EQ(set.rules[25].placement, 0u);
    ASSERT_EQ(rules_.SetFilterRules(set, driver_), 0u);
    EXPECT_EQ(driver_.sent, (std::vector<std::uint32_t>{25, 13, 11}));
    EXPECT_EQ(EngineIds(0), (std::vector<std::uint32_t>{11, 12, 13, 19, 25}));
}

TEST_F(BuildersTest, AFilterTheDriverHoldsIsNeverPlacedBeforeItself) {
    FilterRuleSet held;
    held.inbound = {12};
    held.rules[12] = Rule(12, 0);
    driver_.SetFilterList(held);
    ASSERT_EQ(rules_.ResyncDriverFilters(driver_), 0u);
    FilterRuleSet set;
    set.inbound = {12};
    set.rules[12] = Rule(12, 0);
    rules_.LinkFilterRuleSet(set);
    EXPECT_EQ(set.rules[12].reference_id, 0u);
    EXPECT_EQ(set.rules[12].placement, 0u);
}

TEST_F(BuildersTest, BuildersPickTheirGroupsFromTheirPolicies) {
    AddSystemRule(Rule(0x00040001, 0), 2);      // firewall
    AddSystemRule(Rule(0x000A0001, 1), 5);      // web site
    AddSystemRule(Rule(0x00FF0001, 1), 30);     // recording
    AddUserRule(1000, Rule(0x00050101, 1), 1);  // time, user 1000
    AddUserRule(1001, Rule(0x00050201, 1), 1);  // time, user 1001
    AddUserRule(1001, Rule(0x00090201, 0), 7);
    AddUserRule(2000, Rule(0x00090301, 0), 7);  // not a member of the group
    registry_.EditUserPolicy(kInstance, 1000, [](UserPolicy&) {});
    auto system = std::make_shared<UserPolicy>(*System());
    system->recorded_users = {1001};
    registry_.SetSystemPolicy(kInstance, system);

    struct Case {
        const char* name;
        std::optional<FilterRuleSet> set;
        std::vector<std::uint32_t> inbound, outbound;
    } cases[] = {
        // Ascending within each policy: the system's first, then each selected user's.
        {"system",
         rules_.BuildFilterRules(0, 0),
         {0x00040001, 0x00090201},
         {0x000A0001, 0x00FF0001, 0x00050101, 0x00050201}},
        {"firewall", rules_.BuildFilterRules(2, 0), {0x00040001}, {}},
        {"web site", rules_.BuildFilterRules(3, 0), {}, {0x000A0001}},
        {"time of 1001", rules_.BuildFilterRules(1, 1001), {}, {0x00050201}},
        {"every selected user",
         rules_.BuildFilterRules(5, 0),
         {0x00090201},
         {0x00050101, 0x00050201}},
        {"recording of a recorded user", rules_.BuildFilterRules(20, 1001), {}, {0x00FF0001}},
        {"schedule",
         rules_.BuildSchedule({0x00050201, 0x00040001, 0x12345678}),
         {0x00040001},
         {0x00050201}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.set.has_value());
        EXPECT_EQ(c.set->inbound, c.inbound);
        EXPECT_EQ(c.set->outbound, c.outbound);
    }
    EXPECT_FALSE(rules_.BuildFilterRules(20, 1000)) << "1000 is not a recorded user";
    EXPECT_FALSE(rules_.BuildFilterRules(61, 0)) << "no traffic rules";
    EXPECT_FALSE(rules_.BuildFilterRules(4, 0)) << "code 4 has no rule set";
    EXPECT_FALSE(rules_.BuildFilterRules(1, 3000)) << "no policy";
}

TEST_F(BuildersTest, InternetGroupSelectsOnlyTheCurrentUser) {
    registry_.SetInstanceGroups({{kInstance, 1}});
    registry_.SetGroupMembers(1, {1000, 1001});
    registry_.SetInstanceUser(kInstance, 1001);
    AddUserRule(1000, Rule(0x00050101, 1), 1);
    AddUserRule(1001, Rule(0x00050201, 1), 1);
    EXPECT_EQ(rules_.SelectedUsers(), (std::vector<std::uint32_t>{1001}));
    EXPECT_FALSE(rules_.BuildFilterRules(1, 1000)) << "not the current user: no set";
    const auto all = rules_.BuildFilterRules(5, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->outbound, (std::vector<std::uint32_t>{0x00050201}));
}

TEST_F(BuildersTest, ReplaceUserFiltersDeletesOneKindAndResyncs) {
    // Recording filters (kind 8: priority byte 0xFF) of two users, and a firewall filter.
    FilterRuleSet held;
    for (std::uint32_t id : {0x00040001u, 0x00FF0101u, 0x00FF0201u}) {
        held.outbound.push_back(id);
        held.rules[id] = Rule(id, 1);
    }
    driver_.SetFilterList(held);
    ASSERT_EQ(rules_.ResyncDriverFilters(driver_), 0u);

    EXPECT_EQ(rules_.ReplaceUserFilters(8, 3000, driver_), 0u);
    EXPECT_TRUE(driver_.deleted.empty()) << "a user without a policy";
    EXPECT_EQ(driver_.queries, 1) << "and no re-sync";

    EXPECT_EQ(rules_.ReplaceUserFilters(8, 0, driver_), 0u);
    EXPECT_EQ(driver_.deleted, (std::vector<std::uint32_t>{0x00FF0101, 0x00FF0201}));
    EXPECT_EQ(EngineIds(1), (std::vector<std::uint32_t>{0x00040001}));
    EXPECT_EQ(System()->driver_ids_outbound, (std::vector<std::uint32_t>{0x00040001}));
}

TEST_F(BuildersTest, FailedDriverQueryIsRaisedByTheResync) {
    class Failing : public EngineDriver {
        ResultCode QueryFilterIds(std::vector<std::uint32_t>&,
                                  std::vector<std::uint32_t>&) override {
            return 0x55;
        }
    } failing;
    SetRecordedDriverIds(registry_, kInstance, {1}, {2});
    EXPECT_THROW(rules_.ResyncDriverFilters(failing), ResultError);
    EXPECT_EQ(System()->driver_ids_inbound, (std::vector<std::uint32_t>{1})) << "ids kept";
    AddUserRule(1000, Rule(0x00050101, 0), 1);
    SetRecordedDriverIds(registry_, kInstance, {}, {});
    // The engine takes the delete of an id it does not hold as done; the failed re-sync that
    // follows is returned, not raised.
    EXPECT_EQ(rules_.ReplaceUserFilters(1, 1000, failing), 0x55u);
}

// Random policies and command sequences with fixed seeds. After every command: the engine's
// tables are ascending, each reference named with placement 2 was in the engine when it was
// named (EngineDriver checks), no add was refused, and the recorded driver ids equal the tables.
TEST_F(BuildersTest, RandomCommandSequencesKeepTheDriverOrderedAndTheRecordedIdsTrue) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        registry_.SetSystemPolicy(kInstance, std::make_shared<UserPolicy>());
        for (std::uint32_t user : {1000u, 1001u}) {
            registry_.SetUserPolicy(kInstance, user, std::make_shared<UserPolicy>());
        }
        std::mt19937 engine(seed);
        const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
        std::uint32_t sequence = 0;
        const auto next_id = [&](std::uint32_t priority, std::uint32_t slot) {
            return priority << 16 | slot << 8 | (++sequence & 0xFF);
        };
        const auto direction = [&] { return static_cast<std::uint32_t>(random() % 2); };
        // Users' time rules (kind 1, priority 5, group 1) and web rules (priority 9, group 7);
        // system firewall rules (kind 2, priority 4, group 2).
        for (int i = 0; i < 10; ++i) {
            AddSystemRule(Rule(next_id(4, 0xFE), direction()), 2);
            AddUserRule(1000, Rule(next_id(9, 1), direction()), 7);
            AddUserRule(1001, Rule(next_id(9, 2), direction()), 7);
        }
        for (int step = 0; step < 30; ++step) {
            const std::uint32_t op = random() % 3;
            if (op == 0) {
                // System configuration: the recorded ids cleared, the lists replaced.
                SetRecordedDriverIds(registry_, kInstance, {}, {});
                auto set = rules_.BuildSystem();
                FilterRuleSet lists = set ? *set : FilterRuleSet{};
                rules_.LinkFilterRuleSet(lists);
                driver_.SetFilterList(lists);
                ASSERT_EQ(rules_.ResyncDriverFilters(driver_), 0u);
            } else {
                // A user's (or the system's) rules of one kind replaced: old ones deleted,
                // new ones built, linked and set.
                const std::uint32_t user = op == 1 ? 1000 + random() % 2 : 0;
                const std::uint32_t kind = user == 0 ? 2 : 1;
                ASSERT_EQ(rules_.ReplaceUserFilters(kind, user, driver_), 0u);
                const std::uint32_t group = user == 0 ? 2 : 1;
                const std::uint32_t priority = user == 0 ? 4 : 5;
                const std::uint32_t slot = user == 0 ? 0xFE : user - 999;
                std::vector<FilterRule> fresh;
                const int count = static_cast<int>(random() % 5);
                for (int i = 0; i < count; ++i)
                    fresh.push_back(Rule(next_id(priority, slot), direction()));
                if (user == 0) {
                    auto policy = std::make_shared<UserPolicy>(*System());
                    NameRefIndex names;
                    policy->RemoveRuleGroup(group, names);
                    for (const auto& r : fresh) policy->AddRule(r, group);
                    registry_.SetSystemPolicy(kInstance, policy);
                } else {
                    registry_.EditUserPolicy(kInstance, user, [&](UserPolicy& p) {
                        NameRefIndex names;
                        p.RemoveRuleGroup(group, names);
                        for (const auto& r : fresh) p.AddRule(r, group);
                    });
                }
                auto set = user == 0 ? rules_.BuildFirewall() : rules_.BuildTime(user);
                if (set) {
                    rules_.LinkFilterRuleSet(*set);
                    ASSERT_EQ(rules_.SetFilterRules(*set, driver_), 0u);
                    ASSERT_EQ(rules_.ResyncDriverFilters(driver_), 0u);
                }
            }
            for (const std::uint8_t table : {std::uint8_t{0}, std::uint8_t{1}}) {
                const auto ids = EngineIds(table);
                EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "table " << int(table);
                EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
            }
            EXPECT_EQ(System()->driver_ids_inbound, EngineIds(0));
            EXPECT_EQ(System()->driver_ids_outbound, EngineIds(1));
        }
    }
    EXPECT_GT(driver_.sent.size(), 100u) << "the sequences set filters one by one";
    EXPECT_GT(driver_.deleted.size(), 50u);
}

}  // namespace
}  // namespace nfx::engine
