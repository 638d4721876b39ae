// The system policy of an instance: feature settings, firewall, global content rules, system web
// sites, traffic rules, rate controls and recording.
#include <algorithm>

#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "protocol/engine/filter_kinds.h"
#include "service/engine/loader/loader_internal.h"
#include "service/engine/loader/rate_control.h"
#include "service/engine/loader/storage_ops.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::TraceLog;

std::uint32_t SystemId(std::uint32_t kind, std::uint16_t sequence) {
    return static_cast<std::uint32_t>(GetFilterPriority(kind)) << VXD_FILTER_ID_PRIORITY_SHIFT |
           sequence;
}

// A name that restricts nothing: empty or "<All>".
bool IsAny(std::string_view name) { return name.empty() || platform::EqualsNoCase(name, "<All>"); }

std::string FixedText(const char* text, std::size_t width) {
    return std::string(text, strnlen(text, width));
}

// A network group's entries (networks first) and its complement bits for each side.
struct NetworkSide {
    std::vector<storage::NetworkGroupItem> entries;
    std::uint32_t source_bits = 0;
    std::uint32_t destination_bits = 0;
};

NetworkSide MakeNetworkSide(const storage::NetworkGroup& group) {
    NetworkSide side;
    side.entries = group.networks;
    side.entries.insert(side.entries.end(), group.ranges.begin(), group.ranges.end());
    if (group.complement != 0) {
        if (!group.networks.empty()) {
            side.source_bits |= 0x1000;
            side.destination_bits |= 0x2000;
        }
        if (!group.ranges.empty()) {
            side.source_bits |= 0x400;
            side.destination_bits |= 0x800;
        }
    }
    return side;
}

}  // namespace

// ---- features, firewall, global rules, system web sites

ResultCode Loader::LoadSystemFeatures() {
    return Guard("LoadSystemFeatures", [&] {
        PolicyEdit edit(*this, std::nullopt);
        const storage::AdapterGroup& group = *adapter_group_;
        ContentTypeList& features = edit.policy().content_types;
        features.hide_computer = group.hide_computer;
        features.block_unsolicited = group.block_unsolicited;
        features.block_file_sharing = group.block_file_sharing;
        features.block_broadcast = group.block_broadcast;
        features.hide_browser_information = group.hide_browser_information;
        features.unsolicited_silent =
            group.alert_reports && (group.alert_options & 0x04) == 0 ? 1 : 0;
        features.reports_on = group.activity_reports ? 1 : 0;
        features.name_keys = group.app_checking == 1 ? 1 : 0;
        services_.SetAppKeyMode(group.app_checking);
        if (group_ == 1) services_.SetTrustSettings(group.trust_settings);
        const std::uint32_t base = group.server_type == 1 ? 4 : 8;
        edit.policy().base_flags = base;
        features.server_mode = base;
        features.routing = group.server_type == 1 || (group.server_type == 3 && group_ == 1);

        features.disarm_mail = group.disarm_mail != 0;
        features.content_file_types = group.content_filetypes_off != 0;
        features.content_scanning = group.content_scanning != 0;
        features.attachment_file_types.clear();
        features.excluded_file_types.clear();
        features.scanned_content_types.clear();
        if (features.disarm_mail) {
            features.attachment_file_types = TypeGroupItems(false, group.disarm_mail_group, 64);
        }
        if (features.content_file_types) {
            features.excluded_file_types = TypeGroupItems(false, group.content_filetypes_group, 64);
        }
        if (features.content_scanning) {
            features.scanned_content_types = TypeGroupItems(true, group.content_scanning_group, 64);
        }
    });
}

