#include "storage/records/adapter_group.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "storage/byte_io.h"
#include "storage/records/adapter_store.h"
#include "storage/records/internal/trace.h"

namespace nfx::storage {
namespace {

// Copies the leading bytes of a fixed payload into the field; a shorter payload leaves the rest
// of the field as it was, the excess of a longer one is not read.
template <typename T>
void ReadFixed(std::span<const std::uint8_t> payload, T& field) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (payload.empty()) return;
    std::memcpy(&field, payload.data(), std::min(payload.size(), sizeof(T)));
}

// A payload of length 0 leaves the text unchanged.
void ReadString(std::span<const std::uint8_t> payload, std::string& text) {
    if (!payload.empty()) text = TextUpToNul(payload);
}

// Strings each ended by a NUL. false (nothing appended) when not even the first string ends
// within the payload.
bool ReadStringList(std::span<const std::uint8_t> payload, std::vector<std::string>& list) {
    if (payload.empty()) return true;
    if (std::find(payload.begin(), payload.end(), std::uint8_t{0}) == payload.end()) return false;
    for (std::string& text : SplitAtNul(payload)) list.push_back(std::move(text));
    return true;
}

void ReadU32List(std::span<const std::uint8_t> payload, std::vector<std::uint32_t>& list) {
    ByteReader reader(payload);
    std::uint32_t value = 0;
    while (reader.ReadU32(value)) list.push_back(value);
}

void ReadRules(std::span<const std::uint8_t> payload, std::vector<TrafficRule>& rules) {
    ByteReader reader(payload);
    TrafficRule rule;
    while (reader.ReadRecord(ClearTrafficRule(rule))) rules.push_back(rule);
}

// Recording selections: per element three blocks of a u32 byte count and that many bytes of
// NUL-ended strings. An element whose three counts are 0 is not kept.
bool ReadRecordingInfo(std::span<const std::uint8_t> payload, std::vector<RecordingInfo>& list) {
    ByteReader reader(payload);
    while (!reader.empty()) {
        RecordingInfo info;
        bool any = false;
        for (std::vector<std::string>* strings :
             {&info.services, &info.application_groups, &info.addresses}) {
            std::uint32_t count = 0;
            std::span<const std::uint8_t> bytes;
            if (!reader.ReadU32(count) || !reader.ReadSpan(count, bytes)) return false;
            *strings = SplitAtNul(bytes);
            any = any || count != 0;
        }
        if (any) list.push_back(std::move(info));
    }
    return true;
}

void WriteStringList(NamedRecordWriter& writer, std::string_view name,
                     const std::vector<std::string>& list) {
    const std::size_t at = writer.BeginRecord(name);
    for (const std::string& text : list) {
        writer.payload().Text(text);
        writer.payload().U8(0);
    }
    writer.EndRecord(at);
}

void WriteU32List(NamedRecordWriter& writer, std::string_view name,
                  const std::vector<std::uint32_t>& list) {
    const std::size_t at = writer.BeginRecord(name);
    for (std::uint32_t value : list) writer.payload().U32(value);
    writer.EndRecord(at);
}

std::uint32_t StringListBytes(const std::vector<std::string>& list) {
    std::uint64_t total = 0;
    for (const std::string& text : list) total += text.size() + 1;
    return static_cast<std::uint32_t>(total);
}

void WriteRecordingInfo(NamedRecordWriter& writer, const std::vector<RecordingInfo>& list) {
    const std::size_t at = writer.BeginRecord("Recording Info");
    for (const RecordingInfo& info : list) {
        for (const std::vector<std::string>* strings :
             {&info.services, &info.application_groups, &info.addresses}) {
            writer.payload().U32(StringListBytes(*strings));
            for (const std::string& text : *strings) {
                writer.payload().Text(text);
                writer.payload().U8(0);
            }
        }
    }
    writer.EndRecord(at);
}

std::uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool IsWindows2000OrLater() {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    return profile.platform_id == platform::PlatformId::kNt && profile.major >= 5;
}

TrafficRule DefaultBlockRule(std::string_view service) {
    TrafficRule rule = ZeroRecord<TrafficRule>();
    rule.direction = 0;
    rule.rule_type = 2;
    SetFixedField(rule.service, service);
    return rule;
}

template <typename T>
bool SameRecords(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return SameBytes(x, y); });
}

