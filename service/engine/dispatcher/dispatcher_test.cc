// The command dispatcher through the executor, with the stored test configuration, a loader that
// files known rules, and the driver library's recording back end keeping the driver's filter
// lists: every configuration command changes exactly the filters it should, in the order the
// driver needs, and bad commands get their result codes.
#include "service/engine/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/dispatcher/testing/fake_adapters.h"
#include "service/engine/engine.h"
#include "service/engine/filters/filter_translation.h"
#include "service/engine/named_objects.h"
#include "storage/records/adapter_group.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

constexpr std::uint32_t kCheck = 0x5EED0001;
constexpr std::uint32_t kInternet = 1;  // instance of adapter group 1 in the test configuration
constexpr std::uint32_t kLan = 2;       // instance of adapter group 2
constexpr std::uint32_t kAbsent = 3;    // the stored adapter of role 3
constexpr std::uint32_t kAlice = 1001;  // group-1 user "alice"
constexpr std::uint32_t kComputers = 5001;

using nfxsdk::RecordedCall;

FilterRule MakeRule(std::uint32_t id, std::uint32_t direction, const std::string& host = "") {
    FilterRule rule;
    rule.id = id;
    rule.direction = direction;
    rule.action = 2;
    if (!host.empty()) rule.host_names.push_back(host);
    return rule;
}

// A loader that files a fixed shape of rules per operation; `web_rules` sets how many web rules
// a user gets, so a test can change a user's stored policy.
class FakeLoader final : public PolicyLoaderOperations {
public:
    ResultCode LoadSystemConfiguration(Loader& loader) override {
        ObjectRegistry& registry = loader.registry();
        const std::uint32_t instance = loader.instance();
        (void)registry.RemoveSystemPolicy(instance);
        (void)registry.GetSystemPolicy(instance);
        (void)LoadFirewall(loader);
        (void)LoadSystemWebsite(loader);
        (void)StartRecording(loader);
        const std::uint32_t group = registry.GetInstanceGroup(instance);
        const std::uint32_t current = registry.GetInstanceUser(instance);
        for (const std::uint32_t member : registry.CopyGroupMembers(group)) {
            if (registry.IsGroupMember(1, member) && member != current) continue;
            (void)registry.RemoveUserPolicy(instance, member);
            (void)LoadUserPolicy(loader, member);
        }
        return 0;
    }
    ResultCode LoadUserPolicy(Loader& loader, std::uint32_t user) override {
        ++user_loads[user];
        const std::uint32_t instance = loader.instance();
        const std::uint16_t slot = GetUserSlot(instance, user);
        const std::uint32_t out = loader.group() == 1 ? 1 : 0;
        std::uint32_t n = 0;
        const auto id = [&](std::uint32_t kind) {
            return std::uint32_t{GetRulePriority(kind, user)} << 16 | (slot + n++);
        };
        NameRefIndex& names = Factory::Instance().GetNameRefIndex();
        loader.registry().EditUserPolicy(instance, user, [&](UserPolicy& policy) {
            for (const std::uint32_t group : {1u, 7u, 400u}) policy.RemoveRuleGroup(group, names);
            policy.user_id = user;
            policy.AddRule(MakeRule(id(13), out), 1);
            FilterRule window = MakeRule(id(3), 1 - out);
            window.state = 2;
            policy.AddRule(window, 1);
            window.id = id(3);
            window.direction = out;
            policy.AddRule(window, 1);
            const int count = web_rules.contains(user) ? web_rules[user] : 2;
            for (int i = 0; i < count; ++i) {
                policy.AddRule(MakeRule(id(7), out, "site" + std::to_string(i) + ".example"), 7);
            }
            policy.AddRule(MakeRule(id(6), out), 400);
        });
        return failing_user == user ? kResultUserNotFound : 0;
    }
    ResultCode LoadUserAppControl(Loader&, std::uint32_t) override { return 0; }
    ResultCode RemoveUser(Loader& loader, std::uint32_t user) override {
        (void)loader.registry().RemoveUserPolicy(loader.instance(), user);
        return 0;
    }
    ResultCode LoadSystemFeatures(Loader&) override { return 0; }
    ResultCode LoadFirewall(Loader& loader) override {
        return System(loader, 2, 2, {MakeRule(0, 0), MakeRule(0, 1)}, firewall_rules);
    }
    ResultCode LoadSystemWebsite(Loader& loader) override {
        return System(loader, 4, 4, {MakeRule(0, 1, "blocked.example")}, true);
    }
    ResultCode LoadTrafficRules(Loader&) override { return 0; }
    ResultCode LoadRateControls(Loader&) override { return 0; }
    ResultCode StartRecording(Loader& loader) override {
        return System(loader, 30, 8, {MakeRule(0, 0)}, recording);
    }
    ResultCode StopRecording(Loader& loader) override { return System(loader, 30, 8, {}, false); }