ResultCode Loader::LoadFirewall() {
    return Guard("LoadFirewall", [&] {
        PolicyEdit edit(*this, std::nullopt);
        edit.RemoveRuleGroup(2);
        std::uint16_t sequence = 0;
        const storage::AdapterGroup& group = *adapter_group_;
        CheckResult(
            TrafficRulesToFilters(group.traffic_rules, &sequence, VXD_FILTER_KIND_FIREWALL, 2));
        (void)LoadGlobalFiltering();

        auto file = [&](FilterRule& rule, bool response) {
            rule.direction = response ? ResponseDirection() : RequestDirection();
            rule.id = SystemId(VXD_FILTER_KIND_FIREWALL, sequence);
            edit.AddRule(rule, 2);
        };
        if (group.hide_computer) {
            static constexpr std::uint8_t kEchoRequest[] = {8, 0};
            static constexpr std::uint8_t kUnreachable[] = {3};
            FilterRule rule;
            rule.protocol_low = rule.protocol_high = 1;
            rule.port_side = 2;
            rule.flags = 0x10;
            rule.action = 2;
            rule.alert_value = AlertValue(0x01);
            rule.extra_word1 = 34;
            rule.extra_word2 = 2;
            AddContentChunk(rule, kEchoRequest, sizeof kEchoRequest);
            ++sequence;
            file(rule, true);
            rule.content_chunks.clear();
            AddContentChunk(rule, kUnreachable, sizeof kUnreachable);
            rule.extra_word2 = 1;
            sequence = static_cast<std::uint16_t>(sequence + 2);
            file(rule, false);
        }
        if (group.block_broadcast) {
            FilterRule rule;
            rule.protocol_low = rule.protocol_high = 17;
            rule.destination_addresses.push_back({0x000000FF, 0, 0x000000FF});
            rule.port_side = 1;
            rule.action = 2;
            rule.alert_value = AlertValue(0x08);
            ++sequence;
            file(rule, true);
        }
        if (group.block_file_sharing) {
            FilterRule rule;
            rule.protocol_low = 6;
            rule.protocol_high = 17;
            rule.local_ports = {137u | 139u << 16, 445u | 445u << 16};
            rule.port_side = 1;
            rule.action = 2;
            rule.alert_value = AlertValue(0x02);
            ++sequence;
            file(rule, true);
            ++sequence;
            file(rule, false);
        }
        if (group.disarm_mail) {
            struct Disarm {
                const char* category;
                bool response;
                std::uint32_t second_flags;
            };
            for (const Disarm& disarm :
                 {Disarm{"POP3 Client", true, 0x42}, Disarm{"IMAP4 Client", true, 0x48},
                  Disarm{"SMTP Client", false, 0x50}}) {
                FilterRule rule;
                rule.protocol_low = rule.protocol_high = 6;
                AddCategoryPorts(rule, disarm.category);
                // The side the ports were placed on, so that the drivers see them.
                rule.port_side = group_ == 2 ? 1 : 2;
                rule.flags = edit.policy().base_flags | 0x4600;
                rule.second_flags = disarm.second_flags;
                rule.action = 5;
                rule.alert_value = AlertValue(0x10);
                ++sequence;
                file(rule, disarm.response);
            }
        }
    });
}

ResultCode Loader::LoadGlobalFiltering() {
    return Guard("LoadGlobalFiltering", [&] {
        PolicyEdit edit(*this, std::nullopt);
        edit.RemoveRuleGroup(1000);
        (void)LoadContentScanning();
        if (adapter_group_->global_filtering != 0) {
            // Ids of their own kind, not the suspension's 1 and 2: Block All and Enforce set and
            // delete those, and must neither collide with nor lift the stored global block.
            for (const std::uint32_t direction : {0u, 1u}) {
                FilterRule rule = SuspendRule(direction);
                rule.id = SystemId(VXD_FILTER_KIND_GLOBAL_FILTERING,
                                   static_cast<std::uint16_t>(direction));
                edit.AddRule(rule, 1000);
            }
        }
    });
}

