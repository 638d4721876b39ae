#pragma once
// The fixed-size records of the configuration stores. Each is packed, little-endian and copied
// between memory and stream bytes as it lies (ByteReader::ReadRecord, ByteWriter::Record). The
// console and the service exchange these bytes through the stores, so every size and offset is
// pinned below. Never bind a reference or pointer to a multi-byte member of these structs; copy
// the value out first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nfx::storage {

#pragma pack(push, 1)

// One network adapter and its role; the record of "adapters.dat" and of every adapter list.
struct AdapterRecord {
    std::uint32_t instance;  // adapter instance id
    char name[128];          // NUL-terminated
    std::uint32_t role;      // 0 none, 1 Internet side, 2 LAN side, 3 absent or invalid
    std::uint32_t order;     // position in the service's live list, from 1
    std::uint32_t present;   // 1 present and bound
    std::uint8_t mac[6];     // all zero when unknown
};

// One program of an application group ("ichag.dat").
struct AppGroupItem {
    char name[260];    // file name part of the path
    char path[260];    // full path
    char version[20];  // "FileVersion" text
    char digest[33];   // MD5 of the contents: 32 lower-case hex digits and a NUL
};

// An address item of a network group and of the policy: a network when mask is not 0, else the
// host range first..last. Addresses in host order (a.b.c.d is a << 24 | b << 16 | c << 8 | d).
struct NetworkGroupItem {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t mask;
};

// A firewall or traffic-management rule, filled by the console's editors and stored byte for byte.
struct TrafficRule {
    std::uint8_t direction;  // 0 inbound, 1 outbound, 2 both
    std::uint8_t rule_type;  // 1 allow, 2 block, 5 traffic management
    std::uint16_t first_hour;
    std::uint16_t last_hour;
    char service[255];  // empty or "<All>": any
    char application_group[255];
    char local_network_group[255];
    char remote_network_group[255];
    std::uint8_t marking_on;
    std::uint8_t marking_code;
    std::uint8_t limit_mode;  // 0 none, 1 limit and alert, other values limit
    std::uint32_t inbound_limit_kbps;
    std::uint32_t outbound_limit_kbps;
    std::uint32_t inbound_rate_kbps;   // rule type 5
    std::uint32_t outbound_rate_kbps;  // rule type 5
    std::uint32_t list_position;       // the editors' own; the service does not read it
};

// Application-control settings of an adapter group (record "Trust Settings2").
struct TrustSettings {
    std::uint32_t trusted_only;
    std::uint32_t warn_untrusted;
    std::uint32_t prompt_timeout;  // seconds
    std::uint32_t timeout_action;  // decision bits; any bit of 0x2A blocks
    std::uint32_t warn_non_standard;
    std::uint32_t component_trust;
    std::uint32_t component_learning;
};

// A computer group's members by address: the range first..last, or the subnet (address, mask)
// when first and last are both 0.
struct AddressEntry {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t subnet;
    std::uint32_t mask;
};

// A computer group's member by name.
struct ComputerEntry {
    char name[16];  // at most 15 characters
    std::uint8_t has_mac;
    std::uint8_t mac[6];
    std::uint8_t reserved[90];
};

// A permitted time period: local times as hour * 256 + minute, inclusive; day 0 is Sunday.
struct ScheduleWindow {
    std::uint8_t day_of_week;
    std::uint8_t reserved;
    std::uint16_t start;
    std::uint16_t end;
};

// A user record's content-control settings.
struct ContentControl {
    std::uint8_t reserved0;
    std::uint8_t block_file_types;
    std::uint8_t block_content_types;
    std::uint8_t reserved3;
    std::uint8_t limit_download_length;
    std::uint32_t length_limit_kb;
    char reserved_text1[255];
    char file_type_group[255];
    char content_type_group[255];
    char reserved_text2[255];
};

// One entry of the application trust store.
struct TrustRecord {
    char name[260];         // base name of the image, lower case
    char path[260];         // image path
    char description[260];  // "FileDescription"
    char file_time[260];    // last-write time, local, 12-hour clock with AM/PM
    char version[260];      // "%d.%d.%d.%d"
    char company[260];      // "CompanyName"
    char key[33];           // application key and a terminator
    std::uint8_t state;     // 1 allowed, 2 denied, 4 ask
    std::uint8_t kind;      // 0 program, 1 component
    std::uint8_t further_states[3];
};

