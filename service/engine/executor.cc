#include "service/engine/executor.h"

#include <atomic>
#include <map>

#include "common/trace_log.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/dns_cache/dns_manager.h"
#include "service/engine/named_objects.h"
#include "storage/records/adapter_group.h"
#include "storage/records/adapter_store.h"
#include "storage/storage_manager.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

constexpr std::uint32_t kRoleInvalid = 3;

}  // namespace

ResultCode CommandHandlers::PrepareContext(std::uint32_t, std::uint32_t) { return kResultSuccess; }
std::optional<FilterRuleSet> CommandHandlers::BuildFilterRules() { return std::nullopt; }
std::optional<FilterRuleSet> CommandHandlers::CurrentFilters(std::uint32_t) { return std::nullopt; }
void CommandHandlers::UpdateFilteredNames(const std::vector<std::string>& names) {
    const std::vector<std::string> loaded =
        Factory::Instance().GetDnsManager().UpdateFilteredARecords(names, LoadFilteredRecord);
    if (!loaded.empty()) Factory::Instance().GetNameRefIndex().AddNames(loaded);
}

void CommandHandlers::SetFirewallState(bool on) { engine::SetFirewallState(on); }
void CommandHandlers::UpdateFirewallState() { engine::UpdateFirewallState(); }

ResultCode UnavailableHandlers::Dispatch(std::uint32_t, std::uint32_t) {
    return kResultNotImplemented;
}

bool NeedsRefresh(std::uint32_t code) {
    switch (code) {
        case kCmdStopRecording:
        case kCmdBindAdapter:
        case kCmdUnbindAdapter:
        case kCmdDisableAdapter:
        case kCmdApplicationFilters:
        case kCmdExportActivityRecords:
        case kCmdExportConnections:
        case kCmdApplySchedules:
        case kCmdExportTrustedApps:
            return false;
        default:
            return true;
    }
}

bool EngineSuspended() { return Factory::Instance().suspended().load(); }
void ClearEngineSuspended() { Factory::Instance().suspended().store(false); }

Execute::Execute(CommandHandlers& handlers, std::uint32_t check_word)
    : handlers_(handlers), check_word_(check_word) {}

void Execute::BeforeCommand(const CommandRequest& request) {
    if (request.code == kCmdDisableAdapter) {
        handlers_.ClearApplicationFilters();
        handlers_.SetApplicationEnforcement(false);
        Factory::Instance().suspended().store(true);
    } else if (request.code == kCmdEnableAdapter) {
        handlers_.SetApplicationEnforcement(true);
        Factory::Instance().suspended().store(false);
    }
    if (NeedsRefresh(request.code)) Util::Refresh(handlers_);
}

void Execute::RegisterRuleSetNames(const FilterRuleSet& rules) {
    NameRefIndex& index = Factory::Instance().GetNameRefIndex();
    std::vector<std::string> fresh;
    for (const std::string& name : rules.HostNames()) {
        if (index.Contains(name)) {
            index.AddNames({name});
        } else {
            fresh.push_back(name);
        }
    }
    if (!fresh.empty()) handlers_.UpdateFilteredNames(fresh);
}

void Execute::RunInstance(std::uint32_t instance, std::uint32_t role,
                          const CommandRequest& request) {
    CheckResult(handlers_.PrepareContext(instance, role));
    CheckResult(handlers_.Dispatch(request.code, request.parameter));
    if (const auto rules = handlers_.BuildFilterRules()) RegisterRuleSetNames(*rules);
}

void Execute::AfterCommand(const CommandRequest& request) {
    switch (request.code) {
        case 31:
        case kCmdUnbindAdapter: {
            storage::AdapterGroup group;
            if (storage::GetAdapterGroup(1, group) == 0 && group.adapters.empty()) {
                handlers_.ClearApplicationFilters();
            }
            break;
        }
        case kCmdDisableAdapter:
            handlers_.SetFirewallState(false);
            break;
        case kCmdEnableAdapter:
            handlers_.UpdateFirewallState();
            break;
        default:
            break;
    }
}

ResultCode Execute::operator()(CommandRequest& request) {
    if (request.check_word != check_word_) {
        TraceLog(common::kTraceError, "Execute: Invalid command");
        request.result = kResultInvalidCommand;
        return request.result;
    }
    try {
        BeforeCommand(request);
        std::vector<std::uint32_t> groups;
        if (request.adapter_group == 0) {
            CheckResult(storage::ListAdapterGroups(groups));
        } else {
            groups.push_back(request.adapter_group);
        }
        for (const std::uint32_t group_id : groups) {
            if (request.instance == kAllInstances) {
                storage::AdapterGroup group;
                CheckResult(storage::GetAdapterGroup(group_id, group));
                const std::vector<storage::AdapterRecord> adapters = group.adapters;
                if (adapters.empty()) {
                    TraceLog(common::kTraceWarning,
                             "Execute: No configured instances for the adapter group [%d]",
                             static_cast<int>(group_id));
                }
                for (const storage::AdapterRecord& adapter : adapters) {
                    if (adapter.role == kRoleInvalid) {
                        TraceLog(common::kTraceWarning, "Execute: Invalid adaper[%d] group[%d]",
                                 static_cast<int>(adapter.role), static_cast<int>(group_id));
                        continue;
                    }
                    RunInstance(adapter.instance, adapter.role, request);
                }
                continue;
            }
            if (request.code == kCmdUnbindAdapter) {
                if (const auto current = handlers_.CurrentFilters(request.instance)) {
                    Factory::Instance().GetNameRefIndex().ReleaseRuleSetNames(*current);
                }
            } else if (request.code == kCmdReloadTrust || request.code == kCmdExportTrustedApps) {
                CheckResult(handlers_.Dispatch(request.code, request.parameter));
            } else {
                RunInstance(request.instance, group_id, request);
            }
            break;  // a request for one instance runs once, with the first group
        }
        AfterCommand(request);
    } catch (const ResultError& e) {
        TraceLog(common::kTraceError, "Execute: Configuration error [0x%08x] [%s]", e.code(),
                 GetErrorText(e.code()));
        request.result = e.code();
    }
    return request.result;
}

void Util::Refresh(CommandHandlers& handlers) {
    storage::CloseStorage(storage::OpenStorage(storage::kGroupFile, true, true));
    storage::CloseStorage(storage::OpenStorage(storage::kAdapterFile, true, true));
    storage::AdapterTable table;
    if (!table.Load()) throw ResultError(kResultGeneralFailure);
    const std::vector<storage::AdapterRecord>& adapters = table.records();
    SharedBlockView block = Factory::Instance().HasSharedBlock()
                                ? Factory::Instance().GetSharedBlock()
                                : SharedBlockView{};
    std::map<std::uint32_t, std::uint32_t> instance_groups;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        // Packed record: its fields are copied out, never bound to references.
        const std::uint32_t instance = adapters[i].instance;
        const std::uint32_t role = adapters[i].role;
        if (block.valid() && i < kAdapterCapacity) block.SetGroupWord(instance, role);
        instance_groups[instance] = role;
    }
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    registry.SetInstanceGroups(std::move(instance_groups));
    handlers.SetApplicationOwners(registry.ListGroupInstances(1));
    std::vector<std::uint32_t> group_ids;
    CheckResult(storage::ListAdapterGroups(group_ids));
    for (const std::uint32_t id : group_ids) {
        storage::AdapterGroup group;
        CheckResult(storage::GetAdapterGroup(id, group));
        registry.SetGroupMembers(id, group.group_users);
        registry.ClearUserNames();
    }
    LoadFilterPriorities();
}

}  // namespace nfx::engine