ResultCode Loader::LoadContentScanning() {
    return Guard("LoadContentScanning", [&] {
        PolicyEdit edit(*this, std::nullopt);
        const storage::AdapterGroup& group = *adapter_group_;
        const std::uint32_t base = edit.policy().base_flags;
        auto rule_for = [&](bool response, std::uint32_t flags) {
            FilterRule rule;
            rule.direction = response ? ResponseDirection() : RequestDirection();
            rule.action = 5;
            rule.flags = base | flags;
            return rule;
        };
        // The exception sites of a switch; true when its group exists.
        auto exceptions = [&](FilterRule& rule, const std::string& name) {
            if (name.empty()) return false;
            const std::vector<std::string>* urls = FindUrlGroup(name);
            if (urls == nullptr) {
                TraceLog(kTraceError, "Loader: URL category [%s] not found", name.c_str());
                return false;
            }
            AddRuleHosts(*urls, rule);
            rule.second_flags |= 0x01000000;
            return true;
        };
        auto file = [&](FilterRule& rule, std::uint16_t sequence) {
            rule.id = SystemId(VXD_FILTER_KIND_CONTENT_SCAN, sequence);
            edit.AddRule(rule, 1000);
        };

        FilterRule tracking = rule_for(false, 0x82800);
        AddCategoryPorts(tracking, "Web");
        file(tracking, 0);
        std::uint16_t counter = 1;
        if (group.hide_browser_information) {
            FilterRule rule = rule_for(false, 0x40800);
            AddCategoryPorts(rule, "Web");
            (void)exceptions(rule, group.browser_information_exception_group);
            file(rule, 1);
            counter = 2;
        }
        if (group.content_encoding_off) {
            FilterRule rule = rule_for(false, 0x900);
            AddCategoryPorts(rule, "Web");
            (void)exceptions(rule, group.content_encoding_group);
            file(rule, counter++);
        }
        if (group.active_code_off) {
            FilterRule rule = rule_for(true, 0x5600);
            AddCategoryPorts(rule, "Web");
            rule.second_flags = 0x04000000;
            if (exceptions(rule, group.active_code_group)) rule.flags |= 0x08000000;
            rule.alert_value = AlertValue(0x10);
            file(rule, counter++);
        }
        struct Mail {
            const char* category;
            bool response;
            std::uint32_t second_flags;
        };
        const Mail mails[] = {{"IMAP4 Client", false, 0x4},
                              {"POP3 Client", false, 0x1},
                              {"SMTP Client", false, 0x10},
                              {"SMTP Client", true, 0x20}};
        for (std::size_t i = 0; i < std::size(mails); ++i) {
            FilterRule rule = rule_for(mails[i].response, 0);
            AddCategoryPorts(rule, mails[i].category);
            rule.second_flags = mails[i].second_flags;
            const bool last = i + 1 == std::size(mails);
            file(rule, last ? counter : counter++);
        }
    });
}

ResultCode Loader::LoadSystemWebsite() {
    return Guard("LoadSystemWebsite", [&] {
        PolicyEdit edit(*this, std::nullopt);
        edit.RemoveRuleGroup(5);
        edit.RemoveRuleGroup(4);
        std::uint16_t sequence = 0;
        const std::uint32_t base = edit.policy().base_flags;
        auto site_rule = [&](const std::vector<std::string>& names, bool allow) {
            const std::vector<std::string> urls = MergeUrlGroups(names);
            if (urls.empty()) return;
            FilterRule rule;
            AddCategoryPorts(rule, "Web");
            rule.direction = RequestDirection();
            rule.action = allow ? 1 : 2;
            AddRuleHosts(urls, rule);
            rule.flags =
                base | (allow ? 0x20000000u : 0u) | (rule.address_literal ? 0x200000u : 0u);
            rule.alert_value = allow ? 0 : AlertValue(0x10);
            rule.id = SystemId(VXD_FILTER_KIND_SYSTEM_WEBSITE, ++sequence);
            edit.AddRule(rule, allow ? 4 : 5);
        };
        site_rule(adapter_group_->blocked_url_groups, false);
        site_rule(adapter_group_->allowed_url_groups, true);
    });
}