    std::map<std::uint32_t, int> web_rules;
    std::map<std::uint32_t, int> user_loads;
    std::uint32_t failing_user = 0;
    bool firewall_rules = true;
    bool recording = false;

private:
    // Replaces a rule group of the system policy; ids count from 0 per operation.
    static ResultCode System(Loader& loader, std::uint32_t group, std::uint32_t kind,
                             std::vector<FilterRule> rules, bool filled) {
        ObjectRegistry& registry = loader.registry();
        auto policy = std::make_shared<UserPolicy>(*registry.GetSystemPolicy(loader.instance()));
        policy->RemoveRuleGroup(group, Factory::Instance().GetNameRefIndex());
        std::uint32_t n = 0;
        for (FilterRule& rule : rules) {
            if (!filled) break;
            rule.id = std::uint32_t{GetFilterPriority(kind)} << 16 | n++;
            policy->AddRule(rule, group);
        }
        registry.SetSystemPolicy(loader.instance(), std::move(policy));
        return 0;
    }
};

using testing::FakeAdapters;

class FakeApplications final : public ApplicationControl {
public:
    ResultCode ApplyApplicationFilters(Command&, std::uint32_t owner,
                                       const std::vector<std::uint32_t>& addresses,
                                       const std::vector<std::uint32_t>&) override {
        applied.push_back(owner);
        EXPECT_EQ(addresses, std::vector<std::uint32_t>{0x0A000001});
        return 0;
    }
    void ExportConnections(SharedBlockView& block) override {
        block.SetU32(block::kConnectionCount, 7);
    }
    void ReplaceTrustedApps(const storage::TrustList& list) override {
        trusted = list.records.size();
    }
    std::vector<storage::TrustRecord> TrustedAppRecords() override {
        return std::vector<storage::TrustRecord>(
            60, storage::testconfig::MakeTrustRecord("0123", "kept.exe", 1));
    }
    void ClearApplicationFilters() override {}
    void SetEnforcement(bool) override {}
    void SetOwners(const std::vector<std::uint32_t>&) override {}

    std::vector<std::uint32_t> applied;
    std::size_t trusted = 0;
};

