#pragma once
// Filter translation: a FilterRule becomes the flat record the packet-filter driver reads, and a
// FilterRuleSet becomes the two list buffers that replace the driver's filter lists. Both are wire
// formats: every byte of the fixed part sits at the offset DriverFilterRecord pins, integers are
// little-endian, and the record is moved only by byte copy.
//
// Record: the 1,076-byte fixed part, then its tail: the host-name block, the sentence block and
// the u16 value list. Record length = 1,076 + host block + sentence block + 2 x values.
//
// List buffer: u8 adapter instance, u8 direction (both set by the caller), u16 entry count, then
// per entry a 12-byte FilterEntryHeader (zero but the state byte at 4) and one record.
//
// Translation never fails on content: what does not fit a field is dropped, and a trace line says
// so where a rule loses something the policy asked for.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "service/engine/object_registry.h"

namespace nfx::engine {

#pragma pack(push, 1)
// The fixed part, as the driver reads it. Only pins the layout; records are written by offset.
struct DriverFilterRecord {
    std::uint32_t id;
    std::uint8_t action;  // 1 allow, 2 block, 4 record, 5 manage
    std::uint8_t last_hour;
    std::uint8_t first_hour;
    std::uint8_t protocol_low;
    std::uint8_t protocol_high;
    std::uint8_t source_mac_count;
    std::uint8_t source_macs[16][6];
    std::uint8_t destination_mac_count;
    std::uint8_t destination_macs[16][6];
    std::uint8_t local_port_count;  // up to 32 ranges, or up to 64 single ports over both arrays
    std::uint16_t local_first[32];
    std::uint16_t local_last[32];
    std::uint8_t remote_port_count;
    std::uint16_t remote_first[32];
    std::uint16_t remote_last[32];
    std::uint8_t source_range_count;
    std::uint32_t source_range_first[16];
    std::uint32_t source_range_last[16];  // 0 for a single address
    std::uint8_t destination_range_count;
    std::uint32_t destination_range_first[16];
    std::uint32_t destination_range_last[16];
    std::uint8_t source_network_count;
    std::uint32_t source_networks[16];
    std::uint32_t source_masks[16];
    std::uint8_t destination_network_count;
    std::uint32_t destination_networks[16];
    std::uint32_t destination_masks[16];
    std::uint8_t marking_code;
    std::uint32_t rate_bytes;  // with rate_extra: the driver's u64 traffic limit
    std::uint32_t rate_extra;
    std::uint8_t alert_value;
    std::uint8_t extra_byte;
    std::uint8_t rate_limit_flag;
    std::uint32_t traffic_value;  // bytes per second
    std::uint8_t zero1[9];
    std::uint32_t host_count;
    std::uint32_t host_block_length;
    std::uint16_t min_packet_length;
    std::uint16_t max_packet_length;
    std::uint16_t sentence_token_count;
    std::uint16_t sentence_block_length;
    std::uint16_t extra_word1;
    std::uint16_t extra_word2;
    std::uint16_t value_count;
    std::uint32_t flags;
    std::uint32_t second_flags;
    std::uint32_t extra_word3;
    std::uint32_t extra_word4;  // a block rule's per-connection byte allowance
    std::uint8_t zero2[36];
};
// Opens every entry of a list buffer; bytes 7 to 18 of the filter command prefix are the same.
struct FilterEntryHeader {
    std::uint8_t reserved1[4];
    std::uint8_t state;  // 1, or 2 for a time-window rule outside its window
    std::uint8_t reserved2[7];
};
#pragma pack(pop)

static_assert(sizeof(DriverFilterRecord) == 1076);
static_assert(std::is_trivially_copyable_v<DriverFilterRecord>);
static_assert(offsetof(DriverFilterRecord, action) == 4);
static_assert(offsetof(DriverFilterRecord, last_hour) == 5);
static_assert(offsetof(DriverFilterRecord, first_hour) == 6);
static_assert(offsetof(DriverFilterRecord, protocol_low) == 7);
static_assert(offsetof(DriverFilterRecord, protocol_high) == 8);
static_assert(offsetof(DriverFilterRecord, source_mac_count) == 9);
static_assert(offsetof(DriverFilterRecord, source_macs) == 10);
static_assert(offsetof(DriverFilterRecord, destination_mac_count) == 106);
static_assert(offsetof(DriverFilterRecord, destination_macs) == 107);
static_assert(offsetof(DriverFilterRecord, local_port_count) == 203);
static_assert(offsetof(DriverFilterRecord, local_first) == 204);
static_assert(offsetof(DriverFilterRecord, local_last) == 268);
static_assert(offsetof(DriverFilterRecord, remote_port_count) == 332);
static_assert(offsetof(DriverFilterRecord, remote_first) == 333);
static_assert(offsetof(DriverFilterRecord, remote_last) == 397);
static_assert(offsetof(DriverFilterRecord, source_range_count) == 461);
static_assert(offsetof(DriverFilterRecord, source_range_first) == 462);
static_assert(offsetof(DriverFilterRecord, source_range_last) == 526);
static_assert(offsetof(DriverFilterRecord, destination_range_count) == 590);
static_assert(offsetof(DriverFilterRecord, destination_range_first) == 591);
static_assert(offsetof(DriverFilterRecord, destination_range_last) == 655);
static_assert(offsetof(DriverFilterRecord, source_network_count) == 719);
static_assert(offsetof(DriverFilterRecord, source_networks) == 720);
static_assert(offsetof(DriverFilterRecord, source_masks) == 784);
static_assert(offsetof(DriverFilterRecord, destination_network_count) == 848);
static_assert(offsetof(DriverFilterRecord, destination_networks) == 849);
static_assert(offsetof(DriverFilterRecord, destination_masks) == 913);
static_assert(offsetof(DriverFilterRecord, marking_code) == 977);
static_assert(offsetof(DriverFilterRecord, rate_bytes) == 978);
static_assert(offsetof(DriverFilterRecord, rate_extra) == 982);
static_assert(offsetof(DriverFilterRecord, alert_value) == 986);
static_assert(offsetof(DriverFilterRecord, extra_byte) == 987);
static_assert(offsetof(DriverFilterRecord, rate_limit_flag) == 988);
static_assert(offsetof(DriverFilterRecord, traffic_value) == 989);
static_assert(offsetof(DriverFilterRecord, host_count) == 1002);
static_assert(offsetof(DriverFilterRecord, host_block_length) == 1006);
static_assert(offsetof(DriverFilterRecord, min_packet_length) == 1010);
static_assert(offsetof(DriverFilterRecord, max_packet_length) == 1012);
static_assert(offsetof(DriverFilterRecord, sentence_token_count) == 1014);
static_assert(offsetof(DriverFilterRecord, sentence_block_length) == 1016);
static_assert(offsetof(DriverFilterRecord, extra_word1) == 1018);
static_assert(offsetof(DriverFilterRecord, extra_word2) == 1020);
static_assert(offsetof(DriverFilterRecord, value_count) == 1022);
static_assert(offsetof(DriverFilterRecord, flags) == 1024);
static_assert(offsetof(DriverFilterRecord, second_flags) == 1028);
static_assert(offsetof(DriverFilterRecord, extra_word3) == 1032);
static_assert(offsetof(DriverFilterRecord, extra_word4) == 1036);
static_assert(sizeof(FilterEntryHeader) == 12 && offsetof(FilterEntryHeader, state) == 4);

inline constexpr std::size_t kDriverFilterFixedSize = sizeof(DriverFilterRecord);
inline constexpr std::size_t kFilterListHeaderSize = 4;
// Filters of one direction the driver takes in one list.
inline constexpr std::size_t kMaxFiltersPerDirection = 4096;
// Host names are sent as their first 63 characters.
inline constexpr std::size_t kMaxHostTokenLength = 64;
inline constexpr std::size_t kMaxSentenceBlock = 65535;
inline constexpr std::size_t kMaxChunkLength = 1500;

inline constexpr std::uint32_t kFlagRawStrings = 0x20000;
inline constexpr std::uint32_t kFlagRawChunks = 0x10;
inline constexpr std::uint32_t kFlagSinglePortsLocal = 0x8000;
inline constexpr std::uint32_t kFlagSinglePortsRemote = 0x10000;
inline constexpr std::uint32_t kSecondFlagExtendedWords = 0x400000;

// The record of one rule: fixed part and tail in one block.
[[nodiscard]] std::vector<std::uint8_t> TranslateFilter(const FilterRule& rule);

// The input of the driver's set-filter and edit-filter calls: a 19-byte prefix (u8 0, u8
// direction 0 or 1, u8 placement, u32 reference id, then a FilterEntryHeader with the rule's
// state byte), then the rule's record.
inline constexpr std::size_t kFilterCommandPrefixSize = 19;
[[nodiscard]] std::vector<std::uint8_t> FilterCommandBuffer(const FilterRule& rule,
                                                            std::uint8_t placement);

struct FilterListBuffers {
    std::vector<std::uint8_t> inbound;  // 4 + the entries; bytes 0 and 1 are the caller's
    std::vector<std::uint8_t> outbound;
};
// The two list buffers of a set. Each id list is taken in ascending id order, at most
// kMaxFiltersPerDirection ids of it (the rest are logged with their count); an entry goes to the
// buffer of its rule's direction, whichever list named it. Ids without a rule are skipped.
[[nodiscard]] FilterListBuffers TranslateFilterLists(const FilterRuleSet& set);

}  // namespace nfx::engine