// ---- traffic rules and rate controls

ResultCode Loader::TrafficRulesToFilters(const std::vector<storage::TrafficRule>& rules,
                                         std::uint16_t* counter, std::uint32_t kind,
                                         std::uint32_t group) {
    return Guard("TrafficRulesToFilters", [&] {
        PolicyEdit edit(*this, std::nullopt);
        if (group_ == 1) services_.RemoveAppFilterKind(group, instance_);
        if (!cache_->networks) cache_->networks.emplace(storage::GetNetworkGroupTable());
        const std::uint32_t block_alert = AlertValue(0x10);

        for (const storage::TrafficRule& traffic : rules) {
            FilterRule rule;
            const std::string service = FixedText(traffic.service, sizeof traffic.service);
            if (!IsAny(service) && !AddServicePorts(rule, service)) {
                TraceLog(kTraceError,
                         "Loader: Unable to find service [%s]. Skipping this rate control filter",
                         service.c_str());
                continue;
            }
            NetworkSide remote;
            NetworkSide local;
            bool missing = false;
            for (auto [text, width, side] :
                 {std::tuple{traffic.remote_network_group, sizeof traffic.remote_network_group,
                             &remote},
                  std::tuple{traffic.local_network_group, sizeof traffic.local_network_group,
                             &local}}) {
                const std::string name = FixedText(text, width);
                if (IsAny(name)) continue;
                storage::NetworkGroup found;
                (void)cache_->networks->GetGroup(name, found);
                if (found.name.empty()) {
                    TraceLog(kTraceError,
                             "Unable to find the Network group [%s]. Skipping this Ambrel rule",
                             name.c_str());
                    missing = true;
                    break;
                }
                *side = MakeNetworkSide(found);
            }
            if (missing) continue;
            const bool in_side = traffic.direction != 1;
            const bool out_side = traffic.direction != 0;
            const auto none = std::vector<storage::NetworkGroupItem>{};
            const auto& remote_in = in_side ? remote.entries : none;
            const auto& remote_out = out_side ? remote.entries : none;
            const auto& local_in = in_side ? local.entries : none;
            const auto& local_out = out_side ? local.entries : none;
            const std::uint32_t inbound_bits = remote.source_bits | local.destination_bits;
            const std::uint32_t outbound_bits = local.source_bits | remote.destination_bits;

            rule.first_hour = traffic.first_hour;
            rule.last_hour = traffic.last_hour;
            const std::string app_name =
                FixedText(traffic.application_group, sizeof traffic.application_group);
            const storage::AppGroup* app = IsAny(app_name) ? nullptr : FindAppGroup(app_name);
            if (app != nullptr) {
                services_.AddAppGroupNames(*app, instance_);
                rule.state = 2;
                if (app->complement != 0) rule.second_flags = 0x4000;
            }
            const std::uint32_t app_bits = rule.second_flags;
            std::vector<std::uint32_t> ids;
            auto file = [&](FilterRule& filed, bool inbound) {
                filed.direction = inbound ? 0 : 1;
                filed.source_addresses = inbound ? remote_in : local_out;
                filed.destination_addresses = inbound ? local_in : remote_out;
                filed.second_flags = app_bits | (inbound ? inbound_bits : outbound_bits);
                filed.id = static_cast<std::uint32_t>(GetFilterPriority(kind))
                               << VXD_FILTER_ID_PRIORITY_SHIFT |
                           *counter;
                *counter = static_cast<std::uint16_t>(*counter + 1);
                edit.AddRule(filed, group);
                ids.push_back(filed.id);
            };

            if (traffic.rule_type == 5) {
                rule.action = 5;
                if (app != nullptr) rule.port_side = 1;
                rule.flags = app != nullptr ? 0x44000000u : 0x04000000u;
                const std::uint32_t base_flags = rule.flags;
                const bool marks = traffic.marking_on != 0 && traffic.marking_code != 0;
                rule.traffic_value = traffic.outbound_rate_kbps * 1024u;
                if (marks && group_ == 1) {
                    rule.marking_code = traffic.marking_code;
                    rule.flags = base_flags | 0x400000;
                }
                file(rule, false);
                rule.traffic_value = traffic.inbound_rate_kbps * 1024u;
                rule.marking_code = 0;
                rule.flags = base_flags;
                if (marks && group_ == 2) {
                    rule.marking_code = traffic.marking_code;
                    rule.flags = base_flags | 0x400000;
                }
                file(rule, true);
            } else {
                rule.action = traffic.rule_type;
                if (traffic.rule_type == 2) rule.alert_value = block_alert;
                const std::uint32_t alert = rule.alert_value;
                auto limit = [&](FilterRule& limited, std::uint32_t kbps) {
                    limited.rate_limit = 0;
                    limited.rate_bytes = 0;
                    limited.rate_extra = 0;
                    limited.alert_value = alert;
                    if (traffic.limit_mode == 0 || kbps == 0) return;
                    limited.rate_limit = 1;
                    limited.rate_bytes = kbps * 1024u;
                    if (traffic.limit_mode == 1) limited.alert_value |= 1;
                };
                if (traffic.direction == 0) {
                    file(rule, true);
                } else if (traffic.direction == 1) {
                    file(rule, false);
                } else {
                    limit(rule, traffic.inbound_limit_kbps);
                    file(rule, true);
                    limit(rule, traffic.outbound_limit_kbps);
                    file(rule, false);
                }
            }
            if (app != nullptr) services_.AddAppFilterName(app_name, group, ids, instance_);
        }
    });
}

