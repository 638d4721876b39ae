#include "service/engine/dispatcher/dispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/trace_log.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/engine.h"
#include "service/engine/loader/schedule_table.h"
#include "service/engine/named_objects.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::kTraceInformation;
using common::TraceLog;

constexpr std::uint32_t kSuspendInboundId = 1;
constexpr std::uint32_t kSuspendOutboundId = 2;

// After-steps of a command.
constexpr unsigned kStepA = 1;  // application filters
constexpr unsigned kStepR = 2;  // re-read the driver's filter ids
constexpr unsigned kStepT = 4;  // shared adapter table
constexpr unsigned kStepF = 8;  // Security Center state

unsigned AfterSteps(std::uint32_t code) {
    switch (code) {
        case kCmdFirewallConfiguration:
        case kCmdUserConfiguration:
        case kCmdUserFeaturesConfiguration:
        case kCmdAddUser:
        case kCmdLoggedOnUserChanged:
        case kCmdStartRecording:
        case kCmdEnableAdapter:
        case kCmdRateControls:
        case kCmdTrafficRules:
            return kStepA | kStepR;
        case kCmdProvisionAdapter:
        case kCmdUnprovisionAdapter:
            return kStepT;
        case kCmdBindAdapter:
            return kStepA | kStepR | kStepT;
        case kCmdUnbindAdapter:
            return kStepF;
        case kCmdResumeFiltering:
            return kStepR | kStepF;
        case kCmdRebuildSystemRules:
        case kCmdApplicationFilters:
        case kCmdRebuildSystemRules2:
        case kCmdExportActivityRecords:
        case kCmdExportConnections:
        case kCmdApplySchedules:
        case kCmdReadLogLimits:
        case kCmdWriteLogLimits:
        case kCmdReloadTrust:
        case kCmdExportTrustedApps:
            return 0;
        default:
            return kStepR;
    }
}

// A loader operation's result: logged when it failed, and handed back for the commands that
// report it.
ResultCode Loaded(const char* operation, ResultCode code) {
    if (code != kResultSuccess) {
        TraceLog(kTraceError, "Config: Loader operation [%s] failed [0x%08x] [%s]", operation, code,
                 GetErrorText(code));
    }
    return code;
}

// The policy loader of the stored configuration.
class StoredPolicyLoader final : public PolicyLoaderOperations {
public:
    ResultCode LoadSystemConfiguration(Loader& loader) override {
        return loader.LoadSystemConfiguration();
    }
    ResultCode LoadUserPolicy(Loader& loader, std::uint32_t user) override {
        return loader.LoadUserPolicy(user);
    }
    ResultCode LoadUserAppControl(Loader& loader, std::uint32_t user) override {
        return loader.LoadUserAppControl(user);
    }
    ResultCode RemoveUser(Loader& loader, std::uint32_t user) override {
        return loader.RemoveUser(user);
    }
    ResultCode LoadSystemFeatures(Loader& loader) override { return loader.LoadSystemFeatures(); }
    ResultCode LoadFirewall(Loader& loader) override { return loader.LoadFirewall(); }
    ResultCode LoadSystemWebsite(Loader& loader) override { return loader.LoadSystemWebsite(); }
    ResultCode LoadTrafficRules(Loader& loader) override { return loader.LoadTrafficRules(); }
    ResultCode LoadRateControls(Loader& loader) override { return loader.LoadRateControls(); }
    ResultCode StartRecording(Loader& loader) override { return loader.StartRecording(); }
    ResultCode StopRecording(Loader& loader) override { return loader.StopRecording(); }
};

// The process's schedule table, read against the local clock.
class ProcessSchedules final : public ScheduleSource {
public:
    ScheduleSplit SplitInstance(std::uint32_t instance) override {
        ScheduleSplit split;
        ProcessScheduleTable().ApplyInstance(instance, InWindow(split), OutOfWindow(split));
        return split;
    }
    ScheduleSplit SplitUser(std::uint32_t instance, std::uint32_t user) override {
        ScheduleSplit split;
        (void)ProcessScheduleTable().EvaluateUser(instance, user, InWindow(split),
                                                  OutOfWindow(split));
        return split;
    }

private:
    static ScheduleTable::FilterOperation InWindow(ScheduleSplit& split) {
        return [&split](std::uint32_t id) { split.in_window.push_back(id); };
    }
    static ScheduleTable::FilterOperation OutOfWindow(ScheduleSplit& split) {
        return [&split](std::uint32_t id) { split.out_of_window.push_back(id); };
    }
};