// The service's shared-block adapter entry.
struct SharedAdapterEntry {
    std::uint8_t instance;
    std::uint32_t dial_up;      // taken as the Internet adapter by default
    std::uint32_t provisioned;  // bound
    std::uint8_t mac[6];
    char name[128];
};

// The 12-byte header of the named-record streams.
struct RecordStreamHeader {
    std::uint32_t version;      // 0x10000
    std::uint32_t header_size;  // 12
    std::uint32_t file_type;    // 0
};

// The header before every named record's payload.
struct RecordHeader {
    char marker[16];  // "Start of Record" and a NUL
    char name[32];    // NUL-terminated, rest zero
    std::uint32_t length;
};

// The 20-byte header of "adapters.dat".
struct AdapterStoreHeader {
    std::uint32_t version;         // 0x10000
    std::uint32_t header_size;     // 20
    std::uint32_t file_type;       // 0
    std::uint32_t section_offset;  // 20
    std::uint32_t section_length;  // 150 * records
};

inline constexpr std::size_t kUserSectionCount = 33;

struct SectionEntry {
    std::uint32_t offset;
    std::uint32_t length;
};

// The 280-byte header of a user record stream.
struct SectionedHeader {
    std::uint32_t version;
    std::uint32_t header_size;
    std::uint32_t file_type;
    std::uint32_t reserved;
    SectionEntry sections[kUserSectionCount];
};

#pragma pack(pop)

static_assert(sizeof(AdapterRecord) == 150);
static_assert(offsetof(AdapterRecord, name) == 4 && offsetof(AdapterRecord, role) == 132 &&
              offsetof(AdapterRecord, order) == 136 && offsetof(AdapterRecord, present) == 140 &&
              offsetof(AdapterRecord, mac) == 144);
static_assert(sizeof(AppGroupItem) == 573);
static_assert(offsetof(AppGroupItem, path) == 260 && offsetof(AppGroupItem, version) == 520 &&
              offsetof(AppGroupItem, digest) == 540);
static_assert(sizeof(NetworkGroupItem) == 12 && offsetof(NetworkGroupItem, last) == 4 &&
              offsetof(NetworkGroupItem, mask) == 8);
static_assert(sizeof(TrafficRule) == 1049);
static_assert(offsetof(TrafficRule, rule_type) == 1 && offsetof(TrafficRule, first_hour) == 2 &&
              offsetof(TrafficRule, last_hour) == 4 && offsetof(TrafficRule, service) == 6 &&
              offsetof(TrafficRule, application_group) == 261 &&
              offsetof(TrafficRule, local_network_group) == 516 &&
              offsetof(TrafficRule, remote_network_group) == 771 &&
              offsetof(TrafficRule, marking_on) == 1026 &&
              offsetof(TrafficRule, marking_code) == 1027 &&
              offsetof(TrafficRule, limit_mode) == 1028 &&
              offsetof(TrafficRule, inbound_limit_kbps) == 1029 &&
              offsetof(TrafficRule, outbound_limit_kbps) == 1033 &&
              offsetof(TrafficRule, inbound_rate_kbps) == 1037 &&
              offsetof(TrafficRule, outbound_rate_kbps) == 1041 &&
              offsetof(TrafficRule, list_position) == 1045);
static_assert(sizeof(TrustSettings) == 28 && offsetof(TrustSettings, prompt_timeout) == 8 &&
              offsetof(TrustSettings, component_learning) == 24);
static_assert(sizeof(AddressEntry) == 16 && offsetof(AddressEntry, subnet) == 8 &&
              offsetof(AddressEntry, mask) == 12);
static_assert(sizeof(ComputerEntry) == 113 && offsetof(ComputerEntry, has_mac) == 16 &&
              offsetof(ComputerEntry, mac) == 17 && offsetof(ComputerEntry, reserved) == 23);
static_assert(sizeof(ScheduleWindow) == 6 && offsetof(ScheduleWindow, start) == 2 &&
              offsetof(ScheduleWindow, end) == 4);
static_assert(sizeof(ContentControl) == 1029);
static_assert(offsetof(ContentControl, block_file_types) == 1 &&
              offsetof(ContentControl, block_content_types) == 2 &&
              offsetof(ContentControl, limit_download_length) == 4 &&
              offsetof(ContentControl, length_limit_kb) == 5 &&
              offsetof(ContentControl, reserved_text1) == 9 &&
              offsetof(ContentControl, file_type_group) == 264 &&
              offsetof(ContentControl, content_type_group) == 519 &&
              offsetof(ContentControl, reserved_text2) == 774);
