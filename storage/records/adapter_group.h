#pragma once
// Adapter group streams: the settings of adapter group 1 (Internet side) and 2 (LAN side), one
// named-record stream "adap_%d.agp" each in "ichgroup.dfl". The console reads and writes them, the
// service only reads them. Records of names this reader does not know are kept and written back
// after the known ones.
//
// An AdapterGroup is used by one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"
#include "storage/records/record_framing.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

// One recording selection of an adapter group.
struct RecordingInfo {
    std::vector<std::string> services;
    std::vector<std::string> application_groups;
    std::vector<std::string> addresses;  // recorded addresses or web sites
    bool operator==(const RecordingInfo&) const = default;
};

// "Firewall Options" bits.
inline constexpr std::uint32_t kHideComputer = 0x01;
inline constexpr std::uint32_t kBlockUnsolicited = 0x02;
inline constexpr std::uint32_t kBlockFileSharing = 0x04;
inline constexpr std::uint32_t kBlockBroadcast = 0x10;
inline constexpr std::uint32_t kHideBrowserInformation = 0x20;
// "Report Enable" bits.
inline constexpr std::uint32_t kActivityReportsOn = 0x1;
inline constexpr std::uint32_t kAlertReportsOn = 0x2;

// The stream name of an adapter group: "adap_%d.agp".
[[nodiscard]] std::string AdapterGroupStreamName(std::uint32_t id);

// Log sizes (alerts, activity, recording; kilobytes) and buffer sizes for a machine with this
// much physical memory.
void DefaultOptimizations(std::uint64_t physical_bytes, std::array<std::uint32_t, 3>& log_sizes,
                          std::array<std::uint32_t, 3>& buffer_sizes);

struct AdapterGroup {
    AdapterGroup();  // construction values, then SetDefaultOptimizations

    // Reads the stream of group `id`. A missing or unverifiable stream is not an error: the group
    // keeps its construction values, and group 1 gets its defaults. false when the file cannot be
    // opened or the stream's header is bad; failures inside the records keep what was read.
    // Afterwards `adapters` holds the adapters of the group's role, and when there is one the
    // log and buffer sizes follow the memory size.
    bool Load(std::uint32_t id);
    // Writes the stream named by `group_id`, "Default User" forced to 1000 for group type 1 and
    // 5000 otherwise. false when the stream cannot be written (the stored one is then unchanged).
    bool Save();
    // Log and buffer sizes from the machine's physical memory.
    void SetDefaultOptimizations();
    // The defaults of group 1 when its stream is missing.
    void ApplyGroupOneDefaults();

    [[nodiscard]] std::uint32_t FirewallOptions() const;
    void SetFirewallOptions(std::uint32_t options);
    [[nodiscard]] std::uint32_t ReportEnable() const;
    void SetReportEnable(std::uint32_t value);

    // Every stored field equal (the adapter list is not stored and not compared).
    [[nodiscard]] bool SameStoredSettings(const AdapterGroup& other) const;

    bool hide_computer = false;
    bool block_unsolicited = false;
    bool block_file_sharing = false;
    bool block_broadcast = false;
    bool hide_browser_information = false;
    std::string browser_information_exception_group;  // "Blk BI Overide Url Group"
    TrustSettings trust_settings;
    std::vector<TrafficRule> traffic_rules;
    std::vector<std::string> blocked_url_groups;
    std::vector<std::string> allowed_url_groups;
    std::array<std::uint32_t, 3> log_sizes{};     // alerts, activity, recording; KB
    std::array<std::uint32_t, 3> buffer_sizes{};  // alerts, activity, recording
    std::uint32_t record_size = 0;                // MB
    std::vector<RecordingInfo> recording_info;
    std::vector<std::uint32_t> record_users;
    std::uint32_t record_status = 0;
    std::uint32_t record_stop_reason = 0;
    std::uint32_t record_append = 0;
    std::uint32_t record_mode = 0;
    std::uint32_t default_user = kDefaultUserId;
    std::uint8_t global_filtering = 0;
    std::vector<std::uint32_t> group_users;
    std::vector<AdapterRecord> adapters;  // not stored
    bool activity_reports = false;
    std::uint32_t report_history = 0;  // days
    bool alert_reports = false;
    std::uint32_t alert_options = 0;
    std::uint32_t app_checking = 0;
    std::uint32_t server_type = 0;  // 0 none, 1 proxy, 2 IP router, 3 NAT router
    std::vector<std::string> blocked_content_categories;
    std::uint8_t disarm_mail = 0;
    std::string disarm_mail_group;
    std::uint8_t content_filetypes_off = 0;
    std::string content_filetypes_group;
    std::uint8_t content_scanning = 0;
    std::string content_scanning_group;
    std::uint8_t content_encoding_off = 0;
    std::string content_encoding_group;
    std::uint8_t active_code_off = 0;
    std::string active_code_group;
    std::uint8_t erase_code = 0;
    std::string erase_code_group;
    std::uint32_t group_id = 0;
    std::string group_name;
    std::uint32_t group_type = 1;
    std::vector<KeptRecord> kept_records;  // records of names this reader does not know
};

// Reads an adapter group stream into `group` over its current values. status kStatusFail when
// the header is short or unsupported; `complete` false when the walk ended early or a record was
// inconsistent (what was read before stays).
[[nodiscard]] ParseResult ParseAdapterGroupStream(std::span<const std::uint8_t> bytes,
                                                  AdapterGroup& group);
// The same; cut_fixed_record is set when the walk ended at a record of one fixed-size value whose
// payload runs past the end of the stream (a loader traces it), else reset.
[[nodiscard]] ParseResult ParseAdapterGroupStream(std::span<const std::uint8_t> bytes,
                                                  AdapterGroup& group,
                                                  std::optional<CutRecord>& cut_fixed_record);
// The whole stream of the group's fields as they are (no field is changed).
[[nodiscard]] std::vector<std::uint8_t> SerializeAdapterGroupStream(const AdapterGroup& group);

// 0 with the loaded group; 1 (nothing written) when the load fails.
[[nodiscard]] Status GetAdapterGroup(std::uint32_t id, AdapterGroup& out);

// Appends 1 and 2, each when its stream opens and verifies. 1 when "ichgroup.dfl" cannot be
// opened.
[[nodiscard]] Status ListAdapterGroups(std::vector<std::uint32_t>& ids);

}  // namespace nfx::storage