PolicyLoaderOperations& LoaderOf(DispatchServices& services) {
    static StoredPolicyLoader* const stored = new StoredPolicyLoader();
    return services.loader != nullptr ? *services.loader : *stored;
}

ScheduleSource& SchedulesOf(DispatchServices& services) {
    static ProcessSchedules* const process = new ProcessSchedules();
    return services.schedules != nullptr ? *services.schedules : *process;
}

class Handlers {
public:
    explicit Handlers(CommandContext& context)
        : c_(context),
          registry_(context.registry()),
          loader_ops_(LoaderOf(context.services())),
          instance_(context.instance()) {}

    ResultCode Run(std::uint32_t code, std::uint32_t parameter);

    ResultCode SystemConfiguration();
    ResultCode UserTimeSettings(std::uint32_t user);
    ResultCode Firewall();
    ResultCode SystemWebsites();
    ResultCode SystemFeatures();
    ResultCode UserConfiguration(std::uint32_t user);
    ResultCode UserFeatures(std::uint32_t user);
    ResultCode AddUser(std::uint32_t user);
    ResultCode RemoveUser(std::uint32_t user);
    ResultCode StartRecording(std::uint32_t parameter);
    ResultCode StopRecording();
    ResultCode ProvisionAdapter();
    ResultCode UnprovisionAdapter();
    ResultCode EnableAdapter();
    ResultCode UnbindAdapter();
    ResultCode DisableAdapter();
    ResultCode SuspendFiltering();
    ResultCode ResumeFiltering();
    ResultCode RebuildSystemRules();
    ResultCode RateControls();
    ResultCode TrafficRules();
    ResultCode ExportActivityRecords();
    ResultCode ExportConnections();
    ResultCode ApplySchedules(std::optional<std::uint32_t> user);
    ResultCode ReadLogLimits();
    ResultCode WriteLogLimits();

private:
    // Deletes the driver's filters of each kind (user 0: system kinds); results are ignored.
    void Replace(std::initializer_list<std::uint32_t> kinds, std::uint32_t user);
    // Links and sets the rules of a set that holds any; a failure is raised.
    void LinkAndSet(std::optional<FilterRuleSet> set);
    // Replaces both of the driver's lists by the instance's rules in force, as the system
    // configuration does: the engine swaps a list whole, so no frame meets the adapter without a
    // user's rules, as one would between deleting a kind's filters and setting the new ones.
    // Block All's two filters stay while the driver holds them, and the time-window filters go
    // in already in the state the clock asks for. A failure is raised.
    void ReplaceLists();
    // The instance's current rule set, its host names released from the index.
    void ReleaseCurrentNames();
    // A group-1 user who is not the instance's current user has no filters on it.
    bool SkippedUser(std::uint32_t user);
    [[nodiscard]] bool IsInternetGroupMember(std::uint32_t user) {
        return registry_.IsGroupMember(1, user);
    }
    [[nodiscard]] std::uint32_t ActiveUserId() {
        const auto& source = c_.services().logged_on_user;
        return GetActiveUserId(source ? source() : std::string{});
    }
    // Runs one loader operation.
    template <typename Operation>
    ResultCode Load(const char* name, Operation operation) {
        try {
            return Loaded(name, operation(loader_ops_, c_.loader()));
        } catch (const ResultError& e) {
            return Loaded(name, e.code());
        }
    }
    // A step whose failure the command does not report.
    template <typename Step>
    static void Ignore(Step step) {
        try {
            (void)step();
        } catch (const ResultError&) {
        }
    }
    // Sets the recording rules' promiscuous choice and records it for the instance.
    void SetPromiscuousChoice();

    CommandContext& c_;
    ObjectRegistry& registry_;
    PolicyLoaderOperations& loader_ops_;
    std::uint32_t instance_;
};

