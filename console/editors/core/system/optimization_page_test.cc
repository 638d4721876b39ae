#include "console/editors/core/system/optimization_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/testing/state_root_environment.h"
#include "console/editors/core/testing_prompter.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::editors {
namespace {

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

class FakeHost final : public OptimizationHost {
public:
    std::span<std::uint8_t> Block() override { return block; }
    storage::AdapterGroup* Group(std::uint32_t id) override {
        return id == 1 ? &internet : has_lan ? &lan : nullptr;
    }
    std::uint32_t Signal(std::uint32_t group, std::uint32_t, std::uint32_t, std::uint32_t code,
                         std::uint32_t mode) override {
        posted.push_back({group, code, mode});
        // The words are in the block when the service is told to take them.
        words_seen.push_back(ReadLogLimitsBlock(block).value_or(LogLimitsBlock{}).lan[1]);
        return group == 2 ? lan_result : 0;
    }
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(687098, 0);
    storage::AdapterGroup internet, lan;
    bool has_lan = true;
    std::uint32_t lan_result = 0;
    std::vector<std::array<std::uint32_t, 3>> posted;
    std::vector<std::uint32_t> words_seen;
};

class OptimizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::SetStreamStore(&store_);
        host_.internet.group_id = 1;
        host_.internet.group_type = 1;
        host_.internet.record_size = 10;
        host_.lan.group_id = 2;
        host_.lan.group_type = 2;
        LogLimitsBlock stored;
        stored.files = {9000, 60000, 0};
        stored.lan = {8, 300, 50};
        stored.internet = {16, 61, 16};
        ASSERT_TRUE(WriteLogLimitsBlock(stored, host_.block));
    }
    void TearDown() override { storage::SetStreamStore(nullptr); }

    storage::testing::MemoryStreamStore store_;
    testing::ScriptedPrompter prompter_;
    FakeHost host_;
};

TEST_F(OptimizationTest, SaveWritesTheWordsPostsBothGroupsAndKeepsThemInTheGroups) {
    OptimizationPage page(prompter_, host_);
    ASSERT_TRUE(page.Load());
    EXPECT_EQ(page.classes().lan, (std::array<int, 3>{1, 4, 4}));
    ASSERT_TRUE(page.Save());
    ASSERT_EQ(host_.posted.size(), 2u);
    EXPECT_EQ(host_.posted[0], (std::array<std::uint32_t, 3>{1, 58, 2}));
    EXPECT_EQ(host_.posted[1], (std::array<std::uint32_t, 3>{2, 58, 2}));
    EXPECT_EQ(host_.words_seen[0], 541u);  // 300 is Large, written back as 541
    const LogLimitsBlock written = ReadLogLimitsBlock(host_.block).value();
    EXPECT_EQ(written.files, (std::array<std::uint32_t, 3>{10000, 100000, 10240}));
    EXPECT_EQ(written.lan, (std::array<std::uint32_t, 3>{8, 541, 64}));
    EXPECT_EQ(host_.lan.buffer_sizes, written.lan);
    EXPECT_EQ(host_.internet.buffer_sizes, written.internet);
    EXPECT_EQ(host_.internet.log_sizes, written.files);
    EXPECT_EQ(prompter_.last(), kRestartText);
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(2));
    EXPECT_EQ(stored.buffer_sizes, written.lan);
}

TEST_F(OptimizationTest, FailedLanCommandLeavesTheGroups) {
    host_.lan_result = 0x80041001;
    const auto before = host_.lan.buffer_sizes;
    OptimizationPage page(prompter_, host_);
    ASSERT_TRUE(page.Load());
    EXPECT_FALSE(page.Save());
    EXPECT_EQ(host_.lan.buffer_sizes, before);
    EXPECT_TRUE(prompter_.shown.empty());

    host_.lan_result = 0;
    host_.has_lan = false;
    EXPECT_TRUE(page.Save());
    host_.block.resize(1000);  // not mapped far enough
    EXPECT_FALSE(page.Load());
}

}  // namespace
}  // namespace nfx::editors
