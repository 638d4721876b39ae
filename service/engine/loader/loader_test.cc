// The policy loaders over configurations stored as the console stores them: each case stores a
// configuration, runs one loader operation and compares the rules filed in the policy.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "service/engine/loader/loader_support.h"
#include "service/engine/loader/rate_control.h"
#include "service/engine/loader/schedule_table.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

using storage::testconfig::TestConfiguration;

constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}
constexpr std::uint32_t Ports(std::uint32_t first, std::uint32_t last) {
    return first | last << 16;
}

// Every switch of the system policy's rules off.
void AdapterGroupSwitchesOff(storage::AdapterGroup& group) {
    group.hide_computer = group.block_broadcast = group.block_file_sharing = false;
    group.hide_browser_information = false;
    group.disarm_mail = group.content_encoding_off = group.active_code_off = 0;
    group.global_filtering = 0;
}

// Records what the loaders hand to application control and the host.
class RecordingServices : public LoaderServices {
public:
    void RemoveAppFilterKind(std::uint32_t kind, std::uint32_t) override {
        removed_kinds.push_back(kind);
    }
    void AddAppGroupNames(const storage::AppGroup& group, std::uint32_t) override {
        group_names.push_back(group.name);
    }
    void AddAppFilterName(const std::string& group, std::uint32_t kind,
                          const std::vector<std::uint32_t>& ids, std::uint32_t) override {
        filters[{group, kind}] = ids;
    }
    void SetPolicyAppGroup(int list, const storage::AppGroup& group) override {
        policy_lists[list].push_back(group.name);
    }
    void ClearPolicyAppGroups(int list) override { policy_lists[list].clear(); }
    std::vector<storage::NetworkGroupItem> CollectAdapterNetworks(std::uint32_t) override {
        return networks;
    }
    void ClearRecordingStreams() override { ++cleared; }
    std::vector<std::uint32_t> Filter(const std::string& group, std::uint32_t kind) {
        return filters[{group, kind}];
    }
    void SetMaxMonitorLogSize(std::uint32_t kilobytes) override { monitor_kb = kilobytes; }

    std::vector<std::uint32_t> removed_kinds;
    std::vector<std::string> group_names;
    std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint32_t>> filters;
    std::map<int, std::vector<std::string>> policy_lists;
    std::vector<storage::NetworkGroupItem> networks;
    int cleared = 0;
    std::uint32_t monitor_kb = 0;
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::SetStreamStore(&store_);
        LoadFilterPriorities();
        config_ = storage::testconfig::BuildTestConfiguration();
    }
    void TearDown() override {
        storage::SetStreamStore(nullptr);
        for (std::uint32_t instance : {1u, 2u}) {
            ProcessUserSlots().FreeInstance(instance);
            ProcessScheduleTable().RemoveInstance(instance);
        }
    }

    // Stores the configuration after the change.
    void Store(const std::function<void(TestConfiguration&)>& change = {}) {
        if (change) change(config_);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config_), 0u);
    }
    storage::UserRecord& User(std::uint32_t id) {
        for (auto& user : config_.users) {
            if (user.id == id) return user;
        }
        config_.users.emplace_back();
        config_.users.back().id = id;
        config_.users.back().name = "user " + std::to_string(id);
        config_.users.back().kind = 1;
        return config_.users.back();
    }
    // An empty record of that id and kind (replacing one of the configuration).
    storage::UserRecord& BareUser(std::uint32_t id, std::uint32_t kind) {
        storage::UserRecord& user = User(id);
        const std::string name = user.name;
        user = storage::UserRecord{};
        user.id = id;
        user.name = name;
        user.kind = kind;
        return user;
    }
    Loader MakeLoader(std::uint32_t instance) { return Loader(registry_, instance, &services_); }

    // The rules of a rule group in filing order.
    std::vector<FilterRule> Group(const PolicyPtr& policy, std::uint32_t group) {
        std::vector<FilterRule> rules;
        const auto ids = policy->rule_groups.find(group);
        if (ids == policy->rule_groups.end()) return rules;
        for (const std::uint32_t id : ids->second) rules.push_back(policy->rule_set.rules.at(id));
        return rules;
    }
    std::vector<FilterRule> UserGroup(std::uint32_t instance, std::uint32_t user,
                                      std::uint32_t group) {
        return Group(registry_.GetUserPolicy(instance, user), group);
    }
    std::vector<FilterRule> SystemGroup(std::uint32_t instance, std::uint32_t group) {
        return Group(registry_.GetSystemPolicy(instance), group);
    }

    storage::testing::MemoryStreamStore store_;
    ObjectRegistry registry_;
    RecordingServices services_;
    TestConfiguration config_;
};

// ---- system reload and ids

TEST_F(LoaderTest, SystemReloadGivesPoliciesOnlyToTheLoggedOnUserAndOtherMembers) {
    Store();
    registry_.SetInstanceGroups({{1, 1}, {2, 2}});
    registry_.SetGroupMembers(1, {1000, 1001});
    registry_.SetGroupMembers(2, {5000, 5001});
    registry_.SetInstanceUser(1, 1001);
    ASSERT_EQ(MakeLoader(1).LoadSystemConfiguration(), 0u);
    ASSERT_EQ(MakeLoader(2).LoadSystemConfiguration(), 0u);
    EXPECT_EQ(registry_.GetUserPolicy(1, 1001)->user_name, "alice");
    EXPECT_EQ(registry_.GetUserPolicy(2, 5001)->user_name, "Kids Computers");
    EXPECT_EQ(registry_.GetUserPolicy(2, 5000)->user_name, "Default Computer");
    EXPECT_EQ(registry_.RemoveUserPolicy(1, 1000), kResultUserNotFound) << "not logged on";
    EXPECT_FALSE(SystemGroup(1, 2).empty());
    EXPECT_FALSE(SystemGroup(1, 500).empty() && SystemGroup(1, 3).empty());
}

