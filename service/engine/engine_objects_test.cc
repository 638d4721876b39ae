// The executor over stored groups, the object registry and policy objects, the built-in tables
// and the result-code texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"
#include "protocol/engine/filter_kinds.h"
#include "service/engine/adapter_table.h"
#include "service/engine/alert_helpers.h"
#include "service/engine/command_channel.h"
#include "service/engine/dns_cache/dns_manager.h"
#include "service/engine/executor.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

constexpr std::uint32_t kCheck = 0x1234ABCD;

class RecordingHandlers final : public CommandHandlers {
public:
    ResultCode PrepareContext(std::uint32_t instance, std::uint32_t role) override {
        prepared.emplace_back(instance, role);
        return 0;
    }
    ResultCode Dispatch(std::uint32_t code, std::uint32_t) override {
        ++dispatched;
        return code == failing_code ? kResultInvalidAdapter : 0;
    }
    std::optional<FilterRuleSet> BuildFilterRules() override { return rules; }
    std::optional<FilterRuleSet> CurrentFilters(std::uint32_t) override { return rules; }
    void UpdateFilteredNames(const std::vector<std::string>& names) override {
        updated.insert(updated.end(), names.begin(), names.end());
        CommandHandlers::UpdateFilteredNames(names);
    }
    void SetApplicationOwners(const std::vector<std::uint32_t>& instances) override {
        owners = instances;
    }
    void UpdateFirewallState() override { ++firewall_updates; }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> prepared;
    int dispatched = 0;
    std::uint32_t failing_code = 0xFFFFFFFF;
    std::optional<FilterRuleSet> rules;
    std::vector<std::string> updated;
    std::vector<std::uint32_t> owners;
    int firewall_updates = 0;
};

class EngineObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::ResetTraceLogForTesting();
        trace_path_ = root_.path() + "/engine.log";
        common::InitTraceLog(trace_path_, 0xF, 10'000'000);
        storage::SetStreamStore(&store_);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(
                      storage::testconfig::BuildTestConfiguration()),
                  0u);
    }
    void TearDown() override {
        storage::SetStreamStore(nullptr);
        (void)Factory::Instance().Cleanup(true);
        common::ResetTraceLogForTesting();
    }
    [[nodiscard]] std::string Trace() const {
        std::ifstream file(trace_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    ResultCode Run(std::uint32_t group, std::uint32_t instance, std::uint32_t code,
                   std::uint32_t check = kCheck) {
        CommandRequest request{group, instance, 0, check, code, 0};
        return Execute(handlers_, kCheck)(request);
    }

    platform::ScopedStateRoot root_;
    storage::testing::MemoryStreamStore store_;
    RecordingHandlers handlers_;
    std::string trace_path_;
};

TEST(NeedsRefreshTest, CommandsThatRunWithoutReReadingTheStores) {
    const std::set<std::uint32_t> without = {21, 32, 33, 34, 51, 54, 55, 56, 62};
    for (std::uint32_t code = 0; code <= 70; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(NeedsRefresh(code), !without.contains(code));
    }
}

TEST_F(EngineObjectsTest, CommandWalksTheInstancesOfTheStoredGroups) {
    using Walk = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* name;
        std::uint32_t group, instance, code;
        Walk walk;
    };
    const Case cases[] = {
        {"every group, every instance", 0, kAllInstances, 0, {{1, 1}, {2, 2}}},
        {"one group", 2, kAllInstances, 0, {{2, 2}}},
        {"one instance runs once, with the first group", 0, 9, 0, {{9, 1}}},
        {"one instance of a given group", 2, 9, 56, {{9, 2}}},
        {"a group without adapters succeeds", 3, kAllInstances, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handlers_.prepared.clear();
        EXPECT_EQ(Run(c.group, c.instance, c.code), 0u);
        EXPECT_EQ(handlers_.prepared, c.walk);
    }
    EXPECT_NE(Trace().find("-W-"), std::string::npos);
    EXPECT_NE(Trace().find("Execute: No configured instances for the adapter group [3]"),
              std::string::npos);
}

TEST_F(EngineObjectsTest, WrongCheckWordRunsNothing) {
    EXPECT_EQ(Run(0, kAllInstances, 0, kCheck + 1), kResultInvalidCommand);
    EXPECT_EQ(handlers_.dispatched, 0);
    EXPECT_NE(Trace().find("Execute: Invalid command"), std::string::npos);
}

TEST_F(EngineObjectsTest, FailedCommandSkipsItsAfterStepAndLogsItsText) {
    EXPECT_EQ(Run(1, kAllInstances, kCmdEnableAdapter), 0u);
    EXPECT_EQ(handlers_.firewall_updates, 1);
    handlers_.failing_code = kCmdEnableAdapter;
    EXPECT_EQ(Run(1, kAllInstances, kCmdEnableAdapter), kResultInvalidAdapter);
    EXPECT_EQ(handlers_.firewall_updates, 1);
    EXPECT_NE(Trace().find("Execute: Configuration error [0x80041008] [Invalid adapter]"),
              std::string::npos);
}

TEST_F(EngineObjectsTest, RefreshRebuildsInstancesGroupsAndMembers) {
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    EXPECT_EQ(registry.GetInstanceGroup(7), 0u);  // unknown: entered with 0
    EXPECT_EQ(registry.ListGroupInstances(0), std::vector<std::uint32_t>{7});
    EXPECT_EQ(Run(1, kAllInstances, kCmdSystemConfiguration), 0u);
    EXPECT_EQ(registry.ListGroupInstances(1), std::vector<std::uint32_t>{1});
    EXPECT_EQ(registry.GetInstanceGroup(3), 3u);
    EXPECT_EQ(registry.CopyGroupMembers(1), (std::vector<std::uint32_t>{1000, 1001}));
    EXPECT_TRUE(registry.IsGroupMember(2, 5001));
    EXPECT_FALSE(registry.IsGroupMember(1, 5001));
    EXPECT_EQ(handlers_.owners, std::vector<std::uint32_t>{1});
    EXPECT_EQ(GetFilterPriority(2), 4u);
}

TEST_F(EngineObjectsTest, HostNamesAreCountedAcrossRuleSets) {
    FilterRuleSet rules;
    FilterRule rule;
    rule.id = 5;
    rule.host_names = {"a.example", "b.example", "uncached.example"};
    rules.rules[5] = rule;
    handlers_.rules = rules;
    // Names whose cached records the drivers took enter the index; one with nothing cached
    // does not, and is offered again with the next rule set.
    for (const char* cached : {"a.example", "b.example"}) {
        NfxDnsARecord record{};
        std::strncpy(record.host_name, cached, sizeof record.host_name - 1);
        record.address_count = 1;
        record.addresses[0] = 0x0100000a;
        Factory::Instance().GetDnsManager().AddRecords(std::span(&record, 1));
    }
    std::vector<std::string> sent;
    SetFilteredRecordLoader([&sent](const NfxDnsARecord& record) {
        sent.emplace_back(record.host_name);
        return true;
    });
    NameRefIndex& names = Factory::Instance().GetNameRefIndex();
    EXPECT_EQ(Run(1, 1, kCmdApplySchedules), 0u);
    EXPECT_EQ(handlers_.updated,
              (std::vector<std::string>{"a.example", "b.example", "uncached.example"}));
    EXPECT_EQ(sent, (std::vector<std::string>{"a.example", "b.example"}));
    handlers_.updated.clear();
    EXPECT_EQ(Run(2, 2, kCmdApplySchedules), 0u);  // known names: one more reference each
    EXPECT_EQ(handlers_.updated, std::vector<std::string>{"uncached.example"});
    SetFilteredRecordLoader({});
    EXPECT_FALSE(names.Contains("uncached.example"));
    EXPECT_EQ(names.Count("a.example"), 2u);
    EXPECT_EQ(Run(1, 1, kCmdUnbindAdapter), 0u);  // releases the instance's current names
    EXPECT_EQ(names.Count("a.example"), 1u);
    EXPECT_EQ(Run(2, 2, kCmdUnbindAdapter), 0u);
    EXPECT_FALSE(names.Contains("a.example"));
}

// The alert helpers over the process's registry and DNS cache: which instance and texts an
// application-control alert gets, whose policy a filter belongs to, and cached names.
TEST_F(EngineObjectsTest, AlertHelpersNameInstancesUsersAndHosts) {
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    struct Raised {
        std::uint32_t instance, code, address, port;
        std::string text1, text2, text3;
    };
    std::vector<Raised> raised;
    SetEngineAlertSink([&](std::uint8_t instance, std::uint8_t code, std::uint32_t address,
                           std::uint16_t port, std::string_view t1, std::string_view t2,
                           std::string_view t3) {
        raised.push_back(
            {instance, code, address, port, std::string(t1), std::string(t2), std::string(t3)});
    });
    const std::string long_path(300, 'p');
    registry.SetInstanceGroups({{3, 2}});
    RaiseBlockedConnectionAlert(0x0100000A, 0x0A0200C0, 1025, 80, "/usr/bin/fetch", "fetch");
    registry.SetInstanceGroups({{3, 2}, {5, 1}, {6, 1}});
    RaiseApplicationAlert(215, 0x0A0200C0, 1025, 80, long_path, "fetch");
    registry.SetInstanceGroups({});
    RaiseApplicationAlert(216, 0, 7, 8, "/lib/parent", "fetch");
    SetEngineAlertSink({});
    RaiseApplicationAlert(216, 0, 7, 8, "/lib/parent", "fetch");  // no sink: goes nowhere
    ASSERT_EQ(raised.size(), 3u);
    // name, second port (213) or the text (cut to 256), first port; address kept, port 0
    EXPECT_EQ(raised[0].instance, 3u) << "no Internet adapter: the first LAN adapter";
    EXPECT_EQ(raised[0].code, 213u);
    EXPECT_EQ(raised[0].address, 0x0A0200C0u);
    EXPECT_EQ(raised[0].port, 0u);
    EXPECT_EQ(raised[0].text1 + "|" + raised[0].text2 + "|" + raised[0].text3, "fetch|80|1025");
    EXPECT_EQ(raised[1].instance, 5u) << "the first Internet adapter";
    EXPECT_EQ(raised[1].text2, long_path.substr(0, 256));
    EXPECT_EQ(raised[2].instance, 0u);
    EXPECT_EQ(raised[2].text2 + "|" + raised[2].text3, "/lib/parent|7");

    // Instance 5 is on the Internet side (group 1), instance 3 on the LAN (group 2). User 2001
    // logs on to this PC (a member of group 1) and is active on instance 5 only.
    registry.SetInstanceGroups({{3, 2}, {5, 1}});
    registry.SetGroupMembers(1, {2001});
    registry.SetGroupMembers(2, {2001, 2002, 2003});
    registry.SetInstanceUser(5, 2001);
    registry.SetInstanceUser(3, 1000);
    const auto policy = [](std::uint32_t user, std::string name, std::uint32_t in,
                           std::uint32_t out) {
        auto p = std::make_shared<UserPolicy>();
        p->user_id = user;
        p->user_name = std::move(name);
        p->driver_ids_inbound = {in};
        p->driver_ids_outbound = {out};
        return p;
    };
    registry.SetUserPolicy(5, 2001, policy(2001, "alice", 0x10, 0x11));
    registry.SetUserPolicy(3, 2001, policy(2001, "alice", 0x20, 0x21));
    registry.SetUserPolicy(3, 2002, policy(2002, "bob", 0x30, 0x31));
    registry.SetUserPolicy(3, 2003, policy(2003, "carol", 0x30, 0x41));
    struct Case {
        std::uint32_t instance, filter;
        const char* user;  // null: none
        int list;
    };
    const Case cases[] = {
        {5, 0x10, "alice", 0}, {5, 0x11, "alice", 1},
        {5, 0x31, nullptr, 0},  // group 1: only the active user's policy
        {3, 0x20, nullptr, 0},  // a user of this PC who is not active on the LAN adapter
        {3, 0x31, "bob", 1},   {3, 0x30, "bob", 0},    // members in order: the first that holds it
        {3, 0x41, "carol", 1}, {9, 0x10, nullptr, 0},  // an instance of no group
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.instance << " " << c.filter);
        const auto found = GetRuleCategoryText(c.instance, c.filter);
        ASSERT_EQ(found.has_value(), c.user != nullptr);
        if (found) {
            EXPECT_EQ(found->user_name, c.user);
            EXPECT_EQ(found->list, c.list);
        }
    }

    NfxDnsARecord record{};
    record.address_count = 2;
    std::strcpy(record.host_name, "www.example.test");
    record.addresses[0] = 0x0A0200C0;  // 192.0.2.10
    record.addresses[1] = 0xFFFFFFFF;
    Factory::Instance().GetDnsManager().AddRecords(std::span(&record, 1));
    EXPECT_EQ(ResolveAddressName(0xC000020A), "www.example.test");
    EXPECT_EQ(ResolveAddressName(0xC000020B), std::nullopt);
    EXPECT_EQ(ResolveAddressName(0xFFFFFFFF), std::nullopt) << "broadcast is never a host";
    EXPECT_EQ(ResolveAddressName(0), std::nullopt);
}

