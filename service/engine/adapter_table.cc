#include "service/engine/adapter_table.h"

#include <mutex>

#include "common/trace_log.h"
#include "service/engine/command_channel.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"

namespace nfx::engine {
namespace {

Factory::HostPlugs& Plugs() { return Factory::Instance().host_plugs(); }

SharedBlockView Block() { return Factory::Instance().GetSharedBlock(); }

// Writes the entries into the table and the group words of the provisioned ones; returns how
// many are provisioned. Under the plugs' lock.
std::uint32_t WriteTable(const EngineHost& host, SharedBlockView block,
                         const std::vector<storage::SharedAdapterEntry>& entries) {
    const std::uint32_t capacity = block.AdapterCapacity();
    std::uint32_t count = 0;
    std::uint32_t provisioned = 0;
    for (const storage::SharedAdapterEntry& entry : entries) {
        if (count >= capacity) break;
        block.SetAdapterEntry(count++, entry);
        if (entry.provisioned == 0) continue;
        ++provisioned;
        std::optional<std::uint32_t> group;
        if (host.adapter_info) group = host.adapter_info(entry.instance);
        block.SetGroupWord(entry.instance, group.value_or(0));
    }
    block.SetU32(block::kAdapterCount, count);
    return provisioned;
}

void ReportFirewall(const EngineHost& host, SharedBlockView block) {
    bool on = false;
    for (std::uint32_t instance = 0; instance < kAdapterCapacity && !on; ++instance) {
        on = block.GroupWord(instance) == 1;
    }
    if (host.set_firewall_state) host.set_firewall_state(on);
}

}  // namespace

void SetEngineHost(EngineHost host) {
    Factory::HostPlugs& plugs = Plugs();
    std::lock_guard lock(plugs.lock);
    plugs.host = std::move(host);
}

std::uint32_t RefreshSharedAdapterTable() {
    SharedBlockView block = Block();
    if (!block.valid()) return 0;
    Factory::HostPlugs& plugs = Plugs();
    std::lock_guard lock(plugs.lock);
    std::uint32_t provisioned = 0;
    std::vector<storage::SharedAdapterEntry> entries;
    if (plugs.host.copy_adapter_table && plugs.host.copy_adapter_table(entries)) {
        provisioned = WriteTable(plugs.host, block, entries);
    }
    ReportFirewall(plugs.host, block);
    return provisioned;
}

std::uint32_t RemoveSharedAdapter(std::uint32_t instance) {
    SharedBlockView block = Block();
    if (!block.valid()) return 0;
    Factory::HostPlugs& plugs = Plugs();
    std::lock_guard lock(plugs.lock);
    block.SetGroupWord(instance, 0);
    std::vector<storage::SharedAdapterEntry> entries;
    if (!plugs.host.copy_adapter_table || !plugs.host.copy_adapter_table(entries)) return 0;
    std::vector<storage::SharedAdapterEntry> kept;
    for (const storage::SharedAdapterEntry& entry : entries) {
        if (entry.instance != instance) kept.push_back(entry);
    }
    return WriteTable(plugs.host, block, kept);
}

void UpdateFirewallState() {
    SharedBlockView block = Block();
    if (!block.valid()) return;
    Factory::HostPlugs& plugs = Plugs();
    std::lock_guard lock(plugs.lock);
    ReportFirewall(plugs.host, block);
}

void SetFirewallState(bool on) {
    std::function<void(bool)> report;
    {
        Factory::HostPlugs& plugs = Plugs();
        std::lock_guard lock(plugs.lock);
        report = plugs.host.set_firewall_state;
    }
    if (report) report(on);
}

void SetFilteredRecordLoader(std::function<bool(const NfxDnsARecord& record)> loader) {
    Factory::HostPlugs& plugs = Plugs();
    std::lock_guard lock(plugs.lock);
    plugs.loader = std::move(loader);
}

bool LoadFilteredRecord(const NfxDnsARecord& record) {
    std::function<bool(const NfxDnsARecord&)> load;
    {
        Factory::HostPlugs& plugs = Plugs();
        std::lock_guard lock(plugs.lock);
        load = plugs.loader;
    }
    return load && load(record);
}

std::uint32_t GetActiveUserWord() {
    if (!Factory::Instance().HasSharedBlock()) return 0xFFFFFFFF;
    return Block().ActiveUser().load();
}

void SetActiveUser(std::uint32_t instance, std::uint32_t user) {
    SharedBlockView block = Block();
    if (block.valid()) block.ActiveUser().exchange(user);
    Factory::Instance().GetObjectRegistry().SetInstanceUser(instance, user);
}

std::uint32_t ICHBindAdapter(std::uint32_t instance) {
    common::TraceLog(common::kTraceInformation, "VAZ: Binding new adapter [%d]",
                     static_cast<int>(instance));
    (void)RefreshSharedAdapterTable();
    (void)PostConfig(0xFFFFFFFF, instance, 0, kCmdBindAdapter);
    SetConfigChangedEvent();
    return 0;
}

std::uint32_t ICHUnbindAdapter(std::uint32_t instance) {
    common::TraceLog(common::kTraceInformation, "VAZ: Unbinding adapter [%d]",
                     static_cast<int>(instance));
    (void)PostConfig(0xFFFFFFFF, instance, 0, kCmdUnbindAdapter);
    (void)RemoveSharedAdapter(instance);
    SetConfigChangedEvent();
    return 0;
}

}  // namespace nfx::engine