void Handlers::Replace(std::initializer_list<std::uint32_t> kinds, std::uint32_t user) {
    for (const std::uint32_t kind : kinds) {
        (void)c_.rules().ReplaceUserFilters(kind, user, c_.command());
    }
}

void Handlers::LinkAndSet(std::optional<FilterRuleSet> set) {
    if (!set || set->rules.empty()) return;
    c_.rules().LinkFilterRuleSet(*set);
    CheckResult(c_.rules().SetFilterRules(*set, c_.command()));
}

void Handlers::ReplaceLists() {
    const PolicyPtr system = registry_.GetSystemPolicy(instance_);
    const auto held = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    const bool suspended = held(system->driver_ids_inbound, kSuspendInboundId) &&
                           held(system->driver_ids_outbound, kSuspendOutboundId);
    FilterRuleSet set = c_.rules().BuildSystem().value_or(FilterRuleSet{});
    if (suspended) {
        for (const std::uint32_t direction : {0u, 1u}) {
            FilterRule rule = SuspendRule(direction);
            rule.id = direction == 0 ? kSuspendInboundId : kSuspendOutboundId;
            if (set.rules.contains(rule.id)) continue;
            (direction == 0 ? set.inbound : set.outbound).push_back(rule.id);
            set.rules[rule.id] = rule;
        }
    }
    const ScheduleSplit split = SchedulesOf(c_.services()).SplitInstance(instance_);
    for (auto& [id, rule] : set.rules) {
        if (held(split.out_of_window, id)) {
            rule.state = 1;
        } else if (held(split.in_window, id)) {
            rule.state = 2;
        }
    }
    SetRecordedDriverIds(registry_, instance_, {}, {});
    c_.rules().LinkFilterRuleSet(set);
    CheckResult(c_.command().SetFilterList(set));
}

void Handlers::ReleaseCurrentNames() {
    if (const auto current = c_.rules().BuildCurrent()) {
        Factory::Instance().GetNameRefIndex().ReleaseRuleSetNames(*current);
    }
}

bool Handlers::SkippedUser(std::uint32_t user) {
    return IsInternetGroupMember(user) && registry_.GetInstanceUser(instance_) != user;
}

void Handlers::SetPromiscuousChoice() {
    const bool wants = c_.loader().WantsPromiscuous();
    CheckResult(c_.command().SetPromiscuous(wants));
    registry_.SetRecordingEntry(instance_, wants ? 1 : 0);
}

ResultCode Handlers::SystemConfiguration() {
    TraceLog(kTraceInformation, "Config: System configuration");
    const auto started = std::chrono::steady_clock::now();
    const std::uint32_t user = ActiveUserId();
    if (IsInternetGroupMember(user)) SetActiveUser(instance_, user);
    Ignore([this] { return SystemFeatures(); });
    // A user record that cannot be read keeps that user's policy, and users the adapter has no
    // filter slot for get none; either fails the command, after the lists are set from
    // everything else.
    const ResultCode loaded =
        Load("LoadSystemConfiguration", [](PolicyLoaderOperations& ops, Loader& loader) {
            return ops.LoadSystemConfiguration(loader);
        });
    // The whole lists are replaced, also by empty ones: filters of a configuration that holds
    // no rules any more must leave the driver too.
    FilterRuleSet set = c_.rules().BuildSystem().value_or(FilterRuleSet{});
    SetRecordedDriverIds(registry_, instance_, {}, {});
    c_.rules().LinkFilterRuleSet(set);
    std::array<std::size_t, 2> records{};
    const ResultCode set_result = c_.command().SetFilterList(set, &records);
    // The load's figures, also when the engine refused the lists, so that a large policy's
    // effect can be told from outside.
    std::size_t sites = 0;
    for (const auto& [id, rule] : set.rules) sites += rule.host_names.size();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    char outcome[48] = "loaded";
    if (set_result != kResultSuccess) {
        std::snprintf(outcome, sizeof outcome, "not set [0x%08x]", set_result);
    }
    TraceLog(set_result == kResultSuccess ? kTraceInformation : kTraceError,
             "Config: System configuration of instance [%u] %s: %zu sites, %zu rules, %zu "
             "records inbound, %zu records outbound, %lld ms",
             static_cast<unsigned>(instance_), outcome, sites, set.rules.size(), records[0],
             records[1], static_cast<long long>(elapsed.count()));
    CheckResult(set_result);
    Ignore([this] { return ApplySchedules(std::nullopt); });
    if (!registry_.GetRecordingEntry(instance_)) {
        const auto recording = c_.rules().BuildRecording(0);
        if (recording && !recording->rules.empty()) SetPromiscuousChoice();
    }
    return loaded == kResultRecordUnreadable || loaded == kResultNoUserSlot ? loaded
                                                                            : kResultSuccess;
}

