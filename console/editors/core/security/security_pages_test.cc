// The security, system configuration and trust list logic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/testing/state_root_environment.h"
#include "console/editors/core/security/internet_security.h"
#include "console/editors/core/security/trust_list.h"
#include "console/editors/core/system/system_config.h"
#include "protocol/service/shared_block.h"

namespace nfx::editors {
namespace {

// Added before main runs, so that googletest sets the environment up ahead of the first test;
// googletest also takes over the object and deletes it at the end.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

TEST(InternetSecurity, PromptOffStoresItsFixedValuesAndCommandsFollowTheBits) {
    storage::AdapterGroup group;
    // A prompt of 30 seconds that answers Allow, with learning set but component trust clear, a
    // pair that loading must show as learning off.
    group.trust_settings = {1, 1, 30, kAnswerAllow, 0, 0, 1};
    InternetSecurityValues values = LoadInternetSecurity(group);
    EXPECT_TRUE(values.prompt);
    EXPECT_EQ(values.timeout, 30u);
    EXPECT_FALSE(values.answer_block);
    EXPECT_FALSE(values.component_learning);  // without component trust

    const InternetSecurityValues before = values;
    values.prompt = false;
    ASSERT_TRUE(ApplyInternetSecurity(values, group));
    EXPECT_EQ(std::uint32_t{group.trust_settings.prompt_timeout}, 5u);
    EXPECT_EQ(std::uint32_t{group.trust_settings.timeout_action}, 0xFFFFFFFFu);
    EXPECT_EQ(std::uint32_t{group.trust_settings.component_learning}, 0u);
    // 0xFFFFFFFF contains the blocking bits of 0x2A, and the prompt is off in any case, so the
    // answer reads back as Block.
    const InternetSecurityValues reopened = LoadInternetSecurity(group);
    EXPECT_EQ(reopened.timeout, 5u);
    EXPECT_TRUE(reopened.answer_block);

    values.prompt = true;
    // 121 is the first value past the limit and 120 the last one allowed; the copy shows that the
    // refused call wrote nothing.
    values.timeout = 121;
    storage::AdapterGroup unchanged = group;
    EXPECT_FALSE(ApplyInternetSecurity(values, group));
    EXPECT_TRUE(group.SameStoredSettings(unchanged));
    values.timeout = 120;
    EXPECT_TRUE(ApplyInternetSecurity(values, group));
    // answer_block is still false from the first load, so switching the prompt on again stores
    // kAnswerAllow in place of the 0xFFFFFFFF left by the Apply with the prompt off.
    EXPECT_EQ(std::uint32_t{group.trust_settings.timeout_action}, 1u);

    // block_unsolicited is not among the values that call for the firewall command, so the list
    // stays at one entry until hide_computer differs too.
    InternetSecurityValues after = before;
    after.block_unsolicited = true;
    EXPECT_EQ(InternetSecurityCommands(before, after), std::vector<std::uint32_t>{4});
    after.hide_computer = true;
    EXPECT_EQ(InternetSecurityCommands(before, after), (std::vector<std::uint32_t>{4, 2}));
}

// Zeroed first, so the MAC is empty until a test fills it in and no stray bytes differ between
// records. The cases below use role 0 for never assigned, 1 and 2 for the two sides and 3 for
// unchecked.
storage::AdapterRecord Adapter(std::uint32_t instance, std::uint32_t role) {
    auto record = storage::ZeroRecord<storage::AdapterRecord>();
    record.instance = instance;
    std::snprintf(record.name, sizeof record.name, "eth%u", instance);
    record.role = role;
    return record;
}

TEST(ApplyConfigPlan, CommandsPerInstanceMatchedById) {
    using Plan = ApplyConfigPlan;
    // The pairs in add are instance and role. An added adapter is expected in update as well,
    // while one that changes sides appears in update alone and one that goes away in remove alone.
    struct Case {
        const char* name;
        std::vector<storage::AdapterRecord> applied, edited;
        std::vector<std::uint32_t> remove;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> add;
        std::vector<std::uint32_t> update;
    };
    const Case cases[] = {
        {"unchanged", {Adapter(1, 1), Adapter(2, 2)}, {Adapter(1, 1), Adapter(2, 2)}, {}, {}, {}},
        {"Internet adapter unchecked",
         {Adapter(1, 1), Adapter(2, 2)},
         {Adapter(1, 3), Adapter(2, 2)},
         {1},
         {},
         {}},
        {"never-assigned adapter checked", {Adapter(1, 0)}, {Adapter(1, 1)}, {}, {{1, 1}}, {1}},
        {"moved to the other side", {Adapter(1, 1)}, {Adapter(1, 2)}, {}, {}, {1}},
        {"checked then unchecked before Apply", {Adapter(1, 0)}, {Adapter(1, 3)}, {}, {}, {}},
        {"a new adapter, lists of other lengths",
         {Adapter(1, 1)},
         {Adapter(1, 1), Adapter(4, 2)},
         {},
         {{4, 2}},
         {4}},
        {"a vanished adapter", {Adapter(1, 1), Adapter(2, 2)}, {Adapter(2, 2)}, {1}, {}, {}},
        {"reordered lists",
         {Adapter(1, 1), Adapter(2, 0)},
         {Adapter(2, 2), Adapter(1, 1)},
         {},
         {{2, 2}},
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan plan = MakeApplyConfigPlan(c.applied, c.edited);
        EXPECT_EQ(plan.remove, c.remove);
        EXPECT_EQ(plan.add, c.add);
        EXPECT_EQ(plan.update, c.update);
    }
    auto with_mac = Adapter(3, 1);
    const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    std::memcpy(with_mac.mac, mac, sizeof mac);
    EXPECT_EQ(AdapterDisplayText(with_mac), "eth3 [3] [00-1A-2B-3C-4D-5E]");
    // An all-zero MAC leaves out the second bracket.
    EXPECT_EQ(AdapterDisplayText(Adapter(7, 0)), "eth7 [7]");
    // 40 is held to 15, 0 falls back to the second argument, and 3 passes unchanged.
    EXPECT_EQ(HistoryDays(40, 10), 15u);
    EXPECT_EQ(HistoryDays(0, 10), 10u);
    EXPECT_EQ(HistoryDays(3, 10), 3u);
}

// An independent digest to compare with: the tool prints 32 hex digits before the file name. The
// result is empty when the pipe does not open or yields no line.
std::string Md5sum(const std::string& path) {
    std::string out;
    FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[128];
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out = buffer;
    ::pclose(pipe);
    return out.substr(0, 32);
}

TEST(TrustList, AddTrustEntryAndVerifyAgreeWithMd5sum) {
    const std::string folder = ::testing::TempDir() + "trust_list";
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/Tool";
    // The temporary stream closes at the end of the statement, so the text is written out before
    // AddTrustEntry reads the file.
    std::ofstream(program) << "first build";
    TrustList list;
    ASSERT_TRUE(list.AddTrustEntry(program, kTrustAllowed));
    ASSERT_TRUE(list.AddTrustEntry(program, kTrustDenied));  // same digest: replaced
    ASSERT_EQ(list.records().size(), 1u);
    // A copy, since later calls change the list while the old digest is still needed below.
    const storage::TrustRecord first = list.records()[0];
    EXPECT_EQ(TrustKey(first), Md5sum(program));
    EXPECT_STREQ(first.name, "Tool");
    EXPECT_EQ(first.state, kTrustDenied);
    EXPECT_EQ(first.further_states[0], 4);
    EXPECT_TRUE(VerifyTrustDigest(first));

    // A path that differs in case is another file on Linux.
    const std::string other = folder + "/tool";
    std::ofstream(other) << "another program";
    ASSERT_TRUE(list.AddTrustEntry(other, kTrustAsk));
    EXPECT_EQ(list.records().size(), 2u);

    std::ofstream(program) << "second build";  // a newer build replaces the old entry
    EXPECT_FALSE(VerifyTrustDigest(first));
    ASSERT_TRUE(list.AddTrustEntry(program, kTrustAsk));
    // The path was already listed, so its record is replaced and the count stays at 2; no record
    // keeps the old key.
    ASSERT_EQ(list.records().size(), 2u);
    for (const auto& record : list.records()) {
        EXPECT_TRUE(VerifyTrustDigest(record)) << record.path;
        EXPECT_NE(TrustKey(record), TrustKey(first));
    }
    EXPECT_TRUE(list.modified());
    EXPECT_FALSE(list.AddTrustEntry(folder + "/missing", kTrustAsk));

    storage::TrustRecord odd = first;
    // Three characters cannot match a 32-digit digest.
    std::strcpy(odd.key, "abc");
    EXPECT_FALSE(VerifyTrustDigest(odd));
}

TEST(TrustList, BlockTableIsClampedAndItsTextsTerminated) {
    std::vector<std::uint8_t> block(engine::kServiceSharedBlockSize, 0);
    const auto put_count = [&](std::uint32_t count) {
        // memcpy, because the count's place in a byte vector need not be aligned for a direct
        // store.
        std::memcpy(block.data() + engine::block::kTrustCount, &count, sizeof count);
    };
    for (std::size_t i = 0; i < engine::kTrustedAppCapacity; ++i) {
        // Records lie 1598 bytes apart. The key at 1560 gets 32 digits and a terminator and
        // differs per record, which the Merge checks below rely on.
        std::uint8_t* record = block.data() + engine::block::kTrust + i * 1598;
        std::memset(record, 'x', 1598);  // no terminator anywhere
        std::snprintf(reinterpret_cast<char*>(record) + 1560, 33, "%032zx", i);
    }
    // The count claims 1000, but the table holds 50 records, so 50 come back.
    put_count(1000);
    const auto all = ReadBlockTrustTable(block);
    ASSERT_EQ(all.size(), 50u);
    // The field was filled to its end with x, so a length of 259 means that the reader put a
    // terminator in.
    EXPECT_EQ(strnlen(all[0].name, sizeof all[0].name), 259u);
    EXPECT_EQ(strnlen(all[0].key, sizeof all[0].key), 32u);

    put_count(3);
    EXPECT_EQ(ReadBlockTrustTable(block).size(), 3u);
    put_count(50);
    // Room for two whole records and 7 bytes of a third: the count of 50 is cut to what fits, and
    // the partial record is dropped.
    const std::span<const std::uint8_t> short_map(block.data(),
                                                  engine::block::kTrust + 2 * 1598 + 7);
    EXPECT_EQ(ReadBlockTrustTable(short_map).size(), 2u);
    EXPECT_TRUE(ReadBlockTrustTable(std::span<const std::uint8_t>(block.data(), 100)).empty());

    TrustList list;
    list.Load({all[0], all[1]});
    storage::TrustRecord newer = all[1];
    newer.state = kTrustAllowed;
    // The record made from all[1] has a key already listed and replaces it in place, while all[2]
    // is appended, giving 3. Neither Load nor Merge counts as a modification, unlike
    // AddTrustEntry.
    list.Merge({newer, all[2]});
    ASSERT_EQ(list.records().size(), 3u);
    EXPECT_EQ(list.records()[1].state, kTrustAllowed);
    EXPECT_FALSE(list.modified());
}

// Header clicks: "Trusted" first ascending ("Yes" first), again descending; another column starts
// ascending; texts without regard to case; an empty description sorts by the name.
TEST(TrustList, SortOrderFollowsHeaderClicks) {
    const auto make = [](std::uint8_t state, const char* name, const char* description,
                         const char* path) {
        storage::TrustRecord r;
        storage::InitTrustRecord(r);
        r.state = state;
        std::snprintf(r.name, sizeof r.name, "%s", name);
        std::snprintf(r.description, sizeof r.description, "%s", description);
        std::snprintf(r.path, sizeof r.path, "%s", path);
        return r;
    };
    // The path /B falls between /a and /c only when case is ignored; by byte value it would come
    // first.
    const std::vector<storage::TrustRecord> records = {make(kTrustAllowed, "b.exe", "beta", "/B"),
                                                       make(kTrustAsk, "zed", "", "/a"),
                                                       make(kTrustDenied, "c.exe", "Alpha", "/c")};
    // Sorts a copy, so each result depends on the order object and not on the previous sort.
    const auto names = [&](const TrustSortOrder& order) {
        std::vector<storage::TrustRecord> sorted = records;
        order.Sort(sorted);
        std::string out;
        for (const auto& r : sorted) out += std::string(r.name) + " ";
        return out;
    };
    TrustSortOrder order;
    EXPECT_EQ(names(order), "zed c.exe b.exe ");  // Ask, No, Yes
    order.Click(0);
    EXPECT_EQ(names(order), "b.exe c.exe zed ");
    order.Click(0);
    EXPECT_EQ(names(order), "zed c.exe b.exe ");
    order.Click(1);  // Alpha, beta, zed (its name)
    EXPECT_EQ(names(order), "c.exe b.exe zed ");
    order.Click(2);  // /a, /B, /c
    EXPECT_EQ(names(order), "zed b.exe c.exe ");
    order.Click(2);
    EXPECT_EQ(names(order), "c.exe b.exe zed ");
    order.Click(9);  // no such column: unchanged
    EXPECT_EQ(names(order), "c.exe b.exe zed ");
}

}  // namespace
}  // namespace nfx::editors
