#pragma once
// A filter list buffer (or a single record) as text, one line per record: id, action, direction,
// state, hours, protocols, ports, address items, MAC counts, hosts, sentence tokens, values and
// flags. The bytes come from outside (a file, a recorded call): every length is checked against
// what is left, and a damaged buffer ends the listing with an "error:" line.
//
// Threads: pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nfx::engine {

// Lines of a list buffer: u8 adapter, u8 direction, u16 count, then the entries.
[[nodiscard]] std::vector<std::string> DescribeFilterList(std::span<const std::uint8_t> buffer);
// The line of one record (fixed part and tail) of the given direction and state; the record's
// length is returned in `used` (0 with an "error:" text when it is damaged).
[[nodiscard]] std::string DescribeFilterRecord(std::span<const std::uint8_t> record,
                                               std::uint32_t direction, std::uint32_t state,
                                               std::size_t& used);

}  // namespace nfx::engine
