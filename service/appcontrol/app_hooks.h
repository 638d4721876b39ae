#pragma once
// What application control needs of the engine's helpers: alert texts, cached host names and the
// adapters' own addresses. The engine installs its helpers at start; until then the defaults
// below serve (a trace line for an alert, no cached names, the machine's interface addresses).
//
// Threads: install before the tasks start; the hooks are then called from the event loop and
// the trust-response task.

#include <cstdint>
#include <functional>
#include <string>

namespace nfx::appcontrol {

// Alert types.
inline constexpr std::uint32_t kAlertBlockedProgram = 213;
inline constexpr std::uint32_t kAlertBlockedComponent = 215;
inline constexpr std::uint32_t kAlertBlockedParent = 216;

struct ApplicationAlert {
    std::uint32_t type = kAlertBlockedProgram;
    std::uint32_t local_address = 0;   // host order
    std::uint32_t remote_address = 0;  // host order
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::string path;
    std::string name;
};

struct AppControlHooks {
    std::function<void(const ApplicationAlert&)> raise_alert;
    // The cached DNS name of an address (host order); empty when none.
    std::function<std::string(std::uint32_t address)> lookup_dns_name;
    // True for an address (host order) of one of the machine's own adapters.
    std::function<bool(std::uint32_t address)> is_own_adapter_address;
    // The event source is open and configured: the drivers' application filters may resume.
    std::function<void()> lsp_ready;
};

// The hooks in force (defaults filled in for hooks left empty).
[[nodiscard]] AppControlHooks& Hooks();
void SetHooks(AppControlHooks hooks);

// The dotted text of an address in host order.
[[nodiscard]] std::string HostAddressToString(std::uint32_t address);

}  // namespace nfx::appcontrol
