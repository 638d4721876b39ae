#pragma once
// The command dispatcher: runs the handler of a configuration command for one adapter instance,
// then the command's after-steps (application filters, re-reading the driver's filter ids, the
// shared adapter table, the Security Center state).
//
// A handler lets the policy loader rebuild the instance's policy from the stored configuration,
// then brings the driver to it. The user commands (1, 5, 6, 10, 11, 12) and the firewall (2)
// replace both of the driver's lists whole with the instance's rules in force, as the system
// configuration does, so no frame ever meets the adapter without the rules that were in force
// before or the ones that follow; a user whose record cannot be read keeps the filters in force
// and the command fails. The other handlers delete the kinds the change makes stale and set the
// rules a builder collects.
//
// What the handlers need of the parts around the engine comes through DispatchServices: the
// host's adapters (driver sessions, log limits), the policy loader's operations, application
// control and the schedule table. Without adapters no instance has a session; without
// application control there is no application data; without a loader or schedules of its own,
// the stored configuration's Loader and the process's schedule table serve.
//
// Threads: the configuration task only, one command at a time. The registry operations take the
// engine lock inside; nothing here holds a lock across a driver call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/engine/filter_kinds.h"
#include "protocol/service/shared_block.h"
#include "service/engine/executor.h"
#include "service/engine/filters/command.h"
#include "service/engine/filters/filter_rules.h"
#include "service/engine/loader/loader_support.h"
#include "storage/records/app_trust.h"

