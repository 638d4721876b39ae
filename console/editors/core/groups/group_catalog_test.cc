// The group catalogue over a store in memory: type names, listing, name tests, copies of every
// group type between two files, deletes that keep what others stored, refused files.
#include "console/editors/core/groups/group_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/state_root_environment.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::editors {
namespace {

// GoogleTest takes ownership of the environment, so the bare new is not freed here. The
// registration happens during static initialisation, before the tests run; the variable exists to
// trigger it and is not read afterwards, hence maybe_unused.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

// GoogleTest builds a fresh fixture for each test, so streams written by one test are gone in the
// next and file names such as "g.dfl" can be used again.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override { storage::SetStreamStore(&store_); }
    // The global store pointer is cleared before store_ is destroyed, so nothing can reach a dead
    // object through it.
    void TearDown() override { storage::SetStreamStore(nullptr); }

    // One group of every type in `file`.
    static void FillFile(const std::string& file) {
        storage::AppGroup app;
        app.name = "Internet Apps";
        app.items.push_back(storage::AppGroupItem{});
        std::snprintf(app.items[0].name, sizeof app.items[0].name, "browser");
        ASSERT_EQ(storage::OpenAppGroupTable(file).SetGroup(app), 0u);
        storage::ServiceGroup service;
        service.name = "Mail";
        // Equal first and last values make a span of one: protocol 6 (TCP), and in the next line
        // port 25 to 25.
        service.first_protocol = service.last_protocol = 6;
        service.port_ranges = {storage::PortRange(25, 25)};
        ASSERT_EQ(storage::OpenServiceTable(file).SetService(service), 0u);
        storage::NetworkGroup network;
        // The service group above is called "Mail" too: a name has to be free within its own type,
        // not across the file.
        network.name = "Mail";
        network.ranges.push_back({0x0A000001, 0x0A0000FF, 0});
        ASSERT_EQ(storage::OpenNetworkGroupTable(file).SetGroup(network), 0u);
        ASSERT_EQ(storage::OpenFileTypeGroupTable(file).SetGroup({"Archives", {"zip", "rar"}}), 0u);
        ASSERT_EQ(storage::OpenContentTypeGroupTable(file).SetGroup({"Video", {"video/mp4"}}), 0u);
        // A category is bound to its file and extension here; once the name is set, Save writes
        // the stream "Words.cat".
        storage::ContentCategory words(file, storage::kWebContentExtension);
        words.name = "Words";
        words.index1 = {"casino"};
        words.body2 = {"poker"};
        ASSERT_EQ(words.Save(), 0u);
        storage::ContentCategory erase(file, storage::kEraseExtension);
        erase.name = "Rude";
        erase.erase1 = {"darn"};
        ASSERT_EQ(erase.Save(), 0u);
        storage::UrlCategory sites(file);
        sites.name = "News";
        ASSERT_TRUE(sites.SaveText("news.example\r\nwire.example"));
    }

    static std::unique_ptr<CGroupCatalog> Open(const std::string& file) {
        std::unique_ptr<CGroupCatalog> catalog;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a pointer. After a failed open the caller gets a null pointer, which is why
        // several tests assert on the result first.
        EXPECT_EQ(CGroupCatalog::Open(file, catalog), 0u);
        return catalog;
    }

    static std::size_t Count(const std::vector<GroupEntry>& list, std::string_view type,
                             std::uint8_t builtin) {
        // The type is compared letter for letter, unlike in GroupEntry's operator==, so a listing
        // with a wrongly cased type name counts as missing.
        return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const auto& e) {
            return e.type == type && e.builtin == builtin;
        }));
    }

    storage::testing::MemoryStreamStore store_;
};

