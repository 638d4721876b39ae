// The record library over an in-memory store: whole configurations written and read back, older
// streams, newer streams refused, and the readers' defaults for streams that fail verification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/byte_io.h"
#include "storage/records/config_expectations.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testconfig::BuildTestConfiguration;
using testconfig::TestConfiguration;
using testconfig::WriteTestConfiguration;

// Puts an in-memory store in place of the default one for the length of a test and clears the
// shared-block source, so that no live adapters come in unless a test supplies them.
class RecordsTest : public ::testing::Test {
protected:
    RecordsTest() {
        SetStreamStore(&store_);
        SetSharedBlockSource({});
    }
    // The library holds a plain pointer to store_, so it is taken back before the member is
    // destroyed.
    ~RecordsTest() override { SetStreamStore(nullptr); }

    testing::MemoryStreamStore store_;
};

// Written and read through the same store object, so this covers the serialized forms without the
// compound-file layer.
TEST_F(RecordsTest, FullConfigurationRoundTrip) {
    const TestConfiguration config = BuildTestConfiguration();
    ASSERT_EQ(WriteTestConfiguration(config), 0u);
    ExpectConfigurationLoads(config);
}

TEST_F(RecordsTest, OlderGroupTablesLoadWithoutComplement) {
    // ichag.dat version 1: no complement field.
    ByteWriter app;
    app.U32(1);
    app.U32(1);
    // The length word covers the whole 260-byte field with its zero fill, yet the group is found
    // under the bare text "Old Apps".
    app.U32(260);
    app.FixedText("Old Apps", 260);
    app.U32(0);
    store_.Put(kGroupFile, kAppGroupStream, app.Take());
    AppGroupTable apps = GetAppGroupTable();
    ASSERT_EQ(apps.groups().count("Old Apps"), 1u);
    EXPECT_EQ(apps.groups().at("Old Apps").complement, 0u);
    // Saving does not keep the version that was loaded: the table came from version 1 and its
    // first byte is 2 afterwards.
    ASSERT_EQ(apps.Save(), 0u);
    EXPECT_EQ((*store_.Find(kGroupFile, kAppGroupStream))[0], 2u);  // written back as version 2

    // ichhg.dat version 1.
    ByteWriter hosts;
    for (std::uint32_t word : {1u, 1u, 4u}) hosts.U32(word);
    // The explicit length keeps the NUL. Without it the text would end at 3 bytes and disagree
    // with the length word 4 written before it.
    hosts.Text(std::string_view("LAN\0", 4));
    // The last word is the network's mask, checked below. A reader that expected the newer
    // layout's complement field would be out of step by then.
    for (std::uint32_t word : {0u, 1u, 0xC0A80100u, 0u, 0xFFFFFF00u}) hosts.U32(word);
    store_.Put(kGroupFile, kNetworkGroupStream, hosts.Take());
    const NetworkGroupTable networks = GetNetworkGroupTable();
    ASSERT_EQ(networks.groups().count("LAN"), 1u);
    EXPECT_EQ(networks.groups().at("LAN").complement, 0u);
    ASSERT_EQ(networks.groups().at("LAN").networks.size(), 1u);
    // Copies the field out of the record first, since the test macro takes its arguments by
    // reference and a packed field cannot be bound to one.
    EXPECT_EQ(std::uint32_t{networks.groups().at("LAN").networks[0].mask}, 0xFFFFFF00u);
}

TEST_F(RecordsTest, OlderUserRecordReadsItsSectionsOnly) {
    UserRecord full;
    full.id = 1002;
    full.name = "bob";
    full.kind = 1;
    full.blocked_sites = {"a.example"};
    full.outgoing_erase_phrases = {"secret"};
    Bytes bytes = SerializeUserRecordStream(full);
    // Changes just the lowest byte of the version. The later sections are still in the bytes, so
    // the empty name below shows that the reader stops because of the version and not at the end
    // of the data.
    bytes[0] = 0x01;  // version 0x10001: the first 8 sections
    store_.Put(kGroupFile, UserRecordStreamName(1002), bytes);

    UserRecord loaded;
    ASSERT_EQ(GetUserRecord(1002, loaded), 0u);
    EXPECT_EQ(loaded.id, 1002u);  // the id given to the load stays
    EXPECT_EQ(loaded.blocked_sites, full.blocked_sites);
    EXPECT_EQ(loaded.outgoing_erase_phrases, full.outgoing_erase_phrases);
    EXPECT_EQ(loaded.name, "");  // section 14 is beyond version 0x10001
    EXPECT_EQ(loaded.kind, 0u);
}