ResultCode Handlers::UserTimeSettings(std::uint32_t user) {
    TraceLog(kTraceInformation, "Config: User time settings");
    if (SkippedUser(user)) return kResultSuccess;
    const ResultCode loaded =
        Load("LoadUserPolicy", [user](PolicyLoaderOperations& ops, Loader& loader) {
            return ops.LoadUserPolicy(loader, user);
        });
    if (loaded != kResultSuccess) return loaded;  // the filters in force stay
    ReplaceLists();
    CheckResult(ApplySchedules(user));
    return kResultSuccess;
}

ResultCode Handlers::Firewall() {
    TraceLog(kTraceInformation, "Config: Firewall configuration");
    (void)Load("LoadFirewall", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadFirewall(loader);
    });
    ReplaceLists();
    return kResultSuccess;
}

ResultCode Handlers::SystemWebsites() {
    TraceLog(kTraceInformation, "Config: System website configuration");
    Replace({VXD_FILTER_KIND_SYSTEM_WEBSITE}, 0);
    (void)Load("LoadSystemWebsite", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadSystemWebsite(loader);
    });
    LinkAndSet(c_.rules().BuildWebSite());
    return kResultSuccess;
}

ResultCode Handlers::SystemFeatures() {
    TraceLog(kTraceInformation, "Config: System features configuration");
    Replace({VXD_FILTER_KIND_SYSTEM_FEATURES}, 0);
    (void)Load("LoadSystemFeatures", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadSystemFeatures(loader);
    });
    if (const auto features = c_.rules().BuildSystemFeatures()) {
        CheckResult(c_.command().ApplySystemFeatures(*features));
    }
    return kResultSuccess;
}

ResultCode Handlers::UserConfiguration(std::uint32_t user) {
    TraceLog(kTraceInformation, "Config: User [%d] configuration", static_cast<int>(user));
    const bool internet = IsInternetGroupMember(user);
    if (internet && user != ActiveUserId()) return kResultSuccess;
    const std::uint32_t victim = internet ? registry_.GetInstanceUser(instance_) : user;
    TraceLog(kTraceInformation, "Config: Removing filters for sid [%d] ", static_cast<int>(victim));
    TraceLog(kTraceInformation, "Config: Loading filters for sid [%d]", static_cast<int>(user));
    const ResultCode loaded =
        Load("LoadUserPolicy", [user](PolicyLoaderOperations& ops, Loader& loader) {
            return ops.LoadUserPolicy(loader, user);
        });
    // A record that could not be read leaves the filters in force, and the user in force.
    if (loaded != kResultSuccess) return loaded;
    if (internet) SetActiveUser(instance_, user);
    if (auto set = c_.rules().BuildUser(user); set && !set->rules.empty()) {
        TraceLog(kTraceInformation, "Config: Setting filters for sid [%d] ",
                 static_cast<int>(user));
    }
    // The victim's filters leave the driver in the same swap that brings the user's.
    ReplaceLists();
    CheckResult(ApplySchedules(user));
    return kResultSuccess;
}

ResultCode Handlers::UserFeatures(std::uint32_t user) {
    TraceLog(kTraceInformation, "Config: User features configuration");
    if (SkippedUser(user)) return kResultSuccess;
    const ResultCode loaded =
        Load("LoadUserAppControl", [user](PolicyLoaderOperations& ops, Loader& loader) {
            return ops.LoadUserAppControl(loader, user);
        });
    if (loaded != kResultSuccess) return loaded;
    ReplaceLists();
    return kResultSuccess;
}