// Each factory holds an engine's whole state: what one engine set is not seen while another one
// is installed, and is found again when it is back.
TEST(EngineStateTest, TwoFactoriesShareNothing) {
    Factory& own = Factory::Instance();
    Factory first;
    Factory second;
    int first_alerts = 0;
    Factory::Install(first);
    ASSERT_EQ(&Factory::Instance(), &first);
    LoadFilterPriorities();
    SetEngineAlertSink([&](std::uint8_t, std::uint8_t, std::uint32_t, std::uint16_t,
                           std::string_view, std::string_view,
                           std::string_view) { ++first_alerts; });
    SetFilteredRecordLoader([](const NfxDnsARecord&) { return true; });
    Factory::Instance().GetObjectRegistry().SetInstanceUser(4, 1002);
    Factory::Instance().suspended().store(true);
    ConfiguratorReady::Instance().Open();

    Factory::Install(second);
    ASSERT_EQ(&Factory::Instance(), &second);
    const NfxDnsARecord record{};
    EXPECT_EQ(GetFilterPriority(VXD_FILTER_KIND_GLOBAL_FILTERING), 0);
    RaiseApplicationAlert(216, 0, 7, 8, "/lib/parent", "fetch");
    EXPECT_EQ(first_alerts, 0);
    EXPECT_FALSE(LoadFilteredRecord(record));
    EXPECT_NE(Factory::Instance().GetObjectRegistry().GetInstanceUser(4), 1002u);
    EXPECT_FALSE(EngineSuspended());
    EXPECT_FALSE(ConfiguratorReady::Instance().available());

    Factory::Remove(first);  // out of order: the latest one still installed stays
    EXPECT_EQ(&Factory::Instance(), &second);
    Factory::Remove(second);
    EXPECT_EQ(&Factory::Instance(), &own);

    Factory::Install(first);
    EXPECT_EQ(GetFilterPriority(VXD_FILTER_KIND_GLOBAL_FILTERING), 1);
    RaiseApplicationAlert(216, 0, 7, 8, "/lib/parent", "fetch");
    EXPECT_EQ(first_alerts, 1);
    EXPECT_TRUE(LoadFilteredRecord(record));
    EXPECT_EQ(Factory::Instance().GetObjectRegistry().GetInstanceUser(4), 1002u);
    EXPECT_TRUE(EngineSuspended());
    EXPECT_TRUE(ConfiguratorReady::Instance().available());
    ConfiguratorReady::Instance().Close();
    Factory::Remove(first);
}