class FakeSchedules final : public ScheduleSource {
public:
    ScheduleSplit SplitInstance(std::uint32_t) override { return split; }
    ScheduleSplit SplitUser(std::uint32_t, std::uint32_t) override { return split; }
    ScheduleSplit split;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::ResetTraceLogForTesting();
        trace_path_ = root_.path() + "/engine.log";
        common::InitTraceLog(trace_path_, 0xF, 10'000'000);
        storage::SetStreamStore(&store_);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(
                      storage::testconfig::BuildTestConfiguration()),
                  0u);
        backend_.SetFilterTableModel(true);
        ASSERT_EQ(sessions_.Open({1, 2, 3}, adapters_), 0u);
        SetEngineHost({[this](std::vector<storage::SharedAdapterEntry>&) {
                           ++table_refreshes_;
                           return true;
                       },
                       {},
                       [this](bool) { ++firewall_updates_; }});
        ASSERT_TRUE(Factory::Instance().GetSharedBlock().valid());
        backend_.ClearCalls();
    }
    void TearDown() override {
        sessions_.Close();
        SetEngineHost({});
        storage::SetStreamStore(nullptr);
        (void)Factory::Instance().Cleanup(true);
        common::ResetTraceLogForTesting();
    }
    ResultCode Run(std::uint32_t code, std::uint32_t parameter = 0, std::uint32_t group = 0,
                   std::uint32_t instance = kAllInstances) {
        CommandRequest request{group, instance, parameter, kCheck, code, 0};
        return Execute(dispatcher_, kCheck)(request);
    }
    [[nodiscard]] std::string Trace() const {
        std::ifstream file(trace_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The names of the calls for one adapter (agent calls too), in order.
    [[nodiscard]] std::vector<std::string> CallNames(int adapter) const {
        std::vector<std::string> names;
        for (const RecordedCall& call : backend_.Calls()) {
            if (call.adapter == adapter || call.adapter == -1) names.push_back(call.name);
        }
        return names;
    }
    [[nodiscard]] std::vector<RecordedCall> Calls(const std::string& name, int adapter) const {
        std::vector<RecordedCall> out;
        for (const RecordedCall& call : backend_.Calls()) {
            if (call.name == name && call.adapter == adapter) out.push_back(call);
        }
        return out;
    }
    [[nodiscard]] std::vector<std::uint32_t> Table(std::uint8_t adapter,
                                                   std::uint8_t direction) const {
        return backend_.FilterIds(adapter, direction);
    }
    [[nodiscard]] bool InTable(std::uint8_t adapter, std::uint8_t direction,
                               std::uint32_t id) const {
        const std::vector<std::uint32_t> ids = backend_.FilterIds(adapter, direction);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    [[nodiscard]] UserPolicy Policy(std::uint32_t instance, std::uint32_t user) {
        UserPolicy policy;
        (void)registry().CopyUserPolicy(instance, user, policy);
        return policy;
    }
    static ObjectRegistry& registry() { return Factory::Instance().GetObjectRegistry(); }
    // The stored configuration's loader and the process's schedule table, as in the service.
    void UseStoredPolicy() {
        dispatcher_.services().loader = nullptr;
        dispatcher_.services().schedules = nullptr;
    }
    // Adds a blocked site to the stored record of a user, as the console stores it.
    static void StoreBlockedSite(std::uint32_t user, const std::string& url) {
        storage::UserRecord record;
        ASSERT_EQ(storage::GetUserRecord(user, record), 0u);
        record.blocked_sites.push_back(url);
        ASSERT_EQ(record.Save(), 0u);
    }

    platform::ScopedStateRoot root_;
    storage::testing::MemoryStreamStore store_;
    nfxsdk::RecordingBackend backend_;
    nfxsdk::ScopedBackend installed_{backend_};
    FakeAdapters adapters_;
    testing::DriverSessions sessions_;
    FakeLoader loader_;
    FakeApplications applications_;
    FakeSchedules schedules_;
    std::string logged_on_ = "alice";
    ConfigDispatcher dispatcher_{
        DispatchServices{&adapters_, &loader_, &applications_, &schedules_,
                         [this] { return logged_on_; }, std::string(storage::kTrustFile)},
        nullptr};
    std::string trace_path_;
    int table_refreshes_ = 0;
    int firewall_updates_ = 0;
};

std::vector<std::uint32_t> Sorted(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(DispatcherTest, SystemConfigurationSetsWholeListsInTheDriversOrder) {
    schedules_.split.in_window = {};
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    // The logged-on group-1 user is current; the other group-1 user gets no policy.
    EXPECT_EQ(registry().GetInstanceUser(kInternet), kAlice);
    EXPECT_EQ(Factory::Instance().GetSharedBlock().ActiveUser().load(), kAlice);
    EXPECT_EQ(loader_.user_loads[kAlice], 1);
    EXPECT_FALSE(loader_.user_loads.contains(1000));
    EXPECT_EQ(loader_.user_loads[kComputers], 1);
    EXPECT_EQ(loader_.user_loads[kDefaultComputer], 1);
    // The first instance's session block is released when the next instance's context is made.
    EXPECT_EQ(adapters_.releases, 1);

    // Per adapter, in order: the system features' type lists, the two whole lists, the re-sync.
    // Agent calls belong to the adapter whose calls they follow; adapter 3 (role 3) gets none.
    std::map<int, std::vector<std::string>> calls;
    int adapter = -1;
    for (const RecordedCall& call : backend_.Calls()) {
        if (call.adapter >= 0) adapter = call.adapter;
        calls[adapter].push_back(call.name);
    }
    const std::vector<std::string> order = {
        "setIATList",          "setIFTList",      "setICTList",
        "setFilterList",       "setFilterList",   "queryMaxFilters",
        "queryFilterListOids", "queryMaxFilters", "queryFilterListOids"};
    EXPECT_EQ(calls[1], order);
    EXPECT_EQ(calls[2], order);
    EXPECT_FALSE(calls.contains(3));
    EXPECT_FALSE(calls.contains(-1));
    // The driver holds the system set in ascending id order, and the engine recorded it.
    for (const std::uint32_t instance : {kInternet, kLan}) {
        SCOPED_TRACE(instance);
        const auto n = static_cast<std::uint8_t>(instance);
        const PolicyPtr system = registry().GetSystemPolicy(instance);
        EXPECT_EQ(system->driver_ids_inbound, Table(n, 0));
        EXPECT_EQ(system->driver_ids_outbound, Table(n, 1));
        EXPECT_EQ(Table(n, 0), Sorted(Table(n, 0)));
        EXPECT_EQ(Table(n, 1), Sorted(Table(n, 1)));
        EXPECT_FALSE(Table(n, 1).empty());
    }
    // The user's rules are in the driver too.
    const UserPolicy alice = Policy(kInternet, kAlice);
    ASSERT_FALSE(alice.rule_set.outbound.empty());
    for (const std::uint32_t id : alice.rule_set.outbound) {
        EXPECT_TRUE(InTable(1, 1, id));
    }
    EXPECT_NE(Trace().find("Config: System configuration"), std::string::npos);
}

TEST_F(DispatcherTest, UserChangeSwapsTheListsWholeAndNoFilterIsEverMissing) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const UserPolicy before = Policy(kLan, kComputers);
    const std::vector<std::uint32_t> other_in = Policy(kLan, kDefaultComputer).rule_set.inbound;
    backend_.ClearCalls();

    loader_.web_rules[kComputers] = 3;
    ASSERT_EQ(Run(kCmdUserConfiguration, kComputers, 2), 0u);

    // No filter is deleted on its own or set one by one: each direction's list is swapped whole,
    // so the user's old rules hold until its new ones do.
    EXPECT_TRUE(Calls("deleteFilter", 2).empty());
    EXPECT_TRUE(Calls("setFilter", 2).empty());
    EXPECT_EQ(Calls("setFilterList", 2).size(), 2u);
    const UserPolicy after = Policy(kLan, kComputers);
    for (const auto& [id, rule] : after.rule_set.rules) {
        EXPECT_TRUE(InTable(2, rule.direction == 0 ? 0 : 1, id)) << std::hex << id;
    }
    EXPECT_EQ(after.rule_set.rules.size(), before.rule_set.rules.size() + 1);
    for (const std::uint32_t id : other_in) {
        EXPECT_TRUE(InTable(2, 0, id));
    }
    EXPECT_TRUE(backend_.Violations().empty());
    EXPECT_EQ(applications_.applied, std::vector<std::uint32_t>{kLan});
    const std::vector<std::uint32_t> incremental_in = Table(2, 0);
    const std::vector<std::uint32_t> incremental_out = Table(2, 1);

    // A fresh full reload of the same stored state gives the same tables in the same order.
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    EXPECT_EQ(Table(2, 0), incremental_in);
    EXPECT_EQ(Table(2, 1), incremental_out);
    const std::string trace = Trace();
    EXPECT_NE(trace.find("Config: Removing filters for sid [5001] \r\n"), std::string::npos);
    EXPECT_NE(trace.find("Config: Setting filters for sid [5001] \r\n"), std::string::npos);
}

// Each instance's system configuration logs one line with its figures: the records it set,
// which the driver's tables hold, and the sites, which grow by those a user's record gains.
TEST_F(DispatcherTest, SystemConfigurationLogsItsFiguresPerInstance) {
    UseStoredPolicy();
    struct Figures {
        std::size_t sites = 0, rules = 0, in = 0, out = 0;
        long long ms = -1;
    };
    // The figures of the last load of the instance, checked against the driver's tables.
    const auto last_load = [this](std::uint32_t instance) {
        const std::string trace = Trace();
        const std::string head =
            "Config: System configuration of instance [" + std::to_string(instance) + "] loaded: ";
        Figures f;
        const auto at = trace.rfind(head);
        EXPECT_NE(at, std::string::npos) << instance;
        if (at == std::string::npos) return f;
        EXPECT_EQ(std::sscanf(trace.c_str() + at + head.size(),
                              "%zu sites, %zu rules, %zu records inbound, %zu records outbound, "
                              "%lld ms",
                              &f.sites, &f.rules, &f.in, &f.out, &f.ms),
                  5);
        const auto adapter = static_cast<std::uint8_t>(instance);
        EXPECT_EQ(f.in, Table(adapter, 0).size()) << instance;
        EXPECT_EQ(f.out, Table(adapter, 1).size()) << instance;
        EXPECT_GE(f.rules, f.in + f.out) << instance;
        EXPECT_GE(f.ms, 0) << instance;
        return f;
    };
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const Figures internet = last_load(kInternet);
    const Figures lan = last_load(kLan);
    EXPECT_EQ(Trace().find("instance [1] loaded", Trace().find("instance [1] loaded") + 1),
              std::string::npos)
        << "one line per load";

    for (const std::string site : {"www.one.example", "two.example/path", "http://three.example"}) {
        StoreBlockedSite(5001, site);
    }
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    EXPECT_EQ(last_load(kLan).sites, lan.sites + 3);
    EXPECT_EQ(last_load(kInternet).sites, internet.sites);
}

TEST_F(DispatcherTest, AddingAnInternetUserWhoIsNotLoggedOnKeepsTheCurrentUsersFilters) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const std::vector<std::uint32_t> in = Table(1, 0);
    const std::vector<std::uint32_t> out = Table(1, 1);
    ASSERT_FALSE(Policy(kInternet, kAlice).rule_set.outbound.empty());
    backend_.ClearCalls();
    // 1000 is a group-1 user, but alice is the one logged on.
    EXPECT_EQ(Run(kCmdAddUser, 1000, 1), 0u);
    EXPECT_TRUE(Calls("deleteFilter", 1).empty());
    EXPECT_EQ(Table(1, 0), in);
    EXPECT_EQ(Table(1, 1), out);
    EXPECT_EQ(registry().GetInstanceUser(kInternet), kAlice);
}

// The stored global block is filed under ids of its own kind: Block All (40) and Enforce (41) set
// and delete ids 1 and 2 beside it, and the firewall command (2) replaces it without a clash.
TEST_F(DispatcherTest, GlobalFilteringHoldsThroughBlockAllEnforceAndTheFirewall) {
    UseStoredPolicy();
    storage::AdapterGroup internet;
    ASSERT_TRUE(internet.Load(1));
    internet.global_filtering = 1;
    ASSERT_TRUE(internet.Save());
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const std::uint32_t global_in =
        std::uint32_t{GetFilterPriority(VXD_FILTER_KIND_GLOBAL_FILTERING)} << 16;
    const std::uint32_t global_out = global_in | 1;
    const auto holds_global = [&] {
        return InTable(1, 0, global_in) && InTable(1, 1, global_out) && !InTable(1, 0, 1) &&
               !InTable(1, 1, 2);
    };
    EXPECT_TRUE(holds_global());
    EXPECT_EQ(Table(1, 0).front(), global_in) << "first of the list";
    ASSERT_EQ(Run(kCmdSuspendFiltering, 0, 1), 0u);
    EXPECT_TRUE(InTable(1, 0, 1) && InTable(1, 1, 2));
    EXPECT_EQ(Run(kCmdFirewallConfiguration, 0, 1), 0u);
    EXPECT_TRUE(InTable(1, 0, 1) && InTable(1, 1, 2)) << "Block All outlives a firewall change";
    EXPECT_TRUE(InTable(1, 0, global_in) && InTable(1, 1, global_out));
    ASSERT_EQ(Run(kCmdResumeFiltering, 0, 1), 0u);
    EXPECT_TRUE(holds_global());
    EXPECT_EQ(Run(kCmdFirewallConfiguration, 0, 1), 0u);
    EXPECT_TRUE(holds_global());
    EXPECT_EQ(Run(kCmdUserConfiguration, kAlice, 1), 0u);
    EXPECT_TRUE(holds_global());
    EXPECT_TRUE(backend_.Violations().empty());
}

TEST_F(DispatcherTest, UserCommandsForUsersWithoutFiltersHere) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    backend_.ClearCalls();
    // A group-1 user who is not logged on: nothing changes, success.
    ASSERT_EQ(Run(kCmdUserConfiguration, 1000, 1), 0u);
    EXPECT_TRUE(Calls("deleteFilter", 1).empty());
    EXPECT_TRUE(Calls("setFilter", 1).empty());
    EXPECT_EQ(Policy(kInternet, 1000).rule_set.rules.size(), 0u);
    // The same for the time and feature commands.
    EXPECT_EQ(Run(kCmdUserTimeSettings, 1000, 1), 0u);
    EXPECT_EQ(Run(kCmdUserFeaturesConfiguration, 1000, 1), 0u);
    EXPECT_TRUE(Calls("setFilter", 1).empty());
    // Adding the instance's current user is refused with 1.
    EXPECT_EQ(Run(kCmdAddUser, kAlice, 1), kResultGeneralFailure);
    // Removing a group-1 user who is not current: 1.
    EXPECT_EQ(Run(kCmdRemoveUser, 1000, 1), kResultGeneralFailure);
    EXPECT_NE(Trace().find("Execute: Configuration error [0x00000001] [General failure]"),
              std::string::npos);
}

