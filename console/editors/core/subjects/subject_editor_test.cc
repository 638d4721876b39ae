// Creating subjects and applying their records, over a store in memory and a recording poster.
#include <gtest/gtest.h>

#include <tuple>

#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/testing_prompter.h"
#include "storage/records/adapter_group.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::editors {
namespace {

// Records every command instead of sending it and answers with a result the test chooses.
class RecordingPoster final : public CommandPoster {
public:
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t mode) override {
        // Recorded before the result is returned, so a command that is made to fail still shows up
        // in posted.
        posted.emplace_back(group, parameter, instance, code, mode);
        return result;
    }
    std::vector<
        std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>
        posted;
    // Zero lets Apply succeed; a test sets another value to make the command fail.
    std::uint32_t result = 0;
};

class SubjectEditorTest : public ::testing::Test {
protected:
    // The store is installed through a global pointer, so it must be in place before any record is
    // loaded or saved, and cleared again before store_ is destroyed with the fixture.
    void SetUp() override { storage::SetStreamStore(&store_); }
    void TearDown() override { storage::SetStreamStore(nullptr); }

    storage::testing::MemoryStreamStore store_;
    testing::ScriptedPrompter prompter_;
    RecordingPoster poster_;
};

TEST_F(SubjectEditorTest, NewSubjectTakesTheFreeIdAndItsFirstApplyPostsFive) {
    storage::UserRecord stored;
    // Ids 1001 and 1003 leave a gap, so the next subject of kind 1 must get 1002 and not 1004.
    for (const std::uint32_t id : {1001u, 1003u}) {
        ASSERT_EQ(storage::GetUserRecord(0, stored), 0u);
        stored.id = id;
        stored.kind = 1;
        stored.name = "u" + std::to_string(id);
        ASSERT_EQ(stored.Save(), 0u);
    }
    storage::UserRecord created;
    ASSERT_TRUE(CreateSubjectRecord("kim", 1, {}, {}, created));
    EXPECT_EQ(created.id, 1002u);
    // Creating the user also enters its id in the user list of adapter group 1.
    storage::AdapterGroup internet;
    ASSERT_TRUE(internet.Load(1));
    EXPECT_NE(std::find(internet.group_users.begin(), internet.group_users.end(), 1002u),
              internet.group_users.end());

    storage::UserRecord lan;
    ASSERT_TRUE(CreateSubjectRecord("office", 8, {0, 0, 0x0A000000, 0xFF000000}, {}, lan));
    EXPECT_EQ(lan.id, 5001u);
    ASSERT_EQ(lan.address_entries.size(), 1u);
    EXPECT_EQ(lan.address_entries[0].first, 0u);
    EXPECT_EQ(lan.address_entries[0].subnet, 0x0A000000u);
    EXPECT_EQ(SubjectCaption(lan), "office Network[10.0.0.0] Mask[255.0.0.0]");

    SubjectEditor editor(prompter_, poster_);
    editor.Load(created, true);  // a new subject: the saved record stays an empty one
    // The record is already stored, yet it counts as modified because a new subject is compared
    // with an empty one.
    EXPECT_TRUE(editor.IsModified(created));
    EXPECT_EQ(editor.Apply(created), 0u);
    ASSERT_EQ(poster_.posted.size(), 1u);
    EXPECT_EQ(poster_.posted[0], std::make_tuple(1u, 1002u, 0xFFFFFFFFu, 5u, 1u));
    EXPECT_FALSE(editor.IsModified(created));

    storage::UserRecord times = created;
    times.time_restrictions_on = 1;
    EXPECT_EQ(editor.Apply(times), 0u);
    // Element 3 is the code: a change of the time restrictions alone posts 1, not the 5 of the
    // first apply.
    EXPECT_EQ(std::get<3>(poster_.posted.back()), 1u);

    SubjectEditor lan_editor(prompter_, poster_);
    lan_editor.Load(lan, false);
    storage::UserRecord blocked = lan;
    blocked.access_mode = 1;
    EXPECT_EQ(lan_editor.Apply(blocked), 0u);
    // For the kind 8 subject the first value is 2 where the user had 1, and the changed access
    // mode posts code 5.
    EXPECT_EQ(poster_.posted.back(), std::make_tuple(2u, 5001u, 0xFFFFFFFFu, 5u, 1u));
}

TEST_F(SubjectEditorTest, FailedSaveOrCommandKeepsTheChange) {
    storage::UserRecord created;
    ASSERT_TRUE(CreateSubjectRecord("kim", 1, {}, {}, created));
    SubjectEditor editor(prompter_, poster_);
    editor.Load(created, false);
    storage::UserRecord working = created;
    working.access_mode = 2;

    // The save can succeed here and only the command fails; Apply hands its result back unchanged.
    poster_.result = 0x80041001;
    EXPECT_EQ(editor.Apply(working), 0x80041001u);
    EXPECT_TRUE(editor.IsModified(working));  // Apply stays enabled

    // Emptied because the failed command above was recorded too, and the check below must see only
    // the next Apply.
    poster_.posted.clear();
    store_.SetUnavailable("ichgroup.dfl", true);
    // With the store unavailable the save fails first, so no command may be posted and the user is
    // told.
    EXPECT_NE(editor.Apply(working), 0u);
    EXPECT_TRUE(poster_.posted.empty());
    EXPECT_EQ(prompter_.last(), "The changes could not be saved.");
    EXPECT_TRUE(editor.IsModified(working));
}

}  // namespace
}  // namespace nfx::editors
