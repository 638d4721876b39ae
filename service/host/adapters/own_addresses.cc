/*
 * Tells which addresses belong to the computer's adapters and turns activity records so that the
 * local end comes first. Every query works on a copy of an adapter's addresses, taken under that
 * record's data lock, so the comparisons run without it. The collecting functions and
 * IsOwnAdapterAddress skip adapters without an open session; IsAdapterAddress and
 * NormalizeActivityDirection count those too.
 */
#include "service/host/adapters/own_addresses.h"

#include <arpa/inet.h>

#include <utility>
#include <vector>

namespace nfx::host {
namespace {

struct OwnAddresses {
    std::uint8_t count = 0;
    std::array<std::uint32_t, NFX_MAX_IP_ADDRESSES> addresses{};
    std::array<std::uint32_t, NFX_MAX_IP_ADDRESSES> masks{};
};

OwnAddresses AddressesOf(const AdapterRecord& record) {
    std::lock_guard lock(record.data_lock);
    OwnAddresses own;
    // A count above the array size is cut to it, so loops over `count` stay inside the arrays.
    own.count = record.ip_count < NFX_MAX_IP_ADDRESSES
                    ? record.ip_count
                    : static_cast<std::uint8_t>(NFX_MAX_IP_ADDRESSES);
    own.addresses = record.addresses;
    own.masks = record.masks;
    return own;
}

bool Holds(const OwnAddresses& own, std::uint32_t address) {
    for (std::uint8_t i = 0; i < own.count; ++i) {
        if (own.addresses[i] == address) return true;
    }
    return false;
}

}  // namespace

bool IsAdapterAddress(const AdapterTable& table, std::uint32_t address, std::uint8_t instance) {
    const AdapterPtr record = table.GetAdapterById(instance);
    return record && Holds(AddressesOf(*record), address);
}

void CollectAdapterAddresses(const AdapterTable& table, std::uint8_t instance,
                             std::set<std::uint32_t>& out) {
    const AdapterPtr record = table.GetAdapterById(instance);
    if (!record || !record->session_active) return;
    const OwnAddresses own = AddressesOf(*record);
    out.insert(own.addresses.begin(), own.addresses.begin() + own.count);
}

void CollectAdapterNetworks(const AdapterTable& table, std::uint8_t instance,
                            std::vector<std::array<std::uint32_t, 3>>& out) {
    const AdapterPtr record = table.GetAdapterById(instance);
    if (!record || !record->session_active) return;
    const OwnAddresses own = AddressesOf(*record);
    for (std::uint8_t i = 0; i < own.count; ++i) {
        // Address 0xC0A80102 with mask 0xFFFFFF00 gives the network 0xC0A80100.
        out.push_back({own.addresses[i] & own.masks[i], 0, own.masks[i]});
    }
}

bool IsOwnAdapterAddress(const AdapterTable& table, std::uint32_t address,
                         const AdapterGroupOf& group_of) {
    const std::vector<AdapterPtr> records = table.Records();
    // Group 1 adapters are tried before group 2; an adapter in group 0 never matches.
    for (const std::uint32_t group : {1u, 2u}) {
        for (const AdapterPtr& record : records) {
            if (!record->session_active || group_of(record->adapter_number) != group) continue;
            if (Holds(AddressesOf(*record), address)) return true;
        }
    }
    return false;
}

bool NormalizeActivityDirection(const AdapterTable& table, NfxActivityRecord& record,
                                const AdapterGroupOf& group_of) {
    // The record carries network order and the table host order; without the conversion the
    // comparisons would miss on little-endian machines.
    const std::uint32_t local = ntohl(record.first_address);
    const std::uint32_t remote = ntohl(record.second_address);
    // One set of copies serves both passes, so they judge the same addresses even if the table
    // changes meanwhile.
    std::vector<std::pair<OwnAddresses, std::uint32_t>> adapters;
    for (const AdapterPtr& adapter : table.Records()) {
        adapters.emplace_back(AddressesOf(*adapter), group_of(adapter->adapter_number));
    }
    // The local end is tested against every adapter before any swap: an address of one adapter
    // may lie in the LAN network of another.
    for (const auto& [own, group] : adapters) {
        if (Holds(own, local)) return false;
    }
    for (const auto& [own, group] : adapters) {
        for (std::uint8_t i = 0; i < own.count; ++i) {
            // On a LAN adapter 0xC0A80102 with mask 0xFFFFFF00, remote 0xC0A80107 matches because
            // both reduce to 0xC0A80100. In other groups just an exact address counts.
            const bool in_network =
                group == 2 && (remote & own.masks[i]) == (own.addresses[i] & own.masks[i]);
            if (remote != own.addresses[i] && !in_network) continue;
            // Members of a packed record: swapped by value, never by reference.
            const std::uint32_t address = record.first_address;
            // The raw network-order values are exchanged; address, port and byte count must move
            // together, or they would describe different ends.
            record.first_address = record.second_address;
            record.second_address = address;
            const std::uint16_t port = record.first_port;
            record.first_port = record.second_port;
            record.second_port = port;
            const std::uint64_t bytes = record.first_bytes;
            record.first_bytes = record.second_bytes;
            record.second_bytes = bytes;
            return true;
        }
    }
    // Neither end is known, so the record keeps its order.
    return false;
}

}  // namespace nfx::host
