#pragma once
// The driver's activity table of an adapter, copied into the engine's shared block for the
// console: each connection with the computer's own end first, the program that owned it, and the
// display names of both ends.
//
// Threads: the engine's configuration task (the export); the helpers on any thread. Adapter
// records are found through the table's lookups and their addresses read under their data lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/nfxsdk/nfxsdk.h"
#include "protocol/service/shared_block.h"
#include "service/engine/result_codes.h"
#include "service/host/adapters/adapters.h"

namespace nfx::host {

// What the export asks of the engine and application control; an empty member finds nothing.
struct ActivityLookups {
    // The adapter group of an instance (0 when unknown).
    std::function<std::uint32_t(std::uint8_t instance)> adapter_group;
    // The cached DNS name of an address (host order).
    std::function<std::optional<std::string>(std::uint32_t address)> address_name;
    // The program that owned a connection of that protocol and local port in the span of local
    // file times [start, end]; empty when none is known.
    std::function<std::string(std::uint8_t protocol, std::uint16_t port, std::uint64_t start,
                              std::uint64_t end)>
        find_application;
};

// Fills the record's application text: "router" when its first address is not the adapter's
// own, else the program found for its protocol and local port ("system" when none, and without
// a look-up for ports 0 and 137 to 139 on Windows 9x). The user text is cleared.
void ResolveActivityApplication(const AdapterTable& table, const ActivityLookups& lookups,
                                NfxActivityRecord& record, std::uint8_t adapter_number);
// The computer's name for 127.0.0.1 and any adapter's own address, else the cached DNS name,
// else the dotted address (host order in).
[[nodiscard]] std::string GetAddressDisplayName(const AdapterTable& table,
                                                const ActivityLookups& lookups,
                                                std::uint32_t address);

// Appends the adapter's activity entries to the block's activity table (its in-use count is not
// reset: a poster wanting a fresh table sets it to 0). kResultInvalidAdapter without an open
// session, kResultSharedMemory without a block, kResultCrSize when the adapter's meter buffer
// size is 0, kResultCrEntry when the buffer cannot be had, the library's status when the table
// cannot be read; 0 otherwise.
[[nodiscard]] engine::ResultCode ExportActivityRecords(const AdapterTable& table,
                                                       const ActivityLookups& lookups,
                                                       std::uint8_t adapter_number,
                                                       engine::SharedBlockView block);

}  // namespace nfx::host