TEST_F(LoaderTest, IdsTakeTheUsersSlotAndTheKindsPriority) {
    Store();
    Loader loader = MakeLoader(1);
    ASSERT_EQ(loader.LoadUserPolicy(1000), 0u);
    ASSERT_EQ(loader.LoadUserPolicy(1001), 0u);
    ASSERT_EQ(loader.LoadUserPolicy(kDefaultComputer), 0u);
    // Access rules are the first of each user's operation; kind 13 has priority 7.
    const auto first = UserGroup(1, 1001, 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].id, 0x00070100u) << "alice is the second user: slot 1";
    const auto web = UserGroup(1, 1000, 7);
    ASSERT_FALSE(web.empty());
    EXPECT_EQ(web[0].id >> 16, 11u);
    EXPECT_EQ(web[0].id & 0xFF00u, 0u) << "the first user has slot 0";
    const auto computer = UserGroup(1, kDefaultComputer, 7);
    ASSERT_FALSE(computer.empty());
    EXPECT_EQ(computer[0].id >> 16, 0x0F0Bu) << "Default Computer: 0x0F in the top byte";
    EXPECT_EQ(computer[0].id & 0xFF00u, 0xFF00u);
}

TEST_F(LoaderTest, AUserWhoseRecordCannotBeReadGetsNoRules) {
    Store();
    Loader loader = MakeLoader(1);
    store_.SetUnavailable(storage::kGroupFile, true);
    EXPECT_NE(loader.LoadUserPolicy(1001), 0u);
    store_.SetUnavailable(storage::kGroupFile, false);
    EXPECT_TRUE(UserGroup(1, 1001, 7).empty());
    EXPECT_TRUE(UserGroup(1, 1001, 6).empty());
}

TEST_F(LoaderTest, AStoredRecordThatCannotBeReadKeepsThePolicyInForce) {
    struct Case {
        const char* name;
        std::function<void(storage::testing::MemoryStreamStore&)> damage;
        bool kept;  // the policy in force stays, and the load fails
    } cases[] = {
        {"fails its integrity check",
         [](auto& store) { store.Tamper(storage::kGroupFile, "ichu1001.dat"); }, true},
        {"cut short",
         [](auto& store) {
             std::vector<std::uint8_t> bytes = *store.Find(storage::kGroupFile, "ichu1001.dat");
             bytes.resize(bytes.size() / 2);
             store.Put(storage::kGroupFile, "ichu1001.dat", bytes);
         },
         true},
        {"gone: no record, no rules",
         [](auto& store) { (void)store.DestroyStream(storage::kGroupFile, "ichu1001.dat"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store();
        Loader loader = MakeLoader(1);
        ASSERT_EQ(loader.LoadUserPolicy(1001), 0u);
        const PolicyPtr before = registry_.GetUserPolicy(1, 1001);
        ASSERT_FALSE(before->rule_set.rules.empty());
        c.damage(store_);
        if (c.kept) {
            EXPECT_EQ(loader.LoadUserPolicy(1001), kResultRecordUnreadable);
            EXPECT_EQ(registry_.GetUserPolicy(1, 1001), before) << "the very policy in force";
        } else {
            EXPECT_EQ(loader.LoadUserPolicy(1001), 0u);
            EXPECT_FALSE(registry_.GetUserPolicy(1, 1001) != nullptr &&
                         !registry_.GetUserPolicy(1, 1001)->rule_set.rules.empty());
        }
        (void)registry_.RemoveUserPolicy(1, 1001);
    }
}

TEST_F(LoaderTest, AUserIdWithoutARecordHoldsNoSlot) {
    Store();
    Loader loader = MakeLoader(1);
    // Ids that name nobody, loaded again and again (code 5 posted for them), take no slot:
    // the next real user still gets the first one.
    for (std::uint32_t id = 7000; id < 7300; ++id) ASSERT_EQ(loader.LoadUserPolicy(id), 0u);
    ASSERT_EQ(loader.LoadUserPolicy(1001), 0u);
    const auto first = UserGroup(1, 1001, 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].id & 0xFF00u, 0u);
}

TEST_F(LoaderTest, AReloadKeepsTheUnreadableUsersPolicyAndFails) {
    Store();
    registry_.SetInstanceGroups({{1, 1}, {2, 2}});
    registry_.SetGroupMembers(2, {5000, 5001});
    ASSERT_EQ(MakeLoader(2).LoadSystemConfiguration(), 0u);
    const std::size_t rules = registry_.GetUserPolicy(2, 5001)->rule_set.rules.size();
    ASSERT_GT(rules, 0u);
    store_.Tamper(storage::kGroupFile, "ichu5001.dat");
    EXPECT_EQ(MakeLoader(2).LoadSystemConfiguration(), kResultRecordUnreadable);
    EXPECT_EQ(registry_.GetUserPolicy(2, 5001)->rule_set.rules.size(), rules);
    EXPECT_EQ(registry_.GetUserPolicy(2, 5000)->user_name, "Default Computer") << "loaded";
}

// An adapter has 255 filter slots besides the Default Computer's: the users past them get no
// rules, and the reload says so, once, and fails.
TEST_F(LoaderTest, AReloadWithMoreUsersThanSlotsFails) {
    constexpr std::uint32_t kGroups = 257;
    std::vector<std::uint32_t> members = {kDefaultComputer};
    Store([&](TestConfiguration& c) {
        (void)c;
        for (std::uint32_t g = 0; g < kGroups; ++g) {
            storage::UserRecord& group = BareUser(6000 + g, 2);
            group.address_entries = {{Ip(172, 16, 0, 1) + g, Ip(172, 16, 0, 1) + g, 0, 0}};
            group.blocked_sites = {"www.group" + std::to_string(g) + ".example"};
            members.push_back(group.id);
        }
    });
    registry_.SetInstanceGroups({{1, 1}, {2, 2}});
    registry_.SetGroupMembers(2, members);
    const std::string trace = ::testing::TempDir() + "/slots_trace.log";
    std::filesystem::remove(trace);
    common::ResetTraceLogForTesting();
    common::InitTraceLog(trace, 0xF, 10'000'000);
    EXPECT_EQ(MakeLoader(2).LoadSystemConfiguration(), kResultNoUserSlot);
    common::ResetTraceLogForTesting();
    EXPECT_FALSE(UserGroup(2, 6254, 7).empty()) << "the 255th group has the last slot";
    for (const std::uint32_t left_out : {6255u, 6256u}) {
        const PolicyPtr policy = registry_.GetUserPolicy(2, left_out);
        EXPECT_TRUE(policy == nullptr || policy->rule_set.rules.empty()) << left_out;
    }
    EXPECT_EQ(registry_.GetUserPolicy(2, kDefaultComputer)->user_name, "Default Computer");
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string line =
        "Loader: 2 users of instance 2 have no rules: the adapter's 255 filter slots are taken";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line";
    EXPECT_EQ(text.find("No filter slot left"), std::string::npos) << text;
}

// ---- web sites, content, types

TEST_F(LoaderTest, StoredWebServiceGivesTheWebPorts) {
    Store([&](TestConfiguration& c) {
        for (auto& service : c.services) {
            if (service.name == "Web") {
                service.builtin = 0;
                service.port_ranges = {Ports(3128, 3128)};
            }
        }
        BareUser(1000, 1).blocked_sites = {"www.blocked.example"};
    });
    ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
    const auto rules = UserGroup(1, 1000, 7);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].remote_ports, std::vector<std::uint32_t>{Ports(3128, 3128)});
    EXPECT_TRUE(rules[0].local_ports.empty()) << "Internet group: the remote end's ports";
    EXPECT_EQ(rules[0].direction, 1u);
}

