// What a test configuration must load back as, through the library's readers.
#include "storage/records/config_expectations.h"

#include <gtest/gtest.h>

namespace nfx::storage {

using testconfig::TestConfiguration;

namespace {

// Takes both categories by value because the options are cleared before the comparison; the
// caller's objects keep theirs. Every other compared field must match.
void ExpectSameCategory(ContentCategory loaded, ContentCategory expected) {
    loaded.options.clear();
    expected.options.clear();
    EXPECT_EQ(loaded, expected) << expected.name;
}

}  // namespace

// The configuration must already be written to the current stream store. A failed ASSERT leaves
// this function at once, so later tables go unchecked, but it does not end the calling test.
void ExpectConfigurationLoads(const TestConfiguration& config) {
    AdapterTable adapters = GetAdapterTable();  // no live list: the stored records
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(adapters.records().size(), config.adapters.size());
    for (std::size_t i = 0; i < config.adapters.size(); ++i) {
        EXPECT_TRUE(SameBytes(adapters.records()[i], config.adapters[i]));
    }
    EXPECT_EQ(GetAppGroupTable().groups(), config.app_groups);
    EXPECT_EQ(GetFileTypeGroupTable().groups(), config.file_type_groups);
    EXPECT_EQ(GetContentTypeGroupTable().groups(), config.content_type_groups);
    EXPECT_EQ(GetNetworkGroupTable().groups(), config.network_groups);

    std::vector<std::string> url_names;
    ASSERT_EQ(ListUrlCategories(kGroupFile, url_names), 0u);
    // The names are spelled out here rather than taken from config, so a configuration with other
    // URL groups fails. The same holds for the group and user numbers below.
    EXPECT_EQ(url_names, (std::vector<std::string>{"Games", "Homework"}));
    for (const testconfig::UrlGroup& expected : config.url_groups) {
        std::optional<UrlCategory> group;
        // The status is asserted first because the optional is dereferenced right after.
        ASSERT_EQ(OpenUrlCategory(kGroupFile, expected.name, group), 0u);
        EXPECT_EQ(group->name, expected.name);
        EXPECT_EQ(group->urls, expected.urls);
    }

    for (const AdapterGroup& expected : config.adapter_groups) {
        AdapterGroup loaded;
        ASSERT_EQ(GetAdapterGroup(expected.group_id, loaded), 0u);
        AdapterGroup written = expected;
        // Groups with an adapter of their role take the memory tier's sizes on every load.
        EXPECT_FALSE(loaded.adapters.empty());
        // Copying the loaded sizes into the expected group takes them out of the comparison, which
        // then covers the remaining stored settings.
        written.log_sizes = loaded.log_sizes;
        written.buffer_sizes = loaded.buffer_sizes;
        EXPECT_TRUE(loaded.SameStoredSettings(written)) << expected.group_name;
    }
    std::vector<std::uint32_t> groups;
    ASSERT_EQ(ListAdapterGroups(groups), 0u);
    EXPECT_EQ(groups, (std::vector<std::uint32_t>{1, 2}));

    for (const UserRecord& expected : config.users) {
        UserRecord loaded;
        ASSERT_EQ(GetUserRecord(expected.id, loaded), 0u);
        EXPECT_TRUE(loaded.Equals(expected)) << expected.name;
    }
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(ListUserRecords(ids), 0u);
    // The order is checked as well and is not numeric: 5000 comes before 1000.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5000, 1000, 1001, 5001}));

    for (const ContentCategory& expected : config.web_categories) {
        ExpectSameCategory(GetWebContentCategory(expected.name), expected);
    }
    for (const ContentCategory& expected : config.erase_lists) {
        ExpectSameCategory(GetEraseCategory(expected.name), expected);
    }

    const ServiceTable services = GetServiceTable();
    ServiceGroup vnc;
    services.FindService("VNC", vnc);
    // Relies on VNC being the first service of the configuration.
    EXPECT_EQ(vnc, config.services[0]);
    ServiceGroup web;
    services.FindService("Web", web);
    // Ranges must match in order too. PortRange(80, 81) is expected as one entry, not as two
    // single ports.
    EXPECT_EQ(web.port_ranges, (std::vector<std::uint32_t>{PortRange(80, 81), PortRange(443, 443),
                                                           PortRange(8080, 8081)}));

    ProxyPortTable proxy;
    ASSERT_EQ(proxy.Load(), 0u);
    EXPECT_EQ(proxy.ranges, config.proxy_ports);
    TrafficRuleTable rules;
    ASSERT_EQ(rules.Load(), 0u);
    // Index 0 and 1 are the lists of adapter groups 1 and 2; each size is asserted before the
    // rules are compared byte by byte.
    for (std::size_t list = 0; list < 2; ++list) {
        ASSERT_EQ(rules.lists[list].size(), config.traffic_rules[list].size());
        for (std::size_t i = 0; i < rules.lists[list].size(); ++i) {
            EXPECT_TRUE(SameBytes(rules.lists[list][i], config.traffic_rules[list][i]));
        }
    }
    TrustList trust;
    ASSERT_EQ(LoadTrustList(kTrustFile, kDefaultTrustList, trust), 0u);
    // Compares the whole list: name, flag and records.
    EXPECT_EQ(trust, config.trust);
}

}  // namespace nfx::storage