TEST_F(DispatcherTest, RemovingTheCurrentUserLoadsTheDefaultUser) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const UserPolicy alice = Policy(kInternet, kAlice);
    ASSERT_EQ(Run(kCmdRemoveUser, kAlice, 1), 0u);
    EXPECT_EQ(registry().GetInstanceUser(kInternet), kDefaultUser);
    EXPECT_EQ(loader_.user_loads[kDefaultUser], 1);
    const UserPolicy fallback = Policy(kInternet, kDefaultUser);
    for (const std::uint32_t id : alice.rule_set.outbound) {
        if (fallback.rule_set.rules.contains(id)) continue;  // a reused slot
        EXPECT_FALSE(InTable(1, 1, id));
    }
    for (const std::uint32_t id : fallback.rule_set.outbound) {
        EXPECT_TRUE(InTable(1, 1, id));
    }
    EXPECT_NE(Trace().find("Config: Default user configuration"), std::string::npos);
}

TEST_F(DispatcherTest, SuspendAndResume) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const std::vector<std::uint32_t> in = Table(1, 0);
    // Resuming without a suspend fails at the delete with the driver library's status.
    EXPECT_EQ(Run(kCmdResumeFiltering, 0, 1), NFX_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(Run(kCmdSuspendFiltering, 0, 1), 0u);
    EXPECT_EQ(Table(1, 0).front(), 1u);
    EXPECT_EQ(Table(1, 1).front(), 2u);
    ASSERT_EQ(Run(kCmdResumeFiltering, 0, 1), 0u);
    EXPECT_EQ(Table(1, 0), in);
    for (const std::uint8_t direction : {std::uint8_t{0}, std::uint8_t{1}}) {
        const auto ids = Table(1, direction);
        EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](auto id) { return id <= 2; }), 0);
    }
    // A suspend whose inbound rule fails still tries the outbound one and reports the failure.
    backend_.ScriptResult("setFilter", 0x77, 1);
    backend_.ClearCalls();
    EXPECT_EQ(Run(kCmdSuspendFiltering, 0, 1), 0x77u);
    EXPECT_EQ(Calls("setFilter", 1).size(), 2u);
    EXPECT_EQ(Table(1, 1).front(), 2u);
}

