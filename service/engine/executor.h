#pragma once
// The command executor: runs one command on the configuration task. It refuses a record without
// the right check word, runs the per-code preparations, re-reads the stored configuration unless
// the command needs none, walks the adapter groups and instances the command addresses, lets the
// command handlers run for each instance and turns every failure into the command's result code.
//
// The handlers, rule builders, DNS names, application control and Security Center sit behind
// CommandHandlers, so that the executor is whole without them; the service installs the real ones.
//
// Threads: Execute and Util::Refresh run on the configuration task only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/object_registry.h"
#include "service/engine/result_codes.h"

namespace nfx::engine {

// The configuration task's private copy of a command.
struct CommandRequest {
    std::uint32_t adapter_group = 0;
    std::uint32_t instance = 0;
    std::uint32_t parameter = 0;
    std::uint32_t check_word = 0;
    std::uint32_t code = 0;
    ResultCode result = kResultSuccess;
};

// What the executor calls for each addressed instance. Every function returning a ResultCode
// has its non-zero result raised by the executor.
class CommandHandlers {
public:
    virtual ~CommandHandlers() = default;
    // Prepares the command context of an instance with its role (1 Internet, 2 LAN).
    [[nodiscard]] virtual ResultCode PrepareContext(std::uint32_t instance, std::uint32_t role);
    // Runs the command's handler in the prepared context (or alone, for codes 60 and 62).
    [[nodiscard]] virtual ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) = 0;
    // The rule set the command built for the prepared instance, when it built one.
    [[nodiscard]] virtual std::optional<FilterRuleSet> BuildFilterRules();
    // The instance's current filters (for an unbound adapter).
    [[nodiscard]] virtual std::optional<FilterRuleSet> CurrentFilters(std::uint32_t instance);
    // Host names not yet in the index: their cached records go to the drivers, and the names of
    // which at least one record was taken enter the index.
    virtual void UpdateFilteredNames(const std::vector<std::string>& names);
    virtual void ClearApplicationFilters() {}
    virtual void SetApplicationEnforcement(bool /*on*/) {}
    virtual void SetApplicationOwners(const std::vector<std::uint32_t>& /*instances*/) {}
    // Security Center, through the service host (adapter_table.h).
    virtual void SetFirewallState(bool on);
    virtual void UpdateFirewallState();
};

// Handlers of a service whose command handlers are not installed: every dispatch answers
// kResultNotImplemented.
class UnavailableHandlers final : public CommandHandlers {
public:
    [[nodiscard]] ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) override;
};

// False for the codes that run without re-reading the stores (21, 32, 33, 34, 51, 54, 55, 56, 62).
[[nodiscard]] bool NeedsRefresh(std::uint32_t code);

// Set by CmdDisableAdapter, cleared by CmdEnableAdapter and when an engine starts; read by the
// timer task.
[[nodiscard]] bool EngineSuspended();
// An engine starts with its adapters enabled: the flag the last engine's shutdown set (it disables
// every adapter) does not hold for the next engine of the process. Called by the engine thread.
void ClearEngineSuspended();

class Execute {
public:
    Execute(CommandHandlers& handlers, std::uint32_t check_word);
    // Runs the request; stores the result in it and returns it.
    ResultCode operator()(CommandRequest& request);

private:
    void BeforeCommand(const CommandRequest& request);
    void AfterCommand(const CommandRequest& request);
    void RunInstance(std::uint32_t instance, std::uint32_t role, const CommandRequest& request);
    void RegisterRuleSetNames(const FilterRuleSet& rules);

    CommandHandlers& handlers_;
    std::uint32_t check_word_;
};

namespace Util {
// Re-reads "ichgroup.dfl" and "ichadap.dfl": the adapter records (their roles into the shared
// block's group words, the instance -> group map), the members of each adapter group, the
// application owners; clears the user-name cache; loads the filter priorities. Raises the
// storage's status when the adapter store or a group cannot be read.
void Refresh(CommandHandlers& handlers);
}  // namespace Util

}  // namespace nfx::engine
