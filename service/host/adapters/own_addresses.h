#pragma once
// The computer's own addresses as the adapter table knows them, for reports and application
// control: which end of a connection is local, whether an address is one of ours.
//
// The table keeps each adapter's own addresses and masks in host byte order; activity records
// carry network byte order. "Active" means the adapter's session is open.
//
// These run for every connection the service decides: they walk a snapshot of the table's records
// (its count), so no lookup fails and none writes a trace line.
//
// Threads: any; the table's lookups take its list lock for the lookup only and each record's data
// lock while its addresses are read.

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "service/host/adapters/adapters.h"

namespace nfx::host {

// The adapter group of an instance (1 Internet side, 2 LAN side, 0 when unknown).
using AdapterGroupOf = std::function<std::uint32_t(std::uint8_t instance)>;

// An address (host order) is one of the adapter's own.
[[nodiscard]] bool IsAdapterAddress(const AdapterTable& table, std::uint32_t address,
                                    std::uint8_t instance);
// Adds the own addresses of the adapter when it is active.
void CollectAdapterAddresses(const AdapterTable& table, std::uint8_t instance,
                             std::set<std::uint32_t>& out);
// Appends {address AND mask, 0, mask} for each own address of the adapter when it is active.
void CollectAdapterNetworks(const AdapterTable& table, std::uint8_t instance,
                            std::vector<std::array<std::uint32_t, 3>>& out);
// An active adapter of group 1, or else of group 2, has the address (host order).
[[nodiscard]] bool IsOwnAdapterAddress(const AdapterTable& table, std::uint32_t address,
                                       const AdapterGroupOf& group_of);
// Puts the computer's own end of the record first: the first end stays when it is an own address
// of any adapter; otherwise the ends (addresses, ports, byte counters) are swapped when the second
// end is an own address, or on a LAN adapter lies in one of its networks. True when swapped.
bool NormalizeActivityDirection(const AdapterTable& table, NfxActivityRecord& record,
                                const AdapterGroupOf& group_of);

}  // namespace nfx::host