// Records of one fixed-size value (the reader copies their payload into the field).
bool IsFixedRecord(std::string_view name) {
    static constexpr std::string_view kFixed[] = {
        "Firewall Options", "Record Size",        "Log Optimizations", "Buffer Optimizations",
        "Record Append",    "Adapter GrpId",      "Adapter GrpType",   "Record Status",
        "Record Mode",      "Record Stop Reason", "Report Enable",     "Alert Options",
        "Report History",   "App Checking",       "Server Type",       "Default User",
        "Global Filtering", "Disarm mail",        "Content Filetypes", "Enable Content Scanning",
        "Disable Code",     "Erase Code",         "Content Endcoding", "Trust Settings2",
        "Trust Settings"};
    return std::any_of(std::begin(kFixed), std::end(kFixed),
                       [&](std::string_view fixed) { return platform::EqualsNoCase(name, fixed); });
}

}  // namespace

std::string AdapterGroupStreamName(std::uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "adap_%u.agp", id);
    return name;
}

void DefaultOptimizations(std::uint64_t physical_bytes, std::array<std::uint32_t, 3>& log_sizes,
                          std::array<std::uint32_t, 3>& buffer_sizes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (physical_bytes >= 256 * kMiB) {
        log_sizes = {20000, 100000, 20000};
        buffer_sizes = {48, 541, 64};
    } else if (physical_bytes >= 64 * kMiB) {
        log_sizes = {10000, 50000, 10000};
        buffer_sizes = {32, 271, 32};
    } else if (physical_bytes >= 32 * kMiB) {
        log_sizes = {10000, 10000, 10000};
        buffer_sizes = {16, 61, 16};
    } else {
        log_sizes = {10000, 10000, 10000};
        buffer_sizes = {8, 31, 8};
    }
}

AdapterGroup::AdapterGroup() : trust_settings{1, 1, 60, 42, 0, 0, 0} { SetDefaultOptimizations(); }

void AdapterGroup::SetDefaultOptimizations() {
    DefaultOptimizations(PhysicalMemoryBytes(), log_sizes, buffer_sizes);
}

std::uint32_t AdapterGroup::FirewallOptions() const {
    return (hide_computer ? kHideComputer : 0) | (block_unsolicited ? kBlockUnsolicited : 0) |
           (block_file_sharing ? kBlockFileSharing : 0) | (block_broadcast ? kBlockBroadcast : 0) |
           (hide_browser_information ? kHideBrowserInformation : 0);
}

void AdapterGroup::SetFirewallOptions(std::uint32_t options) {
    hide_computer = (options & kHideComputer) != 0;
    block_unsolicited = (options & kBlockUnsolicited) != 0;
    block_file_sharing = (options & kBlockFileSharing) != 0;
    block_broadcast = (options & kBlockBroadcast) != 0;
    hide_browser_information = (options & kHideBrowserInformation) != 0;
}

std::uint32_t AdapterGroup::ReportEnable() const {
    return (activity_reports ? kActivityReportsOn : 0) | (alert_reports ? kAlertReportsOn : 0);
}

void AdapterGroup::SetReportEnable(std::uint32_t value) {
    activity_reports = (value & kActivityReportsOn) != 0;
    alert_reports = (value & kAlertReportsOn) != 0;
}

void AdapterGroup::ApplyGroupOneDefaults() {
    hide_computer = block_unsolicited = block_file_sharing = true;
    block_broadcast = hide_browser_information = false;
    activity_reports = alert_reports = true;
    report_history = 10;
    const std::uint32_t component = IsWindows2000OrLater() ? 1 : 0;
    trust_settings = TrustSettings{1, 1, 60, 42, 0, component, component};
    alert_options = 0x74;
    for (std::string_view service : {"Windows Messenger Popups", "SNMP", "UDP Echo"}) {
        traffic_rules.push_back(DefaultBlockRule(service));
    }
}

ParseResult ParseAdapterGroupStream(std::span<const std::uint8_t> bytes, AdapterGroup& group) {
    std::optional<CutRecord> cut_fixed_record;
    return ParseAdapterGroupStream(bytes, group, cut_fixed_record);
}