TEST_F(LoaderTest, SiteRules) {
    struct Case {
        const char* name;
        std::vector<std::string> blocked, allowed, blocked_groups, allowed_groups;
        std::uint32_t strict;
        // group, hosts, flags, second flags
        std::vector<
            std::tuple<std::uint32_t, std::vector<std::string>, std::uint32_t, std::uint32_t>>
            rules;
    } cases[] = {
        {"host names only leave the literal flag clear",
         {"http://WWW.Blocked.example/x"},
         {},
         {},
         {},
         0,
         {{7, {"www.blocked.example"}, 8, 0}}},
        {"an address literal sets it",
         {},
         {"10.0.0.1"},
         {},
         {},
         0,
         {{6, {"10.0.0.1"}, 0x20200008, 0}}},
        {"a URL in two groups is kept twice",
         {},
         {},
         {"Games", "Arcade"},
         {},
         0,
         {{7, {"play.example.com", "play.example.com", "www.games.example"}, 8, 0}}},
        {"a missing group is skipped",
         {},
         {},
         {},
         {"Nowhere", "Homework"},
         0,
         {{6, {"www.library.example", "www.school.example"}, 0x20000008, 0}}},
        {"strict mode with no allowed site files only the marker",
         {"www.a.example"},
         {},
         {"Games"},
         {},
         1,
         {{6, {"127.0.0.1"}, 0x200008, 0x01000000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store([&](TestConfiguration& config) {
            config.url_groups.push_back({"Arcade", {"play.example.com"}});
            storage::UserRecord& user = BareUser(1000, 1);
            user.blocked_sites = c.blocked;
            user.allowed_sites = c.allowed;
            user.blocked_site_groups = c.blocked_groups;
            user.allowed_site_groups = c.allowed_groups;
            user.strict_web_access = c.strict;
        });
        ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
        std::vector<FilterRule> filed = UserGroup(1, 1000, 7);
        const auto allowed = UserGroup(1, 1000, 6);
        filed.insert(filed.end(), allowed.begin(), allowed.end());
        ASSERT_EQ(filed.size(), c.rules.size());
        for (std::size_t i = 0; i < filed.size(); ++i) {
            const auto& [group, hosts, flags, second] = c.rules[i];
            EXPECT_EQ(filed[i].host_names, hosts);
            EXPECT_EQ(filed[i].flags, flags) << std::hex << filed[i].flags;
            EXPECT_EQ(filed[i].second_flags, second);
            EXPECT_EQ(filed[i].action, group == 6 && second == 0 ? 1u : 2u);
        }
    }
}

TEST_F(LoaderTest, ContentRatingAndTypeRules) {
    Store([&](TestConfiguration& c) {
        storage::TypeGroup many{"Many", {}};
        for (int i = 0; i < 70; ++i) many.items.push_back(".T" + std::to_string(i));
        c.file_type_groups["Many"] = many;
        storage::UserRecord& user = BareUser(1000, 1);
        user.web_content_groups = {"Adult", "Missing", "Gambling"};
        user.blocked_rating_labels = {"Violence"};
        user.content_control.block_file_types = 1;
        std::strcpy(user.content_control.file_type_group, "Many");
        user.content_control.block_content_types = 1;
        std::strcpy(user.content_control.content_type_group, "Scripts");
        user.content_control.limit_download_length = 1;
        user.content_control.length_limit_kb = 100;
    });
    ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
    struct Row {
        std::uint32_t group, direction, flags, second;
        std::size_t phrases;
    } rows[] = {{22, 1, 0x80A, 0, 1},    {23, 1, 0x200080A, 0, 1},    {8, 0, 0x5208, 0, 4},
                {9, 0, 0x2005208, 0, 1}, {10, 0, 0x5408, 0, 1},       {11, 0, 0x2005408, 0, 2},
                {27, 0, 0x25208, 0, 1},  {40, 1, 0x808, 0x200000, 64}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.group);
        const auto rules = UserGroup(1, 1000, row.group);
        ASSERT_GE(rules.size(), 1u);
        EXPECT_EQ(rules[0].direction, row.direction);
        EXPECT_EQ(rules[0].flags, row.flags) << std::hex << rules[0].flags;
        EXPECT_EQ(rules[0].second_flags, row.second);
        EXPECT_EQ(rules[0].phrases.size(), row.phrases);
    }
    EXPECT_EQ(UserGroup(1, 1000, 8)[0].phrases,
              (std::vector<std::string>{"adult only", "casino", "poker", "xxx"}));
    EXPECT_EQ(UserGroup(1, 1000, 40)[0].phrases[0], ".t0") << "lower-cased";
    const auto types = UserGroup(1, 1000, 40);
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[1].phrases, std::vector<std::string>{"application/x-javascript"});
    // The limit in bytes is the block rule's allowance (record offset 1036), counted in bytes.
    EXPECT_EQ(types[2].flags, 0x5008u);
    EXPECT_EQ(types[2].extra_word4, 102400u);
}

TEST_F(LoaderTest, ATypeRuleWithoutTypesIsNotFiled) {
    struct Case {
        const char* name;
        bool content_types;
        const char* group;  // stored empty when it is "Emptied"
    } cases[] = {
        {"emptied file-type group", false, "Emptied"},
        {"deleted file-type group", false, "Gone"},
        {"emptied content-type group", true, "Emptied"},
        {"deleted content-type group", true, "Gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store([&](TestConfiguration& config) {
            config.file_type_groups["Emptied"] = storage::TypeGroup{"Emptied", {}};
            config.content_type_groups["Emptied"] = storage::TypeGroup{"Emptied", {}};
            storage::UserRecord& user = BareUser(1000, 1);
            if (c.content_types) {
                user.content_control.block_content_types = 1;
                std::strcpy(user.content_control.content_type_group, c.group);
            } else {
                user.content_control.block_file_types = 1;
                std::strcpy(user.content_control.file_type_group, c.group);
            }
        });
        ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
        // Such a rule would match every web connection of the user and refuse it.
        EXPECT_TRUE(UserGroup(1, 1000, 40).empty());
    }
}