TEST_F(DispatcherTest, CommandsAndTheirAfterSteps) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    struct Case {
        const char* name;
        std::uint32_t code;
        bool application_step, resync;
        int table_refreshes, firewall_updates;
    };
    const Case cases[] = {
        {"a code without a handler re-syncs", 7, false, true, 0, 0},
        {"another one", 63, false, true, 0, 0},
        {"start recording sets application filters", kCmdStartRecording, true, true, 0, 0},
        {"the other start does not", kCmdStartRecordingAlt, false, true, 0, 0},
        {"bind refreshes the shared table (which reports the firewall)", kCmdBindAdapter, true,
         true, 1, 1},
        {"enable does not", kCmdEnableAdapter, true, true, 0, 1},
        {"unbind only updates the firewall state", kCmdUnbindAdapter, false, false, 0, 1},
        {"rebuild sends nothing", kCmdRebuildSystemRules, false, false, 0, 0},
        {"provisioning an active adapter reads its limits", kCmdProvisionAdapter, false, false, 1,
         1},
        {"schedules without windows send nothing", kCmdApplySchedules, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        applications_.applied.clear();
        backend_.ClearCalls();
        table_refreshes_ = firewall_updates_ = 0;
        EXPECT_EQ(Run(c.code, 0, 1), 0u);
        EXPECT_EQ(!applications_.applied.empty(), c.application_step);
        EXPECT_EQ(!Calls("queryFilterListOids", 1).empty(), c.resync);
        EXPECT_EQ(table_refreshes_, c.table_refreshes);
        // Enable's own update comes from the executor's after-command step.
        EXPECT_EQ(firewall_updates_, c.firewall_updates);
    }
    // The unbind posted for one instance never calls the driver library.
    backend_.ClearCalls();
    EXPECT_EQ(Run(kCmdUnbindAdapter, 0, 1, kInternet), 0u);
    EXPECT_TRUE(backend_.Calls().empty());
}

