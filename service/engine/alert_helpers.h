#pragma once
// The engine's helpers of alerts and reports: cached host names for addresses, the user whose
// loaded policy holds a filter, the application-control alerts, which the engine raises through
// the service host's alert handler (installed with SetEngineAlertSink), and the entry points to
// the process's DNS cache (the Factory's DnsManager).
//
// Threads: any (the drivers' alert callbacks, application control's tasks, the configuration
// task). The registry is read under its engine lock; the sink is called without any lock held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nfxsdk/nfxsdk.h"

namespace nfx::engine {

// The alert types of application control.
inline constexpr std::uint32_t kAlertApplicationBlocked = 213;

// The DNS cache's name for an address (host byte order); nullopt for 0.0.0.0, 255.255.255.255
// and an address the cache does not hold.
[[nodiscard]] std::optional<std::string> ResolveAddressName(std::uint32_t address);

// The user whose loaded policy on the instance holds the filter id, and which of its two id lists
// (0 or 1) holds it. On an instance of adapter group 1 only the policy of the user active on it
// is asked; on other groups each member in order that is not a member of group 1, or that is
// the active user. nullopt when none holds it.
struct RuleCategoryText {
    std::string user_name;
    int list = 0;
};
[[nodiscard]] std::optional<RuleCategoryText> GetRuleCategoryText(std::uint32_t instance,
                                                                  std::uint32_t filter_id);

// The host's alert handler for an alert of the engine: instance, code, IPv4 address (network
// byte order), port and three texts (host side: RaiseEngineAlert).
using EngineAlertSink = std::function<void(
    std::uint8_t instance, std::uint8_t code, std::uint32_t address, std::uint16_t port,
    std::string_view text1, std::string_view text2, std::string_view text3)>;
// Installs the sink (empty: alerts of the engine go nowhere).
void SetEngineAlertSink(EngineAlertSink sink);

// An alert of application control on the first instance of adapter group 1 (else of group 2,
// else instance 0): texts the application name, then the second port in decimal for type 213 or
// else the text (cut to 256 characters), then the first port in decimal; address in network
// byte order; port 0.
void RaiseApplicationAlert(std::uint32_t type, std::uint32_t address, std::uint16_t first_port,
                           std::uint16_t second_port, std::string_view text,
                           std::string_view application);
// A connection that application control blocked: type 213 with the remote address, the local
// port first and the remote port second.
void RaiseBlockedConnectionAlert(std::uint32_t local_address, std::uint32_t remote_address,
                                 std::uint16_t local_port, std::uint16_t remote_port,
                                 std::string_view image_path, std::string_view application);

// The engine's entry points to the process's cache (Factory::GetDnsManager).
// A record of a driver alert (207 or 208): added to the cache, then appended to that kind's file.
// Returns 0. Any thread (the drivers' alert callbacks).
std::uint32_t SaveDnsCacheRecords(const NfxDnsARecord& record, std::uint32_t code);
// Loads the files of kind 207, then of 208; returns 0. Engine start-up.
std::uint32_t LoadDnsCacheFiles();
// The cached name of an address (network byte order); empty when none.
[[nodiscard]] std::string LookupDnsName(std::uint32_t address);

}  // namespace nfx::engine
