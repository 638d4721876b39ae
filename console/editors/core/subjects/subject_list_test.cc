// The Local Users and LAN Computers pages' roads and the System Configuration, Content Security
// and proxy port editors, over a store in memory and a fake frame that records what it is asked.
#include "console/editors/core/subjects/subject_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "console/editors/core/security/content_security.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/subjects/testing_subject_host.h"
#include "console/editors/core/system/proxy_ports.h"
#include "console/editors/core/system/system_config_page.h"
#include "console/editors/core/testing_prompter.h"
#include "platform/base/case_fold.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::editors {
namespace {

using Post = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// Reads the group afresh from the stream store, not from the frame's copy, so it shows what was
// really saved. A group that cannot be loaded also gives false.
bool StoredGroupHolds(std::uint32_t group_id, std::uint32_t id) {
    storage::AdapterGroup group;
    if (!group.Load(group_id)) return false;
    return std::find(group.group_users.begin(), group.group_users.end(), id) !=
           group.group_users.end();
}

// The main frame as the pages see it. Each post notes whether the subject was still in its
// stored adapter group at that moment.
class FakeFrame final : public testing::StoringSubjectHost, public SystemConfigHost {
public:
    // Records the call before deciding its result, so a command set up to fail still appears in
    // posted and events.
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t mode) override {
        posted.emplace_back(group, parameter, instance, code, mode);
        // The note is added for the remove command only. It makes the order visible: a post sent
        // after the id had left the stored group would read "post 11" without it.
        events.push_back("post " + std::to_string(code) +
                         (code == engine::kCmdRemoveUser && StoredGroupHolds(group, parameter)
                              ? " (still in the group)"
                              : ""));
        // Failures are keyed by command and instance, so {30, 1} fails command 30 for instance 1
        // and lets the same command succeed for instance 0. The other result is 0, success.
        const auto failing = failures.find(std::make_pair(code, instance));
        return failing != failures.end() ? 0x80041027u : 0u;
    }
    // Only logs the call, so a test can tell whether and when the view was removed.
    void RemoveUserView(std::uint32_t id) override {
        events.push_back("view " + std::to_string(id));
    }
    bool UpdateLocalUserView(std::uint32_t, const std::string&) override { return true; }
    // Writes just the draft's name into the stored record; kind, addresses and computers stay as
    // they were. The event is logged before the save, so it marks the attempt and its place among
    // the posts.
    bool UpdateUserView(std::uint32_t id, const ComputerGroupDraft& draft) override {
        storage::UserRecord record;
        if (record.Load(id) != 0) return false;
        record.name = draft.name;
        events.push_back("stored " + draft.name);
        return record.Save() == 0;
    }
    std::string GetActiveUserName() override { return active_user; }
    bool IsUserNameInUse(std::string_view name) override {
        return std::any_of(names.begin(), names.end(), [name](const std::string& n) {
            return platform::EqualsNoCase(n, name);
        });
    }
    // Hands out the frame's own copy, which callers change in place. Any id other than 1 is
    // answered with the LAN group.
    storage::AdapterGroup* Group(std::uint32_t id) override {
        if (id == 1) return &internet;
        return has_lan ? &lan : nullptr;
    }
    std::vector<storage::AdapterRecord> Adapters() override { return adapters; }
    std::uint32_t AdapterListChangeCount() override { return change_count; }
    // Keeps the list of the latest call for the test to inspect and reports success each time.
    bool SaveAdapters(const std::vector<storage::AdapterRecord>& records) override {
        saved_adapters = records;
        return true;
    }
    bool IsServiceActive() override { return true; }
    bool IsServiceEnforcing() override { return enforcing; }

    std::vector<Post> posted;
    // One shared log for posts, view removals and group stores, which is what lets a test check
    // their order against each other.
    std::vector<std::string> events;
    std::set<std::pair<std::uint32_t, std::uint32_t>> failures;  // code, instance
    std::string active_user;
    std::vector<std::string> names;
    // In-memory copies, separate from the groups in the stream store. A test has to fill and check
    // the two places separately.
    storage::AdapterGroup internet;
    storage::AdapterGroup lan;
    bool has_lan = true;
    std::vector<storage::AdapterRecord> adapters;
    std::vector<storage::AdapterRecord> saved_adapters;
    // Stands for the version of the adapter list; a test raises it to make the page take the list
    // as reread.
    std::uint32_t change_count = 1;
    bool enforcing = true;
};