TEST_F(RecordsTest, OlderAdapterGroupRecords) {
    // Builds an adapter group stream with outdated records. With trust2_first the newer trust
    // record comes ahead of the old one; without it that record is absent.
    const auto stream = [](bool trust2_first) {
        NamedRecordWriter writer;
        // The timeout 30 differs from the default 60, and the second field from the old record's
        // 1, so the checks can tell which source a value came from.
        const TrustSettings current{0, 0, 30, 1, 1, 1, 1};
        // These 8 bytes cover the first two fields; the fields behind them keep their defaults.
        const std::uint32_t old_settings[2] = {0, 1};  // a shorter, older record
        if (trust2_first) writer.WriteFixedRecord("Trust Settings2", current);
        writer.WriteFixedRecord("Trust Settings", old_settings);
        writer.WriteRawRecord("Firewall Rules", Bytes(100, 0xAB));
        // Two blocks of 516 bytes, 1032 in all. Server Type follows them, so reading it proves
        // that the unused records were skipped by their full length.
        writer.WriteRawRecord("Firewall Filters", Bytes(2 * 516, 0xCD));
        writer.WriteFixedRecord("Server Type", std::uint32_t{2});
        return writer.Take();
    };
    store_.Put(kGroupFile, "adap_2.agp", stream(false));
    AdapterGroup old_only;
    ASSERT_TRUE(old_only.Load(2));
    // Adding 0u makes a temporary of the packed field, which the macro can then take by reference.
    EXPECT_EQ(old_only.trust_settings.trusted_only + 0u, 0u);
    EXPECT_EQ(old_only.trust_settings.warn_untrusted + 0u, 1u);
    EXPECT_EQ(old_only.trust_settings.prompt_timeout + 0u, 60u);  // beyond the old record
    EXPECT_EQ(old_only.server_type, 2u);                          // read past the dropped ones
    // The outdated records count as known and dropped; had they been kept as unknown, Save would
    // write them back.
    EXPECT_TRUE(old_only.kept_records.empty());
    old_only.group_id = 2;
    ASSERT_TRUE(old_only.Save());
    const RecordWalk walk = WalkNamedRecords(*store_.Find(kGroupFile, "adap_2.agp"));
    // Looks at the names alone, which the walk copies; the payloads are views into the walked
    // bytes.
    for (const RecordView& record : walk.records) {
        EXPECT_NE(record.name, "Trust Settings");
        EXPECT_NE(record.name, "Firewall Rules");
        EXPECT_NE(record.name, "Firewall Filters");
    }
    EXPECT_EQ(walk.records.back().name, "Trust Settings2");

    store_.Put(kGroupFile, "adap_2.agp", stream(true));
    AdapterGroup both;
    ASSERT_TRUE(both.Load(2));
    // The old record comes later in this stream and still does not overwrite the newer one, so the
    // result does not depend on the last record read.
    EXPECT_EQ(both.trust_settings.prompt_timeout + 0u, 30u);  // "Trust Settings2" wins
    EXPECT_EQ(both.trust_settings.warn_untrusted + 0u, 0u);
}