TEST_F(DispatcherTest, DisableEmptiesTheDriverAndEnableRestoresIt) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const std::vector<std::uint32_t> in = Table(1, 0), out = Table(1, 1);
    backend_.ClearCalls();
    ASSERT_EQ(Run(kCmdDisableAdapter, 0, 1), 0u);
    EXPECT_TRUE(Table(1, 0).empty() && Table(1, 1).empty());
    EXPECT_TRUE(registry().GetSystemPolicy(kInternet)->driver_ids_outbound.empty());
    EXPECT_EQ(Calls("setInboundConnections", 1).size(), 1u);
    EXPECT_TRUE(EngineSuspended());
    ASSERT_EQ(Run(kCmdEnableAdapter, 0, 1), 0u);
    EXPECT_FALSE(EngineSuspended());
    EXPECT_EQ(Table(1, 0), in);
    EXPECT_EQ(Table(1, 1), out);
}

TEST_F(DispatcherTest, RecordingSetsAndResetsPromiscuousMode) {
    loader_.recording = true;
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    // The test configuration's Internet group records in promiscuous mode.
    EXPECT_EQ(registry().GetRecordingEntry(kInternet), std::optional<std::uint8_t>(1));
    ASSERT_EQ(Calls("setPromiscuousMode", 1).size(), 1u);
    EXPECT_EQ(Calls("setPromiscuousMode", 1)[0].arguments, "1");
    const std::uint32_t recording_id = std::uint32_t{GetFilterPriority(8)} << 16;
    EXPECT_EQ(Table(1, 0).back(), recording_id);
    ASSERT_EQ(Run(kCmdStopRecording), 0u);
    EXPECT_FALSE(registry().GetRecordingEntry(kInternet).has_value());
    EXPECT_EQ(Calls("setPromiscuousMode", 1).back().arguments, "0");
    EXPECT_FALSE(InTable(1, 0, recording_id));
    ASSERT_EQ(Run(kCmdStartRecording), 0u);
    EXPECT_TRUE(InTable(1, 0, recording_id));
    EXPECT_TRUE(registry().GetRecordingEntry(kInternet).has_value());
}

TEST_F(DispatcherTest, SchedulesSetTheStateOfTimeWindowFilters) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    std::vector<std::uint32_t> windows;
    const UserPolicy computers = Policy(kLan, kComputers);
    for (const auto& [id, rule] : computers.rule_set.rules) {
        if (((id >> 16) & 0xFF) == (GetFilterPriority(3) & 0xFF)) windows.push_back(id);
    }
    ASSERT_EQ(windows.size(), 2u);
    schedules_.split.in_window = {windows[0]};
    schedules_.split.out_of_window = {windows[1]};
    backend_.ClearCalls();
    ASSERT_EQ(Run(kCmdApplySchedules, 0, 2), 0u);
    std::map<std::uint32_t, std::uint8_t> states;
    for (const RecordedCall& call : Calls("editFilter", 2)) {
        std::uint32_t id = 0;
        std::memcpy(&id, call.bytes.data() + VXD_RECORD_BODY, 4);
        states[id] = call.bytes[11];
        EXPECT_EQ(call.bytes[2], 0);  // edit placement
    }
    // Inside the access periods the filter is suspended (2), outside it blocks (1).
    EXPECT_EQ(states, (std::map<std::uint32_t, std::uint8_t>{{windows[0], 2}, {windows[1], 1}}));
    // A user change applies the user's schedule at once.
    backend_.ClearCalls();
    ASSERT_EQ(Run(kCmdUserConfiguration, kComputers, 2), 0u);
    EXPECT_EQ(Calls("editFilter", 2).size(), 2u);
}