// The framework builds a new fixture for each test, so the store, the prompter's messages and the
// frame's logs start fresh every time.
class SubjectListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record classes load and save through this global store, so it must be set before a
        // test touches a record.
        storage::SetStreamStore(&store_);
        frame_.internet.group_id = frame_.internet.group_type = 1;
        frame_.lan.group_id = frame_.lan.group_type = 2;
    }
    // The store is a member of the fixture and dies with it, so the global pointer is cleared
    // first.
    void TearDown() override { storage::SetStreamStore(nullptr); }

    storage::testing::MemoryStreamStore store_;
    testing::ScriptedPrompter prompter_;
    FakeFrame frame_;
};

// Runs each typed name through CheckUserName and expects either the trimmed name with no message
// or no name with exactly the matching refusal. The two "already in use" texts differ in one
// capital letter, which tells the default names from the stored ones.
TEST_F(SubjectListTest, AddUserDialogNamesAreTrimmedAndCheckedInOrder) {
    frame_.names = {"kim", "Office"};
    struct Case {
        const char* typed;
        const char* accepted;  // nullptr: refused with `shown`
        const char* shown;
    } const cases[] = {
        {"  lee \t", "lee", ""},
        {"   ", nullptr, "Please enter User Name"},
        {"default user", nullptr, "User Name is already in use"},
        {"DEFAULT COMPUTER", nullptr, "User Name is already in use"},
        {"KIM", nullptr, "User name is already in use"},  // also Save with the name unchanged
        {" office ", nullptr, "User name is already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Without this, a message left from the previous case would break the check that an
        // accepted name shows none.
        prompter_.shown.clear();
        const std::optional<std::string> name = CheckUserName(c.typed, prompter_, frame_);
        EXPECT_EQ(name.has_value(), c.accepted != nullptr);
        if (c.accepted != nullptr) {
            EXPECT_EQ(*name, c.accepted);
            EXPECT_TRUE(prompter_.shown.empty());
        } else {
            EXPECT_EQ(prompter_.last(), c.shown);
            EXPECT_EQ(prompter_.shown.back().icon, BoxIcon::kInformation);
        }
    }
    EXPECT_FALSE(IsListedSubjectName("Default User"));
    EXPECT_FALSE(IsListedSubjectName("default computer"));
    // The whole name is compared, so one extra letter is enough to make it an ordinary, listed
    // name.
    EXPECT_TRUE(IsListedSubjectName("Default Users"));
}

// Removes an inactive user, the active user and a computer group in turn, and checks after each
// one the posts, the order of events, the stored group and, for the first and last, the record's
// stream.
TEST_F(SubjectListTest, RemovingPostsElevenOnlyForTheActiveUserThenStoresGroupViewAndRecord) {
    std::uint32_t kim = 0, lee = 0, office = 0;
    ASSERT_TRUE(frame_.AddLocalUserView("kim", kim));
    ASSERT_TRUE(frame_.AddLocalUserView("lee", lee));
    ASSERT_TRUE(frame_.AddUserView({"office", 4, {0x0A000001, 0x0A000009, 0, 0}, {}}, office));
    frame_.internet.group_users = {kim, lee};  // the frame's copy, as it loaded it
    // Capitals on purpose: the removal of "kim" below must still find that it is the active user.
    frame_.active_user = "KIM";

    ASSERT_TRUE(RemoveSubject(SubjectSide::kLocalUsers, lee, "lee", frame_));
    EXPECT_TRUE(frame_.posted.empty());  // not the active user: no command
    EXPECT_EQ(frame_.events, (std::vector<std::string>{"view " + std::to_string(lee)}));
    EXPECT_FALSE(StoredGroupHolds(1, lee));
    // The frame's copy loses only the removed id; the other user stays listed.
    EXPECT_EQ(frame_.internet.group_users, (std::vector<std::uint32_t>{kim}));
    // No stream under the record's name means that the record itself was deleted, not just its
    // place in the group.
    EXPECT_EQ(store_.Find("ichgroup.dfl", storage::UserRecordStreamName(lee)), nullptr);

    frame_.events.clear();
    ASSERT_TRUE(RemoveSubject(SubjectSide::kLocalUsers, kim, "kim", frame_));
    // Read as adapter group 1, the user's id, every instance, command 11 and mode 1.
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{1, kim, 0xFFFFFFFF, 11, 1}}));
    EXPECT_EQ(frame_.events, (std::vector<std::string>{"post 11 (still in the group)",
                                                       "view " + std::to_string(kim)}));
    EXPECT_FALSE(StoredGroupHolds(1, kim));

    frame_.events.clear();
    frame_.posted.clear();
    // The active user is still "KIM" and has nothing to do with this group, yet the command is
    // posted: the LAN side does not depend on who is active.
    ASSERT_TRUE(RemoveSubject(SubjectSide::kLanComputers, office, "office", frame_));
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{2, office, 0xFFFFFFFF, 11, 1}}));
    EXPECT_EQ(frame_.events, (std::vector<std::string>{"post 11 (still in the group)",
                                                       "view " + std::to_string(office)}));
    EXPECT_FALSE(StoredGroupHolds(2, office));
    EXPECT_EQ(store_.Find("ichgroup.dfl", storage::UserRecordStreamName(office)), nullptr);
}