TEST(ObjectRegistryTest, PoliciesAreCreatedSwappedAndRemoved) {
    NameRefIndex names;
    ObjectRegistry registry(&names);
    EXPECT_EQ(registry.GetInstanceUser(4), 1000u);
    registry.SetInstanceUser(4, 1002);
    EXPECT_EQ(registry.GetInstanceUser(4), 1002u);

    const PolicyPtr empty = registry.GetUserPolicy(4, 1002);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rule_set.rules.empty());
    FilterRule rule;
    rule.id = 0x10;
    rule.direction = 1;
    rule.host_names = {"x.example"};
    names.AddNames(rule.host_names);
    registry.EditUserPolicy(4, 1002, [&rule](UserPolicy& policy) { policy.AddRule(rule, 7); });
    // A reader that held the old policy still sees it whole; the registry has the new one.
    EXPECT_TRUE(empty->rule_set.rules.empty());
    const PolicyPtr edited = registry.GetUserPolicy(4, 1002);
    EXPECT_EQ(edited->rule_set.outbound, std::vector<std::uint32_t>{0x10});
    EXPECT_EQ(edited->rule_groups.at(7), std::vector<std::uint32_t>{0x10});
    UserPolicy copy;
    EXPECT_EQ(registry.CopyUserPolicy(4, 1002, copy), 0u);
    EXPECT_EQ(copy.rule_set.rules.at(0x10).host_names, rule.host_names);

    EXPECT_EQ(registry.RemoveUserPolicy(4, 1003), kResultUserNotFound);
    EXPECT_EQ(registry.RemoveUserPolicy(5, 1002), kResultUserNotFound);
    EXPECT_EQ(registry.RemoveUserPolicy(4, 1002), 0u);
    EXPECT_FALSE(names.Contains("x.example"));
    EXPECT_EQ(registry.RemoveSystemPolicy(4), kResultAdapterNotFound);
    (void)registry.GetSystemPolicy(4);
    EXPECT_EQ(registry.RemoveSystemPolicy(4), 0u);
}

