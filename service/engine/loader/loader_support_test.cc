// The loader's support objects and helpers over the test configuration.
#include "service/engine/loader/loader_support.h"

#include <gtest/gtest.h>

#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

class LoaderSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::SetStreamStore(&store_);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(
                      storage::testconfig::BuildTestConfiguration()),
                  0u);
    }
    void TearDown() override { storage::SetStreamStore(nullptr); }
    storage::testing::MemoryStreamStore store_;
    ObjectRegistry registry_;
};

TEST_F(LoaderSupportTest, LoaderTakesTheInstancesGroupOrRaises) {
    const Loader internet(registry_, 1);
    EXPECT_EQ(internet.group(), 1u);
    EXPECT_TRUE(internet.WantsPromiscuous());
    // The Internet group has alert reports on and options 0x74.
    EXPECT_EQ(internet.AlertValue(0x04), 4u);
    EXPECT_EQ(internet.AlertValue(0x01), 0u);
    try {
        const Loader missing(registry_, 99);
        ADD_FAILURE() << "no adapter record for instance 99";
    } catch (const ResultError& e) {
        EXPECT_EQ(e.code(), 0x80041019u);
    }
}

TEST(LoaderHelpers, MirrorComplementFlags) {
    struct Case {
        std::uint32_t flags, side, result;
    } cases[] = {
        {0x400, 0, 0xC00},       {0, 0, 0},           {0, 1, 0},
        {0x800, 1, 0xC00},       {0x1000, 0, 0x3000}, {0x80000, 0, 0x180000},
        {0x100000, 1, 0x180000}, {0x400, 1, 0x400},   {0x2000, 0, 0x2000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MirrorComplementFlags(c.flags, c.side), c.result) << std::hex << c.flags;
    }
}

TEST(LoaderHelpers, AddRuleHostsLowerCasesAndMarksAddressLiterals) {
    FilterRule rule;
    AddRuleHosts({"WWW.Example.com/path", "ftp://Files.Example.org:21/x", "no host://"}, rule);
    EXPECT_EQ(rule.host_names, (std::vector<std::string>{"www.example.com", "files.example.org"}));
    EXPECT_EQ(rule.address_literal, 0);
    AddRuleHosts({"10.0.0.1", "255.255.255.255", "www.example.com"}, rule);
    EXPECT_EQ(rule.address_literal, 1);
    EXPECT_EQ(rule.host_names.size(), 5u) << "duplicates are kept";
    FilterRule numeric_name;
    AddRuleHosts({"1.2.3.4.example", "300.1.1.1"}, numeric_name);
    EXPECT_EQ(numeric_name.address_literal, 0);
}

TEST(LoaderHelpers, ContentChunksCaseFoldingAndRecordingEntries) {
    FilterRule rule;
    const std::uint8_t bytes[] = {1, 2, 3};
    AddContentChunk(rule, bytes, 0);
    AddContentChunk(rule, nullptr, 3);
    AddContentChunk(rule, bytes, 3);
    ASSERT_EQ(rule.content_chunks.size(), 1u);
    LowerCaseCopy(rule, {"Buy NOW", "\xC4pfel \x8A"});
    EXPECT_EQ(rule.phrases, (std::vector<std::string>{"buy now", "\xE4pfel \x9A"}));

    ObjectRegistry registry;
    registry.SetRecordingEntry(4, 1);
    EXPECT_FALSE(registry.GetRecordingEntry(4)) << "an instance the registry does not know";
    registry.SetInstanceGroups({{4, 1}});
    registry.SetRecordingEntry(4, 1);
    EXPECT_EQ(registry.GetRecordingEntry(4), std::optional<std::uint8_t>(1));
    EXPECT_EQ(registry.RemoveRecordingEntry(4), 1);
    EXPECT_EQ(registry.RemoveRecordingEntry(4), 0) << "no entry: no change of mode";
    EXPECT_FALSE(registry.HasGroupMembers(1));
    registry.SetGroupMembers(1, {1000});
    EXPECT_TRUE(registry.HasGroupMembers(1));
}

}  // namespace
}  // namespace nfx::engine