// The adapter group is the gate of a removal. When it cannot be stored, RemoveSubject returns
// before it reaches the view and the record, so the subject stays complete.
TEST_F(SubjectListTest, ARemovalWhoseGroupCannotBeStoredKeepsViewAndRecord) {
    std::uint32_t kim = 0;
    ASSERT_TRUE(frame_.AddLocalUserView("kim", kim));
    store_.HoldByOtherWriter("ichgroup.dfl", 1);
    EXPECT_FALSE(RemoveSubject(SubjectSide::kLocalUsers, kim, "kim", frame_));
    // No active user is set, so no command is due either; an event here could only be a view
    // removed too early.
    EXPECT_TRUE(frame_.events.empty());
    EXPECT_TRUE(StoredGroupHolds(1, kim));
    EXPECT_NE(store_.Find("ichgroup.dfl", storage::UserRecordStreamName(kim)), nullptr);
}

// Takes a stored group through the Edit road: its record becomes a draft, the draft gets a new
// name, and the edit must reach the store before the service is told to read it.
TEST_F(SubjectListTest, EditingAComputerGroupStoresItBeforePostingFive) {
    std::uint32_t office = 0;
    ASSERT_TRUE(frame_.AddUserView({"office", 2, {0x0A000001, 0, 0, 0}, {}}, office));
    storage::UserRecord record;
    ASSERT_EQ(record.Load(office), 0u);
    const ComputerGroupDraft draft = DraftOfRecord(record);
    EXPECT_EQ(draft.kind, 2u);
    EXPECT_EQ(draft.addresses.first, 0x0A000001u);
    ComputerGroupDraft renamed = draft;
    renamed.name = "front office";
    ASSERT_TRUE(EditComputerGroup(office, renamed, frame_));
    // The order matters here, not just the two entries: the store comes first, then the command.
    EXPECT_EQ(frame_.events, (std::vector<std::string>{"stored front office", "post 5"}));
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{2, office, 0xFFFFFFFF, 5, 1}}));
    // A draft starts with zeroed addresses and replaces them only when the record has an entry.
    EXPECT_EQ(DraftOfRecord(storage::UserRecord{}).addresses.first, 0u);
}

// Builds an adapter from a zeroed record, so fields not set here are 0. The name is cut to fit its
// array and stays terminated.
storage::AdapterRecord Adapter(std::uint32_t instance, std::uint32_t role, const char* name) {
    storage::AdapterRecord record = storage::ZeroRecord<storage::AdapterRecord>();
    record.instance = instance;
    record.role = role;
    std::snprintf(record.name, sizeof record.name, "%s", name);
    return record;
}