TEST(ObjectRegistryTest, RemovingARuleGroupReleasesItsNames) {
    NameRefIndex names;
    UserPolicy policy;
    FilterRule a;
    a.id = 1;
    a.host_names = {"shared.example"};
    FilterRule b = a;
    b.id = 2;
    b.direction = 1;
    names.AddNames(a.host_names);
    names.AddNames(b.host_names);
    policy.AddRule(a, 1);
    policy.AddRule(b, 2);
    policy.RemoveRuleGroup(1, names);
    EXPECT_TRUE(names.Contains("shared.example"));
    EXPECT_TRUE(policy.rule_set.inbound.empty());
    EXPECT_EQ(policy.rule_set.outbound, std::vector<std::uint32_t>{2});
    policy.RemoveRuleGroup(2, names);
    EXPECT_FALSE(names.Contains("shared.example"));
    policy.RemoveRuleGroup(9, names);  // absent: nothing
}

TEST(UserSlotTest, ThreeHundredUsersGetDistinctSlotsUntilNoneIsLeft) {
    common::ResetTraceLogForTesting();
    platform::ScopedStateRoot root;
    const std::string trace = root.path() + "/slots.log";
    common::InitTraceLog(trace, 0xF, 10'000'000);
    UserSlots slots;
    EXPECT_EQ(slots.GetUserSlot(1, 5000), std::optional<std::uint16_t>(0xFF00));
    std::set<std::uint16_t> seen;
    int refused = 0;
    for (std::uint32_t user = 1; user <= 300; ++user) {
        const auto slot = slots.GetUserSlot(1, user);
        if (!slot) {
            ++refused;
            continue;
        }
        EXPECT_NE(*slot, 0xFF00);  // never the default computer's
        EXPECT_TRUE(seen.insert(*slot).second) << "slot " << *slot << " handed out twice";
    }
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(refused, 45);
    EXPECT_EQ(slots.GetUserSlot(1, 2), std::optional<std::uint16_t>(256));  // kept
    slots.FreeUserSlot(1, 2);
    EXPECT_EQ(slots.GetUserSlot(1, 299), std::optional<std::uint16_t>(256));  // freed slot reused
    EXPECT_EQ(slots.GetUserSlot(2, 7), std::optional<std::uint16_t>(0));      // per instance
    std::ifstream file(trace);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("-E-"), std::string::npos);
    EXPECT_NE(text.str().find("FilterRules: No filter slot left on adapter [1] for user [256]"),
              std::string::npos);
    common::ResetTraceLogForTesting();
}

