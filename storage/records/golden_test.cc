// Byte images of every record and stream, built by hand from the documented offsets and compared
// with what the writers produce; each image is also read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/byte_io.h"
#include "storage/records/adapter_group.h"
#include "storage/records/adapter_store.h"
#include "storage/records/app_trust.h"
#include "storage/records/content_category.h"
#include "storage/records/group_tables.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/url_category.h"
#include "storage/records/user_record.h"

namespace nfx::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A zero-filled image that the test fills at explicit offsets.
class Image {
public:
    // Every byte starts at zero, so padding, unused fields and text terminators need no call; the
    // explicit zeros in the tests only spell out the layout.
    explicit Image(std::size_t size) : bytes_(size, 0) {}
    Image& U8(std::size_t at, std::uint8_t value) {
        // at() throws when an offset lies past the image, so a wrong offset or size fails the test
        // instead of writing outside the buffer.
        bytes_.at(at) = value;
        return *this;
    }
    Image& U16(std::size_t at, std::uint16_t value) {
        // Low byte first: 5910 is 0x1716 and is stored as 16 17.
        return U8(at, static_cast<std::uint8_t>(value))
            .U8(at + 1, static_cast<std::uint8_t>(value >> 8));
    }
    Image& U32(std::size_t at, std::uint32_t value) {
        // Shifting makes the bytes little-endian whatever the host's order: 0x10005 becomes 05 00
        // 01 00.
        for (std::size_t i = 0; i < 4; ++i) U8(at + i, static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Image& Text(std::size_t at, std::string_view text) {
        // No NUL is written. A terminator exists only where the image leaves a zero byte after the
        // text, so the image size must allow for it.
        for (std::size_t i = 0; i < text.size(); ++i)
            U8(at + i, static_cast<std::uint8_t>(text[i]));
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Parts are views with a length, so a part built with an explicit size may hold NUL bytes; a plain
// literal would stop at its first NUL.
Bytes Concat(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (std::string_view part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A 52-byte record header at `at`.
void Header(Image& image, std::size_t at, std::string_view name, std::uint32_t length) {
    // The marker's 15 characters leave byte 15 as its NUL, the name has bytes 16 to 47, and the
    // payload starts 52 bytes after the header.
    image.Text(at, "Start of Record").Text(at + 16, name).U32(at + 48, length);
}

TEST(GoldenTest, AdapterStore) {
    Image image(20 + 150);
    image.U32(0, 0x10000).U32(4, 20).U32(8, 0).U32(12, 20).U32(16, 150);
    // The record starts at 20, so each field sits at 20 plus its struct offset: name 4 gives 24,
    // role 132 gives 152, mac 144 gives 164.
    image.U32(20, 7).Text(24, "eth0").U32(152, 1).U32(156, 1).U32(160, 1);
    const std::uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16};
    for (std::size_t i = 0; i < 6; ++i) image.U8(164 + i, mac[i]);

    // Zero-filling comes first because the whole 150 bytes are stored and compared, including
    // those after the name's NUL.
    AdapterRecord record = ZeroRecord<AdapterRecord>();
    record.instance = 7;
    SetFixedField(record.name, "eth0");
    record.role = record.order = record.present = 1;
    std::memcpy(record.mac, mac, 6);
    EXPECT_EQ(SerializeAdapterStream({record}), image.bytes());

    std::vector<AdapterRecord> read;
    ASSERT_EQ(ParseAdapterStream(image.bytes(), read).status, 0u);
    // A fatal check, since read[0] below needs the element to exist.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(SameBytes(read[0], record));
}

TEST(GoldenTest, ApplicationGroupStream) {
    Image image(8 + 4 + 260 + 4 + 4 + 573);
    // The name takes a fixed 260 bytes from 12 to 271, and the single item starts at 280, after
    // two more 32-bit values.
    image.U32(0, 2).U32(4, 1).U32(8, 260).Text(12, "Browsers").U32(272, 1).U32(276, 1);
    // Item fields at 280 plus 0, 260, 520 and 540. The digest's 32 characters end at 851, leaving
    // byte 852, the image's last, as its NUL.
    image.Text(280, "iexplore.exe").Text(540, "C:\\ie\\iexplore.exe").Text(800, "6.0");
    image.Text(820, "0123456789abcdef0123456789abcdef");

    AppGroupItem item = ZeroRecord<AppGroupItem>();
    SetFixedField(item.name, "iexplore.exe");
    SetFixedField(item.path, "C:\\ie\\iexplore.exe");
    SetFixedField(item.version, "6.0");
    SetFixedField(item.digest, "0123456789abcdef0123456789abcdef");
    // The name appears twice: as the map key and inside the group itself.
    const GroupMap<AppGroup> groups = {{"Browsers", {"Browsers", {item}, 1}}};
    EXPECT_EQ(SerializeAppGroupStream(groups), image.bytes());

    GroupMap<AppGroup> read;
    ASSERT_EQ(ParseAppGroupStream(image.bytes(), read).status, 0u);
    EXPECT_EQ(read, groups);
}

TEST(GoldenTest, TypeGroupStream) {
    Image image(8 + 4 + 260 + 4 + 2 * 260);
    // The 2 at offset 272 counts the entries, which follow as 260-byte texts at 276 and 536, in
    // the order of the group's list.
    image.U32(0, 2).U32(4, 1).U32(8, 260).Text(12, "Executables").U32(272, 2);
    image.Text(276, ".exe").Text(536, ".com");
    const GroupMap<TypeGroup> groups = {{"Executables", {"Executables", {".exe", ".com"}}}};
    EXPECT_EQ(SerializeTypeGroupStream(groups), image.bytes());
    GroupMap<TypeGroup> read;
    ASSERT_EQ(ParseTypeGroupStream(image.bytes(), read).status, 0u);
    EXPECT_EQ(read, groups);
}

TEST(GoldenTest, NetworkGroupStream) {
    // "LAN" with the range 10.0.0.5-10.0.0.9 and the network 192.168.1.0/255.255.255.0.
    Image image(52);
    // Here the name has a variable length: 4 covers "LAN" and its NUL, so the next value follows
    // at 16.
    image.U32(0, 2).U32(4, 1).U32(8, 4).Text(12, "LAN").U32(16, 0);
    // Ranges and networks are separate runs, each led by its own count: one range at 24, then the
    // second count at 36 and one network at 40.
    image.U32(20, 1).U32(24, 0x0A000005).U32(28, 0x0A000009).U32(32, 0);
    image.U32(36, 1).U32(40, 0xC0A80100).U32(44, 0).U32(48, 0xFFFFFF00);
    const Bytes network = {0x00, 0x01, 0xA8, 0xC0, 0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(network.begin(), network.end(), image.bytes().begin() + 40));

    NetworkGroup lan;
    lan.name = "LAN";
    // A range has mask 0; a network has a mask and leaves last at 0.
    lan.ranges = {{0x0A000005, 0x0A000009, 0}};
    lan.networks = {{0xC0A80100, 0, 0xFFFFFF00}};
    EXPECT_EQ(SerializeNetworkGroupStream({{"LAN", lan}}), image.bytes());
    GroupMap<NetworkGroup> read;
    ASSERT_EQ(ParseNetworkGroupStream(image.bytes(), read).status, 0u);
    EXPECT_EQ(read.at("LAN"), lan);
}

TEST(GoldenTest, WebSiteGroupStream) {
    Image image(12 + 52 + 22 + 52 + 5);
    // The second header's place follows from the first payload: 12 + 52 + 22 = 86, and its own
    // payload starts at 86 + 52 = 138.
    image.U32(0, 0x10000).U32(4, 12).U32(8, 0);
    Header(image, 12, "Urls", 22);
    // Each address ends in CR LF, the last one included, which gives 2 * (9 + 2) = 22 bytes.
    image.Text(64, "a.example\r\nb.example\r\n");
    Header(image, 86, "Url Cat Name", 5);
    image.Text(138, "Games");

    UrlCategoryContent content;
    content.name = "Games";
    content.urls = {"a.example", "b.example"};
    EXPECT_EQ(SerializeUrlCategoryStream(content), image.bytes());

    UrlCategoryContent read;
    ASSERT_TRUE(ParseUrlCategoryStream(image.bytes(), read));
    EXPECT_EQ(read.name, "Games");
    EXPECT_EQ(read.urls, content.urls);
    // The offset counts from the start of the stream, not of the record, and points at the
    // payload: 12 + 52 = 64.
    EXPECT_EQ(read.urls_offset, 64u);
    EXPECT_EQ(read.urls_length, 22u);
}

TEST(GoldenTest, TrafficRuleStream) {
    // Lists of 0 and 2 rules: 4 + 4 + 4 + 2 * 1049 bytes; the first rule has every field set.
    Image image(4 + 4 + 4 + 2 * 1049);
    // An empty list still writes its count, so the 0 at offset 4 stands for the first list and the
    // second list's rules begin at 12.
    image.U32(0, 2).U32(4, 0).U32(8, 2);
    const std::size_t r = 12;
    image.U8(r + 0, 1).U8(r + 1, 5).U16(r + 2, 8).U16(r + 4, 17);
    image.Text(r + 6, "Web")
        .Text(r + 261, "Browsers")
        .Text(r + 516, "LAN")
        .Text(r + 771, "Internet");
    image.U8(r + 1026, 1).U8(r + 1027, 0x2E).U8(r + 1028, 1);
    image.U32(r + 1029, 64).U32(r + 1033, 16).U32(r + 1037, 48).U32(r + 1041, 8).U32(r + 1045, 3);
    // The second rule starts 1049 bytes after the first; only its rule_type, at struct offset 1,
    // is not zero.
    image.U8(r + 1049 + 1, 2);

    TrafficRule rule = ZeroRecord<TrafficRule>();
    rule.direction = 1;
    rule.rule_type = 5;
    rule.first_hour = 8;
    rule.last_hour = 17;
    SetFixedField(rule.service, "Web");
    SetFixedField(rule.application_group, "Browsers");
    SetFixedField(rule.local_network_group, "LAN");
    SetFixedField(rule.remote_network_group, "Internet");
    rule.marking_on = 1;
    rule.marking_code = 0x2E;
    rule.limit_mode = 1;
    rule.inbound_limit_kbps = 64;
    rule.outbound_limit_kbps = 16;
    rule.inbound_rate_kbps = 48;
    rule.outbound_rate_kbps = 8;
    rule.list_position = 3;
    TrafficRule block = ZeroRecord<TrafficRule>();
    block.rule_type = 2;
    TrafficRuleLists lists;
    // Only the second list is filled; the first stays empty and must come back empty.
    lists[1] = {rule, block};
    EXPECT_EQ(SerializeTrafficRuleStream(lists), image.bytes());

    TrafficRuleLists read;
    ASSERT_EQ(ParseTrafficRuleStream(image.bytes(), read).status, 0u);
    EXPECT_TRUE(read[0].empty());
    ASSERT_EQ(read[1].size(), 2u);
    // The stream keeps list_position too, so the comparison here covers all 1049 bytes.
    EXPECT_TRUE(SameBytes(read[1][0], rule));
    TrafficRule moved = rule;
    moved.list_position = 9;
    // The position differs, 9 against 3, yet the rules count as equal because the comparison stops
    // just before that field.
    EXPECT_TRUE(TrafficRuleEqual(moved, rule));
}

// The payload of the first record of that name in a named-record stream.
Bytes PayloadOf(const Bytes& stream, std::string_view name) {
    // The loop binds to a member of the returned walk, which keeps that temporary alive until the
    // loop ends. With duplicate names the first record wins.
    for (const RecordView& record : WalkNamedRecords(stream).records) {
        if (record.name == name) return Bytes(record.payload.begin(), record.payload.end());
    }
    // Reported explicitly because the empty result alone would match an expected empty payload.
    // The failure is not fatal, so the test goes on.
    ADD_FAILURE() << "no record " << name;
    return {};
}

TEST(GoldenTest, AdapterGroupRecords) {
    AdapterGroup group;
    group.allowed_url_groups = {"a", "bc"};
    group.SetFirewallOptions(kHideComputer | kBlockUnsolicited | kBlockFileSharing |
                             kHideBrowserInformation);
    group.SetReportEnable(kActivityReportsOn | kAlertReportsOn);
    // Three text lists, the middle one empty, so that the payload check below covers an empty list
    // between two filled ones.
    group.recording_info = {{{"Web"}, {}, {"10.0.0.1", "x.example"}}};
    // Values follow the declaration order of TrustSettings, so reordering its fields would
    // silently change their meaning here.
    group.trust_settings = TrustSettings{1, 1, 60, 42, 0, 1, 1};
    group.global_filtering = 1;
    group.group_name = "Internet Group";
    const Bytes stream = SerializeAdapterGroupStream(group);

    // The stream starts with its header, "Allowed Urls", "Blocked Urls" and "Firewall Options".
    Image head(12 + 52 + 5 + 52 + 52 + 4);
    head.U32(0, 0x10000).U32(4, 12);
    Header(head, 12, "Allowed Urls", 5);
    // Texts in this list end in a NUL, so "a" takes 64 and 65, "bc" takes 66 to 68, and the next
    // header starts at 69.
    head.Text(64, "a").Text(66, "bc");
    // An empty list still gets its record, with length 0, so the following header comes 52 bytes
    // later, at 121.
    Header(head, 69, "Blocked Urls", 0);
    Header(head, 121, "Firewall Options", 4);
    // The four flags set above must combine to this word.
    head.U32(173, 0x27);
    // Must be fatal: the comparison below would otherwise read past the end of a shorter stream.
    ASSERT_GE(stream.size(), head.bytes().size());
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + static_cast<long>(head.bytes().size())),
              head.bytes());

    // Each list is led by its byte length, not its count: 4 for "Web" and NUL, 0, then 0x13 for 9
    // + 10 bytes. The last literal is split after its NULs, because "\0" followed by "10" would be
    // read as one octal escape. Sizes are explicit to keep the NULs.
    EXPECT_EQ(PayloadOf(stream, "Recording Info"),
              Concat({std::string_view("\x04\0\0\0Web\0", 8), std::string_view("\0\0\0\0", 4),
                      std::string_view("\x13\0\0\0"
                                       "10.0.0.1\0x.example\0",
                                       23)}));
    EXPECT_EQ(PayloadOf(stream, "Report Enable"), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(PayloadOf(stream, "Global Filtering"), Bytes{1});
    // The group name is stored without a terminator; its record's length alone marks the end.
    EXPECT_EQ(PayloadOf(stream, "Adapter GrpName"), Concat({"Internet Group"}));
    Image trust(28);
    trust.U32(0, 1).U32(4, 1).U32(8, 60).U32(12, 42).U32(16, 0).U32(20, 1).U32(24, 1);
    EXPECT_EQ(PayloadOf(stream, "Trust Settings2"), trust.bytes());

    // Fixes the order, spelling and number of the records. Most of these fields are not set by the
    // test, so the writer emits their records regardless; a new record or a changed name must be
    // entered here too.
    const char* const kWriterOrder[] = {"Allowed Urls",
                                        "Blocked Urls",
                                        "Firewall Options",
                                        "Firewall Rules2",
                                        "Record User",
                                        "Record Size",
                                        "Log Optimizations",
                                        "Buffer Optimizations",
                                        "Record Append",
                                        "Recording Info",
                                        "Adapter GrpId",
                                        "Adapter GrpName",
                                        "Adapter GrpType",
                                        "Adapter GrpUsers",
                                        "Record Status",
                                        "Record Mode",
                                        "Record Stop Reason",
                                        "Report Enable",
                                        "Alert Options",
                                        "Report History",
                                        "App Checking",
                                        "Server Type",
                                        "Default User",
                                        "Global Filtering",
                                        "Disarm mail",
                                        "Disarm mail Group",
                                        "Content Filetypes",
                                        "Enable Content Scanning",
                                        "Enable Content Group",
                                        "Disable Code",
                                        "Disable Code Group",
                                        "Erase Code",
                                        "Erase Code Group",
                                        "Content Endcoding",
                                        "Content Encoding Group",
                                        "Content Filetypes Group",
                                        "Blk BI Overide Url Group",
                                        "Blk Content Cat",
                                        "Trust Settings2"};
    const RecordWalk walk = WalkNamedRecords(stream);
    // Equal sizes are needed before the loop indexes both sequences with the same i.
    ASSERT_EQ(walk.records.size(), std::size(kWriterOrder));
    for (std::size_t i = 0; i < walk.records.size(); ++i) {
        EXPECT_EQ(walk.records[i].name, kWriterOrder[i]);
    }
}

TEST(GoldenTest, UserRecordStream) {
    UserRecord user;
    user.id = 1001;
    user.name = "alice";
    user.kind = 1;
    user.blocked_sites = {"x"};
    user.first_group_address = 0x0A000001;
    user.last_group_address = 0x0A000002;
    SetFixedField(user.content_control.file_type_group, "Executables");
    user.content_control.length_limit_kb = 512;

    // Non-empty sections: 0 (2), 8 (4), 10 (4), 11 (4), 12 (8), 14 (5), 15 (4), 16 (1029),
    // 17 (4), 30 (4), 32 (4).
    Image image(1352);
    // The header is 16 bytes plus 33 entries of 8, hence 280, and the first section's data follows
    // directly.
    image.U32(0, 0x10005).U32(4, 280).U32(8, 69).U32(12, 0);
    // Pairs of section index and byte length. They must stay in ascending index order, because the
    // loop below moves through them once.
    const std::pair<std::size_t, std::uint32_t> lengths[] = {{0, 2},  {8, 4},  {10, 4}, {11, 4},
                                                             {12, 8}, {14, 5}, {15, 4}, {16, 1029},
                                                             {17, 4}, {30, 4}, {32, 4}};
    std::uint32_t offset = 280;
    for (std::size_t i = 0, next = 0; i < 33; ++i) {
        std::uint32_t length = 0;
        if (next < std::size(lengths) && lengths[next].first == i) length = lengths[next++].second;
        // An empty section still gets the running offset, with length 0: sections 1 to 7 all point
        // at 282, where section 8 begins.
        image.U32(16 + 8 * i, offset).U32(20 + 8 * i, length);
        offset += length;
    }
    // Confirms that the listed lengths fill the image exactly: 280 + 1072 = 1352.
    ASSERT_EQ(offset, 1352u);
    image.Text(280, "x");
    // Section starts follow from the running sum: 10 at 286 for the id, 12 at 294 for both
    // addresses, 14 at 302 for the name, whose 5 bytes have no NUL.
    image.U32(286, 1001).U32(294, 0x0A000001).U32(298, 0x0A000002).Text(302, "alice");
    image.U32(307, 1);
    // Section 16 starts at 311 and is a whole ContentControl, so the struct's own offsets 5 and
    // 264 are added to it.
    image.U32(311 + 5, 512).Text(311 + 264, "Executables");
    EXPECT_EQ(SerializeUserRecordStream(user), image.bytes());

    UserRecord read;
    ASSERT_EQ(ParseUserRecordStream(image.bytes(), read).status, 0u);
    EXPECT_TRUE(read.Equals(user));
}

TEST(GoldenTest, ServiceStream) {
    Image image(30);
    // The name's length 4 includes its NUL, so the range count follows at 18 + 4 = 22.
    image.U32(0, 2).U32(4, 1).U16(8, 6).U16(10, 6).U8(12, 0).U8(13, 0).U32(14, 4).Text(18, "VNC");
    // A range packs the first port into the low half and the last into the high half, so 5900 to
    // 5910 lies as 0C 17 16 17.
    image.U32(22, 1).U32(26, 5900 | (5910u << 16));
    ServiceGroup vnc;
    vnc.name = "VNC";
    vnc.first_protocol = vnc.last_protocol = 6;
    vnc.port_side = 0;
    vnc.port_ranges = {PortRange(5900, 5910)};
    EXPECT_EQ(SerializeServiceStream({vnc}), image.bytes());
    std::vector<ServiceGroup> read;
    ASSERT_EQ(ParseServiceStream(image.bytes(), read).status, 0u);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], vnc);
}

TEST(GoldenTest, ProxyPortStream) {
    Image image(16);
    // Each range is written as two 16-bit halves, first port before last; a single port such as
    // 3128 is a range with equal ends.
    image.U32(0, 2).U32(4, 2).U16(8, 3128).U16(10, 3128).U16(12, 20).U16(14, 21);
    // Deliberately not ascending: the stream and the value read back keep the given order.
    const std::vector<std::uint32_t> ranges = {PortRange(3128, 3128), PortRange(20, 21)};
    EXPECT_EQ(SerializeProxyPortStream(ranges), image.bytes());
    std::vector<std::uint32_t> read;
    ASSERT_EQ(ParseProxyPortStream(image.bytes(), read).status, 0u);
    EXPECT_EQ(read, ranges);
}

TEST(GoldenTest, TrustStream) {
    Image image(280 + 1598);
    image.U32(0, 2).U32(4, 1).U32(8, 260).Text(12, "Default Trusted").U32(272, 1).U32(276, 1);
    const std::size_t r = 280;
    // The record starts at 280, and its fields are placed by the offsets pinned for TrustRecord.
    // Texts left out, such as version and company, stay zero.
    image.Text(r, "iexplore.exe").Text(r + 0x104, "C:\\ie\\iexplore.exe");
    image.Text(r + 0x618, "0123456789abcdef0123456789abcdef");
    image.U8(r + 0x639, 2).U8(r + 0x63A, 0).U8(r + 0x63B, 4).U8(r + 0x63C, 4).U8(r + 0x63D, 4);

    TrustRecord record;
    // Must come before the fields are set, because it clears the whole record. It also supplies
    // the three further states of 4 expected at 0x63B to 0x63D.
    InitTrustRecord(record);
    SetFixedField(record.name, "iexplore.exe");
    SetFixedField(record.path, "C:\\ie\\iexplore.exe");
    SetFixedField(record.key, "0123456789abcdef0123456789abcdef");
    // Replaces the initial 4, so the test shows that state is stored apart from the further
    // states.
    record.state = 2;
    TrustList list;
    list.name = "Default Trusted";
    list.records.insert(record);
    EXPECT_EQ(SerializeTrustStream({{list.name, list}}), image.bytes());
    TrustListMap read;
    ASSERT_EQ(ParseTrustStream(image.bytes(), read).status, 0u);
    EXPECT_EQ(read.at("Default Trusted"), list);
}

TEST(GoldenTest, ContentCategoryText) {
    ContentCategory category;
    category.name = "Adult";
    category.erase_web = true;
    category.body1 = {"abc", "def"};
    platform::SystemTime now;
    now.year = 2004;
    now.month = 3;
    now.day = 5;
    now.hour = 13;
    now.minute = 8;
    now.second = 9;
    now.milliseconds = 42;
    // Numbers in the time line are zero-padded, the milliseconds to three digits, so 42 becomes
    // 042. Only the option that is set and the one list with entries get a block; items are
    // separated and enclosed by bars.
    const Bytes expected =
        Concat({"[2004-03-05][13:08:09:042]\n", "[Category]\nAdult\n",
                "\xFE[Adult](Options)\n|Erase Web|\n", "\xFE[Adult](Body 1)\n|abc|def|\n"});
    EXPECT_EQ(SerializeContentCategoryStream(category, now), expected);

    ContentCategory read;
    // The reader is given the category name, which also appears in the text and in every block
    // heading.
    ASSERT_TRUE(ParseContentCategoryStream(expected, "Adult", read));
    EXPECT_TRUE(read.erase_web);
    EXPECT_EQ(read.body1, category.body1);
    EXPECT_EQ(read.name, "Adult");
}

}  // namespace
}  // namespace nfx::storage