// Follows one Apply that changes settings and moves two adapters, with one adapter command
// failing, then repeats it while the service is not enforcing, and last rereads a longer adapter
// list.
TEST_F(SubjectListTest, SystemConfigurationAppliesSettingsThenTheAdapterRoad) {
    frame_.internet.activity_reports = false;
    frame_.internet.report_history = 3;
    frame_.adapters = {Adapter(0, 1, "eth0"), Adapter(1, 0, "eth1"), Adapter(2, 0, "wlan0")};
    frame_.failures = {{30, 1}};  // provisioning eth1 fails
    SystemConfigPage page(prompter_, frame_);
    ASSERT_TRUE(page.Refresh());
    EXPECT_FALSE(page.Refresh());                  // the adapter list did not change
    EXPECT_EQ(page.settings().history_days, 10u);  // activity reports off: 10
    EXPECT_FALSE(page.apply_enabled());

    page.SetInternet(2, true);  // checked and unchecked again before Apply: nothing for it
    page.SetInternet(2, false);
    page.SetInternet(2, false);
    frame_.adapters[2].role = 3;
    page.SetInternet(0, false);  // eth0 leaves the Internet side
    page.SetInternet(1, true);   // eth1 joins it
    // The 40 days asked for end up as 15 in both groups, as the checks after Apply show.
    page.settings().history_days = HistoryDays(40, page.settings().history_days);
    page.settings().internet_reports = true;
    EXPECT_TRUE(page.settings_changed());
    EXPECT_TRUE(page.adapters_changed());
    // Apply gives true although one adapter command fails; the failure is told through
    // error_report and the message box.
    ASSERT_TRUE(page.Apply());

    // The settings command 4 goes first, to every instance. Then eth0 is taken away with command
    // 31 on instance 0, and eth1 is added with command 30 on instance 1.
    EXPECT_EQ(frame_.posted, (std::vector<Post>{{0, 0, 0xFFFFFFFF, 4, 1},
                                                {0, 0, 0, 31, 2},
                                                {1, 0, 1, 30, 2}}));  // no update after the failure
    EXPECT_EQ(frame_.internet.report_history, 15u);
    EXPECT_TRUE(frame_.internet.activity_reports);
    EXPECT_EQ(frame_.lan.report_history, 15u);
    storage::AdapterGroup stored;
    ASSERT_TRUE(stored.Load(1));
    EXPECT_EQ(stored.report_history, 15u);
    ASSERT_EQ(frame_.saved_adapters.size(), 3u);
    // The new roles are saved even though adding eth1 failed: eth0 now has role 3 and eth1 role 1.
    EXPECT_EQ(std::uint32_t{frame_.saved_adapters[0].role}, 3u);
    EXPECT_EQ(std::uint32_t{frame_.saved_adapters[1].role}, 1u);
    // The Internet group in memory lists eth1 alone, so eth0 was taken out of it as well.
    ASSERT_EQ(frame_.internet.adapters.size(), 1u);
    EXPECT_EQ(std::uint32_t{frame_.internet.adapters[0].instance}, 1u);
    EXPECT_EQ(page.error_report(), "Failed to Add ==> eth1 [1] \r");
    EXPECT_EQ(prompter_.last(), "Failed to Add ==> eth1 [1] \r");
    EXPECT_EQ(prompter_.shown.back().caption, "Errors");
    EXPECT_FALSE(page.apply_enabled());  // the same change is not sent again

    // Not enforcing: failures are only logged.
    prompter_.shown.clear();
    frame_.enforcing = false;
    page.SetInternet(1, false);
    // Replaces the earlier failure: now removing instance 1 fails, which is what unchecking eth1
    // asks for.
    frame_.failures = {{31, 1}};
    ASSERT_TRUE(page.Apply());
    EXPECT_EQ(page.error_report(), "Failed to remove ==> eth1 [1] \r");
    EXPECT_TRUE(prompter_.shown.empty());

    // A reread adapter list reloads the page.
    frame_.change_count = 2;
    frame_.adapters.push_back(Adapter(3, 0, "eth2"));
    EXPECT_TRUE(page.Refresh());
    EXPECT_EQ(page.edited().size(), 4u);
}

// A failed store must stop Apply before any command, leave the frame's group as it was and keep
// Apply enabled, so that the change can be tried again.
TEST_F(SubjectListTest, SystemConfigurationSettingsThatCannotBeStoredPostNothing) {
    SystemConfigPage page(prompter_, frame_);
    (void)page.Refresh();
    page.settings().alerts = true;
    store_.HoldByOtherWriter("ichgroup.dfl", 1);
    EXPECT_FALSE(page.Apply());
    EXPECT_EQ(prompter_.last(), kNotSavedText);
    EXPECT_TRUE(frame_.posted.empty());
    EXPECT_FALSE(frame_.internet.alert_reports);
    EXPECT_TRUE(page.apply_enabled());
}

