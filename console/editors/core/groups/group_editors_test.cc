// The editors' checks and stored records, the IPv4 helpers against python3's ipaddress, the
// computer group rules, the site text cleaning, the content wizard, the group management page's
// logic and import/export between two files.
#include "console/editors/core/groups/group_editors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/md5.h"
#include "console/editors/core/groups/group_change_counter.h"
#include "console/editors/core/groups/group_manager.h"
#include "console/editors/core/groups/network_browser.h"
#include "console/editors/core/testing_prompter.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::editors {
namespace {

using testing::ScriptedPrompter;

// Each test gets a new fixture, and so an empty store and an empty message list; nothing saved by
// one test is seen by the next.
class EditorTest : public ::testing::Test {
protected:
    // The storage code reaches the store through one process-wide pointer. It points at a member,
    // so TearDown must clear it before the fixture is destroyed, or later storage calls would
    // follow a dangling pointer.
    void SetUp() override { storage::SetStreamStore(&store_); }
    void TearDown() override { storage::SetStreamStore(nullptr); }

    // The stored bytes of a stream (empty when absent).
    std::vector<std::uint8_t> Bytes(std::string_view stream) const {
        // Find gives null for a stream that was never written. The bytes are returned as a copy,
        // so a snapshot taken before a refused save can be compared with the store afterwards.
        const auto* bytes = store_.Find("ichgroup.dfl", stream);
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    }