ParseResult ParseAdapterGroupStream(std::span<const std::uint8_t> bytes, AdapterGroup& group,
                                    std::optional<CutRecord>& cut_fixed_record) {
    cut_fixed_record.reset();
    ParseResult result;
    const RecordWalk walk = WalkNamedRecords(bytes);
    if (walk.header != StreamHeaderState::kOk) {
        result.status = kStatusFail;
        result.complete = false;
        return result;
    }
    result.version = walk.stream_header.version;
    result.complete = walk.end == RecordWalkEnd::kEnd;

    using Payload = std::span<const std::uint8_t>;
    const auto fixed_u32 = [](std::uint32_t& field) {
        return [&field](Payload p) { return ReadFixed(p, field), true; };
    };
    const auto fixed_u8 = [](std::uint8_t& field) {
        return [&field](Payload p) { return ReadFixed(p, field), true; };
    };
    const auto text = [](std::string& field) {
        return [&field](Payload p) { return ReadString(p, field), true; };
    };
    const auto strings = [](std::vector<std::string>& field) {
        return [&field](Payload p) { return ReadStringList(p, field); };
    };
    const auto u32s = [](std::vector<std::uint32_t>& field) {
        return [&field](Payload p) { return ReadU32List(p, field), true; };
    };
    bool trust_settings2_seen = false;
    const struct {
        std::string_view name;
        std::function<bool(Payload)> read;
    } readers[] = {
        {"Allowed Urls", strings(group.allowed_url_groups)},
        {"Blocked Urls", strings(group.blocked_url_groups)},
        {"Firewall Options",
         [&group](Payload p) {
             std::uint32_t options = group.FirewallOptions();
             ReadFixed(p, options);
             group.SetFirewallOptions(options);
             return true;
         }},
        {"Firewall Rules2",
         [&group](Payload p) { return ReadRules(p, group.traffic_rules), true; }},
        {"Record User", u32s(group.record_users)},
        {"Record Size", fixed_u32(group.record_size)},
        {"Log Optimizations", [&group](Payload p) { return ReadFixed(p, group.log_sizes), true; }},
        {"Buffer Optimizations",
         [&group](Payload p) { return ReadFixed(p, group.buffer_sizes), true; }},
        {"Record Append", fixed_u32(group.record_append)},
        {"Recording Info",
         [&group](Payload p) { return ReadRecordingInfo(p, group.recording_info); }},
        {"Adapter GrpId", fixed_u32(group.group_id)},
        {"Adapter GrpName", text(group.group_name)},
        {"Adapter GrpType", fixed_u32(group.group_type)},
        {"Adapter GrpUsers", u32s(group.group_users)},
        {"Record Status", fixed_u32(group.record_status)},
        {"Record Mode", fixed_u32(group.record_mode)},
        {"Record Stop Reason", fixed_u32(group.record_stop_reason)},
        {"Report Enable",
         [&group](Payload p) {
             std::uint32_t value = group.ReportEnable();
             ReadFixed(p, value);
             group.SetReportEnable(value);
             return true;
         }},
        {"Alert Options", fixed_u32(group.alert_options)},
        {"Report History", fixed_u32(group.report_history)},
        {"App Checking", fixed_u32(group.app_checking)},
        {"Server Type", fixed_u32(group.server_type)},
        {"Default User", fixed_u32(group.default_user)},
        {"Global Filtering", fixed_u8(group.global_filtering)},
        {"Disarm mail", fixed_u8(group.disarm_mail)},
        {"Disarm mail Group", text(group.disarm_mail_group)},
        {"Content Filetypes", fixed_u8(group.content_filetypes_off)},
        {"Enable Content Scanning", fixed_u8(group.content_scanning)},
        {"Enable Content Group", text(group.content_scanning_group)},
        {"Disable Code", fixed_u8(group.active_code_off)},
        {"Disable Code Group", text(group.active_code_group)},
        {"Erase Code", fixed_u8(group.erase_code)},
        {"Erase Code Group", text(group.erase_code_group)},
        {"Content Endcoding", fixed_u8(group.content_encoding_off)},
        {"Content Encoding Group", text(group.content_encoding_group)},
        {"Content Filetypes Group", text(group.content_filetypes_group)},
        {"Blk BI Overide Url Group", text(group.browser_information_exception_group)},
        {"Blk Content Cat", strings(group.blocked_content_categories)},
        {"Trust Settings2",
         [&](Payload p) {
             ReadFixed(p, group.trust_settings);
             trust_settings2_seen = true;
             return true;
         }},
        // Older streams.
        {"Trust Settings",
         [&](Payload p) {
             if (!trust_settings2_seen) ReadFixed(p, group.trust_settings);
             return true;
         }},
        {"Firewall Rules", [](Payload) { return true; }},
        {"Firewall Filters", [](Payload) { return true; }},
    };

    bool stopped = false;  // a record before the end of the walk was inconsistent
    for (const RecordView& record : walk.records) {
        const auto known = std::find_if(std::begin(readers), std::end(readers), [&](const auto& r) {
            return platform::EqualsNoCase(record.name, r.name);
        });
        if (known == std::end(readers)) {
            group.kept_records.push_back(
                KeptRecord{record.name, {record.payload.begin(), record.payload.end()}});
            continue;
        }
        if (!known->read(record.payload)) {
            result.complete = false;
            stopped = true;
            break;
        }
    }
    if (!stopped && walk.cut.has_value() && IsFixedRecord(walk.cut->name)) {
        cut_fixed_record = walk.cut;
    }
    return result;
}

