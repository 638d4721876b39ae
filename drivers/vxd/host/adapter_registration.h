#pragma once
// The registry entries that make an engine adapter known to the system, as the driver's set-up
// leaves them on the emulated Windows family: the virtual adapter's network entry and the real
// adapter below it, and the driver's own record of which real adapter each virtual one traps.
// The service finds its adapters through these entries.
//
// Any thread; each call opens its keys for the call only and writes HKEY_LOCAL_MACHINE of the
// state root in force (root's machine hive).

#include <cstdint>
#include <string_view>

namespace nfx::vxd {

// Writes the entries of virtual adapter `number`, with `description` as the real adapter's text
// (its network interface). Entries already there are overwritten with the same values. 0, or the
// registry's status of the first write that failed.
[[nodiscard]] std::uint32_t RegisterEngineAdapter(std::uint8_t number,
                                                  std::string_view description);

}  // namespace nfx::vxd