    storage::testing::MemoryStreamStore store_;
    // Stands in for the message boxes: `shown` collects each message with its caption, and
    // `answers` holds the replies to confirmation questions, used in order.
    ScriptedPrompter prompter_;
};

// Writes a real file in a directory named after the process id, so parallel runs do not overwrite
// each other's files. The same name within one run replaces the earlier file.
std::string TempFile(const std::string& name, const std::string& contents) {
    const std::string dir = ::testing::TempDir() + "editors_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the contents are on
    // disk before the path is handed out. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

AddressFields Fields(std::string_view dotted) {
    if (dotted.empty()) return {};
    return AddressFields::FromValue(ParseDottedAddress(dotted).value());
}

// ---- IPv4 helpers

TEST(Ipv4Test, ClassesAndMasks) {
    // The class follows from the first octet: A below 128, B from 128, C from 192, D from 224 and
    // E from 240.
    EXPECT_EQ(AddressClass(*ParseDottedAddress("10.0.0.1")), kClassA);
    EXPECT_EQ(AddressClass(*ParseDottedAddress("172.16.0.1")), kClassB);
    EXPECT_EQ(AddressClass(*ParseDottedAddress("192.168.1.1")), kClassC);
    EXPECT_EQ(AddressClass(*ParseDottedAddress("224.0.0.1")), kClassD);
    EXPECT_EQ(AddressClass(*ParseDottedAddress("240.0.0.1")), kClassE);
    EXPECT_EQ(DefaultNetmask(*ParseDottedAddress("224.0.0.1")),
              *ParseDottedAddress("255.255.255.0"));
    EXPECT_EQ(DefaultNetmask(*ParseDottedAddress("10.2.3.4")), 0xFF000000u);
    const struct {
        const char* address;
        const char* mask;
        bool valid;
    } cases[] = {{"192.168.1.1", "255.255.0.0", false},
                 {"10.1.1.1", "255.255.0.0", true},
                 {"172.16.0.1", "255.255.255.252", true},
                 {"172.16.0.1", "255.0.0.0", false},
                 {"224.0.0.1", "255.255.255.0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.mask);
        EXPECT_EQ(IsMaskValidForClass(*ParseDottedAddress(c.address), *ParseDottedAddress(c.mask)),
                  c.valid);
    }
    // Too short (/0), too long (/31 and /32) and a mask whose one bits are not contiguous.
    for (const char* mask : {"0.0.0.0", "255.255.255.254", "255.255.255.255", "255.0.255.0"}) {
        EXPECT_FALSE(IsKnownNetmask(*ParseDottedAddress(mask))) << mask;
    }
    for (int prefix = 8; prefix <= 30; ++prefix) {
        // Prefix 8 shifts by 24 and gives 0xFF000000; prefix 30 shifts by 2 and gives 0xFFFFFFFC.
        EXPECT_TRUE(IsKnownNetmask(~0u << (32 - prefix))) << prefix;
    }
    // Too few octets, an octet above 255 and a trailing dot each give no value, not a partly read
    // address.
    EXPECT_FALSE(ParseDottedAddress("1.2.3").has_value());
    EXPECT_FALSE(ParseDottedAddress("1.2.3.256").has_value());
    EXPECT_FALSE(ParseDottedAddress("1.2.3.4.").has_value());
}

// python3's ipaddress decides for every prefix and 10,000 random values whether each is a
// netmask of prefix 8 to 30.
TEST(Ipv4Test, KnownNetmaskAgreesWithPythonIpaddress) {
    if (::access(PYTHON3, X_OK) != 0) GTEST_SKIP() << "python3 missing";
    // The seed is fixed and the mt19937 sequence is set by the C++ standard, so each run tests the
    // same values and a failure can be repeated.
    std::mt19937 random(20261215);
    std::vector<std::uint32_t> values;
    for (int prefix = 0; prefix <= 32; ++prefix) {
        // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 is written out as 0.
        values.push_back(prefix == 0 ? 0u : ~0u << (32 - prefix));
    }
    // Random values are seldom contiguous masks, so these mainly test refusal; the prefixes above
    // supply the values that must be accepted.
    for (int i = 0; i < 10000; ++i) values.push_back(static_cast<std::uint32_t>(random()));
    // The lambda is called on the spot and writes one decimal number per line in the order of
    // `values`. The results are matched by position, so that order must be kept.
    const std::string input = TempFile("masks.txt", [&] {
        std::string text;
        for (std::uint32_t v : values) text += std::to_string(v) + "\n";
        return text;
    }());
    const std::string script =
        "import ipaddress,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    v=int(line)\n"
        "    try:\n"
        "        n=ipaddress.IPv4Network('0.0.0.0/'+str(ipaddress.IPv4Address(v)))\n"
        "        print(1 if 8<=n.prefixlen<=30 else 0)\n"
        "    except ValueError:\n"
        "        print(0)\n";
    const std::string script_path = TempFile("masks.py", script);
    FILE* pipe = ::popen((std::string(PYTHON3) + " " + script_path + " " + input).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::size_t index = 0, agreed = 0;
    char line[8];
    // The index test keeps surplus script output from reading past the end of `values`.
    while (std::fgets(line, sizeof line, pipe) != nullptr && index < values.size()) {
        const bool known = line[0] == '1';
        EXPECT_EQ(IsKnownNetmask(values[index]), known) << values[index];
        agreed += IsKnownNetmask(values[index]) == known;
        ++index;
    }
    // pclose waits for the script and returns its status, so a Python error shows up here even if
    // some lines were printed.
    EXPECT_EQ(::pclose(pipe), 0);
    // Without this count a script that stopped early would pass, since the loop compares only the
    // lines it receives.
    EXPECT_EQ(index, values.size());
    EXPECT_EQ(agreed, values.size());
}

// ---- application groups

TEST_F(EditorTest, ApplicationGroupChecksAndItems) {
    // The mixed-case name is deliberate input: the row must keep it as typed while the stored path
    // is lower-cased.
    const std::string program = TempFile("Tool.EXE", "MZ not really a program");
    AppGroupEditor editor(prompter_);
    struct Case {
        const char* name;
        const char* message;
    };
    // No rows yet: the name is checked first, then the list.
    for (const Case& c : {Case{"   ", "Please enter a valid Group Name"},
                          Case{"abcdefghijklmnopqrstuvwxyz", "Please enter a valid Group Name"},
                          Case{"Tools", "Please select atleast one valid application"}}) {
        SCOPED_TRACE(c.name);
        // The blank name and the 26-letter name fail the name check. "Tools" passes it and gets as
        // far as the empty list, which shows the order of the two checks.
        EXPECT_FALSE(editor.Save(c.name, false));
        EXPECT_EQ(prompter_.last(), c.message);
        EXPECT_EQ(prompter_.shown.back().caption, "Group Error");
        // A refused save must not even create the stream.
        EXPECT_TRUE(Bytes("ichag.dat").empty());
    }
    EXPECT_FALSE(editor.AddLocation(""));
    EXPECT_EQ(prompter_.last(), "Please enter a valid application Location");
    EXPECT_FALSE(editor.AddLocation("/no/such/file.exe"));
    EXPECT_EQ(prompter_.last(), "Application Location is not valid");
    EXPECT_EQ(prompter_.shown.back().caption, "Definition Error");

    ASSERT_TRUE(editor.AddLocation(program));
    ASSERT_TRUE(editor.AddLocation(program));  // the same item: one row
    EXPECT_EQ(editor.rows().size(), 1u);
    EXPECT_EQ(editor.rows()[0].name, "Tool.EXE");
    // AddRows takes the row without looking for the file: this path has an extra letter and names
    // nothing on disk. The differing path is enough to make it a second row despite the equal
    // name.
    editor.AddRows({{"Tool.EXE", program + "x", ""}});
    EXPECT_EQ(editor.rows().size(), 2u);
    // Drops the row that has no file, so the saved group holds just the real program.
    editor.RemoveRow(1);
    // The name is stored without its outer blanks, which is why the lookup below uses "Tools". The
    // second argument becomes the complement flag.
    ASSERT_TRUE(editor.Save("  Tools  ", true));

    storage::AppGroup stored;
    (void)storage::OpenAppGroupTable("ichgroup.dfl").GetGroup("Tools", stored);
    ASSERT_EQ(stored.items.size(), 1u);
    EXPECT_EQ(stored.complement, 1u);
    const storage::AppGroupItem& item = stored.items[0];
    common::Md5Digest digest{};
    ASSERT_TRUE(common::Md5File(program, digest));
    EXPECT_STREQ(item.digest, common::BytesToHex(digest).c_str());  // read from the path as listed
    // The stored path is lower case, but on a case-sensitive file system that spelling would not
    // open the file. The digest therefore has to be taken using the path as it was listed.
    std::string lower = program;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_STREQ(item.path, lower.c_str());

    // A second new group of that name, in other letter case, is refused; the stream stays.
    const auto before = Bytes("ichag.dat");
    AppGroupEditor second(prompter_);
    second.AddRows({{"a", program, ""}});
    EXPECT_FALSE(second.Save("TOOLS", false));
    EXPECT_EQ(prompter_.last(),
              "This Group Name already exists in the system. \nPlease provide another name");
    EXPECT_EQ(Bytes("ichag.dat"), before);

    // Editing: no name test, Save replaces the stored group.
    AppGroupEditor edit(prompter_);
    // Load marks the editor as not new, so saving under the group's own name is not taken for a
    // duplicate.
    edit.Load("Tools");
    EXPECT_FALSE(edit.is_new());
    EXPECT_TRUE(edit.complement());
    ASSERT_EQ(edit.rows().size(), 1u);
    ASSERT_TRUE(edit.Save("Tools", false));
}

TEST(AppItemTest, UnreadableFileStoresZerosAndVersionIsCut) {
    // An unreadable file is not an error here; the item is still built and can be stored.
    const storage::AppGroupItem item =
        BuildAppGroupItem({"gone.exe", "/No/Such/Gone.exe", "1.2.3.4 (build 5678 long text)"});
    // The digest is text, so the fallback is 32 '0' characters and not zero bytes, which would
    // read as an empty string.
    EXPECT_EQ(std::string(item.digest), std::string(32, '0'));
    EXPECT_STREQ(item.path, "/no/such/gone.exe");
    EXPECT_EQ(std::string(item.version).size(), 19u);
    // Pins the record size at compile time: a new field, a resized array or changed padding stops
    // the build here.
    static_assert(sizeof(storage::AppGroupItem) == 573);
}

// ---- service groups

TEST_F(EditorTest, ServiceGroupRangesAndProtocols) {
    ServiceGroupEditor editor(prompter_);
    // A To port of 0 means a single port, so 80 and 0 become the range 80 to 80.
    EXPECT_TRUE(editor.AddRange(80, 0));
    EXPECT_EQ(editor.rows().back(), (std::pair<std::uint16_t, std::uint16_t>{80, 80}));
    // The row above was already widened to 80 to 80, so typing both ends gives the same range and
    // is refused.
    EXPECT_FALSE(editor.AddRange(80, 80));  // listed once
    EXPECT_EQ(editor.rows().size(), 1u);
    EXPECT_FALSE(editor.AddRange(100, 90));
    EXPECT_EQ(prompter_.last(), "'From' port should be less than or equal to 'To' port");
    EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
    EXPECT_FALSE(editor.AddRange(65616, 0));  // was kept as port 80 by a 16-bit cut
    EXPECT_EQ(prompter_.shown.back().caption, "Port Error");
    EXPECT_EQ(editor.rows().size(), 1u);

    // The pair is the first and last protocol number. Names are matched in either letter case, a
    // number stands for itself, and ALL spans 0 to 255. A typed 0 is refused all the same, as is a
    // name outside the known ones.
    const struct {
        const char* text;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> protocols;
        const char* message;
    } cases[] = {{"tcp", {{6, 6}}, ""},
                 {"ALL", {{0, 255}}, ""},
                 {"icmp", {{1, 1}}, ""},
                 {"47", {{47, 47}}, ""},
                 {"0", std::nullopt, "Protocol value should be between 0 and 255."},
                 {"256", std::nullopt, "Protocol value should be between 0 and 255."},
                 {"gre", std::nullopt, "Protocol value should be between 0 and 255."},
                 {"", std::nullopt, "This protocol field can't be empty."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Accepted texts expect an empty last message, so one left from the case before has to go
        // first.
        prompter_.shown.clear();
        EXPECT_EQ(ParseProtocolText(c.text, prompter_), c.protocols);
        EXPECT_EQ(prompter_.last(), c.message);
    }
    prompter_.shown.clear();
    // Save parses the protocol text before it stores anything, so a bad one leaves the stream
    // absent.
    EXPECT_FALSE(editor.Save("Tunnel", "256", true));
    EXPECT_TRUE(Bytes("ichtc.dat").empty());
    ASSERT_TRUE(editor.Save("Tunnel", "47", false)) << prompter_.last();
    storage::ServiceGroup stored;
    storage::OpenServiceTable("ichgroup.dfl").FindService("Tunnel", stored);
    // The text "47" sets the protocol, and false for the remote argument is stored as port side 0.
    EXPECT_EQ(stored.first_protocol, 47);
    EXPECT_EQ(stored.port_side, 0);
    EXPECT_EQ(stored.port_ranges, std::vector<std::uint32_t>{storage::PortRange(80, 80)});
}

TEST_F(EditorTest, BuiltinServiceNamesAreTakenAndEditsStoreUserServices) {
    // Takes the first built-in name from a table of its own, so the test does not depend on a
    // particular service being in the list.
    storage::ServiceTable probe;
    probe.AddBuiltins();
    const std::string builtin = probe.builtins().begin()->first;
    std::string lower = builtin;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    ServiceGroupEditor fresh(prompter_);
    // With a valid range and protocol in place, the name is the one thing left for Save to object
    // to.
    ASSERT_TRUE(fresh.AddRange(1, 2));
    EXPECT_FALSE(fresh.Save(lower, "TCP", true));
    EXPECT_EQ(prompter_.last(),
              "This Group Name already exists in the system. \nPlease provide another name.");

    ServiceGroupEditor edit(prompter_);
    // A loaded built-in counts as an existing group, so Save accepts its name although the same
    // name was refused for a new group above.
    edit.Load(builtin);
    EXPECT_TRUE(edit.builtin());
    EXPECT_FALSE(edit.is_new());
    ASSERT_TRUE(edit.AddRange(8080, 8081));
    // Protocol and side are passed back as loaded, so the added port range is the only change.
    ASSERT_TRUE(edit.Save(builtin, edit.protocol_text(), edit.remote()));
    const storage::ServiceTable table = storage::OpenServiceTable("ichgroup.dfl");
    // The edit is stored as a user service under the built-in's name, and a lookup by that name
    // must then return the added range.
    ASSERT_EQ(table.custom().count(builtin), 1u);
    storage::ServiceGroup found;
    table.FindService(builtin, found);
    EXPECT_NE(std::find(found.port_ranges.begin(), found.port_ranges.end(),
                        storage::PortRange(8080, 8081)),
              found.port_ranges.end());
}

// ---- network groups

TEST_F(EditorTest, NetworkGroupRowsAndStoredItems) {
    NetworkGroupEditor editor(prompter_);
    EXPECT_FALSE(editor.Save("Lan", false));
    EXPECT_EQ(prompter_.last(), "Please enter a atleast one Network/Host group");
    EXPECT_FALSE(editor.AddRange({}, Fields("10.0.0.9")));  // blank From: nothing
    EXPECT_TRUE(editor.AddRange(Fields("10.0.0.1"), {}));   // empty To is From
    // A network needs a mask; unlike the To address of a range, a blank one has no default.
    EXPECT_FALSE(editor.AddNetwork(Fields("192.168.0.0"), {}));
    // This is a class C address with a mask shorter than /24, which IsMaskValidForClass refuses.
    // Network groups accept it, so that class rule must not be applied here.
    EXPECT_TRUE(editor.AddNetwork(Fields("192.168.0.0"), Fields("255.255.0.0")));
    ASSERT_TRUE(editor.Save(" Lan ", true));
    storage::NetworkGroup stored;
    (void)storage::OpenNetworkGroupTable("ichgroup.dfl").GetGroup("Lan", stored);
    ASSERT_EQ(stored.ranges.size(), 1u);
    EXPECT_EQ(stored.ranges[0].first, 0x0A000001u);
    EXPECT_EQ(stored.ranges[0].last, 0x0A000001u);
    EXPECT_EQ(stored.ranges[0].mask, 0u);
    ASSERT_EQ(stored.networks.size(), 1u);
    EXPECT_EQ(stored.networks[0].first, 0xC0A80000u);
    EXPECT_EQ(stored.networks[0].mask, 0xFFFF0000u);
    EXPECT_EQ(stored.complement, 1u);

    NetworkGroupEditor only_networks(prompter_);
    // One network without a range is enough for a group, so the refusal below is due to the name
    // alone: "LAN" equals the stored "Lan" when letter case is ignored.
    ASSERT_TRUE(only_networks.AddNetwork(Fields("10.0.0.0"), Fields("255.0.0.0")));
    const auto before = Bytes("ichhg.dat");
    EXPECT_FALSE(only_networks.Save("LAN", false));
    EXPECT_EQ(prompter_.shown.back().caption, "Group Error");
    EXPECT_EQ(Bytes("ichhg.dat"), before);
    // The refused save left the rows in the editor, so the same editor succeeds under a free name.
    EXPECT_TRUE(only_networks.Save("Wan", false));

    NetworkGroupEditor edit(prompter_);
    edit.Load("Lan");
    EXPECT_FALSE(edit.is_new());
    // The filled-in To address comes back as typed text; the editor does not restore the blank.
    EXPECT_EQ(edit.ranges()[0], (std::pair<std::string, std::string>{"10.0.0.1", "10.0.0.1"}));
}

// ---- web site and type groups

TEST(WebSiteTest, CleanSitesText) {
    // Blanks, tabs, vertical tabs and form feeds go wherever they stand, so "b .example" becomes
    // "b.example". Line ends are dropped at the end of the text only: an empty line between two
    // sites stays.
    const struct {
        const char* typed;
        const char* stored;
    } cases[] = {{"  a.example \r\n\tb .example\t\r\n", "a.example\r\nb.example"},
                 {"a.example\r\n\r\nb.example\r\n\r\n\r\n", "a.example\r\n\r\nb.example"},
                 {"   ", ""},
                 {"a.example\x0b\x0c x", "a.examplex"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(CleanSitesText(c.typed), c.stored);
    }
    // A lone line feed gains a carriage return, while an existing pair is left alone and not
    // doubled.
    EXPECT_EQ(ToCrLf("a\nb\r\nc"), "a\r\nb\r\nc");
}

TEST_F(EditorTest, WebSiteSaveChecks) {
    // No file name is given, so the group goes to the default file, where the NEWS check below
    // finds it.
    storage::UrlCategory sites;
    sites.name = "News";
    ASSERT_TRUE(sites.SaveText("a.example"));
    // The last argument tells a new group from an edited one; the test for a taken name applies
    // only to new ones.
    EXPECT_FALSE(CheckWebSiteSave(prompter_, "ichgroup.dfl", "  ", true));
    EXPECT_EQ(prompter_.last(), "Please enter a valid Group Name");
    EXPECT_FALSE(CheckWebSiteSave(prompter_, "ichgroup.dfl", "a/b", true));
    EXPECT_FALSE(CheckWebSiteSave(prompter_, "ichgroup.dfl", "NEWS", true));
    EXPECT_EQ(prompter_.last(),
              "This Group Name already exists in the system. \nPlease provide another name");
    EXPECT_TRUE(CheckWebSiteSave(prompter_, "ichgroup.dfl", "NEWS", false));  // editing
    EXPECT_TRUE(CheckWebSiteSave(prompter_, "ichgroup.dfl", "Sports", true));
}

TEST_F(EditorTest, TypeGroupsPerType) {
    TypeGroupEditor files(prompter_, kTypeFileType);
    // Each line is trimmed and blank lines are dropped, so these four lines are stored as just
    // "mp3" and "avi".
    ASSERT_TRUE(files.Save("Media", "  mp3 \r\n\r\n\tavi\r\n   \r\n"));
    TypeGroupEditor content(prompter_, kTypeContentType);
    ASSERT_TRUE(content.Save("Media", "video/mp4\n"));  // other type: same name allowed
    const auto before = Bytes("ichcg.dat");
    TypeGroupEditor again(prompter_, kTypeContentType);
    EXPECT_FALSE(again.Save("media", "x"));
    EXPECT_EQ(prompter_.last(),
              "This Group Name already exists in the system. \nPlease provide another name.");
    EXPECT_EQ(Bytes("ichcg.dat"), before);
    storage::TypeGroup stored;
    (void)storage::OpenFileTypeGroupTable("ichgroup.dfl").GetGroup("Media", stored);
    EXPECT_EQ(stored.items, (std::vector<std::string>{"mp3", "avi"}));
    TypeGroupEditor edit(prompter_, kTypeContentType);
    edit.Load("Media");
    EXPECT_EQ(edit.title(), "Content Type Group");
    // Entries are shown one per line, each ending in CR LF, so the line feed typed above comes
    // back as a pair.
    EXPECT_EQ(edit.entries_text(), "video/mp4\r\n");
}

// ---- computer groups

TEST(ComputerGroupTest, MacForms) {
    // Hyphens, spaces or no separators are all read. Parsing stops at the first bad digit, so
    // after "ZZ" the valid AB-CD-EF is ignored and the remaining bytes stay 0; short text is
    // filled up with zeros in the same way.
    const struct {
        const char* text;
        std::array<std::uint8_t, 6> mac;
    } cases[] = {{"00-0C-29-AB-CD-EF", {0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF}},
                 {"000c29abcdef", {0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF}},
                 {"00-0C-ZZ-AB-CD-EF", {0x00, 0x0C, 0, 0, 0, 0}},
                 {"00 0C 29", {0x00, 0x0C, 0x29, 0, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseMacText(c.text), c.mac);
    }
    EXPECT_EQ(FormatMac({0, 0x0C, 0x29, 0xAB, 0xCD, 0xEF}), "00-0C-29-AB-CD-EF");
}

TEST(ComputerGroupTest, NamesRowsAndLimit) {
    ScriptedPrompter prompter;
    // The first callback says whether a name is already taken elsewhere, here only "Kids". The
    // second looks up a computer's MAC and knows only "printer".
    ComputerGroupEditor editor(
        prompter, [](const std::string& name) { return name == "Kids"; },
        [](const std::string& name) -> std::optional<std::array<std::uint8_t, 6>> {
            if (name == "printer") return std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6};
            return std::nullopt;
        });
    EXPECT_TRUE(editor.Insert("pc1", "00-0C-29-AB-CD-EF"));
    // The same MAC as pc1 in another form. It is accepted, since only names have to be unique in
    // the list.
    EXPECT_TRUE(editor.Insert("pc2", "000C29ABCDEF"));
    // Five pairs are refused here, although ParseMacText would fill in the sixth with 0; Insert
    // needs a complete address.
    EXPECT_FALSE(editor.Insert("pc3", "00-0C-29-AB-CD"));
    EXPECT_EQ(prompter.last(), "Invalid MAC address!");
    EXPECT_FALSE(editor.Insert("PC1", "000C29ABCDEF"));
    EXPECT_EQ(prompter.last(), "This computer name already exists in the list!");
    std::string mac;
    // A failed lookup is reported to the user as well as returned.
    EXPECT_FALSE(editor.Find("nobody", mac));
    EXPECT_EQ(prompter.last(), "Unable to get a valid MAC Adress");
    EXPECT_TRUE(editor.Find("printer", mac));
    EXPECT_EQ(mac, "01-02-03-04-05-06");
    for (int i = 4; i <= 16; ++i)
        ASSERT_TRUE(editor.Insert("pc" + std::to_string(i), "0000000000AA"));
    EXPECT_EQ(editor.rows().size(), 16u);
    EXPECT_FALSE(editor.Insert("pc17", "0000000000AA"));
    EXPECT_EQ(prompter.last(), "Exceeded maximum items (16) allowed in the list");

    // Browse Network with 20 computers adds up to the limit and says so once.
    editor.RemoveRows({0, 1, 2, 3});
    std::vector<storage::ComputerEntry> browsed;
    for (int i = 0; i < 20; ++i)
        browsed.push_back(MakeComputerEntry("host" + std::to_string(i), "AABBCCDDEEFF"));
    // Cleared so that the count below covers AddBrowsed alone: one message for all computers that
    // do not fit, not one each.
    prompter.shown.clear();
    editor.AddBrowsed(browsed);
    EXPECT_EQ(editor.rows().size(), 16u);
    EXPECT_EQ(prompter.shown.size(), 1u);

    // Save reports through this argument which control should get the focus after a refusal.
    int focus = 0;
    ComputerGroupInput names{"Office", kComputerNames, {}, {}, {}};
    ASSERT_TRUE(editor.Save(names, focus));
    EXPECT_EQ(editor.kind(), kComputerNames);
    ASSERT_EQ(editor.computers().size(), 16u);
    EXPECT_EQ(editor.computers()[0].has_mac, 1);
    // The rows left in the list keep their place in front: this one was typed with a MAC ending in
    // AA, while the browsed computers end in FF.
    EXPECT_EQ(editor.computers()[0].mac[5], 0xAA);
    // The two default names are reserved in any letter case; "Kids" is refused through the
    // callback.
    for (const char* reserved : {"default computer", "DEFAULT USER", "Kids"}) {
        SCOPED_TRACE(reserved);
        EXPECT_FALSE(editor.Save({reserved, kComputerNames, {}, {}, {}}, focus));
        EXPECT_EQ(prompter.last(), "Computer name is already in use.\nPlease provide a new name.");
    }
    // A subject's name holds 127 characters (here two-byte ones); one more is refused.
    std::string longest;
    // The two bytes are one UTF-8 character, so the name takes 254 bytes. A limit counted in bytes
    // instead of characters would refuse it.
    for (int i = 0; i < 127; ++i) longest += "\xC3\xA9";
    EXPECT_TRUE(editor.Save({longest, kComputerNames, {}, {}, {}}, focus));
    EXPECT_FALSE(editor.Save({longest + "e", kComputerNames, {}, {}, {}}, focus));
    EXPECT_EQ(prompter.last(), kLongNameText);
    EXPECT_EQ(focus, kGroupNameControl);
}

TEST(ComputerGroupTest, AddressKinds) {
    ScriptedPrompter prompter;
    // Both callbacks are left empty, so Save has to work without a test for taken names.
    ComputerGroupEditor editor(prompter, nullptr, nullptr);
    const struct {
        const char* name;
        std::uint32_t kind;
        const char* first;
        const char* end;
        const char* mask;
        const char* message;  // empty: accepted
        int focus;
    } cases[] = {
        {"range other networks", kComputerRange, "192.168.1.10", "192.168.2.5", "255.255.255.0",
         "Invalid End IP Address. \nBoth Start IP and End IP should be part of the same network.",
         kEndAddressControl},
        {"range one network", kComputerRange, "10.1.1.10", "10.1.2.5", "255.255.0.0", "", 0},
        {"range mask for class", kComputerRange, "192.168.1.10", "192.168.2.5", "255.255.0.0",
         "Invalid Subnet Mask for Start IP Address", kMaskControl},
        {"range reversed", kComputerRange, "10.0.0.9", "10.0.0.1", "255.0.0.0",
         "End IP Address should be greter than or equal to Begin IP Address", kEndAddressControl},
        {"range no end", kComputerRange, "10.0.0.9", "", "255.0.0.0",
         "Please enter the complete End IP address", kEndAddressControl},
        {"address zero mask", kComputerAddress, "10.0.0.9", "", "0.0.0.0",
         "Please enter the correct Subnet Mask address", kMaskControl},
        {"address all-ones mask", kComputerAddress, "10.0.0.9", "", "255.255.255.255",
         "Please enter the correct Subnet Mask address", kMaskControl},
        {"address broadcast", kComputerAddress, "255.255.255.255", "", "255.0.0.0",
         "Please enter a valid IP address", kFirstAddressControl},
        {"address", kComputerAddress, "10.1.2.3", "", "255.255.0.0", "", 0},
        {"subnet zero mask", kComputerSubnet, "10.0.0.0", "", "0.0.0.0",
         "Please enter the correct Subnet Mask address", kMaskControl},
        {"subnet no mask", kComputerSubnet, "10.0.0.0", "", "",
         "Please enter the complete Mask address", kMaskControl},
        {"subnet", kComputerSubnet, "10.0.0.0", "", "255.0.0.0", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.shown.clear();
        // Starts at a value no case expects, which shows that Save sets the focus on success too.
        int focus = -1;
        const bool saved =
            editor.Save({"Group", c.kind, Fields(c.first), Fields(c.end), Fields(c.mask)}, focus);
        EXPECT_EQ(saved, std::string(c.message).empty());
        EXPECT_EQ(prompter.last(), c.message);
        EXPECT_EQ(focus, c.focus);
    }
    int focus = 0;
    ASSERT_TRUE(editor.Save(
        {"Group", kComputerRange, Fields("10.1.1.10"), Fields("10.1.2.5"), Fields("255.255.0.0")},
        focus));
    EXPECT_EQ(editor.network(), *ParseDottedAddress("10.1.0.0"));
    EXPECT_EQ(editor.kind(), kComputerRange);
}

// ---- content filter wizard

TEST_F(EditorTest, WizardReplacesOnlyItsSections) {
    // Fills one list that the wizard edits and several settings that it does not, to see which of
    // them survive Finish.
    storage::ContentCategory stored;
    stored.name = "Gambling";
    stored.index1 = {"old"};
    stored.allow_url = {"allowed.example"};
    stored.include_ftype = {"exe"};
    stored.erase_web = true;
    ASSERT_EQ(stored.Save(), 0u);

    // A group name opens the stored category for editing; an empty name, as used further down,
    // starts a new one.
    ContentWizard edit(prompter_, kTypeWebContent, "Gambling");
    EXPECT_FALSE(edit.is_new());
    EXPECT_EQ(edit.exact_text(0), "old\r\n");
    // The accessors return references, so assigning edits the wizard's text in place. Their index
    // starts at 0 while the stored lists count from 1: exact_text(0) is index1 and
    // embedded_text(1) is body2.
    edit.exact_text(0) = "  casino \n\n";
    edit.embedded_text(1) = "bet\nodds";
    EXPECT_TRUE(edit.ValidateName());
    EXPECT_EQ(edit.Finish(), "Gambling");
    const storage::ContentCategory after = storage::GetWebContentCategory("Gambling");
    EXPECT_EQ(after.index1, std::vector<std::string>{"casino"});
    EXPECT_EQ(after.body2, (std::vector<std::string>{"bet", "odds"}));
    // Finish must carry over what the wizard does not edit; writing a freshly built category would
    // lose these lists and the erase flag.
    EXPECT_EQ(after.allow_url, stored.allow_url);
    EXPECT_EQ(after.include_ftype, stored.include_ftype);
    EXPECT_TRUE(after.erase_web);

    ContentWizard fresh(prompter_, kTypeWebContent, "");
    fresh.set_typed_name("   ");
    EXPECT_FALSE(fresh.ValidateName());
    EXPECT_EQ(prompter_.last(), "Please enter a valid Group Name");
    // Taken despite the different letter case, because "Gambling" is stored as a web content
    // group.
    fresh.set_typed_name("gambling");
    EXPECT_FALSE(fresh.ValidateName());
    EXPECT_EQ(prompter_.last(),
              "This Group Name already exists in the system. \nPlease provide another name.");
    // An erase group may share a web content group's name; no phrases at all is fine.
    ContentWizard erase(prompter_, kTypeEraseContent, "");
    erase.set_typed_name(" Gambling ");
    EXPECT_TRUE(erase.ValidateName());
    EXPECT_EQ(erase.Finish(), "Gambling");
    // An erase group is kept in a stream of its own, named after the trimmed group name with the
    // ending ".era", so it cannot overwrite the web content group.
    EXPECT_NE(store_.Find("ichgroup.dfl", "Gambling.era"), nullptr);
}

// ---- group management page and import/export

TEST_F(EditorTest, GroupManagerFlows) {
    // Three groups of different types share the name "Mail", so the page has to tell groups apart
    // by type as well as by name.
    ASSERT_TRUE(TypeGroupEditor(prompter_, kTypeFileType).Save("Mail", "eml"));
    storage::ServiceGroup mail;
    mail.name = "Mail";
    mail.port_ranges = {storage::PortRange(25, 25)};
    ASSERT_EQ(storage::SaveServiceGroup(mail), 0u);
    storage::NetworkGroup network;
    network.name = "Mail";
    network.ranges.push_back({1, 2, 0});
    ASSERT_EQ(storage::SaveNetworkGroup(network), 0u);

    GroupManager page(prompter_);
    ASSERT_TRUE(page.Init());
    page.Activate();
    // The argument is the selected row, -1 for none. Without a selection the type comes from the
    // filter, and "<All>" names no single type.
    EXPECT_EQ(page.NewType(-1), "");  // "<All>" without a selection: nothing
    page.SetFilter("Service");
    ASSERT_FALSE(page.rows().empty());
    // The conditional in the loop picks which of the two variables is assigned. Each stays -1 if
    // no such row turns up; with several built-in services the last one is used.
    int user_row = -1, builtin_row = -1;
    for (std::size_t i = 0; i < page.rows().size(); ++i) {
        (page.rows()[i].name == "Mail" ? user_row : builtin_row) = static_cast<int>(i);
    }
    EXPECT_TRUE(page.CanDelete(user_row));
    EXPECT_FALSE(page.CanDelete(builtin_row));
    EXPECT_EQ(page.NewType(-1), "Service");

    page.SetFilter("<All>");
    // Column 0 is the name. Rows with equal names then follow the order of their types, which the
    // list of "Mail" rows checks.
    page.SortBy(0);
    std::vector<std::string> mails;
    for (const GroupEntry& e : page.rows()) {
        if (e.name == "Mail") mails.push_back(e.type);
    }
    EXPECT_EQ(mails, (std::vector<std::string>{"File Type", "Network", "Service"}));

    // Delete: No changes nothing; Yes deletes and counts once.
    page.SetFilter("Network");
    // The counter is compared with this starting value, not with a fixed number, as other tests in
    // the same process may have moved it.
    const std::uint32_t counter = GroupChangeCounter();
    const auto before = Bytes("ichhg.dat");
    prompter_.answers = {false};
    // The filter leaves the "Mail" network group as the only row, so row 0 is that group.
    EXPECT_FALSE(page.DeleteRow(0));
    EXPECT_EQ(Bytes("ichhg.dat"), before);
    EXPECT_EQ(GroupChangeCounter(), counter);
    prompter_.answers = {true};
    EXPECT_TRUE(page.DeleteRow(0));
    EXPECT_EQ(prompter_.shown.back().text,
              "Deleting this Network group will disable all rules using this group.\nDo you want "
              "to delete Network group 'Mail' from the system?");
    EXPECT_EQ(GroupChangeCounter(), counter + 1);
    EXPECT_TRUE(page.rows().empty());

    // A web site group is stored by the page, trimmed.
    EXPECT_TRUE(page.GroupCreated("Web Site", "  Kids Sites ", "a.example\r\nb.example"));
    // One step for the deletion and one for storing the new group.
    EXPECT_EQ(GroupChangeCounter(), counter + 2);
    std::string text;
    ASSERT_TRUE(page.ReadWebSites("Kids Sites", text));
    EXPECT_EQ(text, "a.example\r\nb.example");
    EXPECT_FALSE(page.ReadWebSites("Nothing", text));
    EXPECT_EQ(prompter_.last(), "Unable to read web sites from file");
}

TEST(ContentWarningTest, SuppressedBySetting) {
    console::MemoryProfile profile;
    // A profile without the setting means the warning is still shown.
    EXPECT_FALSE(ContentWarningSuppressed(profile));
    SuppressContentWarning(profile);
    EXPECT_TRUE(ContentWarningSuppressed(profile));
}

TEST_F(EditorTest, ImportExportBetweenFiles) {
    // A second file inside the same in-memory store, so copying between files touches nothing on
    // disk.
    storage::UrlCategory sites("other.dfl");
    sites.name = "News";
    ASSERT_TRUE(sites.SaveText("news.example"));
    storage::ServiceGroup game;
    game.name = "Game";
    game.port_ranges = {storage::PortRange(27015, 27015)};
    ASSERT_EQ(storage::OpenServiceTable("other.dfl").SetService(game), 0u);
    // Present only to be left out: the export list below must show two rows, not three.
    ASSERT_EQ(storage::OpenAppGroupTable("other.dfl").SetGroup({"Apps", {}, 0}), 0u);

    // Keeps each notification: whether groups were added or removed, and which ones.
    std::vector<std::pair<bool, std::vector<GroupEntry>>> notified;
    ImportExportGroups dialog(prompter_, [&](bool added, const std::vector<GroupEntry>& e) {
        notified.emplace_back(added, e);
    });
    // The ending is added only when missing; the dot in the folder name "x.y" does not disturb a
    // path that already has it.
    EXPECT_EQ(ImportExportGroups::WithDflExtension("/tmp/x/groups"), "/tmp/x/groups.dfl");
    EXPECT_EQ(ImportExportGroups::WithDflExtension("/tmp/x.y/groups.dfl"), "/tmp/x.y/groups.dfl");
    ASSERT_TRUE(dialog.Choose(Side::kExport, "other.dfl"));
    EXPECT_FALSE(dialog.Choose(Side::kImport, "other.dfl"));
    EXPECT_EQ(prompter_.last(), "Import and Export file names can not be the same");
    // The refused choice is not kept, so the import side is still blank.
    EXPECT_EQ(dialog.CurrentText(Side::kImport), "");
    ASSERT_TRUE(dialog.Choose(Side::kImport, "haloway"));
    // Application groups and built-in services take no part.
    ASSERT_EQ(dialog.rows(Side::kExport).size(), 2u);
    EXPECT_TRUE(dialog.rows(Side::kImport).empty());

    const std::uint32_t counter = GroupChangeCounter();
    // The numbers are rows of the export side. Two groups copied in one go move the counter by one
    // step and send one notification listing both.
    dialog.Copy({0, 1});
    EXPECT_EQ(dialog.rows(Side::kImport).size(), 2u);
    EXPECT_EQ(GroupChangeCounter(), counter + 1);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_TRUE(notified[0].first);
    EXPECT_EQ(notified[0].second.size(), 2u);

    // Copying again asks once per group; Cancel keeps, OK replaces.
    prompter_.shown.clear();
    // The replies are used in order: the first group is kept and the second replaced.
    prompter_.answers = {false, true};
    dialog.Copy({0, 1});
    EXPECT_EQ(prompter_.shown.size(), 2u);
    EXPECT_EQ(prompter_.shown[0].text, "Please confirm to replace existing Group(s)");
    // The notification lists newly added groups only. A replaced group was there before, so the
    // list is empty although one group was written.
    EXPECT_TRUE(notified.back().second.empty());

    // Removing from the system file asks first.
    prompter_.answers = {false};
    dialog.Remove({0});
    EXPECT_EQ(dialog.rows(Side::kImport).size(), 2u);
    prompter_.answers = {true};
    // A single Yes covers both selected rows; the question is asked per removal, not per group.
    dialog.Remove({0, 1});
    EXPECT_TRUE(dialog.rows(Side::kImport).empty());
    EXPECT_FALSE(notified.back().first);
    EXPECT_EQ(notified.back().second.size(), 2u);

    // Removing from another file asks nothing and does not count.
    ImportExportGroups second(prompter_, nullptr);
    ASSERT_TRUE(second.Choose(Side::kImport, "other.dfl"));
    const std::uint32_t now = GroupChangeCounter();
    prompter_.shown.clear();
    second.Remove({0});
    EXPECT_TRUE(prompter_.shown.empty());
    EXPECT_EQ(GroupChangeCounter(), now);
    // Copying had left the source file as it was, so it still held two groups and one remains
    // after the removal.
    EXPECT_EQ(second.rows(Side::kImport).size(), 1u);
}

}  // namespace
}  // namespace nfx::editors

namespace nfx::editors {
namespace {

// Every computer offered has a MAC that ip(8) lists for a complete IPv4 neighbour.
TEST(NetworkBrowserTest, AgreesWithIpNeigh) {
    FILE* pipe = ::popen("ip -4 neigh show 2>/dev/null", "r");
    if (pipe == nullptr) GTEST_SKIP() << "ip missing";
    std::string listing;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) listing += line;
    ::pclose(pipe);
    // The check runs one way only: a neighbour that ip lists but the browser leaves out is not
    // reported, and with no neighbours the loop has nothing to test.
    for (const BrowsedComputer& computer : BrowseNeighbourhood()) {
        SCOPED_TRACE(computer.name);
        std::string mac = FormatMac(computer.mac);
        // ip prints MACs in lower case with colons, while FormatMac gives upper case with hyphens,
        // so the text is converted before the search.
        std::replace(mac.begin(), mac.end(), '-', ':');
        std::transform(mac.begin(), mac.end(), mac.begin(), ::tolower);
        EXPECT_NE(listing.find(mac), std::string::npos) << listing;
        EXPECT_FALSE(computer.name.empty());
    }
}

}  // namespace
}  // namespace nfx::editors
