#pragma once
// The user-facing completion of an alert before it reaches the taskbar notifier: a headline in
// plain words, the category (security, application control or the user whose rule fired), the
// program that owned the port, a host name in place of a bare address and the adapter label;
// then the slot goes into the notifier's alert ring (alert_ring.h).
//
// The engine's knowledge comes through TrayAlertContext, so the rules run and are tested without
// an engine. The alert's value is the id of the filter that fired; its third byte is the low
// byte of the rule's priority, which tells the rule's kind.
//
// Threads: the alert callback thread of the adapter, under the adapter's alert-handler lock.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/nfxsdk/nfxsdk.h"
#include "protocol/reports/report_lines.h"
#include "service/host/reports/alert_ring.h"

namespace nfx::host {

// Filter kinds the headline and category rules test.
inline constexpr std::uint32_t kKindFirewall = 1;
inline constexpr std::uint32_t kKindSystem = 2;
inline constexpr std::uint32_t kKindTimeWindow = 3;
inline constexpr std::uint32_t kKindGlobalContent = 4;
inline constexpr std::uint32_t kKindSecurity = 11;
inline constexpr std::uint32_t kKindAccess = 13;

class TrayAlertContext {
public:
    virtual ~TrayAlertContext() = default;
    // The priority byte equals the low byte of the kind's priority.
    [[nodiscard]] virtual bool IsKind(std::uint8_t priority_byte, std::uint32_t kind) = 0;
    // The adapter group of an instance (1 when the engine has no registry yet).
    [[nodiscard]] virtual std::uint32_t AdapterGroup(std::uint8_t instance) = 0;
    // The program that owns the port (protocol 6, 17, or 0 for any); "" when none is known.
    [[nodiscard]] virtual std::string FindAppByPort(std::uint32_t protocol, std::uint16_t port) = 0;
    // The name of the user whose loaded policy holds the filter.
    [[nodiscard]] virtual std::optional<std::string> RuleCategory(std::uint8_t instance,
                                                                  std::uint32_t filter_id) = 0;
    // The cached host name of an address (host byte order).
    [[nodiscard]] virtual std::optional<std::string> ResolveAddressName(std::uint32_t address) = 0;
    // The adapter's name in the shared block; nullopt when the block is not available.
    [[nodiscard]] virtual std::optional<std::string> AdapterName(std::uint8_t instance) = 0;
    [[nodiscard]] virtual bool NtFamily() = 0;
    // Waits between two port lookups.
    virtual void ShortPause() {}
};

// Completes the slot's texts (the alert as delivered, the slot as the alert handler filled it).
void CompleteTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot, TrayAlertContext& context);

// CompleteTrayAlert, then the ring: types 215 and 216 never reach it. The slot index written, or
// 0 when nothing was posted.
std::uint8_t PostTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot, TrayAlertContext& context,
                           AlertRingWriter& ring, std::uint32_t tick);

}  // namespace nfx::host