TEST_F(DispatcherTest, FailuresBecomeTheCommandsResult) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    // A failed outbound list: inbound set, outbound not, the library's status as the result.
    loader_.firewall_rules = false;
    const std::vector<std::uint32_t> in_before = Table(1, 0);
    const std::vector<std::uint32_t> out_before = Table(1, 1);
    backend_.ScriptResult("setFilterList", 0, 1);
    backend_.ScriptResult("setFilterList", 0x1234, 1);
    EXPECT_EQ(Run(kCmdSystemConfiguration, 0, 1), 0x1234u);
    EXPECT_EQ(Table(1, 1), out_before);
    EXPECT_NE(Table(1, 0), in_before);
    EXPECT_NE(Trace().find("Execute: Configuration error [0x00001234] [Unknown Error Code]"),
              std::string::npos);
    // A loader failure of a single-user command is reported, and the filters in force stay.
    loader_.failing_user = kComputers;
    const std::vector<std::uint32_t> lan_in = Table(2, 0);
    const std::vector<std::uint32_t> lan_out = Table(2, 1);
    backend_.ClearCalls();
    EXPECT_EQ(Run(kCmdUserConfiguration, kComputers, 2), kResultUserNotFound);
    EXPECT_TRUE(Calls("setFilterList", 2).empty());
    EXPECT_TRUE(Calls("deleteFilter", 2).empty());
    EXPECT_EQ(Table(2, 0), lan_in);
    EXPECT_EQ(Table(2, 1), lan_out);
    EXPECT_NE(Trace().find("Config: Loader operation [LoadUserPolicy] failed [0x80041022]"),
              std::string::npos);
    // An instance the driver does not list.
    adapters_.sessions.erase(1);
    EXPECT_EQ(Run(kCmdFirewallConfiguration, 0, 1), kResultInvalidCommand);
    EXPECT_NE(Trace().find("Config: Unexpected fatal exception [0x80041027]"), std::string::npos);
    // An instance the adapter store does not hold.
    EXPECT_EQ(Run(kCmdFirewallConfiguration, 0, 2, 9), kResultInvalidInstance);
}

TEST_F(DispatcherTest, EmptySystemSetEmptiesTheDriversLists) {
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    ASSERT_FALSE(Table(1, 1).empty());
    // Every rule removed from the stored configuration: the driver keeps none of the old ones.
    struct Nothing final : PolicyLoaderOperations {
        ResultCode LoadSystemConfiguration(Loader& loader) override {
            (void)loader.registry().RemoveSystemPolicy(loader.instance());
            for (const std::uint32_t user : loader.registry().CopyGroupMembers(loader.group()))
                (void)loader.registry().RemoveUserPolicy(loader.instance(), user);
            return 0;
        }
        ResultCode LoadUserPolicy(Loader&, std::uint32_t) override { return 0; }
        ResultCode LoadUserAppControl(Loader&, std::uint32_t) override { return 0; }
        ResultCode RemoveUser(Loader&, std::uint32_t) override { return 0; }
        ResultCode LoadSystemFeatures(Loader&) override { return 0; }
        ResultCode LoadFirewall(Loader&) override { return 0; }
        ResultCode LoadSystemWebsite(Loader&) override { return 0; }
        ResultCode LoadTrafficRules(Loader&) override { return 0; }
        ResultCode LoadRateControls(Loader&) override { return 0; }
        ResultCode StartRecording(Loader&) override { return 0; }
        ResultCode StopRecording(Loader&) override { return 0; }
    } nothing;
    dispatcher_.services().loader = &nothing;
    ASSERT_EQ(Run(kCmdSystemConfiguration, 0, 1), 0u);
    EXPECT_TRUE(Table(1, 0).empty());
    EXPECT_TRUE(Table(1, 1).empty());
}

TEST_F(DispatcherTest, SharedBlockCommands) {
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    // Log limits: read for groups 1 and 2 only; written only when every value is in range.
    ASSERT_EQ(Run(kCmdReadLogLimits), 0u);
    EXPECT_EQ(block.U32(block::kLogLimits), 100u);
    EXPECT_EQ(block.U32(block::kInternetBuffers + 4), 64u);
    EXPECT_EQ(block.U32(block::kLanBuffers + 8), 8u);
    block.SetU32(block::kLogLimits, 0);
    ASSERT_EQ(Run(kCmdReadLogLimits, 0, 3, kAbsent), 0u);
    EXPECT_EQ(block.U32(block::kLogLimits), 0u);
    EXPECT_EQ(Run(kCmdWriteLogLimits, 0, 1), kResultSharedData);
    EXPECT_TRUE(adapters_.written.empty());
    block.SetU32(block::kLogLimits, 64);
    EXPECT_EQ(Run(kCmdWriteLogLimits, 0, 1), 0u);
    EXPECT_EQ(adapters_.written, (std::vector<std::uint32_t>{64, 16}));
    // Connections and trusted applications through application control.
    EXPECT_EQ(Run(kCmdExportConnections, 0, 1), 0u);
    EXPECT_EQ(block.ConnectionCount(), 7u);
    EXPECT_EQ(Run(kCmdExportTrustedApps, 0, 1, kInternet), 0u);
    EXPECT_EQ(block.U32(block::kTrustCount), kTrustedAppCapacity);
    EXPECT_EQ(Run(kCmdReloadTrust, 0, 1, kInternet), 0u);
    EXPECT_GT(applications_.trusted, 0u);
    dispatcher_.services().application = nullptr;
    EXPECT_EQ(Run(kCmdExportConnections, 0, 1), kResultApplicationData);
    EXPECT_EQ(Run(kCmdReloadTrust, 0, 1, kInternet), kResultApplicationData);
}