TEST_F(LoaderTest, MembershipRulesOnlyForLanComputerGroups) {
    Store([&](TestConfiguration& c) {
        (void)c;
        BareUser(5001, 2).address_entries = {{Ip(192, 168, 1, 10), Ip(192, 168, 1, 20), 0, 0},
                                             {0, 0, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0)}};
        BareUser(kDefaultComputer, 4).address_entries = {
            {Ip(192, 168, 1, 1), Ip(192, 168, 1, 9), 0, 0}};
    });
    ASSERT_EQ(MakeLoader(2).LoadUserPolicy(5001), 0u);
    ASSERT_EQ(MakeLoader(2).LoadUserPolicy(kDefaultComputer), 0u);
    ASSERT_EQ(MakeLoader(1).LoadUserPolicy(5001), 0u);
    const auto rules = UserGroup(2, 5001, 1000);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].direction, 1u);
    EXPECT_EQ(rules[0].destination_addresses.size(), 2u);
    EXPECT_EQ(rules[0].destination_addresses[1].mask, Ip(255, 255, 0, 0));
    EXPECT_EQ(rules[1].direction, 0u);
    EXPECT_EQ(rules[1].source_addresses.size(), 2u);
    EXPECT_EQ(rules[1].id, rules[0].id + 1);
    EXPECT_EQ(rules[0].flags, 0u);
    EXPECT_TRUE(rules[0].remote_ports.empty() && rules[0].local_ports.empty());
    EXPECT_TRUE(UserGroup(2, kDefaultComputer, 1000).empty());
    EXPECT_TRUE(UserGroup(1, 5001, 1000).empty());
}

// The membership allow decides its computers' frames: it comes after every rule of the group's
// own in each direction, page rules included, and before every rule of the Default Computer's.
TEST_F(LoaderTest, MembershipRulesFollowTheGroupsOwnRules) {
    Store([&](TestConfiguration& c) {
        (void)c;
        storage::UserRecord& group = BareUser(5001, 2);
        group.address_entries = {{Ip(192, 168, 1, 10), Ip(192, 168, 1, 20), 0, 0}};
        group.blocked_sites = {"www.blocked.example"};
        group.web_content_groups = {"Adult"};
        BareUser(kDefaultComputer, 4).web_content_groups = {"Adult"};
    });
    ASSERT_EQ(MakeLoader(2).LoadUserPolicy(5001), 0u);
    ASSERT_EQ(MakeLoader(2).LoadUserPolicy(kDefaultComputer), 0u);
    const PolicyPtr group = registry_.GetUserPolicy(2, 5001);
    const PolicyPtr computer = registry_.GetUserPolicy(2, kDefaultComputer);
    ASSERT_TRUE(group && computer);
    const auto membership = UserGroup(2, 5001, 1000);
    ASSERT_EQ(membership.size(), 2u);
    for (const FilterRule& allow : membership) {
        SCOPED_TRACE(allow.direction);
        const auto& own = allow.direction == 0 ? group->rule_set.inbound : group->rule_set.outbound;
        const auto& later =
            allow.direction == 0 ? computer->rule_set.inbound : computer->rule_set.outbound;
        EXPECT_GT(own.size(), 1u) << "the group has rules of its own on this side";
        EXPECT_FALSE(later.empty());
        for (const std::uint32_t id : own) {
            if (id != allow.id) {
                EXPECT_LT(id, allow.id) << std::hex << id;
            }
        }
        for (const std::uint32_t id : later) EXPECT_GT(id, allow.id) << std::hex << id;
    }
}