ResultCode Handlers::AddUser(std::uint32_t user) {
    TraceLog(kTraceInformation, "Config: Adding new user [%d]", static_cast<int>(user));
    const std::uint32_t current = registry_.GetInstanceUser(instance_);
    if (user == current) return kResultGeneralFailure;
    // The current user's filters leave only when the new user's take their place: an Internet
    // user who is not logged on gets none, and the current user keeps theirs.
    return UserConfiguration(user);
}

ResultCode Handlers::RemoveUser(std::uint32_t user) {
    TraceLog(kTraceInformation, "Config: Removing user [%d]", static_cast<int>(user));
    if (!IsInternetGroupMember(user)) {
        (void)Load("RemoveUser", [user](PolicyLoaderOperations& ops, Loader& loader) {
            return ops.RemoveUser(loader, user);
        });
        ReplaceLists();
        return kResultSuccess;
    }
    if (registry_.GetInstanceUser(instance_) != user) return kResultGeneralFailure;
    TraceLog(kTraceInformation, "Config: Default user configuration");
    SetActiveUser(instance_, kDefaultUser);
    (void)Load("LoadUserPolicy", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadUserPolicy(loader, kDefaultUser);
    });
    ReplaceLists();
    CheckResult(ApplySchedules(kDefaultUser));
    return kResultSuccess;
}

ResultCode Handlers::StartRecording(std::uint32_t parameter) {
    TraceLog(kTraceInformation, "Config: Starting traffic recording session");
    Replace({VXD_FILTER_KIND_RECORDING}, 0);
    (void)Load("StartRecording", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.StartRecording(loader);
    });
    auto set = c_.rules().BuildRecording(parameter);
    if (set && !set->rules.empty()) {
        LinkAndSet(std::move(set));
        SetPromiscuousChoice();
    }
    return kResultSuccess;
}

ResultCode Handlers::StopRecording() {
    TraceLog(kTraceInformation, "Config: Stopping traffic recording session");
    Replace({VXD_FILTER_KIND_RECORDING}, 0);
    (void)Load("StopRecording", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.StopRecording(loader);
    });
    const bool promiscuous = registry_.RemoveRecordingEntry(instance_) != 0;
    CheckResult(c_.command().ResetPromiscuous(promiscuous));
    return kResultSuccess;
}

ResultCode Handlers::ProvisionAdapter() {
    TraceLog(kTraceInformation, "Config: Provisioning new adapter");
    LogLimitWords buffers{};
    if (const auto& group = c_.loader().adapter_group()) buffers = group->buffer_sizes;
    CheckResult(c_.command().ProvisionAdapter(buffers, c_.group()));
    CheckResult(ReadLogLimits());
    return kResultSuccess;
}

ResultCode Handlers::UnprovisionAdapter() {
    TraceLog(kTraceInformation, "Config: Unprovisioning adapter");
    CheckResult(DisableAdapter());
    CheckResult(c_.command().UnprovisionAdapter());
    return kResultSuccess;
}

ResultCode Handlers::EnableAdapter() {
    TraceLog(kTraceInformation, "Config: Enabling adapter");
    CheckResult(SystemConfiguration());
    return kResultSuccess;
}

ResultCode Handlers::UnbindAdapter() {
    TraceLog(kTraceInformation, "Config: Unbinding adapter");
    (void)registry_.RemoveRecordingEntry(instance_);
    ReleaseCurrentNames();
    return kResultSuccess;
}

ResultCode Handlers::DisableAdapter() {
    TraceLog(kTraceInformation, "Config: Disabling adapter");
    ReleaseCurrentNames();
    const bool promiscuous = registry_.RemoveRecordingEntry(instance_) != 0;
    CheckResult(c_.command().ResetPromiscuous(promiscuous));
    CheckResult(c_.command().PurgeFilters());
    CheckResult(c_.command().ResetInboundConnections());
    return kResultSuccess;
}

ResultCode Handlers::SuspendFiltering() {
    TraceLog(kTraceInformation, "Config: Suspending filter processing");
    FilterRule inbound = SuspendRule(0);
    inbound.id = kSuspendInboundId;
    FilterRule outbound = SuspendRule(1);
    outbound.id = kSuspendOutboundId;
    // Both directions are tried: a half-suspended adapter is reported, not passed off as done.
    const ResultCode first = c_.command().SetFilter(inbound, 1);
    const ResultCode second = c_.command().SetFilter(outbound, 1);
    return first != kResultSuccess ? first : second;
}

