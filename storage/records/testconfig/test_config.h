#pragma once
// A complete, realistic configuration for tests: every stream of "ichadap.dfl", "ichgroup.dfl"
// and "dudIreVozur.aru" with every section and record kind filled, written through the record
// library's own writers into the store in force.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/records/adapter_group.h"
#include "storage/records/adapter_store.h"
#include "storage/records/app_trust.h"
#include "storage/records/content_category.h"
#include "storage/records/group_tables.h"
#include "storage/records/rule_streams.h"
#include "storage/records/service_table.h"
#include "storage/records/url_category.h"
#include "storage/records/user_record.h"

namespace nfx::storage::testconfig {

struct UrlGroup {
    std::string name;
    std::vector<std::string> urls;
};

struct TestConfiguration {
    std::vector<AdapterRecord> adapters;
    GroupMap<AppGroup> app_groups;
    GroupMap<TypeGroup> file_type_groups;
    GroupMap<TypeGroup> content_type_groups;
    GroupMap<NetworkGroup> network_groups;
    std::vector<UrlGroup> url_groups;
    std::array<AdapterGroup, 2> adapter_groups;  // groups 1 and 2
    std::vector<UserRecord> users;
    std::vector<ContentCategory> web_categories;
    std::vector<ContentCategory> erase_lists;
    std::vector<ServiceGroup> services;  // user-defined services and one built-in extension
    std::vector<std::uint32_t> proxy_ports;
    TrafficRuleLists traffic_rules;
    TrustList trust;
};

// The configuration's contents (nothing is written).
[[nodiscard]] TestConfiguration BuildTestConfiguration();

// Writes every part through the library's writers into the store in force. 0, or the first
// failing writer's status.
[[nodiscard]] Status WriteTestConfiguration(const TestConfiguration& config);

// A traffic rule with the given fields, the rest zero.
[[nodiscard]] TrafficRule MakeRule(std::uint8_t direction, std::uint8_t type,
                                   std::string_view service,
                                   std::string_view application_group = "",
                                   std::string_view remote_group = "");
// A trust record of that key and state with descriptive fields.
[[nodiscard]] TrustRecord MakeTrustRecord(std::string_view key, std::string_view name,
                                          std::uint8_t state, std::uint8_t kind = 0);

}  // namespace nfx::storage::testconfig