TEST(GroupTypeTest, NamesAndBits) {
    const struct {
        std::string_view text;
        std::uint32_t bit;
    } cases[] = {{"web site", 16},     {"WEB SITE", 16},   {"Web Site", 16},
                 {"<all>", 255},       {"<ALL>", 255},     {"", 0},
                 {"Groups", 0},        {"application", 1}, {"erase content", 64},
                 {"Content Type", 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GroupTypeFromName(c.text), c.bit);
    }
    const std::vector<std::string> combo = FillGroupTypeCombo();
    ASSERT_EQ(combo.size(), 8u);
    // Goes from name to bit and back, so a display name that either function lacks, or that shares
    // another one's bit, shows up here.
    for (const std::string& name : combo) EXPECT_EQ(GroupTypeName(GroupTypeFromName(name)), name);
}

TEST(GroupTypeTest, GroupNameRules) {
    const struct {
        std::string_view name;
        bool valid;
    } cases[] = {{"Mail", true},
                 {"abcdefghijklmnopqrstuvwxy", true},
                 {"abcdefghijklmnopqrstuvwxyz", false},
                 {"", false},
                 {"a/b", false},
                 {"a\\b", false},
                 {"a:b", false},
                 {"a!b", false},
                 {"a\tb", false},
                 {"caf\xe9", true}};
    // The two alphabet strings have 25 and 26 letters, one on each side of kMaxGroupName. The byte
    // 0xE9 is negative where char is signed, so a control character test on plain char would
    // wrongly refuse the last name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidGroupName(c.name), c.valid);
    }
    EXPECT_EQ(TrimBlanks("  Mail \t"), "Mail");
    EXPECT_EQ(TrimBlanks("   "), "");
}

TEST_F(CatalogTest, ListsEveryTypeAndBuiltinsOnlyWhenAsked) {
    store_.Put("g.dfl", "x.cat.bak", {'x'});
    FillFile("g.dfl");
    const auto catalog = Open("g.dfl");
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->ListGroups(0).empty());
    const auto all = catalog->ListGroups(kTypeAll);
    for (std::string_view type : FillGroupTypeCombo()) {
        SCOPED_TRACE(type);
        // FillFile stores one group per type, so exactly one stored entry of each type must come
        // back.
        EXPECT_EQ(Count(all, type, 0), 1u);
    }
    EXPECT_GT(Count(all, kServiceName, 1), 0u);
    EXPECT_EQ(Count(catalog->CollectGroups(kTypeAll, true), kServiceName, 1), 0u);
    // The stream "x.cat.bak" is no web content group; "Words.cat" is.
    const auto content = catalog->ListGroups(kTypeWebContent);
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].name, "Words");
    // The gathering order of CollectGroups.
    std::vector<std::string> types;
    // With one stored group per type and the built-in services left out, the list has eight
    // entries and their types spell out the order.
    for (const auto& entry : catalog->CollectGroups(kTypeAll, true)) types.push_back(entry.type);
    EXPECT_EQ(types,
              (std::vector<std::string>{"Web Content", "Erase Content", "Application", "Network",
                                        "File Type", "Content Type", "Service", "Web Site"}));
}

TEST_F(CatalogTest, FileWithoutServiceStreamStillListsBuiltins) {
    // The built-in services are counted from a separate table, so the expected number follows the
    // storage code instead of a constant.
    storage::ServiceTable probe;
    probe.AddBuiltins();
    const auto catalog = Open("empty.dfl");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->ListGroups(kTypeService).size(), probe.builtins().size());
    EXPECT_TRUE(catalog->CollectGroups(kTypeService, true).empty());
    // A built-in name is taken in any letter case.
    const std::string builtin = probe.builtins().begin()->first;
    std::string lower = builtin;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The flag is passed as 0 although the listed entry carries 1; the entry is found because
    // equality ignores the flag.
    EXPECT_TRUE(catalog->GroupExists({"service", lower, 0}));
}

TEST_F(CatalogTest, GroupExistsIgnoresCase) {
    FillFile("g.dfl");
    const auto catalog = Open("g.dfl");
    EXPECT_TRUE(catalog->GroupExists({"application", "INTERNET apps", 0}));
    // The name is stored, but as an application group, so the type has to match as well as the
    // name.
    EXPECT_FALSE(catalog->GroupExists({"Network", "Internet Apps", 0}));
    EXPECT_TRUE(catalog->GroupExists({"WEB SITE", "news", 0}));
}