// Gives each reader a version above the newest it knows. Tables must report status 1 and fall back
// to their empty or built-in content.
TEST_F(RecordsTest, NewerVersionsAreRefused) {
    const auto newer = [](std::uint32_t version) {
        ByteWriter out;
        out.U32(version);
        // A count of 1 with 64 bytes behind it gives a reader that ignored the version something
        // to load, so the empty tables below are down to the version check.
        out.U32(1);
        out.Zeros(64);
        return out.Take();
    };
    store_.Put(kGroupFile, kAppGroupStream, newer(3));
    store_.Put(kGroupFile, kFileTypeGroupStream, newer(3));
    store_.Put(kGroupFile, kNetworkGroupStream, newer(3));
    store_.Put(kGroupFile, kServiceStream, newer(3));
    store_.Put(kGroupFile, kProxyPortStream, newer(3));
    store_.Put(kGroupFile, kTrafficRuleStream, newer(3));
    store_.Put(kTrustFile, kTrustStream, newer(3));

    AppGroupTable apps{std::string(kGroupFile), kAppGroupStream};
    EXPECT_EQ(apps.Load(), 1u);
    EXPECT_TRUE(apps.groups().empty());
    TypeGroupTable types{std::string(kGroupFile), kFileTypeGroupStream};
    EXPECT_EQ(types.Load(), 1u);
    NetworkGroupTable networks{std::string(kGroupFile), kNetworkGroupStream};
    EXPECT_EQ(networks.Load(), 1u);
    ServiceTable services;
    EXPECT_EQ(services.Load(), 1u);
    // The built-in services do not depend on the stream and remain after a refusal.
    EXPECT_EQ(services.builtins().size(), 8u);
    EXPECT_TRUE(services.custom().empty());
    ProxyPortTable proxy;
    EXPECT_EQ(proxy.Load(), 1u);
    EXPECT_EQ(proxy.ranges, DefaultProxyPorts());
    TrafficRuleTable rules;
    EXPECT_EQ(rules.Load(), 1u);
    EXPECT_TRUE(rules.lists[0].empty());
    AppTrustTable trust{std::string(kTrustFile)};
    EXPECT_EQ(trust.Load(), 1u);

    UserRecord user;
    user.name = "carol";
    Bytes bytes = SerializeUserRecordStream(user);
    // The getter below still returns 0 for this refused version and leaves the name empty.
    bytes[0] = 0x06;  // 0x10006
    store_.Put(kGroupFile, UserRecordStreamName(1003), bytes);
    UserRecord loaded;
    ASSERT_EQ(GetUserRecord(1003, loaded), 0u);
    EXPECT_EQ(loaded.name, "");

    Bytes group = SerializeAdapterGroupStream(AdapterGroup{});
    // Byte 2 holds bits 16 to 23 of the little-endian version, so 0x10000 becomes 0x20000. The
    // record walk accepts no version but 0x10000.
    group[2] = 0x02;  // version 0x20000
    store_.Put(kGroupFile, "adap_2.agp", group);
    AdapterGroup refused;
    EXPECT_FALSE(refused.Load(2));
}

