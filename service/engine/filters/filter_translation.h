#pragma once
// Filter translation: a FilterRule becomes the flat record the packet-filter driver reads, and a
// FilterRuleSet becomes the two list buffers that replace the driver's filter lists. Both are wire
// formats: every byte of the fixed part sits at the offset the engine device's contract names
// (protocol/engine/vxd_records.h: VXD_BODY_ and VxdRuleBodyLayout), integers are little-endian,
// and the record is moved only by byte copy.
//
// Record: the 1,076-byte fixed part, then its tail: the host-name block, the sentence block and
// the u16 value list. Record length = 1,076 + host block + sentence block + 2 x values.
//
// List buffer: u8 adapter instance, u8 direction (both set by the caller), u16 entry count, then
// per entry a 12-byte entry header (VXD_ENTRY_: zero but the state byte) and one record.
//
// Translation never fails on content: what does not fit a field is dropped, and a trace line says
// so where a rule loses something the policy asked for.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/engine/vxd_records.h"
#include "service/engine/object_registry.h"

namespace nfx::engine {

// Filters of one direction the driver takes in one list.
inline constexpr std::size_t kMaxFiltersPerDirection = 4096;
// Host names are sent as their first 63 characters.
inline constexpr std::size_t kMaxHostTokenLength = 64;
inline constexpr std::size_t kMaxSentenceBlock = 65535;
inline constexpr std::size_t kMaxChunkLength = 1500;

// The flag bits translation reads are the engine's (vxd_records.h): FlagsA VXD_FA_RATINGS keeps a
// rating rule's phrases as written, VXD_FA_RAW sends the content chunks as raw bytes,
// VXD_FA_SINGLE_PORTS_A and _B send single ports; FlagsB VXD_FB_CONTENT_TYPE keeps '/', '*' and
// '-' inside the words of a content-type rule.

// The record of one rule: fixed part and tail in one block.
[[nodiscard]] std::vector<std::uint8_t> TranslateFilter(const FilterRule& rule);

// The input of the driver's set-filter and edit-filter calls: the VXD_RECORD_BODY-byte prefix of
// the rule record (u8 0, u8 direction 0 or 1, u8 placement, u32 reference id, then an entry
// header with the rule's state byte), then the rule's record.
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