ResultCode Handlers::ResumeFiltering() {
    TraceLog(kTraceInformation, "Config: Resuming filter processing");
    const ResultCode first = c_.command().DeleteFilter(kSuspendInboundId);
    const ResultCode second = c_.command().DeleteFilter(kSuspendOutboundId);
    return first != kResultSuccess ? first : second;
}

ResultCode Handlers::RebuildSystemRules() {
    (void)c_.rules().BuildSystem();
    return kResultSuccess;
}

ResultCode Handlers::RateControls() {
    TraceLog(kTraceInformation, "Config: Rate controls configuration");
    Replace({VXD_FILTER_KIND_RATE_CONTROL}, 0);
    (void)Load("LoadRateControls", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadRateControls(loader);
    });
    LinkAndSet(c_.rules().BuildRateControls());
    return kResultSuccess;
}

ResultCode Handlers::TrafficRules() {
    TraceLog(kTraceInformation, "Config: Traffic rules configuration");
    Replace({VXD_FILTER_KIND_TRAFFIC}, 0);
    (void)Load("LoadTrafficRules", [](PolicyLoaderOperations& ops, Loader& loader) {
        return ops.LoadTrafficRules(loader);
    });
    LinkAndSet(c_.rules().BuildTrafficRules());
    return kResultSuccess;
}

ResultCode Handlers::ExportActivityRecords() {
    CheckResult(c_.command().ExportActivityRecords());
    return kResultSuccess;
}

ResultCode Handlers::ExportConnections() {
    ApplicationControl* application = c_.services().application;
    if (application == nullptr) return kResultApplicationData;
    Factory& factory = Factory::Instance();
    if (!factory.HasSharedBlock()) return kResultSharedMemory;
    SharedBlockView block = factory.GetSharedBlock();
    if (!block.valid()) return kResultSharedData;
    application->ExportConnections(block);
    return kResultSuccess;
}

