// The stored configuration, written as the console writes it, on its way to the packet filter
// engine: the loaders fill the policies, the system builder collects them, the translation makes
// the two list buffers and the engine's rule tables take them, refusing any id twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "service/engine/filters/filter_list_dump.h"
#include "service/engine/filters/filter_rules.h"
#include "service/engine/filters/filter_translation.h"
#include "service/engine/loader/loader_support.h"
#include "service/engine/loader/schedule_table.h"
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

// The engine tracks connections on its adapter, as the host runs it: the host test reads the
// requests of a connection, and a datagram's content test needs an entry of its own.
class PolicyRoadTest : public vxd::testing::TrackingTest {
protected:
    void SetUp() override {
        TrackingTest::SetUp();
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

    // A request for http://host/ on a fresh connection to `server` (the request line names the
    // whole URL when the server is a proxy); the frames that reached the wire.
    std::vector<vxd::Frame> Get(std::uint32_t server, const std::string& host, bool proxy) {
        Handshake(1000, 5000, server);
        Packet p;
        p.remote = server;
        p.seq = 1001;
        p.ack = 5001;
        p.tcp_flags = 0x18;
        const std::string target = proxy ? "http://" + host + "/" : "/";
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        p.payload.assign(request.begin(), request.end());
        Send(p);
        host_.Take(vxd::Side::kStack);
        return host_.Take(vxd::Side::kWire);
    }
    // The name server's answer (one A record) reaching this computer.
    void Resolve(const std::string& name, std::uint32_t address) {
        Packet p;
        p.outbound = false;
        p.protocol = 17;
        p.remote = Ip(10, 0, 0, 53);
        p.remote_port = 53;
        p.local_port = 5353;
        p.payload = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        for (std::size_t start = 0; start < name.size();) {
            const std::size_t end = std::min(name.find('.', start), name.size());
            p.payload.push_back(static_cast<std::uint8_t>(end - start));
            p.payload.insert(p.payload.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                             name.begin() + static_cast<std::ptrdiff_t>(end));
            start = end + 1;
        }
        // The question (type A, class IN), then its answer: a pointer to the name, type, class,
        // a minute to live and the address.
        const std::uint8_t tail[] = {0, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        p.payload.insert(p.payload.end(), std::begin(tail), std::end(tail));
        for (const int shift : {24, 16, 8, 0}) {
            p.payload.push_back(static_cast<std::uint8_t>(address >> shift));
        }
        ASSERT_EQ(Delivered(p), 1u);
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

// File sharing blocked both ways; the computer hidden: echo requests from outside and its own
// unreachable messages are dropped, its own pings and their replies pass.
TEST_F(PolicyRoadTest, EngineAppliesTheInternetFirewall) {
    ObjectRegistry registry;
    Refresh(registry);
    Import(SystemLists(registry, 1));
    struct Case {
        const char* name;
        bool outbound;
        std::uint8_t protocol;
        std::uint16_t local_port;           // TCP and UDP
        std::uint8_t icmp_type, icmp_code;  // ICMP
        std::size_t delivered;
    } cases[] = {
        {"inbound NetBIOS session", false, 6, 139, 0, 0, 0},
        {"inbound SMB over UDP", false, 17, 445, 0, 0, 0},
        {"inbound to another port", false, 6, 8000, 0, 0, 1},
        {"outbound from the NetBIOS port", true, 6, 139, 0, 0, 0},
        {"echo request from outside", false, 1, 0, 8, 0, 0},
        {"echo reply to our own ping", false, 1, 0, 0, 0, 1},
        {"our echo request", true, 1, 0, 8, 0, 1},
        {"our port unreachable", true, 1, 0, 3, 3, 0},
        {"our host unreachable", true, 1, 0, 3, 1, 0},
        {"our time exceeded", true, 1, 0, 11, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        p.outbound = c.outbound;
        p.protocol = c.protocol;
        p.local_port = c.local_port;
        p.remote_port = 40000;
        if (c.protocol == 1) {
            p.remote = Ip(192, 0, 2, 7);
            p.payload = {c.icmp_type, c.icmp_code, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
        }
        EXPECT_EQ(Delivered(p), c.delivered);
    }
}

TEST_F(PolicyRoadTest, EngineDecidesWebRequestsByTheUsersSites) {
    ObjectRegistry registry;
    Refresh(registry);
    Import(SystemLists(registry, 1));
    const std::uint32_t blocked = Ip(192, 0, 2, 10), school = Ip(192, 0, 2, 11);
    const std::uint32_t proxy = Ip(192, 0, 2, 12);
    Resolve("www.blocked.example", blocked);
    Resolve("www.school.example", school);
    struct Case {
        const char* name;
        std::uint32_t server;
        const char* host;
        bool through_proxy;
        bool passes;
    } cases[] = {
        {"blocked site, by the address its name resolved to", blocked, "www.blocked.example", false,
         false},
        {"blocked site, named to a proxy", proxy, "www.blocked.example", true, false},
        {"allowed site", school, "www.school.example", false, true},
        {"allowed site, named to a proxy", proxy, "www.school.example", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = Get(c.server, c.host, c.through_proxy);
        if (c.passes) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_NE(vxd::testing::Payload(frames[0]).find(c.host), std::string::npos);
        } else {
            EXPECT_TRUE(vxd::testing::Reset(frames)) << "only a reset reaches the server";
        }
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