TEST(NameRefIndexTest, CountsNeverWrap) {
    NameRefIndex names;
    const std::vector<std::string> one = {"h.example"};
    for (int i = 0; i < 70000; ++i) names.AddNames(one);  // past a 16-bit count
    EXPECT_EQ(names.Count("h.example"), 70000u);
    for (int i = 0; i < 69999; ++i) names.ReleaseNames(one);
    EXPECT_TRUE(names.Contains("h.example"));
    names.ReleaseNames(one);
    EXPECT_FALSE(names.Contains("h.example"));
    names.ReleaseNames(one);  // absent: nothing
}

TEST(FilterRuleTest, DefaultsAndCopies) {
    FilterRule rule;
    EXPECT_EQ(rule.protocol_high, 255u);
    EXPECT_EQ(rule.min_packet_length, 54);
    EXPECT_EQ(rule.max_packet_length, 1500);
    EXPECT_EQ(rule.state, 1);
    EXPECT_EQ(rule.placement, 1u);
    EXPECT_EQ(rule.id, 0u);
    EXPECT_TRUE(rule.host_names.empty());
    rule.host_names = {"a"};
    rule.local_ports = {80 | 81u << 16};
    rule.u16_values = {3};
    rule.id = 9;
    FilterRule copy(rule);
    FilterRule assigned;
    assigned = rule;
    for (const FilterRule* r : {&copy, &assigned}) {
        EXPECT_EQ(r->host_names, rule.host_names);
        EXPECT_EQ(r->local_ports, rule.local_ports);
        EXPECT_EQ(r->u16_values, rule.u16_values);
        EXPECT_EQ(r->id, 9u);
    }
    rule.Reset();
    EXPECT_TRUE(rule.host_names.empty());
    EXPECT_EQ(rule.protocol_high, 255u);

    const FilterRule inbound = SuspendRule(0);
    const FilterRule outbound = SuspendRule(1);
    EXPECT_EQ(inbound.id, 1u);
    EXPECT_EQ(inbound.direction, 0u);
    EXPECT_EQ(outbound.id, 2u);
    EXPECT_EQ(outbound.direction, 1u);
    EXPECT_EQ(outbound.action, 2u);
    EXPECT_EQ(outbound.flags, 0x10000080u);

    ContentTypeList list;
    EXPECT_EQ(list.default_file_types.size(), 10u);
    EXPECT_EQ(list.default_file_types.front(), "pdf");
    EXPECT_EQ(list.default_content_types.back(), "application/x-www-url-encode");
    list.attachment_file_types = {"exe"};
    ContentTypeList other;
    CopyContentTypeList(list, other);
    EXPECT_EQ(other.attachment_file_types, list.attachment_file_types);
}