ResultCode Handlers::ApplySchedules(std::optional<std::uint32_t> user) {
    ScheduleSource& schedules = SchedulesOf(c_.services());
    const ScheduleSplit split =
        user ? schedules.SplitUser(instance_, *user) : schedules.SplitInstance(instance_);
    if (split.in_window.empty() && split.out_of_window.empty()) return kResultSuccess;
    std::vector<std::uint32_t> ids = split.in_window;
    ids.insert(ids.end(), split.out_of_window.begin(), split.out_of_window.end());
    auto set = c_.rules().BuildSchedule(ids);
    if (!set) return kResultSuccess;
    const auto contains = [](const std::vector<std::uint32_t>& list, std::uint32_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    for (auto& [id, rule] : set->rules) {
        // Outside the access periods a time-window filter blocks (1); inside it is suspended (2).
        if (contains(split.out_of_window, id)) {
            rule.state = 1;
        } else if (contains(split.in_window, id)) {
            rule.state = 2;
        }
        rule.edit_placement = 0;
    }
    return c_.command().EditFilters(*set);
}

ResultCode Handlers::ReadLogLimits() {
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    if (!block.valid()) return kResultNoSharedBlock;
    if (c_.group() != 1 && c_.group() != 2) return kResultSuccess;
    LogLimitWords limits{};
    LogLimitWords buffers{};
    CheckResult(c_.command().ReadLogLimits(limits, buffers));
    const std::size_t buffer_offset =
        c_.group() == 1 ? block::kInternetBuffers : block::kLanBuffers;
    for (std::size_t i = 0; i < 3; ++i) {
        block.SetU32(block::kLogLimits + 4 * i, limits[i]);
        block.SetU32(buffer_offset + 4 * i, buffers[i]);
    }
    return kResultSuccess;
}

ResultCode Handlers::WriteLogLimits() {
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    if (!block.valid()) return kResultNoSharedBlock;
    if (c_.group() != 1 && c_.group() != 2) return kResultSuccess;
    // Values out of their ranges are refused whole: nothing is written.
    const auto request = ReadLogLimitRequest(block, c_.group());
    if (!request) {
        TraceLog(kTraceError, "Config: Log limits out of range for adapter group [%d]",
                 static_cast<int>(c_.group()));
        return kResultSharedData;
    }
    const LogLimitWords limits{request->log_kb[0], request->log_kb[1], request->log_kb[2]};
    const LogLimitWords buffers{request->buffers[0], request->buffers[1], request->buffers[2]};
    CheckResult(c_.command().WriteLogLimits(limits, buffers));
    return kResultSuccess;
}

ResultCode Handlers::Run(std::uint32_t code, std::uint32_t parameter) {
    switch (code) {
        case kCmdSystemConfiguration:
            return SystemConfiguration();
        case kCmdUserTimeSettings:
            return UserTimeSettings(parameter);
        case kCmdFirewallConfiguration:
            return Firewall();
        case kCmdSystemWebsiteConfiguration:
            return SystemWebsites();
        case kCmdSystemFeaturesConfiguration:
            return SystemFeatures();
        case kCmdUserConfiguration:
        case kCmdLoggedOnUserChanged:
            return UserConfiguration(parameter);
        case kCmdUserFeaturesConfiguration:
            return UserFeatures(parameter);
        case kCmdAddUser:
            return AddUser(parameter);
        case kCmdRemoveUser:
            return RemoveUser(parameter);
        case kCmdStartRecording:
        case kCmdStartRecordingAlt:
            return StartRecording(parameter);
        case kCmdStopRecording:
            return StopRecording();
        case kCmdProvisionAdapter:
            return ProvisionAdapter();
        case kCmdUnprovisionAdapter:
            return UnprovisionAdapter();
        case kCmdBindAdapter:
        case kCmdEnableAdapter:
            return EnableAdapter();
        case kCmdUnbindAdapter:
            return UnbindAdapter();
        case kCmdDisableAdapter:
            return DisableAdapter();
        case kCmdSuspendFiltering:
            return SuspendFiltering();
        case kCmdResumeFiltering:
            return ResumeFiltering();
        case kCmdRebuildSystemRules:
        case kCmdRebuildSystemRules2:
            return RebuildSystemRules();
        case kCmdApplicationFilters:
            return ApplyApplicationFilters(parameter, c_);
        case kCmdRateControls:
            return RateControls();
        case kCmdExportActivityRecords:
            return ExportActivityRecords();
        case kCmdExportConnections:
            return ExportConnections();
        case kCmdApplySchedules:
            return ApplySchedules(std::nullopt);
        case kCmdReadLogLimits:
            return ReadLogLimits();
        case kCmdWriteLogLimits:
            return WriteLogLimits();
        case kCmdTrafficRules:
            return TrafficRules();
        default:
            return kResultSuccess;
    }
}

// Codes that run without an instance.
ResultCode ReloadAppTrust(DispatchServices& services) {
    if (services.application == nullptr) return kResultApplicationData;
    storage::TrustList list;
    if (storage::LoadTrustList(services.trust_file, storage::kDefaultTrustList, list) == 0) {
        services.application->ReplaceTrustedApps(list);
    }
    return kResultSuccess;
}

ResultCode ExportTrustedApps(DispatchServices& services) {
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    if (!block.valid()) return kResultNoSharedBlock;
    if (services.application == nullptr) return kResultSuccess;
    const std::vector<storage::TrustRecord> records = services.application->TrustedAppRecords();
    const std::size_t n = std::min<std::size_t>(records.size(), kTrustedAppCapacity);
    static_assert(sizeof(storage::TrustRecord) == kTrustRecordSize);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(block.bytes().data() + block::kTrust + i * kTrustRecordSize, &records[i],
                    kTrustRecordSize);
    }
    block.SetU32(block::kTrustCount, static_cast<std::uint32_t>(n));
    return kResultSuccess;
}

}  // namespace

ResultCode CommandContext::Init(std::uint32_t instance, std::uint32_t group) {
    Reset();
    instance_ = instance;
    group_ = group;
    try {
        loader_ = std::make_unique<Loader>(registry_, instance);
        rules_ = std::make_unique<FilterRules>(registry_, instance);
        // Adapter numbers are bytes: an instance beyond them is not one the driver reports.
        if (instance > 0xFF) throw ResultError(kResultInvalidCommand);
        const auto number = static_cast<std::uint8_t>(instance);
        command_ = services_.adapters != nullptr
                       ? std::make_unique<Command>(number, *services_.adapters)
                       : std::make_unique<Command>(number, nullptr);
    } catch (const ResultError& e) {
        TraceLog(kTraceError, "Config: Unexpected fatal exception [0x%08x]", e.code());
        Reset();
        return e.code();
    }
    return kResultSuccess;
}

