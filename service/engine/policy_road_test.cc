// The stored configuration, written as the console writes it, on its way to the packet filter
// engine: the loaders fill the policies, the system builder collects them, the translation makes
// the two list buffers and the engine's rule tables take them, refusing any id twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "service/engine/filter_list_dump.h"
#include "service/engine/filter_rules.h"
#include "service/engine/filter_translation.h"
#include "service/engine/loader_support.h"
#include "service/engine/schedule_table.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

using vxd::testing::Ip;
using vxd::testing::Packet;

// The configuration of the road: an Internet and a LAN adapter, alice with blocked sites, an
// allowed web site group, a content group, one time window and a no-access application group,
// a LAN computer group by an address range and a MAC, a firewall rule and a marking rule.
storage::testconfig::TestConfiguration RoadConfiguration() {
    auto config = storage::testconfig::BuildTestConfiguration();
    for (storage::UserRecord& user : config.users) {
        if (user.id == 1001) {
            const std::string name = user.name;
            user = storage::UserRecord{};
            user.id = 1001;
            user.name = name;
            user.kind = 1;
            user.blocked_sites = {"www.blocked.example"};
            user.allowed_site_groups = {"Homework"};
            user.web_content_groups = {"Gambling"};
            user.time_restrictions_on = 1;
            user.access_periods = {{1, 0, 8 * 256, 17 * 256 + 30}};  // Monday 08:00-17:30
            user.no_access_app_groups = {"Chat Programs"};
        }
        if (user.id == 5001) {
            user.address_entries = {{Ip(192, 168, 1, 100), Ip(192, 168, 1, 120), 0, 0}};
        }
    }
    return config;
}

class PolicyRoadTest : public vxd::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        storage::SetStreamStore(&store_);
        LoadFilterPriorities();
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(RoadConfiguration()), 0u);
    }
    void TearDown() override {
        storage::SetStreamStore(nullptr);
        for (std::uint32_t instance : {1u, 2u}) {
            ProcessUserSlots().FreeInstance(instance);
            ProcessScheduleTable().RemoveInstance(instance);
        }
        ProcessScheduleTable().SetClock(nullptr);
    }
    static void Refresh(ObjectRegistry& registry) {
        registry.SetInstanceGroups({{1, 1}, {2, 2}});
        registry.SetGroupMembers(1, {1000, 1001});
        registry.SetGroupMembers(2, {5000, 5001});
        registry.SetInstanceUser(1, 1001);
    }
    // The system configuration of an instance as its two list buffers.
    static FilterListBuffers SystemLists(ObjectRegistry& registry, std::uint32_t instance) {
        Loader loader(registry, instance);
        EXPECT_EQ(loader.LoadSystemConfiguration(), 0u);
        FilterRules rules(registry, instance);
        const auto set = rules.BuildSystem();
        EXPECT_TRUE(set.has_value());
        return set ? TranslateFilterLists(*set) : FilterListBuffers{};
    }
    // Loads both lists into the engine's tables of adapter 0.
    static void Import(FilterListBuffers lists) {
        for (const std::uint8_t table : {std::uint8_t{0}, std::uint8_t{1}}) {
            auto& list = table == 0 ? lists.inbound : lists.outbound;
            list[0] = 0;
            list[1] = table;
            ASSERT_EQ(VxdRules_Import(list.data(), static_cast<std::uint32_t>(list.size()), 7, 8),
                      VXD_OK)
                << "table " << int{table};
        }
    }
    std::size_t Delivered(const Packet& p) {
        host_.delivered().clear();
        Send(p);
        return host_.Take(p.outbound ? vxd::Side::kWire : vxd::Side::kStack).size();
    }

    storage::testing::MemoryStreamStore store_;
};

std::string Describe(const FilterListBuffers& lists) {
    std::string text;
    for (const auto* list : {&lists.inbound, &lists.outbound}) {
        for (const std::string& line : DescribeFilterList(*list)) text += line + "\n";
    }
    return text;
}