static_assert(sizeof(TrustRecord) == 1598);
static_assert(offsetof(TrustRecord, path) == 0x104 && offsetof(TrustRecord, description) == 0x208 &&
              offsetof(TrustRecord, file_time) == 0x30C &&
              offsetof(TrustRecord, version) == 0x410 && offsetof(TrustRecord, company) == 0x514 &&
              offsetof(TrustRecord, key) == 0x618 && offsetof(TrustRecord, state) == 0x639 &&
              offsetof(TrustRecord, kind) == 0x63A &&
              offsetof(TrustRecord, further_states) == 0x63B);
static_assert(sizeof(SharedAdapterEntry) == 143);
static_assert(offsetof(SharedAdapterEntry, dial_up) == 1 &&
              offsetof(SharedAdapterEntry, provisioned) == 5 &&
              offsetof(SharedAdapterEntry, mac) == 9 && offsetof(SharedAdapterEntry, name) == 15);
static_assert(sizeof(RecordStreamHeader) == 12 && offsetof(RecordStreamHeader, header_size) == 4 &&
              offsetof(RecordStreamHeader, file_type) == 8);
static_assert(sizeof(RecordHeader) == 52 && offsetof(RecordHeader, name) == 16 &&
              offsetof(RecordHeader, length) == 48);
static_assert(sizeof(AdapterStoreHeader) == 20 &&
              offsetof(AdapterStoreHeader, section_offset) == 12 &&
              offsetof(AdapterStoreHeader, section_length) == 16);
static_assert(sizeof(SectionEntry) == 8 && offsetof(SectionEntry, length) == 4);
static_assert(sizeof(SectionedHeader) == 280 && offsetof(SectionedHeader, reserved) == 12 &&
              offsetof(SectionedHeader, sections) == 16);

static_assert(
    std::is_trivially_copyable_v<AdapterRecord> && std::is_trivially_copyable_v<AppGroupItem> &&
    std::is_trivially_copyable_v<NetworkGroupItem> && std::is_trivially_copyable_v<TrafficRule> &&
    std::is_trivially_copyable_v<TrustSettings> && std::is_trivially_copyable_v<AddressEntry> &&
    std::is_trivially_copyable_v<ComputerEntry> && std::is_trivially_copyable_v<ScheduleWindow> &&
    std::is_trivially_copyable_v<ContentControl> && std::is_trivially_copyable_v<TrustRecord> &&
    std::is_trivially_copyable_v<SharedAdapterEntry> &&
    std::is_trivially_copyable_v<SectionedHeader>);

// Zero-fills a record. ClearTrafficRule, ClearAdapterRecord and ClearComputerEntry are the
// console's names for this on their records.
template <typename T>
T& ClearRecord(T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memset(&record, 0, sizeof(T));
    return record;
}
inline TrafficRule& ClearTrafficRule(TrafficRule& rule) { return ClearRecord(rule); }
inline AdapterRecord& ClearAdapterRecord(AdapterRecord& record) { return ClearRecord(record); }
inline ComputerEntry& ClearComputerEntry(ComputerEntry& entry) { return ClearRecord(entry); }

// A zero-filled record, for building one field by field.
template <typename T>
T ZeroRecord() {
    T record;
    ClearRecord(record);
    return record;
}

// Byte equality of two records.
template <typename T>
bool SameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Two rules are equal when every field but the editors' list position is equal (the first 1045
// bytes).
[[nodiscard]] bool TrafficRuleEqual(const TrafficRule& a, const TrafficRule& b);

// All zero except state 4 (ask), kind 0 and the three further states 4.
void InitTrustRecord(TrustRecord& record);

// Trust records are ordered by their key text, compared as unsigned bytes over at most the 33
// characters of the field and ending at its terminator.
[[nodiscard]] bool TrustRecordLess(const TrustRecord& a, const TrustRecord& b);

// The two policy subjects that always exist.
inline constexpr std::uint32_t kDefaultUserId = 1000;
inline constexpr std::uint32_t kDefaultComputerId = 5000;

inline constexpr std::size_t kTrustStateOffset = offsetof(TrustRecord, state);

}  // namespace nfx::storage