void CommandContext::Reset() {
    const bool had_command = command_ != nullptr;
    command_.reset();
    rules_.reset();
    loader_.reset();
    // The host keeps the session block of every Command made alive until told it is unused.
    if (had_command && services_.adapters != nullptr) services_.adapters->ReleaseAdapters();
}

ResultCode ApplyApplicationFilters(std::uint32_t user, CommandContext& context) {
    ObjectRegistry& registry = context.registry();
    if (registry.IsGroupMember(1, user) && registry.GetInstanceUser(context.instance()) != user) {
        return kResultSuccess;
    }
    ApplicationControl* application = context.services().application;
    if (application == nullptr) return kResultSuccess;
    const std::vector<std::uint32_t> addresses = context.command().AdapterAddresses();
    const PolicyPtr system = registry.GetSystemPolicy(context.instance());
    std::vector<std::uint32_t> driver_ids = system->driver_ids_inbound;
    driver_ids.insert(driver_ids.end(), system->driver_ids_outbound.begin(),
                      system->driver_ids_outbound.end());
    CheckResult(application->ApplyApplicationFilters(context.command(), context.instance(),
                                                     addresses, driver_ids));
    return kResultSuccess;
}

ResultCode DispatchConfigCommand(std::uint32_t code, std::uint32_t parameter,
                                 CommandContext& context) {
    if (code == kCmdReloadTrust) return ReloadAppTrust(context.services());
    if (code == kCmdExportTrustedApps) return ExportTrustedApps(context.services());
    if (!context.ready()) return kResultInvalidCommand;
    ResultCode result = kResultSuccess;
    try {
        result = Handlers(context).Run(code, parameter);
    } catch (const ResultError& e) {
        result = e.code();
    }
    const unsigned steps = AfterSteps(code);
    if ((steps & kStepA) != 0) {
        try {
            (void)ApplyApplicationFilters(parameter, context);
        } catch (const ResultError&) {
            // The application filters follow at the next change of their applications.
        }
    }
    if ((steps & kStepR) != 0) {
        CheckResult(context.rules().ResyncDriverFilters(context.command()));
    }
    if ((steps & kStepT) != 0) (void)RefreshSharedAdapterTable();
    if ((steps & kStepF) != 0) UpdateFirewallState();
    return result;
}

ConfigDispatcher::ConfigDispatcher(DispatchServices services, ObjectRegistry* registry)
    : services_(std::move(services)),
      registry_(registry != nullptr ? *registry : Factory::Instance().GetObjectRegistry()),
      context_(registry_, services_) {}

ResultCode ConfigDispatcher::PrepareContext(std::uint32_t instance, std::uint32_t role) {
    return context_.Init(instance, role);
}

ResultCode ConfigDispatcher::Dispatch(std::uint32_t code, std::uint32_t parameter) {
    code_ = code;
    parameter_ = parameter;
    return DispatchConfigCommand(code, parameter, context_);
}

std::optional<FilterRuleSet> ConfigDispatcher::BuildFilterRules() {
    if (!context_.ready()) return std::nullopt;
    return context_.rules().BuildFilterRules(code_, parameter_);
}

std::optional<FilterRuleSet> ConfigDispatcher::CurrentFilters(std::uint32_t instance) {
    return FilterRules(registry_, instance).BuildCurrent();
}

void ConfigDispatcher::ClearApplicationFilters() {
    if (services_.application != nullptr) services_.application->ClearApplicationFilters();
}

void ConfigDispatcher::SetApplicationEnforcement(bool on) {
    if (services_.application != nullptr) services_.application->SetEnforcement(on);
}

void ConfigDispatcher::SetApplicationOwners(const std::vector<std::uint32_t>& instances) {
    if (services_.application != nullptr) services_.application->SetOwners(instances);
}

}  // namespace nfx::engine