TEST_F(CatalogTest, DeleteKeepsWhatAnotherTableObjectAdded) {
    FillFile("g.dfl");
    auto catalog = Open("g.dfl");
    // Another editor adds a file type group after the catalogue was built.
    ASSERT_EQ(storage::OpenFileTypeGroupTable("g.dfl").SetGroup({"Docs", {"doc"}}), 0u);
    // The catalogue's own table was read before "Docs" was stored. Writing that older copy back
    // would drop "Docs", so the delete has to read the table again.
    EXPECT_EQ(catalog->DeleteGroup("File Type", "Archives"), 0u);
    std::vector<std::string> names;
    (void)storage::OpenFileTypeGroupTable("g.dfl").ListNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"Docs"});
    // A group that is not there writes nothing.
    const auto writes = store_.WriteHistory("g.dfl", "ichfg.dat").size();
    // Deleting an absent group counts as success, so the status alone proves little; the length of
    // the write history shows whether the table was stored again.
    EXPECT_EQ(catalog->DeleteGroup("File Type", "Nothing"), 0u);
    EXPECT_EQ(store_.WriteHistory("g.dfl", "ichfg.dat").size(), writes);
    // Stream types go with their streams.
    const struct {
        const char* type;
        const char* name;
        const char* stream;
    } streams[] = {{"Web Content", "Words", "Words.cat"},
                   {"Erase Content", "Rude", "Rude.era"},
                   {"Web Site", "News", "News.uct"}};
    for (const auto& c : streams) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(catalog->DeleteGroup(c.type, c.name), 0u);
        EXPECT_EQ(store_.Find("g.dfl", c.stream), nullptr);
    }
}

TEST_F(CatalogTest, CopiesEveryTypeBetweenFiles) {
    FillFile("from.dfl");
    const auto source = Open("from.dfl");
    auto target = Open("to.dfl");
    // Built-in services are left out because they are not stored, so there is nothing to copy.
    for (const GroupEntry& entry : source->CollectGroups(kTypeAll, true)) {
        SCOPED_TRACE(entry.type + "/" + entry.name);
        EXPECT_EQ(target->CopyGroup(entry.type, entry.name, *source), CopyResult::kCopied);
    }
    // Opened anew so that the list comes from the store and not from the tables `target` holds in
    // memory.
    const auto copied = Open("to.dfl");
    auto list = [](const CGroupCatalog& c) {
        auto l = c.CollectGroups(kTypeAll, true);
        // Sorted by type and then name, so the comparison does not depend on the order in which
        // either file lists its groups.
        std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) {
            return std::tie(a.type, a.name) < std::tie(b.type, b.name);
        });
        std::vector<std::string> out;
        for (const auto& e : l) out.push_back(e.type + "/" + e.name);
        return out;
    };
    EXPECT_EQ(list(*copied), list(*source));
    for (const std::string_view stream :
         {"ichag.dat", "ichtc.dat", "ichhg.dat", "ichfg.dat", "ichcg.dat"}) {
        SCOPED_TRACE(stream);
        ASSERT_NE(store_.Find("to.dfl", stream), nullptr);
        // Each table holds a single group, so an equal stream shows that the copy lost no stored
        // field.
        EXPECT_EQ(*store_.Find("to.dfl", stream), *store_.Find("from.dfl", stream));
    }
    const auto words = storage::OpenWebContentCategory("to.dfl", "Words");
    EXPECT_EQ(words.index1, std::vector<std::string>{"casino"});
    EXPECT_EQ(words.body2, std::vector<std::string>{"poker"});
    EXPECT_EQ(storage::OpenEraseCategory("to.dfl", "Rude").erase1,
              std::vector<std::string>{"darn"});
    std::optional<storage::UrlCategory> sites;
    ASSERT_EQ(storage::OpenUrlCategory("to.dfl", "News", sites), 0u);
    EXPECT_EQ(sites->urls, (std::vector<std::string>{"news.example", "wire.example"}));
}