// ---- erase

TEST_F(LoaderTest, ErasePasses) {
    Store([&](TestConfiguration& c) {
        c.erase_lists.push_back(storage::OpenEraseCategory("", ""));
        c.erase_lists.back().name = "Mild";
        c.erase_lists.back().erase1 = {"Darn"};
        c.app_groups["Mail Readers"].complement = 1;
        storage::UserRecord& user = BareUser(1000, 1);
        user.outgoing_erase_phrases = {"Secret"};
        user.outgoing_erase_services = {"SMTP Client", "VNC", "No Such"};
        user.outgoing_erase_app_groups = {"Browsers", "Unknown"};
        user.erase_content_groups = {"Profanity", "Mild"};
        user.incoming_erase_services = {"POP3 Client", "FTP", "VNC", "Missing"};
        user.incoming_erase_app_groups = {"Browsers", "Mail Readers", "Chat Programs"};
    });
    ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
    const auto outgoing = UserGroup(1, 1000, 24);
    ASSERT_EQ(outgoing.size(), 3u);
    EXPECT_EQ(outgoing[0].flags, 0x42108008u) << "application-bound";
    EXPECT_EQ(outgoing[0].state, 2);
    EXPECT_EQ(outgoing[0].phrases, std::vector<std::string>{"secret"});
    EXPECT_EQ(outgoing[1].flags, 0xC608u);
    EXPECT_EQ(outgoing[1].second_flags, 0x10u);
    EXPECT_EQ(outgoing[2].flags, 0x108008u);
    EXPECT_EQ(outgoing[2].local_ports.size(), 2u) << "VNC: local ports on the Internet group";
    EXPECT_EQ(outgoing[2].port_side, 1u);
    EXPECT_EQ(services_.Filter("Browsers", 24), std::vector<std::uint32_t>{outgoing[0].id});

    const auto exact = UserGroup(1, 1000, 110);
    // POP3, collected remote ports (FTP), collected local ports (VNC), three groups.
    ASSERT_EQ(exact.size(), 6u);
    EXPECT_EQ(exact[0].phrases, (std::vector<std::string>{"darn", "darn", "heck"}));
    EXPECT_EQ(exact[0].second_flags, 0x2u);
    EXPECT_EQ(exact[0].flags, 0xC608u);
    EXPECT_EQ(exact[1].second_flags, 0u);
    EXPECT_FALSE(exact[1].remote_ports.empty());
    EXPECT_TRUE(exact[1].local_ports.empty());
    EXPECT_FALSE(exact[2].local_ports.empty());
    EXPECT_EQ(exact[2].flags, 0x108008u);
    EXPECT_EQ(exact[3].second_flags, 0u);
    EXPECT_EQ(exact[4].second_flags, 0x4000u) << "only the complemented group";
    EXPECT_EQ(exact[5].second_flags, 0u);
    EXPECT_EQ(exact[3].flags, 0x40108008u);
    const auto embedded = UserGroup(1, 1000, 170);
    ASSERT_EQ(embedded.size(), 6u);
    EXPECT_EQ(embedded[0].flags, 0x200C608u);
    EXPECT_EQ(embedded[3].flags, 0x42108008u);
    EXPECT_EQ(embedded[0].phrases, std::vector<std::string>{"blast"});
    EXPECT_EQ(embedded[0].id >> 16, 17u) << "incoming erase: kind 10";
}

TEST_F(LoaderTest, OutgoingPhrasesWithoutTargetsFileNothing) {
    Store([&](TestConfiguration&) { BareUser(1000, 1).outgoing_erase_phrases = {"x"}; });
    ASSERT_EQ(MakeLoader(1).LoadUserPolicy(1000), 0u);
    EXPECT_TRUE(UserGroup(1, 1000, 24).empty());
}

TEST_F(LoaderTest, OneLoadFilesAtMost256RulesForAUser) {
    Store([&](TestConfiguration&) {
        storage::UserRecord& user = BareUser(1000, 1);
        user.outgoing_erase_phrases = {"x"};
        user.outgoing_erase_services.assign(300, "FTP");
    });
    Loader loader = MakeLoader(1);
    ASSERT_EQ(loader.LoadUserPolicy(1000), 0u);
    ASSERT_EQ(loader.LoadUserPolicy(1001), 0u);
    const auto first = UserGroup(1, 1000, 24);
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.back().id & 0xFFFFu, 0x00FFu) << "the last value of slot 0";
    const auto second = registry_.GetUserPolicy(1, 1001)->rule_set.rules;
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.begin()->first & 0xFF00u, 0x0100u) << "the next user keeps its own slot";
}

// ---- access, time windows, application control

