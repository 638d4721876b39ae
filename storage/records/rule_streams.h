#pragma once
// Two small list streams of "ichgroup.dfl": the LAN proxy server's port ranges ("ichenv.dat") and
// the traffic-management rules of the Internet and LAN adapter groups ("ichtm.dat").

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kProxyPortStream = "ichenv.dat";
inline constexpr std::string_view kTrafficRuleStream = "ichtm.dat";
inline constexpr std::uint32_t kRuleStreamVersion = 2;

// 80, 8080, 20-21, 443, 110, packed as PortRange does.
[[nodiscard]] std::vector<std::uint32_t> DefaultProxyPorts();

// status kStatusUnavailable for a version above 2; `complete` false when the ranges end early.
[[nodiscard]] ParseResult ParseProxyPortStream(std::span<const std::uint8_t> bytes,
                                               std::vector<std::uint32_t>& ranges);
[[nodiscard]] std::vector<std::uint8_t> SerializeProxyPortStream(
    const std::vector<std::uint32_t>& ranges);

using TrafficRuleLists = std::array<std::vector<TrafficRule>, 2>;  // Internet, LAN

// Only whole rules are kept; a list cut short ends the reading.
[[nodiscard]] ParseResult ParseTrafficRuleStream(std::span<const std::uint8_t> bytes,
                                                 TrafficRuleLists& lists);
[[nodiscard]] std::vector<std::uint8_t> SerializeTrafficRuleStream(const TrafficRuleLists& lists);

// Used by one thread at a time.
class ProxyPortTable {
public:
    // The stored ranges, or the defaults when the stream is missing, refused or empty.
    // kStatusUnavailable (list left empty) when the file cannot be opened.
    [[nodiscard]] Status Load();
    [[nodiscard]] Status Save() const;

    std::vector<std::uint32_t> ranges;
};

// One instance is shared by the process while anyone holds it (see GetTrafficRuleTable).
class TrafficRuleTable {
public:
    // Replaces the lists by the stored ones. kStatusUnavailable when the file cannot be opened
    // or the version is above 2 (the lists are then empty).
    [[nodiscard]] Status Load();
    [[nodiscard]] Status Save() const;

    TrafficRuleLists lists;  // [0] adapter group 1 (Internet), [1] group 2 (LAN)
};

// The shared table: while any caller holds it every caller gets the same one, unsaved changes
// included; after the last release the next call loads a fresh one. Callable from any thread;
// the table itself is for one thread at a time.
[[nodiscard]] std::shared_ptr<TrafficRuleTable> GetTrafficRuleTable();

}  // namespace nfx::storage
