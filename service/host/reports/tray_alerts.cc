#include "service/host/reports/tray_alerts.h"

#include <arpa/inet.h>

#include <string_view>

#include "protocol/reports/alert_codes.h"
#include "service/host/adapters/adapter_log.h"

namespace nfx::host {
namespace {

bool IsOneOf(std::uint8_t code, std::initializer_list<std::uint8_t> codes) {
    for (const std::uint8_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

std::optional<std::uint32_t> ParseDotted(std::string_view text) {
    const std::string copy(text);
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace

void CompleteTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot, TrayAlertContext& context) {
    const std::uint8_t type = slot.code;
    const AlertCode& row = AlertCodeRow(type);
    if (!row.completed) return;
    const std::uint8_t instance = alert.adapter_number;
    const std::uint32_t filter_id = alert.value;
    const auto priority = static_cast<std::uint8_t>(filter_id >> 16);
    const auto kind = [&](std::uint32_t k) { return context.IsKind(priority, k); };
    const std::string_view detail = FieldView(slot.detail);

    const std::uint32_t group = context.AdapterGroup(instance);
    if ((context.NtFamily() || alert.port != 0) && group == 1) {
        const std::uint32_t protocol = alert.port == 0 ? 0 : ((slot.flags & 4u) != 0 ? 17 : 6);
        std::string application = context.FindAppByPort(protocol, alert.port);
        if (application.empty()) {
            context.ShortPause();
            application = context.FindAppByPort(protocol, alert.port);
        }
        if (!application.empty()) SetField(slot.application, application);
    }

    if (kind(kKindSystem) && type == 8 && detail == "0800") {
        SetField(slot.headline, "Ping blocked");
        SetField(slot.url_tail, "");
    } else if (kind(kKindSystem) && type == 8 && detail == "03") {
        SetField(slot.headline, "Port scan blocked");
        SetField(slot.url_tail, "");
    } else if (kind(kKindSystem) && type == 13 &&
               (detail == "137" || detail == "138" || detail == "445" || detail == "139")) {
        SetField(slot.headline, "File sharing request blocked");
    } else if (type == 13 && (alert.flags & 2u) != 0) {
        SetField(slot.headline, "Application blocked");
    } else if (IsOneOf(type, {19, 5, 6}) && kind(kKindTimeWindow)) {
        SetField(slot.headline, "Access time restriction");
    } else if (IsOneOf(type, {19, 5, 6}) && kind(kKindAccess)) {
        SetField(slot.headline, "Access denied");
    } else if (!row.headline.empty()) {
        SetField(slot.headline, row.headline);
    }

    if (type == 14) {
        SetField(slot.category, "Internet Security");
    } else if (filter_id == 0) {
        if (type == 213 || type == 215 || type == 216) {
            SetField(slot.application, FieldView(alert.text1));
            SetField(slot.headline, type == 213   ? "Application blocked"
                                    : type == 215 ? "Application component trust"
                                                  : "Application parent trust");
            SetField(slot.category, "Application Control");
        } else {
            SetField(slot.category, "Internet Security");
        }
    } else if (kind(kKindSystem) || kind(kKindFirewall) || kind(kKindGlobalContent) ||
               kind(kKindSecurity)) {
        SetField(slot.category, "Internet Security");
    } else if (auto user = context.RuleCategory(instance, filter_id)) {
        SetField(slot.category, *user);
    }

    const auto address = ParseDotted(FieldView(slot.address));
    if (address && *address != 0 && *address != 0xFFFFFFFFu) {
        if (auto name = context.ResolveAddressName(*address)) SetField(slot.address, *name);
    }

    slot.user_id = instance;
    if (auto name = context.AdapterName(instance)) {
        SetField(slot.user_text, FormatText("%s (%d)", name->c_str(), instance));
    }
}

std::uint8_t PostTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot, TrayAlertContext& context,
                           AlertRingWriter& ring, std::uint32_t tick) {
    CompleteTrayAlert(alert, slot, context);
    if (!AlertCodeRow(slot.code).to_ring) return 0;
    return ring.Post(slot, alert.flags, tick);
}

}  // namespace nfx::host