TEST_F(LoaderTest, BlockAllForTheDefaultComputerKeepsTheExceptions) {
    services_.networks = {{Ip(192, 168, 1, 0), 0, Ip(255, 255, 255, 0)}};
    Store([&](TestConfiguration&) {
        BareUser(kDefaultComputer, 4).access_mode = 1;
        BareUser(5001, 2).access_mode = 1;
    });
    ASSERT_EQ(MakeLoader(2).LoadUserAccess(kDefaultComputer), 0u);
    ASSERT_EQ(MakeLoader(2).LoadUserAccess(5001), 0u);
    const auto rules = UserGroup(2, kDefaultComputer, 1);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].direction, 0u);
    EXPECT_EQ(rules[0].action, 2u);
    EXPECT_EQ(rules[0].second_flags, 0x100000u);
    ASSERT_EQ(rules[0].destination_addresses.size(), 3u);
    EXPECT_EQ(rules[0].destination_addresses[0].first, Ip(192, 168, 1, 0));
    EXPECT_EQ(rules[0].destination_addresses[1].first, 0xFFFFFFFFu);
    EXPECT_EQ(rules[0].destination_addresses[2].last, Ip(239, 255, 255, 255));
    const auto other = UserGroup(2, 5001, 1);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(other[0].destination_addresses.empty());
    EXPECT_EQ(other[0].second_flags, 0u);
}

TEST_F(LoaderTest, AccessModesAndTimeWindows) {
    Store([&](TestConfiguration&) {
        storage::UserRecord& user = BareUser(1000, 1);
        user.access_mode = 2;
        user.time_restrictions_on = 1;  // and no period
    });
    ASSERT_EQ(MakeLoader(1).LoadUserAccess(1000), 0u);
    const auto rules = UserGroup(1, 1000, 1);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].flags, 0x80u);
    EXPECT_EQ(rules[0].alert_value, 0u);
    EXPECT_EQ(rules[0].direction, 0u);
    EXPECT_EQ(rules[1].direction, 1u);
    EXPECT_EQ(rules[2].state, 2);
    EXPECT_EQ(rules[3].id, rules[2].id + 1);
    EXPECT_EQ(ProcessScheduleTable().RuleIds(1, 1000),
              (std::vector<std::uint32_t>{rules[2].id, rules[3].id}));
    // No period: outside every window.
    std::vector<std::uint32_t> inside;
    std::vector<std::uint32_t> outside;
    EXPECT_TRUE(ProcessScheduleTable().EvaluateUser(
        1, 1000, [&](std::uint32_t id) { inside.push_back(id); },
        [&](std::uint32_t id) { outside.push_back(id); }));
    EXPECT_TRUE(inside.empty());
    EXPECT_EQ(outside.size(), 2u);
}

// The timer's check compares the clock with the state a user's time-window filters were last put
// in, found by the timer or by the schedule command's evaluation. The command the timer posts may
// run after the clock passed a boundary, and the clock may jump (a resume, a time set) before the
// timer's next check: the check then posts the command again exactly when the clock now asks for
// another state than the filters are in.
TEST(ScheduleTableTest, TheTimersCheckComparesTheClockWithTheFiltersLastState) {
    constexpr WeekTime kMonday0759{1, 7 * 256 + 59}, kMonday0800{1, 8 * 256};
    constexpr WeekTime kMonday1730{1, 17 * 256 + 30}, kMonday1731{1, 17 * 256 + 31};
    constexpr WeekTime kMonday1732{1, 17 * 256 + 32}, kTuesday0800{2, 8 * 256};
    struct Case {
        const char* name;
        WeekTime timer, command, next_check;
        bool posts_again;
    } cases[] = {
        {"the command closed the window, the clock jumped into the next day's", kMonday1730,
         kMonday1731, kTuesday0800, true},
        {"the command opened the window, the clock jumped past its end", kMonday0759, kMonday0800,
         kMonday1731, true},
        {"the command closed the window, the clock is still past its end", kMonday1730, kMonday1731,
         kMonday1732, false},
        {"the command ran at the timer's time, the clock is in the next day's window", kMonday1730,
         kMonday1730, kTuesday0800, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleTable table;
        WeekTime now = c.timer;
        table.SetClock([&now] { return now; });
        std::vector<storage::ScheduleWindow> weekdays;
        for (std::uint8_t day = 1; day <= 5; ++day) {
            storage::ScheduleWindow window = storage::ZeroRecord<storage::ScheduleWindow>();
            window.day_of_week = day;
            window.start = 8 * 256;
            window.end = 17 * 256 + 30;
            weekdays.push_back(window);
        }
        table.SetUserWindows(1, 1001, 1, weekdays);
        table.AddRuleId(1, 1001, 7);
        ASSERT_TRUE(table.UpdateWindowStates()) << "a new user: the timer posts the command";
        now = c.command;
        const auto none = [](std::uint32_t) {};
        ASSERT_TRUE(table.EvaluateUser(1, 1001, none, none));
        now = c.next_check;
        EXPECT_EQ(table.UpdateWindowStates(), c.posts_again);
        EXPECT_FALSE(table.UpdateWindowStates()) << "nothing new at the check after";
    }
}

TEST_F(LoaderTest, ApplicationControl) {
    Store([&](TestConfiguration& c) {
        c.app_groups["Browsers"].complement = 1;
        storage::UserRecord& user = BareUser(1000, 1);
        user.full_access_app_groups = {"Browsers", "Unknown"};
        user.no_access_app_groups = {"Browsers"};
        user.full_access_services = {"VNC", "Nothing"};
    });
    ASSERT_EQ(MakeLoader(1).LoadUserAppControl(1000), 0u);
    const auto rules = UserGroup(1, 1000, 400);
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[0].flags, 0x60000000u);
    EXPECT_EQ(rules[0].second_flags, 0x4000u);
    EXPECT_EQ(rules[0].port_side, 1u);
    EXPECT_EQ(rules[0].direction, 1u);
    EXPECT_EQ(rules[1].direction, 0u);
    EXPECT_EQ(rules[2].flags, 0x20000000u);
    EXPECT_EQ(rules[2].protocol_low, 6u);
    EXPECT_EQ(rules[4].action, 2u);
    EXPECT_EQ(rules[4].flags, 0x40000000u);
    EXPECT_EQ(services_.policy_lists[0], std::vector<std::string>{"Browsers"});
    EXPECT_EQ(services_.policy_lists[1], std::vector<std::string>{"Browsers"});
    EXPECT_EQ(services_.Filter("Browsers", 401),
              (std::vector<std::uint32_t>{rules[0].id, rules[1].id}));
}