namespace nfx::engine {

// The user kinds, in the order they are removed when a user's whole policy is replaced.
inline constexpr std::uint32_t kUserFilterKinds[] = {
    VXD_FILTER_KIND_USER_WEB,      VXD_FILTER_KIND_WEB_BODY,    VXD_FILTER_KIND_ACCESS_MODE,
    VXD_FILTER_KIND_TIME_WINDOW,   VXD_FILTER_KIND_APP_CONTROL, VXD_FILTER_KIND_RATING_LABEL,
    VXD_FILTER_KIND_INCOMING_ERASE};

// The policy loader's operations on an instance's Loader (by default the Loader's own). Each
// returns 0 or the code that stopped it; what it filed before a failure stays in the policy.
class PolicyLoaderOperations {
public:
    virtual ~PolicyLoaderOperations() = default;
    [[nodiscard]] virtual ResultCode LoadSystemConfiguration(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode LoadUserPolicy(Loader& loader, std::uint32_t user) = 0;
    [[nodiscard]] virtual ResultCode LoadUserAppControl(Loader& loader, std::uint32_t user) = 0;
    [[nodiscard]] virtual ResultCode RemoveUser(Loader& loader, std::uint32_t user) = 0;
    [[nodiscard]] virtual ResultCode LoadSystemFeatures(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode LoadFirewall(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode LoadSystemWebsite(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode LoadTrafficRules(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode LoadRateControls(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode StartRecording(Loader& loader) = 0;
    [[nodiscard]] virtual ResultCode StopRecording(Loader& loader) = 0;
};

// Application control's runtime state, as the handlers use it.
class ApplicationControl {
public:
    virtual ~ApplicationControl() = default;
    // The ports now used by the applications of the instance's changed application filters, sent
    // to the driver through the command (only for filter ids the driver holds).
    [[nodiscard]] virtual ResultCode ApplyApplicationFilters(
        Command& command, std::uint32_t owner, const std::vector<std::uint32_t>& addresses,
        const std::vector<std::uint32_t>& driver_ids) = 0;
    // Writes the live connection rows (at most the block's capacity) and their count into the
    // shared block.
    virtual void ExportConnections(SharedBlockView& block) = 0;
    // Replaces the trusted set with the list read from the trust store.
    virtual void ReplaceTrustedApps(const storage::TrustList& list) = 0;
    // The kept trust records, in their order.
    [[nodiscard]] virtual std::vector<storage::TrustRecord> TrustedAppRecords() = 0;
    virtual void ClearApplicationFilters() = 0;
    virtual void SetEnforcement(bool on) = 0;
    virtual void SetOwners(const std::vector<std::uint32_t>& instances) = 0;
};

// The time-window filter ids of an instance, split by whether their users' access periods hold
// at this moment (or the users' time restrictions are off); by default the process's schedule
// table against the local clock.
struct ScheduleSplit {
    std::vector<std::uint32_t> in_window;
    std::vector<std::uint32_t> out_of_window;
};
class ScheduleSource {
public:
    virtual ~ScheduleSource() = default;
    // Every user of the instance that has time-window ids.
    [[nodiscard]] virtual ScheduleSplit SplitInstance(std::uint32_t instance) = 0;
    // One user of the instance.
    [[nodiscard]] virtual ScheduleSplit SplitUser(std::uint32_t instance, std::uint32_t user) = 0;
};

struct DispatchServices {
    AdapterServices* adapters = nullptr;
    PolicyLoaderOperations* loader = nullptr;
    ApplicationControl* application = nullptr;
    ScheduleSource* schedules = nullptr;
    // The logged-on user ("domain\name" or "name"; empty: nobody).
    std::function<std::string()> logged_on_user;
    // The trust store's file name (the trust reload reads its list "Default Trusted").
    std::string trust_file = "dudIreVozur.aru";
};

// The working objects of one adapter instance while a command runs: its Loader, its Command and
// its FilterRules builder. Init replaces them for the next instance.
class CommandContext {
public:
    CommandContext(ObjectRegistry& registry, DispatchServices& services)
        : registry_(registry), services_(services) {}

    // Destroys the previous instance's objects (and lets the host release the session block its
    // Command held) and creates the Loader, the FilterRules and the
    // Command of the instance, in that order. A code raised meanwhile (0x80041019: the adapter
    // store holds no record of the instance; 0x80041027: the driver does not list it) is logged
    // "Config: Unexpected fatal exception [0x%08x]" and returned; the context is then empty.
    [[nodiscard]] ResultCode Init(std::uint32_t instance, std::uint32_t group);
    void Reset();

    [[nodiscard]] bool ready() const { return command_ != nullptr; }
    [[nodiscard]] std::uint32_t instance() const { return instance_; }
    [[nodiscard]] std::uint32_t group() const { return group_; }
    [[nodiscard]] ObjectRegistry& registry() const { return registry_; }
    [[nodiscard]] DispatchServices& services() const { return services_; }
    // Valid while ready().
    [[nodiscard]] Loader& loader() const { return *loader_; }
    [[nodiscard]] Command& command() const { return *command_; }
    [[nodiscard]] FilterRules& rules() const { return *rules_; }

private:
    ObjectRegistry& registry_;
    DispatchServices& services_;
    std::uint32_t instance_ = 0;
    std::uint32_t group_ = 0;
    std::unique_ptr<Loader> loader_;
    std::unique_ptr<FilterRules> rules_;
    std::unique_ptr<Command> command_;
};

// Runs the code's handler and then its after-steps. Returns the handler's result (0 success), or
// the re-sync's failure, which replaces it. Codes without a handler only re-sync. Codes 60 and
// 62 need no prepared context; every other code needs one (kResultInvalidCommand otherwise).
[[nodiscard]] ResultCode DispatchConfigCommand(std::uint32_t code, std::uint32_t parameter,
                                               CommandContext& context);

// Command 51 and the application-filter after-step: 0 without application data or for a group-1
// user who is not the instance's current user; else the driver's result.
[[nodiscard]] ResultCode ApplyApplicationFilters(std::uint32_t user, CommandContext& context);

// The command handlers of the service: the executor's side of the dispatcher.
class ConfigDispatcher final : public CommandHandlers {
public:
    explicit ConfigDispatcher(DispatchServices services, ObjectRegistry* registry = nullptr);

    [[nodiscard]] ResultCode PrepareContext(std::uint32_t instance, std::uint32_t role) override;
    [[nodiscard]] ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) override;
    [[nodiscard]] std::optional<FilterRuleSet> BuildFilterRules() override;
    [[nodiscard]] std::optional<FilterRuleSet> CurrentFilters(std::uint32_t instance) override;
    void ClearApplicationFilters() override;
    void SetApplicationEnforcement(bool on) override;
    void SetApplicationOwners(const std::vector<std::uint32_t>& instances) override;

    [[nodiscard]] DispatchServices& services() { return services_; }

private:
    DispatchServices services_;
    ObjectRegistry& registry_;
    CommandContext context_;
    std::uint32_t code_ = 0;
    std::uint32_t parameter_ = 0;
};

}  // namespace nfx::engine
