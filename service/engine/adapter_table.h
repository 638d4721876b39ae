#pragma once
// The upkeep of the shared block's adapter table and group words, the active-user word, and the
// entry points through which the service host tells the engine of adapters that come and go.
//
// The engine reads the host's adapter list and settings through EngineHost, installed once by the
// host before the engine starts. The table's writers (bind and unbind notices on the host's
// threads, the configuration task, engine start-up) are serialised by one lock;
// readers in other processes take none. What the host installs is part of the engine's state
// (Factory, named_objects.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "storage/records/fixed_records.h"

namespace nfx::engine {

struct EngineHost {
    // Copies the host's adapter list (at most 255 entries); false when it cannot.
    std::function<bool(std::vector<storage::SharedAdapterEntry>& out)> copy_adapter_table;
    // The adapter's "AdapterInfo" setting (its adapter group); nullopt when it cannot be read.
    std::function<std::optional<std::uint32_t>(std::uint32_t instance)> adapter_info;
    // Tells Security Center whether the firewall is on.
    std::function<void(bool on)> set_firewall_state;
};
// Installs the host's side (before the engine starts; an empty member leaves that part out).
void SetEngineHost(EngineHost host);

// Rebuilds the block's adapter table from the host's list and stores each provisioned adapter's
// group in its group word (0 when its setting cannot be read). Returns the number of provisioned
// adapters; 0 without a block. A failed copy leaves the table as it was.
std::uint32_t RefreshSharedAdapterTable();
// Clears the instance's group word and rewrites the table without it. Returns the provisioned
// adapters kept.
std::uint32_t RemoveSharedAdapter(std::uint32_t instance);
// Reports the firewall on when any group word is 1 (an Internet adapter).
void UpdateFirewallState();
// Tells Security Center the firewall's state through the host (nothing without one).
void SetFirewallState(bool on);
// Installs the host's hand-over of one cached A-record to the drivers (NFXLoadFilteredAR; false
// when refused). It runs on the configuration task under the DNS cache's lock. Empty: none.
void SetFilteredRecordLoader(std::function<bool(const NfxDnsARecord& record)> loader);
// Hands one A-record to the drivers through the host; false without a loader or when refused.
[[nodiscard]] bool LoadFilteredRecord(const NfxDnsARecord& record);

// The active user word; 0xFFFFFFFF without a block.
[[nodiscard]] std::uint32_t GetActiveUserWord();
// Stores the user in the active user word and records it as the instance's user.
void SetActiveUser(std::uint32_t instance, std::uint32_t user);

// A new adapter: refreshes the table, posts CmdBindAdapter for it and sets ConfigChangedEvent.
std::uint32_t ICHBindAdapter(std::uint32_t instance);
// An adapter gone: posts CmdUnbindAdapter first (its handler still finds the adapter), then
// removes it from the table and sets ConfigChangedEvent.
std::uint32_t ICHUnbindAdapter(std::uint32_t instance);

}  // namespace nfx::engine