// ---- system policy

TEST_F(LoaderTest, SystemFeaturesByServerType) {
    struct Case {
        std::uint32_t server_type, group;
        std::uint8_t routing;
        std::uint32_t base;
    } cases[] = {{3, 1, 1, 8}, {3, 2, 0, 8}, {1, 1, 1, 4}, {1, 2, 1, 4}, {0, 1, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_type * 10 + c.group);
        Store([&](TestConfiguration& config) {
            config.adapter_groups[c.group - 1].server_type = c.server_type;
        });
        ASSERT_EQ(MakeLoader(c.group).LoadSystemFeatures(), 0u);
        const PolicyPtr policy = registry_.GetSystemPolicy(c.group);
        EXPECT_EQ(policy->content_types.routing, c.routing);
        EXPECT_EQ(policy->base_flags, c.base);
        EXPECT_EQ(policy->content_types.server_mode, c.base);
    }
    EXPECT_EQ(registry_.GetSystemPolicy(1)->content_types.attachment_file_types.size(), 4u);
    // Unsolicited traffic is blocked silently when alerts are on without option 0x04.
    struct Alerts {
        bool reports;
        std::uint32_t options;
        std::uint8_t silent;
    };
    for (const Alerts& alerts :
         {Alerts{true, 0x74, 0}, Alerts{true, 0x70, 1}, Alerts{false, 0x70, 0}}) {
        Store([&](TestConfiguration& c) {
            c.adapter_groups[0].alert_reports = alerts.reports;
            c.adapter_groups[0].alert_options = alerts.options;
        });
        ASSERT_EQ(MakeLoader(1).LoadSystemFeatures(), 0u);
        EXPECT_EQ(registry_.GetSystemPolicy(1)->content_types.unsolicited_silent, alerts.silent);
    }
}

TEST_F(LoaderTest, HideComputerRulesByGroup) {
    for (std::uint32_t group : {1u, 2u}) {
        SCOPED_TRACE(group);
        Store([&](TestConfiguration& c) {
            c.adapter_groups[group - 1].hide_computer = true;
            c.adapter_groups[group - 1].traffic_rules.clear();
        });
        ASSERT_EQ(MakeLoader(group).LoadFirewall(), 0u);
        const auto rules = SystemGroup(group, 2);
        ASSERT_GE(rules.size(), 2u);
        EXPECT_EQ(rules[0].content_chunks, (std::vector<std::vector<std::uint8_t>>{{8, 0}}));
        EXPECT_EQ(rules[0].direction, group == 1 ? 0u : 1u);
        EXPECT_EQ(rules[1].content_chunks, (std::vector<std::vector<std::uint8_t>>{{3}}));
        EXPECT_EQ(rules[1].direction, group == 1 ? 1u : 0u);
        EXPECT_EQ(rules[0].extra_word1, 34);
        EXPECT_EQ(rules[1].extra_word2, 1);
        EXPECT_EQ(rules[0].id & 0xFFFFu, 1u);
        EXPECT_EQ(rules[1].id & 0xFFFFu, 3u);
    }
}

TEST_F(LoaderTest, ActiveCodeOffWithAndWithoutExceptions) {
    for (const char* exceptions : {"Homework", "Nowhere"}) {
        SCOPED_TRACE(exceptions);
        Store([&](TestConfiguration& c) {
            AdapterGroupSwitchesOff(c.adapter_groups[0]);
            c.adapter_groups[0].active_code_off = 1;
            c.adapter_groups[0].active_code_group = exceptions;
        });
        ASSERT_EQ(MakeLoader(1).LoadFirewall(), 0u);
        const auto rules = SystemGroup(1, 1000);
        // web tracking, active code, four mail rules
        ASSERT_EQ(rules.size(), 6u);
        const bool found = std::string(exceptions) == "Homework";
        EXPECT_EQ(rules[1].flags, found ? 0x08005608u : 0x5608u);
        EXPECT_EQ(rules[1].second_flags, found ? 0x05000000u : 0x04000000u);
        EXPECT_EQ(rules[1].host_names.size(), found ? 2u : 0u);
        EXPECT_EQ(rules[1].direction, 0u);
        EXPECT_EQ(rules[1].alert_value, 4u);
        EXPECT_EQ(rules[5].id, rules[4].id + 1);
    }
}