ResultCode Loader::LoadTrafficRules() {
    return Guard("LoadTrafficRules", [&] {
        PolicyEdit edit(*this, std::nullopt);
        const std::shared_ptr<storage::TrafficRuleTable> table = storage::GetTrafficRuleTable();
        CheckStatus(static_cast<std::int32_t>(table->Load()));
        edit.RemoveRuleGroup(3);
        std::uint16_t counter = 0;
        CheckResult(TrafficRulesToFilters(table->lists[group_ == 2 ? 1 : 0], &counter,
                                          VXD_FILTER_KIND_TRAFFIC, 3));
    });
}

ResultCode Loader::LoadRateControls() {
    return Guard("LoadRateControls", [&] {
        PolicyEdit edit(*this, std::nullopt);
        RateControlTable* table = nullptr;
        CheckStatus(static_cast<std::int32_t>(GetRateControlTable(table)));
        const std::vector<RateControlRecord> records = table->ForGroup(group_);
        storage::ReleaseRef(table);
        edit.RemoveRuleGroup(500);
        if (group_ == 1) services_.RemoveAppFilterKind(500, instance_);
        std::uint16_t counter = 0;
        for (const RateControlRecord& record : records) {
            const std::string name = record.Name();
            const std::string kind = record.Kind();
            FilterRule rule;
            rule.action = 5;
            rule.traffic_value = record.RateLimitKb() * 1024u;
            const storage::AppGroup* app = nullptr;
            if (platform::EqualsNoCase(kind, "Application")) {
                app = FindAppGroup(name);
                if (app == nullptr) continue;
                services_.AddAppGroupNames(*app, instance_);
                rule.port_side = 1;
                rule.state = 2;
                rule.flags = 0x44000000;
                if (app->complement != 0) rule.second_flags = 0x4000;
            } else if (record.IsService()) {
                if (!AddServicePorts(rule, name)) {
                    TraceLog(kTraceError,
                             "Loader: Unable to find service [%s]. Skipping this rate control "
                             "filter",
                             name.c_str());
                    continue;
                }
                rule.flags = 0x04000000;
            } else {
                continue;
            }
            std::vector<std::uint32_t> ids;
            for (const std::uint32_t direction : {1u, 0u}) {
                rule.direction = direction;
                rule.id = SystemId(VXD_FILTER_KIND_RATE_CONTROL, counter++);
                edit.AddRule(rule, 500);
                ids.push_back(rule.id);
            }
            if (app != nullptr) services_.AddAppFilterName(name, 500, ids, instance_);
        }
    });
}