// Spoils the streams of a full configuration and checks what each reader falls back to.
TEST_F(RecordsTest, UnverifiedStreamsLeaveTheReadersDefaults) {
    ASSERT_EQ(WriteTestConfiguration(BuildTestConfiguration()), 0u);
    std::vector<std::string> streams;
    ASSERT_EQ(store_.ListStreams(kGroupFile, streams), 0u);
    // Takes the names from the store itself, so a stream added to the test configuration is
    // covered without a change here.
    for (const std::string& stream : streams) store_.Tamper(kGroupFile, stream);
    store_.Tamper(kAdapterFile, kAdapterStream);
    store_.Tamper(kTrustFile, kTrustStream);

    EXPECT_TRUE(GetAppGroupTable().groups().empty());
    EXPECT_TRUE(GetFileTypeGroupTable().groups().empty());
    EXPECT_TRUE(GetContentTypeGroupTable().groups().empty());
    EXPECT_TRUE(GetNetworkGroupTable().groups().empty());
    AdapterTable adapters;
    EXPECT_TRUE(adapters.Load());
    EXPECT_TRUE(adapters.records().empty());  // no live list either

    AdapterGroup internet;
    ASSERT_EQ(GetAdapterGroup(1, internet), 0u);
    // Group 1 has defaults of its own, with firewall options and three traffic rules; group 2
    // below equals a default-constructed AdapterGroup.
    EXPECT_EQ(internet.FirewallOptions(), kHideComputer | kBlockUnsolicited | kBlockFileSharing);
    EXPECT_EQ(internet.alert_options, 0x74u);
    EXPECT_EQ(internet.report_history, 10u);
    ASSERT_EQ(internet.traffic_rules.size(), 3u);
    EXPECT_EQ(FixedFieldText(internet.traffic_rules[0].service), "Windows Messenger Popups");
    EXPECT_EQ(FixedFieldText(internet.traffic_rules[1].service), "SNMP");
    EXPECT_EQ(FixedFieldText(internet.traffic_rules[2].service), "UDP Echo");
    AdapterGroup lan;
    ASSERT_EQ(GetAdapterGroup(2, lan), 0u);
    EXPECT_TRUE(lan.SameStoredSettings(AdapterGroup{}));
    std::vector<std::uint32_t> groups;
    ASSERT_EQ(ListAdapterGroups(groups), 0u);
    // GetAdapterGroup handed out defaults for groups 1 and 2, yet neither is listed, because their
    // streams do not verify.
    EXPECT_TRUE(groups.empty());

    UserRecord user;
    ASSERT_EQ(GetUserRecord(1001, user), 0u);
    EXPECT_EQ(user.id, 1001u);
    EXPECT_EQ(user.name, "");
    EXPECT_TRUE(user.blocked_sites.empty());

    std::optional<UrlCategory> games;
    ASSERT_EQ(OpenUrlCategory(kGroupFile, "Games", games), 0u);  // loads as an empty group
    EXPECT_TRUE(games->urls.empty());
    ContentCategory adult{std::string(kGroupFile)};
    // Unlike OpenUrlCategory above, this load reports the failed verification.
    EXPECT_FALSE(adult.Load("Adult"));
    EXPECT_TRUE(adult.index1.empty());

    ServiceTable services = GetServiceTable();
    EXPECT_TRUE(services.custom().empty());
    ServiceGroup web;
    services.FindService("Web", web);
    // web starts out empty, so these two ranges can only come from the built-in service.
    EXPECT_EQ(web.port_ranges,
              (std::vector<std::uint32_t>{PortRange(80, 81), PortRange(8080, 8081)}));
    ProxyPortTable proxy;
    // A stream that fails verification gives kStatusFail, whereas a version that is too new gives
    // 1. The ranges are the defaults in both cases.
    EXPECT_EQ(proxy.Load(), kStatusFail);
    EXPECT_EQ(proxy.ranges, DefaultProxyPorts());
    EXPECT_TRUE(GetTrafficRuleTable()->lists[0].empty());
    TrustList trust;
    ASSERT_EQ(LoadTrustList(kTrustFile, kDefaultTrustList, trust), 0u);
    EXPECT_TRUE(trust.records.empty());
    // The list carries the name it was asked for even though nothing was loaded.
    EXPECT_EQ(trust.name, kDefaultTrustList);
}

// The whole file is unavailable here, not just one stream, and each direct Load reports it.
TEST_F(RecordsTest, UnopenableFileIsReported) {
    store_.SetUnavailable(kGroupFile, true);
    AppGroupTable apps{std::string(kGroupFile), kAppGroupStream};
    EXPECT_EQ(apps.Load(), 1u);
    AdapterGroup group;
    EXPECT_FALSE(group.Load(1));
    UserRecord user;
    EXPECT_EQ(user.Load(1000), 1u);
    ProxyPortTable proxy;
    EXPECT_EQ(proxy.Load(), 1u);
    // No defaults are filled in for an unopenable file, in contrast to a refused or unverified
    // stream, which leaves DefaultProxyPorts().
    EXPECT_TRUE(proxy.ranges.empty());
}

TEST_F(RecordsTest, GroupTableEdits) {
    AppGroupTable apps = GetAppGroupTable();
    ASSERT_EQ(apps.SetGroup({"lan", {}, 0}), 0u);
    ASSERT_EQ(apps.SetGroup({"LAN", {}, 1}), 0u);  // names differ in letter case: two groups
    EXPECT_EQ(GetAppGroupTable().groups().size(), 2u);
    // Counted after both groups are stored, as the baseline for the removals that must not write.
    const auto writes = store_.WriteHistory(kGroupFile, kAppGroupStream).size();
    EXPECT_EQ(apps.RemoveGroup("missing"), 1u);
    // An empty name counts as success, a missing group as status 1; neither rewrites the stream.
    EXPECT_EQ(apps.RemoveGroup(""), 0u);
    EXPECT_EQ(store_.WriteHistory(kGroupFile, kAppGroupStream).size(), writes);  // not rewritten
    EXPECT_EQ(apps.RemoveGroup("lan"), 0u);
    std::vector<std::string> names;
    (void)GetAppGroupTable().ListNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"LAN"});

    TypeGroupTable files{std::string(kGroupFile), kFileTypeGroupStream};
    TypeGroupTable contents{std::string(kGroupFile), kContentTypeGroupStream};
    ASSERT_EQ(files.SetGroup({"Same", {"x"}}), 0u);
    ASSERT_EQ(contents.SetGroup({"Same", {"x"}}), 0u);
    // Equal groups give equal bytes, so nothing in the stream tells a file-type table from a
    // content-type one; the stream name alone does.
    EXPECT_EQ(*store_.Find(kGroupFile, kFileTypeGroupStream),
              *store_.Find(kGroupFile, kContentTypeGroupStream));
}