TEST_F(LoaderTest, TrafficRuleLimitsAndComplements) {
    Store([&](TestConfiguration& c) {
        auto& group = c.adapter_groups[0];
        group.traffic_rules.clear();
        AdapterGroupSwitchesOff(group);
        storage::TrafficRule limited = storage::testconfig::MakeRule(2, 2, "<All>");
        limited.limit_mode = 1;
        limited.inbound_limit_kbps = 10;
        limited.outbound_limit_kbps = 20;
        group.traffic_rules.push_back(limited);
        storage::TrafficRule one_way = storage::testconfig::MakeRule(2, 1, "", "", "Not Office");
        one_way.limit_mode = 2;
        one_way.inbound_limit_kbps = 10;
        group.traffic_rules.push_back(one_way);
        group.traffic_rules.push_back(
            storage::testconfig::MakeRule(2, 1, "", "", "No Such Network"));
    });
    ASSERT_EQ(MakeLoader(1).LoadFirewall(), 0u);
    const auto rules = SystemGroup(1, 2);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].direction, 0u);
    EXPECT_EQ(rules[0].rate_bytes, 10240u);
    EXPECT_EQ(rules[0].alert_value, 5u);
    EXPECT_EQ(rules[1].rate_bytes, 20480u);
    EXPECT_EQ(rules[1].alert_value, 5u);
    EXPECT_EQ(rules[0].protocol_low, 0u);
    EXPECT_EQ(rules[0].protocol_high, 255u);
    EXPECT_EQ(rules[2].rate_bytes, 10240u);
    EXPECT_EQ(rules[2].alert_value, 0u);
    EXPECT_EQ(rules[3].rate_limit, 0u);
    EXPECT_EQ(rules[2].second_flags, 0x1000u) << "remote networks as the source";
    EXPECT_EQ(rules[3].second_flags, 0x2000u);
    EXPECT_EQ(rules[3].destination_addresses.size(), 1u);
    EXPECT_EQ(rules[0].id & 0xFFFFu, 0u);
    EXPECT_EQ(rules[3].id & 0xFFFFu, 3u);
}

TEST_F(LoaderTest, TrafficManagementMarksBySide) {
    Store([&](TestConfiguration& c) {
        storage::TrafficRule marked = storage::testconfig::MakeRule(2, 5, "", "Browsers");
        marked.marking_on = 1;
        marked.marking_code = 7;
        marked.inbound_rate_kbps = 3;
        c.traffic_rules[1] = {marked};
    });
    ASSERT_EQ(MakeLoader(2).LoadTrafficRules(), 0u);
    const auto rules = SystemGroup(2, 3);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].direction, 1u);
    EXPECT_EQ(rules[0].marking_code, 0);
    EXPECT_EQ(rules[0].flags, 0x44000000u);
    EXPECT_EQ(rules[1].marking_code, 7);
    EXPECT_EQ(rules[1].flags, 0x44400000u);
    EXPECT_EQ(rules[1].traffic_value, 3072u);
    EXPECT_EQ(rules[0].state, 2);
}

TEST_F(LoaderTest, RateControls) {
    Store();
    const auto stream = SerializeRateControlStream(
        {MakeRateControlRecord("Browsers", "application", 8),
         MakeRateControlRecord("VNC", "SERVICE", 2), MakeRateControlRecord("x", "Other", 1)},
        {});
    store_.Put(storage::kGroupFile, kRateControlStream, stream);
    ASSERT_EQ(MakeLoader(1).LoadRateControls(), 0u);
    const auto rules = SystemGroup(1, 500);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].flags, 0x44000000u);
    EXPECT_EQ(rules[0].traffic_value, 8192u);
    EXPECT_EQ(rules[2].flags, 0x04000000u);
    EXPECT_EQ(rules[3].id, (18u << 16) | 3u);
    EXPECT_EQ(services_.Filter("Browsers", 500),
              (std::vector<std::uint32_t>{rules[0].id, rules[1].id}));
}

TEST_F(LoaderTest, RecordingSelections) {
    Store([&](TestConfiguration& c) {
        auto& group = c.adapter_groups[0];
        group.recording_info = {{{"FTP"}, {"Browsers", "Chat Programs"}, {"10.0.0.1"}}};
        group.record_append = 0;
        group.record_size = 10;
    });
    ASSERT_EQ(MakeLoader(1).StartRecording(), 0u);
    const auto rules = SystemGroup(1, 30);
    ASSERT_EQ(rules.size(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].id, 0xF0FF0000u | i);
        EXPECT_EQ(rules[i].action, 4u);
        EXPECT_EQ(rules[i].host_names, std::vector<std::string>{"10.0.0.1"});
        const std::uint32_t app = i < 4 ? 0x40000000u : 0u;
        EXPECT_EQ(rules[i].flags, 0x01200040u | app | (i % 2 ? 0x08000000u : 0u));
    }
    EXPECT_EQ(services_.cleared, 1);
    EXPECT_EQ(services_.monitor_kb, 10240u);
    EXPECT_EQ(registry_.GetSystemPolicy(1)->recorded_users,
              (std::vector<std::uint32_t>{1000, 1001}));

    // A system reload (the console saving any setting, the engine starting) keeps the rules but
    // not the new recording's emptied store: what the running recording holds stays.
    ASSERT_EQ(MakeLoader(1).LoadSystemConfiguration(), 0u);
    EXPECT_EQ(SystemGroup(1, 30).size(), 6u);
    EXPECT_EQ(services_.cleared, 1);

    Store([&](TestConfiguration& c) { c.adapter_groups[0].recording_info.clear(); });
    ASSERT_EQ(MakeLoader(1).StartRecording(), 0u);
    const auto all = SystemGroup(1, 30);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].flags, 0x01000040u) << "recording everything";
    Store([&](TestConfiguration& c) { c.adapter_groups[0].record_status = 0; });
    ASSERT_EQ(MakeLoader(1).StartRecording(), 0u);
    EXPECT_TRUE(SystemGroup(1, 30).empty());
}

}  // namespace
}  // namespace nfx::engine