// Compares with the reviewed golden file; NFX_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& text, const std::string& name) {
    const std::string path = std::string(NFX_ENGINE_TESTDATA) + "/" + name;
    if (const char* update = std::getenv("NFX_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "run with NFX_UPDATE_GOLDEN=1 and review the difference";
}

TEST_F(PolicyRoadTest, StoredConfigurationBecomesTheEnginesRuleTables) {
    ObjectRegistry registry;
    Refresh(registry);
    const FilterListBuffers internet = SystemLists(registry, 1);
    const FilterListBuffers lan = SystemLists(registry, 2);
    ExpectGolden(Describe(internet), "policy_road_internet.txt");
    ExpectGolden(Describe(lan), "policy_road_lan.txt");

    // The engine takes every record of each adapter; a repeated id would be refused.
    Import(internet);
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
    Import(lan);

    // A fresh service reading the same stored state gives byte-identical lists.
    ProcessUserSlots().FreeInstance(1);
    ProcessUserSlots().FreeInstance(2);
    ObjectRegistry fresh;
    Refresh(fresh);
    const FilterListBuffers again = SystemLists(fresh, 1);
    EXPECT_EQ(again.inbound, internet.inbound);
    EXPECT_EQ(again.outbound, internet.outbound);
}

TEST_F(PolicyRoadTest, EngineBlocksFileSharingFromTheInternet) {
    ObjectRegistry registry;
    Refresh(registry);
    Import(SystemLists(registry, 1));
    struct Case {
        const char* name;
        bool outbound;
        std::uint8_t protocol;
        std::uint16_t local_port;
        std::size_t delivered;
    } cases[] = {
        {"inbound NetBIOS session", false, 6, 139, 0},
        {"inbound SMB over UDP", false, 17, 445, 0},
        {"inbound to another port", false, 6, 8000, 1},
        {"outbound from the NetBIOS port", true, 6, 139, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        p.outbound = c.outbound;
        p.protocol = c.protocol;
        p.local_port = c.local_port;
        p.remote_port = 40000;
        EXPECT_EQ(Delivered(p), c.delivered);
    }
}

TEST_F(PolicyRoadTest, TimeWindowFollowsTheClock) {
    ObjectRegistry registry;
    Refresh(registry);
    (void)SystemLists(registry, 1);
    const auto ids = ProcessScheduleTable().RuleIds(1, 1001);
    ASSERT_EQ(ids.size(), 2u);
    struct Case {
        WeekTime now;
        bool inside;
    } cases[] = {{{1, 9 * 256}, true},
                 {{1, 17 * 256 + 30}, true},
                 {{1, 17 * 256 + 31}, false},
                 {{2, 9 * 256}, false}};
    for (const Case& c : cases) {
        ProcessScheduleTable().SetClock([&] { return c.now; });
        std::vector<std::uint32_t> in, out;
        ASSERT_TRUE(ProcessScheduleTable().EvaluateUser(
            1, 1001, [&](std::uint32_t id) { in.push_back(id); },
            [&](std::uint32_t id) { out.push_back(id); }));
        EXPECT_EQ(in, c.inside ? ids : std::vector<std::uint32_t>{});
        EXPECT_EQ(out, c.inside ? std::vector<std::uint32_t>{} : ids);
    }
}

TEST_F(PolicyRoadTest, UserChangeReplacesOnlyThatUsersRules) {
    ObjectRegistry registry;
    Refresh(registry);
    (void)SystemLists(registry, 1);
    FilterRules rules(registry, 1);
    const auto before_system = registry.GetSystemPolicy(1)->rule_set.rules;
    const auto before = rules.BuildUser(1001);
    ASSERT_TRUE(before.has_value());

    storage::UserRecord alice;
    ASSERT_EQ(storage::GetUserRecord(1001, alice), 0u);
    alice.blocked_sites.push_back("www.another.example");
    ASSERT_EQ(alice.Save(), 0u);
    Loader loader(registry, 1);
    ASSERT_EQ(loader.LoadUserPolicy(1001), 0u);
    const auto after = rules.BuildUser(1001);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(registry.GetSystemPolicy(1)->rule_set.rules.size(), before_system.size());
    // The same ids, in the same order; only the blocked-site rule changed.
    EXPECT_EQ(after->inbound, before->inbound);
    EXPECT_EQ(after->outbound, before->outbound);
    int changed = 0;
    for (const auto& [id, rule] : after->rules) {
        if (rule.host_names != before->rules.at(id).host_names) ++changed;
    }
    EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace nfx::engine