// Three live adapters meet two stored records: one matches by MAC, one by instance, and the third
// adapter has no stored record.
TEST_F(RecordsTest, AdapterTableMergesStoredRolesOverTheLiveList) {
    const auto live_entry = [](std::uint8_t instance, bool bound, bool dial_up, std::uint8_t mac5) {
        SharedAdapterEntry entry = ZeroRecord<SharedAdapterEntry>();
        entry.instance = instance;
        entry.provisioned = bound ? 1 : 0;
        entry.dial_up = dial_up ? 1 : 0;
        entry.mac[0] = 0x00;
        entry.mac[5] = mac5;
        SetFixedField(entry.name, "nic" + std::to_string(instance));
        return entry;
    };
    // Large enough to reach the end of 255 group words. They stay zero, so no role in this test
    // comes from a group word.
    Bytes block(kSharedGroupWordsOffset + 4 * 255, 0);
    const SharedAdapterEntry entries[] = {live_entry(1, true, false, 0x11),
                                          live_entry(2, false, false, 0x22),
                                          live_entry(3, true, true, 0x33)};
    const std::uint32_t capacity = 255;
    const std::uint32_t count = 3;
    std::memcpy(block.data() + kSharedAdapterCapacityOffset, &capacity, 4);
    std::memcpy(block.data() + kSharedAdapterCountOffset, &count, 4);
    std::memcpy(block.data() + kSharedAdapterEntriesOffset, entries, sizeof(entries));
    // The source refers to the local block, so it is cleared at the end of the test, before the
    // block goes away.
    SetSharedBlockSource([&block](Bytes& out) {
        out = block;
        return true;
    });

    AdapterRecord stored_lan = ZeroRecord<AdapterRecord>();  // matches nic1 by MAC
    // Instance 9 belongs to no live adapter, which leaves the MAC as the one way to match this
    // record to nic1.
    stored_lan.instance = 9;
    stored_lan.role = 1;
    stored_lan.mac[5] = 0x11;
    AdapterRecord stored_absent = ZeroRecord<AdapterRecord>();  // nic2 by instance
    stored_absent.instance = 2;
    stored_absent.role = 2;
    // Differs from the live 0x22, so this record can match nic2 by instance alone.
    stored_absent.mac[5] = 0x99;
    store_.Put(kAdapterFile, kAdapterStream, SerializeAdapterStream({stored_lan, stored_absent}));

    const AdapterTable table = GetAdapterTable();
    ASSERT_EQ(table.records().size(), 3u);
    EXPECT_EQ(table.records()[0].role + 0u, 1u);  // the stored role over the live LAN default
    // nic2 is not bound, so the stored role 2 is not applied to it.
    EXPECT_EQ(table.records()[1].role + 0u, 3u);  // absent: keeps role 3, takes the stored MAC
    EXPECT_EQ(table.records()[1].mac[5] + 0u, 0x99u);
    EXPECT_EQ(table.records()[2].role + 0u, 1u);  // dial-up default Internet, no MAC
    // The live entry had 0x33 here; the merged record of a dial-up adapter carries zeros instead.
    EXPECT_EQ(table.records()[2].mac[5] + 0u, 0u);
    AdapterRecord found;
    EXPECT_TRUE(table.FindByMac("00-00-00-00-00-11", found));
    // The merged record keeps the live instance 1, not the 9 of the stored record.
    EXPECT_EQ(found.instance + 0u, 1u);
    std::vector<AdapterRecord> internet;
    (void)table.ListByRole(1, internet);
    // nic1 has role 1 from its stored record and nic3 from the dial-up default; nic2 with role 3
    // is left out.
    EXPECT_EQ(internet.size(), 2u);
    SetSharedBlockSource({});
}

}  // namespace
}  // namespace nfx::storage