std::vector<std::uint8_t> SerializeAdapterGroupStream(const AdapterGroup& group) {
    NamedRecordWriter writer;
    WriteStringList(writer, "Allowed Urls", group.allowed_url_groups);
    WriteStringList(writer, "Blocked Urls", group.blocked_url_groups);
    writer.WriteFixedRecord("Firewall Options", group.FirewallOptions());
    const std::size_t rules = writer.BeginRecord("Firewall Rules2");
    for (const TrafficRule& rule : group.traffic_rules) writer.payload().Record(rule);
    writer.EndRecord(rules);
    WriteU32List(writer, "Record User", group.record_users);
    writer.WriteFixedRecord("Record Size", group.record_size);
    writer.WriteFixedRecord("Log Optimizations", group.log_sizes);
    writer.WriteFixedRecord("Buffer Optimizations", group.buffer_sizes);
    writer.WriteFixedRecord("Record Append", group.record_append);
    WriteRecordingInfo(writer, group.recording_info);
    writer.WriteFixedRecord("Adapter GrpId", group.group_id);
    writer.WriteTextRecord("Adapter GrpName", group.group_name);
    writer.WriteFixedRecord("Adapter GrpType", group.group_type);
    WriteU32List(writer, "Adapter GrpUsers", group.group_users);
    writer.WriteFixedRecord("Record Status", group.record_status);
    writer.WriteFixedRecord("Record Mode", group.record_mode);
    writer.WriteFixedRecord("Record Stop Reason", group.record_stop_reason);
    writer.WriteFixedRecord("Report Enable", group.ReportEnable());
    writer.WriteFixedRecord("Alert Options", group.alert_options);
    writer.WriteFixedRecord("Report History", group.report_history);
    writer.WriteFixedRecord("App Checking", group.app_checking);
    writer.WriteFixedRecord("Server Type", group.server_type);
    writer.WriteFixedRecord("Default User", group.default_user);
    writer.WriteFixedRecord("Global Filtering", group.global_filtering);
    writer.WriteFixedRecord("Disarm mail", group.disarm_mail);
    writer.WriteTextRecord("Disarm mail Group", group.disarm_mail_group);
    writer.WriteFixedRecord("Content Filetypes", group.content_filetypes_off);
    writer.WriteFixedRecord("Enable Content Scanning", group.content_scanning);
    writer.WriteTextRecord("Enable Content Group", group.content_scanning_group);
    writer.WriteFixedRecord("Disable Code", group.active_code_off);
    writer.WriteTextRecord("Disable Code Group", group.active_code_group);
    writer.WriteFixedRecord("Erase Code", group.erase_code);
    writer.WriteTextRecord("Erase Code Group", group.erase_code_group);
    writer.WriteFixedRecord("Content Endcoding", group.content_encoding_off);
    writer.WriteTextRecord("Content Encoding Group", group.content_encoding_group);
    writer.WriteTextRecord("Content Filetypes Group", group.content_filetypes_group);
    writer.WriteTextRecord("Blk BI Overide Url Group", group.browser_information_exception_group);
    WriteStringList(writer, "Blk Content Cat", group.blocked_content_categories);
    writer.WriteFixedRecord("Trust Settings2", group.trust_settings);
    writer.WriteKeptRecords(group.kept_records);
    return writer.Take();
}