// The stored test configuration through the policy loader itself: an incremental change of a
// user's record replaces only that user's filters, and a full reload of the same stored state
// gives the same driver lists in the same order.
TEST_F(DispatcherTest, StoredConfigurationThroughThePolicyLoader) {
    UseStoredPolicy();
    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    const std::vector<std::uint32_t> lan_in = Table(2, 0);
    const std::vector<std::uint32_t> lan_out = Table(2, 1);
    ASSERT_FALSE(lan_in.empty() && lan_out.empty());
    EXPECT_EQ(registry().GetSystemPolicy(kLan)->driver_ids_inbound, lan_in);
    const UserPolicy before = Policy(kLan, kDefaultComputer);
    ASSERT_FALSE(before.rule_set.rules.empty());

    StoreBlockedSite(kDefaultComputer, "http://www.newly-blocked.example/");
    backend_.ClearCalls();
    ASSERT_EQ(Run(kCmdUserConfiguration, kDefaultComputer, 2), 0u);

    const UserPolicy after = Policy(kLan, kDefaultComputer);
    bool names_new_site = false;
    for (const auto& [id, rule] : after.rule_set.rules) {
        for (const std::string& host : rule.host_names) {
            names_new_site = names_new_site || host == "www.newly-blocked.example";
        }
    }
    EXPECT_TRUE(names_new_site);
    // Nothing was deleted on its own; every id of the new policy is in the driver, through one
    // swap of each list.
    EXPECT_TRUE(Calls("deleteFilter", 2).empty());
    for (const auto& [id, rule] : after.rule_set.rules) {
        EXPECT_TRUE(InTable(2, rule.direction == 0 ? 0 : 1, id)) << std::hex << id;
    }
    EXPECT_EQ(Calls("setFilterList", 2).size(), 2u);
    EXPECT_TRUE(Calls("setFilter", 1).empty()) << "the Internet adapter is not touched";
    EXPECT_TRUE(backend_.Violations().empty());
    const std::vector<std::uint32_t> incremental_in = Table(2, 0);
    const std::vector<std::uint32_t> incremental_out = Table(2, 1);
    EXPECT_EQ(incremental_in, Sorted(incremental_in));
    EXPECT_EQ(incremental_out, Sorted(incremental_out));

    ASSERT_EQ(Run(kCmdSystemConfiguration), 0u);
    EXPECT_EQ(Table(2, 0), incremental_in);
    EXPECT_EQ(Table(2, 1), incremental_out);
}

// The engine as the service runs it: its thread and tasks, the start-up commands it posts to
// itself, and a change posted through the command channel.
TEST_F(DispatcherTest, EngineRunsItsStartUpCommandsAndAPostedChange) {
    UseStoredPolicy();
    EngineThread engine;
    EngineOptions options;
    options.handlers = &dispatcher_;
    options.logged_on_user = [] { return std::string("alice"); };
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(kobj::testing::WaitUntil([&block] { return block.CompletedSequence().load() == 2; },
                                         10000));
    EXPECT_EQ(block.CommandResult(), 0u);
    EXPECT_EQ(block.U32(block::kLogLimits), 100u);  // the log limits were read
    EXPECT_EQ(registry().GetInstanceUser(kInternet), kAlice);
    EXPECT_FALSE(Table(1, 1).empty());
    EXPECT_FALSE(Table(2, 0).empty());
    EXPECT_EQ(registry().GetSystemPolicy(kLan)->driver_ids_inbound, Table(2, 0));

    StoreBlockedSite(kDefaultComputer, "http://www.posted.example/");
    backend_.ClearCalls();
    ASSERT_EQ(PostConfig(2, kAllInstances, kDefaultComputer, kCmdUserConfiguration), 0u);
    EXPECT_EQ(block.CommandResult(), 0u);
    EXPECT_FALSE(Calls("setFilterList", 2).empty());
    EXPECT_TRUE(Calls("setFilterList", 1).empty());
    EXPECT_EQ(registry().GetSystemPolicy(kLan)->driver_ids_inbound, Table(2, 0));
    EXPECT_EQ(engine.Stop(), 0u);
    // The configuration task's stop removes every adapter's filters.
    EXPECT_TRUE(Table(1, 0).empty() && Table(1, 1).empty());
    EXPECT_TRUE(Table(2, 0).empty() && Table(2, 1).empty());
}

}  // namespace
}  // namespace nfx::engine