// ---- recording

void Loader::FileRecordingPair(PolicyEdit& edit, FilterRule rule, std::uint32_t flags,
                               std::uint16_t& sequence, bool response_flag,
                               std::vector<std::uint32_t>* ids) {
    rule.action = 4;
    rule.flags |= flags | (rule.address_literal ? 0x200000u : 0u);
    rule.direction = RequestDirection();
    rule.id = SystemId(VXD_FILTER_KIND_RECORDING, sequence++);
    edit.AddRule(rule, 30);
    if (ids != nullptr) ids->push_back(rule.id);
    rule.direction = ResponseDirection();
    if (response_flag) rule.flags |= 0x08000000;
    rule.id = SystemId(VXD_FILTER_KIND_RECORDING, sequence++);
    edit.AddRule(rule, 30);
    if (ids != nullptr) ids->push_back(rule.id);
}

ResultCode Loader::StartRecording(bool reload) {
    return Guard("StartRecording", [&] {
        PolicyEdit edit(*this, std::nullopt);
        edit.policy().recorded_users.clear();
        edit.RemoveRuleGroup(30);
        const storage::AdapterGroup& group = *adapter_group_;
        if (group.record_status != 1) return;
        if (group_ == 1) services_.RemoveAppFilterKind(30, instance_);
        const std::uint32_t flags = 0x01000000u | (group.record_mode != 0 ? 0x40u : 0u);
        // One sequence over every element keeps the ids of the group apart.
        std::uint16_t sequence = 0;
        for (const storage::RecordingInfo& element : group.recording_info) {
            FilterRule sites;
            AddRuleHosts(element.addresses, sites);
            if (element.services.empty() && element.application_groups.empty()) {
                FileRecordingPair(edit, sites, flags, sequence, true, nullptr);
                continue;
            }
            for (const std::string& name : element.application_groups) {
                const storage::AppGroup* app = FindAppGroup(name);
                if (app == nullptr) continue;
                services_.AddAppGroupNames(*app, instance_);
                FilterRule rule = sites;
                rule.port_side = 1;
                rule.state = 2;
                if (app->complement != 0) rule.second_flags = 0x4000;
                std::vector<std::uint32_t> ids;
                FileRecordingPair(edit, rule, flags | 0x40000000u, sequence, true, &ids);
                services_.AddAppFilterName(name, 30, ids, instance_);
            }
            for (const std::string& name : element.services) {
                FilterRule rule = sites;
                if (!AddServicePorts(rule, name)) {
                    TraceLog(kTraceError,
                             "Loader: Unable to find service [%s]. Skipping this recording filter",
                             name.c_str());
                    continue;
                }
                FileRecordingPair(edit, rule, flags, sequence, true, nullptr);
            }
        }
        if (group.recording_info.empty()) {
            FileRecordingPair(edit, FilterRule{}, flags, sequence, false, nullptr);
        }
        edit.policy().recorded_users = group.record_users;
        if (group.record_append == 0 && !reload) services_.ClearRecordingStreams();
        services_.SetMaxMonitorLogSize(group.record_size * 1024u);
    });
}

ResultCode Loader::StopRecording() {
    return Guard("StopRecording", [&] {
        PolicyEdit edit(*this, std::nullopt);
        if (group_ == 1) services_.RemoveAppFilterKind(30, instance_);
        edit.policy().recorded_users.clear();
        edit.RemoveRuleGroup(30);
    });
}

}  // namespace nfx::engine