bool AdapterGroup::Load(std::uint32_t id) {
    std::vector<std::uint8_t> bytes;
    const Status status =
        CurrentStreamStore().ReadVerified(kGroupFile, AdapterGroupStreamName(id), bytes);
    if (status == kStatusUnavailable) return false;
    if (status != 0) {
        common::TraceLog(common::kTraceWarning, "Error [%s] opening stream %s",
                         internal::StatusText(status).c_str(), AdapterGroupStreamName(id).c_str());
        if (id == 1) ApplyGroupOneDefaults();
        return true;
    }
    std::optional<CutRecord> cut;
    if (ParseAdapterGroupStream(bytes, *this, cut).status != 0) {
        LogUnsupportedHeader(bytes);
        return false;
    }
    if (cut.has_value()) {
        common::TraceLog(common::kTraceError, "Error [%s] reading %d bytes",
                         internal::StatusText(platform::kErrorHandleEof).c_str(),
                         static_cast<int>(cut->length));
    }
    adapters.clear();
    (void)GetAdapterTable().ListByRole(group_type, adapters);
    if (!adapters.empty()) SetDefaultOptimizations();
    return true;
}

bool AdapterGroup::Save() {
    default_user = group_type == 1 ? kDefaultUserId : kDefaultComputerId;
    return CurrentStreamStore().WriteWhole(kGroupFile, AdapterGroupStreamName(group_id),
                                           SerializeAdapterGroupStream(*this), /*reopen=*/false,
                                           WriteTrace::kAdapterGroup) == 0;
}

bool AdapterGroup::SameStoredSettings(const AdapterGroup& other) const {
    return FirewallOptions() == other.FirewallOptions() &&
           browser_information_exception_group == other.browser_information_exception_group &&
           SameBytes(trust_settings, other.trust_settings) &&
           SameRecords(traffic_rules, other.traffic_rules) &&
           blocked_url_groups == other.blocked_url_groups &&
           allowed_url_groups == other.allowed_url_groups && log_sizes == other.log_sizes &&
           buffer_sizes == other.buffer_sizes && record_size == other.record_size &&
           recording_info == other.recording_info && record_users == other.record_users &&
           record_status == other.record_status && record_stop_reason == other.record_stop_reason &&
           record_append == other.record_append && record_mode == other.record_mode &&
           default_user == other.default_user && global_filtering == other.global_filtering &&
           group_users == other.group_users && ReportEnable() == other.ReportEnable() &&
           report_history == other.report_history && alert_options == other.alert_options &&
           app_checking == other.app_checking && server_type == other.server_type &&
           blocked_content_categories == other.blocked_content_categories &&
           disarm_mail == other.disarm_mail && disarm_mail_group == other.disarm_mail_group &&
           content_filetypes_off == other.content_filetypes_off &&
           content_filetypes_group == other.content_filetypes_group &&
           content_scanning == other.content_scanning &&
           content_scanning_group == other.content_scanning_group &&
           content_encoding_off == other.content_encoding_off &&
           content_encoding_group == other.content_encoding_group &&
           active_code_off == other.active_code_off &&
           active_code_group == other.active_code_group && erase_code == other.erase_code &&
           erase_code_group == other.erase_code_group && group_id == other.group_id &&
           group_name == other.group_name && group_type == other.group_type &&
           kept_records == other.kept_records;
}

Status GetAdapterGroup(std::uint32_t id, AdapterGroup& out) {
    AdapterGroup group;
    if (!group.Load(id)) return kStatusUnavailable;
    out = std::move(group);
    return 0;
}

Status ListAdapterGroups(std::vector<std::uint32_t>& ids) {
    std::vector<std::string> streams;
    if (CurrentStreamStore().ListStreams(kGroupFile, streams) == kStatusUnavailable) {
        return kStatusUnavailable;
    }
    for (std::uint32_t id : {1u, 2u}) {
        std::vector<std::uint8_t> bytes;
        const std::string name = AdapterGroupStreamName(id);
        const Status status = CurrentStreamStore().ReadVerified(kGroupFile, name, bytes);
        if (status == 0) {
            ids.push_back(id);
        } else if (id == 1) {
            common::TraceLog(common::kTraceError, "Error Opening stream %s", name.c_str());
        } else {
            common::TraceLog(common::kTraceError, "Error [%08x] Opening stream %s ", status,
                             name.c_str());
        }
    }
    return 0;
}

}  // namespace nfx::storage