// Covers the way from stored flags to shown values and back. A plain option whose group is no
// longer listed shows as off, while an "except for" option stays on with an empty group.
TEST_F(SubjectListTest, ContentSecurityShowsListedGroupsAndAppliesToBothSides) {
    storage::AdapterGroup& internet = frame_.internet;
    internet.disarm_mail = 1;
    internet.disarm_mail_group = "gone";  // no longer a file type group
    internet.content_scanning = 1;
    internet.content_scanning_group = "scripts";
    internet.active_code_off = 1;  // an "except for" option shows its flag as stored
    internet.active_code_group = "gone too";
    internet.erase_code = 1;
    internet.erase_code_group = "kept";
    // One list of selectable group names for each option, in the order used to index the shown
    // values.
    const std::array<std::vector<std::string>, kContentOptionCount> listed = {
        std::vector<std::string>{"exe"}, {"exe"}, {"scripts"}, {"bank"}, {"bank"}, {"bank"}};
    const ContentSecurityValues stored = StoredContentSecurity(internet);
    ContentSecurityValues shown = ShownContentSecurity(stored, listed);
    EXPECT_FALSE(shown[0].on);
    EXPECT_TRUE(shown[0].group.empty());
    EXPECT_TRUE(shown[2].on);
    EXPECT_EQ(shown[2].group, "scripts");
    EXPECT_TRUE(shown[4].on);
    EXPECT_TRUE(shown[4].group.empty());
    EXPECT_TRUE(ContentSecurityChanged(shown, stored));  // what shows differs from the store

    shown[5] = {true, "bank"};
    shown[1] = {false, "exe"};  // a choice in an unchecked option stores no name
    ApplyContentSecurity(shown, internet);
    ApplyContentSecurity(shown, frame_.lan);
    // Option 1 still holds the name "exe" while it is off, so a name behind an unchecked option
    // does not count as a change.
    EXPECT_FALSE(ContentSecurityChanged(shown, StoredContentSecurity(internet)));
    for (const storage::AdapterGroup* group : {&frame_.internet, &frame_.lan}) {
        EXPECT_EQ(group->disarm_mail, 0);
        EXPECT_TRUE(group->disarm_mail_group.empty());
        EXPECT_TRUE(group->content_filetypes_group.empty());
        EXPECT_EQ(group->content_scanning_group, "scripts");
        EXPECT_TRUE(group->active_code_group.empty());
        EXPECT_TRUE(group->hide_browser_information);
        EXPECT_EQ(group->browser_information_exception_group, "bank");
    }
    // Applying leaves this flag and its group name alone, although "kept" is in none of the lists.
    EXPECT_EQ(internet.erase_code, 1);
    EXPECT_EQ(internet.erase_code_group, "kept");
    EXPECT_EQ(ContentOptionGroupType(ContentOption::kDisarmMail), 8u);
    EXPECT_EQ(ContentOptionGroupType(ContentOption::kContentScanning), 128u);
    EXPECT_EQ(ContentOptionGroupType(ContentOption::kHideBrowserInfo), 16u);
}

// Takes the list through loading, adding, refusing, removing and storing. Refused ranges must
// leave the rows unchanged, and what is saved must read back equal to Packed().
TEST_F(SubjectListTest, ProxyPortsAddRemoveAndStore) {
    ProxyPortList list;
    EXPECT_FALSE(list.Load());  // the group file cannot be opened: the defaults all the same
    EXPECT_EQ(list.rows().size(), 5u);
    // An unrelated stream is enough to make the group file exist, so Load can succeed while no
    // port table is stored.
    store_.Put("ichgroup.dfl", "other.dat", {});
    ASSERT_TRUE(list.Load());
    EXPECT_EQ(list.rows().size(), 5u);              // the defaults of an empty table
    EXPECT_FALSE(list.Add("8080", "", prompter_));  // listed already: no message
    EXPECT_TRUE(prompter_.shown.empty());
    // An empty second field means a single port, so the row becomes 3128 to 3128.
    EXPECT_TRUE(list.Add("3128", "", prompter_));
    EXPECT_EQ(list.rows().back(), (PortRange{3128, 3128}));
    EXPECT_FALSE(list.Add("9000", "8000", prompter_));
    EXPECT_EQ(prompter_.last(), "'From' port should be less than or equal to 'To' port");
    EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
    EXPECT_FALSE(list.Add("65536", "", prompter_));  // would store as port 0
    EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
    // Five defaults plus 3128; none of the three refused entries was added.
    EXPECT_EQ(list.rows().size(), 6u);

    // The numbers are row positions before the call, given out of order. Were the later ones
    // counted after row 0 had gone, other rows would disappear.
    list.Remove({0, 5, 2});  // 80, 3128, 20-21
    EXPECT_EQ(list.Packed(), (std::vector<std::uint32_t>{storage::PortRange(8080, 8080),
                                                         storage::PortRange(443, 443),
                                                         storage::PortRange(110, 110)}));
    // A "To" of 0 is accepted although 80 is greater, so it is not held to the rule that refused
    // 9000 to 8000.
    EXPECT_TRUE(list.Add("80", "0", prompter_));  // removed ranges can come back
    ASSERT_TRUE(list.Save(prompter_));
    storage::ProxyPortTable table;
    ASSERT_EQ(table.Load(), 0u);
    EXPECT_EQ(table.ranges, list.Packed());

    store_.HoldByOtherWriter("ichgroup.dfl", 1);
    EXPECT_FALSE(list.Save(prompter_));
    EXPECT_EQ(prompter_.last(), kNotSavedText);
}

}  // namespace
}  // namespace nfx::editors