TEST(LogLimitRequestTest, ValuesOutsideTheirRangesAreRefused) {
    std::vector<std::byte> bytes(kServiceSharedBlockSize + 8);
    auto* start = bytes.data();
    while (reinterpret_cast<std::uintptr_t>(start) % 8 != 0) ++start;
    SharedBlockView block(std::span<std::byte>(start, kServiceSharedBlockSize));
    ASSERT_TRUE(block.valid());
    struct Case {
        const char* name;
        std::uint32_t group;
        std::uint32_t logs[3];
        std::uint32_t buffers[3];
        bool accepted;
    };
    const Case cases[] = {
        {"in range", 1, {32, 1'000'000, 10'000}, {16, 61, 8}, true},
        {"LAN group", 2, {100, 100, 100}, {128, 131'101, 128}, true},
        {"group 0", 0, {100, 100, 100}, {16, 61, 16}, false},
        {"log limit below 32", 1, {31, 100, 100}, {16, 61, 16}, false},
        {"log limit that would overflow 32 bits in bytes",
         1,
         {100, 4'194'304, 100},
         {16, 61, 16},
         false},
        {"meter buffer too large", 1, {100, 100, 100}, {16, 131'102, 16}, false},
        {"packet buffer below 8", 2, {100, 100, 100}, {16, 61, 7}, false},
        {"alert buffer of 0", 1, {100, 100, 100}, {0, 61, 16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t buffers = c.group == 2 ? block::kLanBuffers : block::kInternetBuffers;
        for (std::size_t i = 0; i < 3; ++i) {
            block.SetU32(block::kLogLimits + 4 * i, c.logs[i]);
            block.SetU32(buffers + 4 * i, c.buffers[i]);
        }
        const auto request = ReadLogLimitRequest(block, c.group);
        ASSERT_EQ(request.has_value(), c.accepted);
        if (request) {
            EXPECT_EQ(request->LogBytes(1), std::uint64_t{c.logs[1]} * 1024u);
            EXPECT_EQ(request->buffers[1], c.buffers[1]);
        }
    }
}

TEST(SharedBlockViewTest, IndicesAndCountsReadBackAreClamped) {
    std::vector<std::byte> bytes(kServiceSharedBlockSize + 8);
    auto* start = bytes.data();
    while (reinterpret_cast<std::uintptr_t>(start) % 8 != 0) ++start;
    SharedBlockView block(std::span<std::byte>(start, kServiceSharedBlockSize));
    block.InitialiseNew(42);
    block.SetU32(block::kAdapterCapacityField, 100000);
    block.SetU32(block::kAdapterCount, 100000);
    block.SetU32(block::kConnectionCount, 9999);
    EXPECT_EQ(block.AdapterCapacity(), 255u);
    EXPECT_EQ(block.AdapterCount(), 255u);
    EXPECT_EQ(block.ConnectionCount(), 512u);
    block.SetGroupWord(254, 1);
    block.SetGroupWord(255, 1);  // no such word: the next field stays
    EXPECT_EQ(block.GroupWord(254), 1u);
    EXPECT_EQ(block.GroupWord(255), 0u);
    EXPECT_EQ(block.U32(block::kActivityCapacityField), 512u);
    EXPECT_FALSE(SharedBlockView(std::span<std::byte>(start, 1000)).valid());
}

TEST(TablesTest, PrioritiesAndServicePorts) {
    LoadFilterPriorities();
    const std::pair<std::uint32_t, std::uint16_t> priorities[] = {
        {17, 1}, {15, 3}, {2, 4}, {8, 0xF0FF}, {18, 19}, {14, 0}, {0, 0}};
    for (const auto& [kind, priority] : priorities) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(GetFilterPriority(kind), priority);
    }
    EXPECT_EQ(GetRulePriority(2, 1001), 4);
    EXPECT_EQ(GetRulePriority(2, 5000), 0x0F04);
    EXPECT_EQ(ServiceCategoryName(12), "Proxy");
    EXPECT_EQ(GetServicePortRanges(1, nullptr),
              (std::vector<std::uint32_t>{80u | 81u << 16, 8080u | 8081u << 16}));
    EXPECT_EQ(GetServicePortRanges(0, nullptr).size(), 15u);
    const std::vector<std::uint32_t> own = {21u | 21u << 16};
    EXPECT_EQ(GetServicePortRanges(4, &own), own);
    EXPECT_TRUE(GetServicePortRanges(13, nullptr).empty());
}

TEST(ResultCodeTest, TextsBelongToTheirCodes) {
    const std::pair<ResultCode, std::string_view> cases[] = {
        {0, "Success"},
        {1, "General failure"},
        {0x80041011, "Activate feature controls failed"},
        {0x80041010, "Load feature controls failed"},
        {0x80041002, "Unknown Error Code"},
        {0x80041029, "Unknown Error Code"},
        {0x80041027, "Invalid command specified"},
        {0x80041028, "Configuration wait failed"},
        {0x80041001, "Not implemented"},
        {0xC0000001, "Unknown Error Code"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(GetErrorText(code), text);
    }
    EXPECT_NO_THROW(CheckResult(0));
    try {
        CheckResult(0x80041021);
        FAIL();
    } catch (const ResultError& e) {
        EXPECT_EQ(e.code(), 0x80041021u);
    }
}

}  // namespace
}  // namespace nfx::engine