TEST_F(CatalogTest, RefusesNamesThatCannotBeGroupNames) {
    // A foreign file can hold any name; none of these may become a stream or a group here.
    for (const std::string& name :
         std::vector<std::string>{"../evil", "a:b", "x!y", std::string(30, 'n')}) {
        SCOPED_TRACE(name);
        storage::UrlCategory sites("bad.dfl");
        sites.name = name;
        // SaveText accepts these names, so the source really holds such a stream and the refusal
        // has to come from CopyGroup.
        ASSERT_TRUE(sites.SaveText("a.example"));
        const auto source = Open("bad.dfl");
        auto target = Open("to.dfl");
        // The first three names contain '/', ':' and '!', which a stream name may not hold; the
        // last has 30 characters against a limit of 25.
        EXPECT_EQ(target->CopyGroup("Web Site", name, *source), CopyResult::kInvalidName);
    }
    std::vector<std::string> streams;
    EXPECT_NE(store_.ListStreams("to.dfl", streams), 0u);  // never created
}

TEST_F(CatalogTest, IntegrityFailureRefusesTheFileAndWritesNothing) {
    FillFile("g.dfl");
    for (const std::string_view stream :
         {"ichag.dat", "ichtc.dat", "ichhg.dat", "ichfg.dat", "ichcg.dat"}) {
        SCOPED_TRACE(stream);
        // A new store for each round leaves exactly one damaged table in the file. FillFile runs
        // again because that store starts empty.
        storage::testing::MemoryStreamStore store;
        storage::SetStreamStore(&store);
        FillFile("g.dfl");
        store.Tamper("g.dfl", stream);
        std::unique_ptr<CGroupCatalog> catalog;
        EXPECT_NE(CGroupCatalog::Open("g.dfl", catalog), 0u);
        EXPECT_EQ(catalog, nullptr);
        EXPECT_EQ(store.WriteHistory("g.dfl", stream).size(), 1u);  // only FillFile's write
        // The shared store is put back before the local one is destroyed at the end of the round;
        // otherwise the global pointer would dangle in the checks after the loop.
        storage::SetStreamStore(&store_);
    }
    // A newer table version refuses the file too.
    std::vector<std::uint8_t> newer = {3, 0, 0, 0, 0, 0, 0, 0};
    store_.Put("n.dfl", "ichfg.dat", newer);
    std::unique_ptr<CGroupCatalog> catalog;
    EXPECT_NE(CGroupCatalog::Open("n.dfl", catalog), 0u);
    // An unopenable file is simply empty.
    store_.SetUnavailable("u.dfl", true);
    EXPECT_EQ(CGroupCatalog::Open("u.dfl", catalog), 0u);
    EXPECT_EQ(catalog->CollectGroups(kTypeAll, true).size(), 0u);
    EXPECT_NE(CGroupCatalog::Open("", catalog), 0u);
}

TEST_F(CatalogTest, CreateGroupGivesEmptyObjectsForUnknownNames) {
    FillFile("g.dfl");
    const auto catalog = Open("g.dfl");
    const GroupObject app = catalog->CreateGroup(kTypeApplication, "Nope");
    ASSERT_TRUE(std::holds_alternative<storage::AppGroup>(app));
    EXPECT_TRUE(std::get<storage::AppGroup>(app).items.empty());
    const GroupObject service = catalog->CreateGroup(kTypeService, "Nope");
    EXPECT_EQ(std::get<storage::ServiceGroup>(service).port_side, 1);
    // The value 3 is the application and service bits together (1 + 2). CreateGroup takes a single
    // type bit, so it gives no object.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(catalog->CreateGroup(3, "Mail")));
    // "Mail" exists as a service and as a network group; the type bit decides, so the port range
    // 25 to 25 comes back.
    const GroupObject mail = catalog->CreateGroup(kTypeService, "Mail");
    EXPECT_EQ(std::get<storage::ServiceGroup>(mail).port_ranges,
              std::vector<std::uint32_t>{storage::PortRange(25, 25)});
}

}  // namespace
}  // namespace nfx::editors
