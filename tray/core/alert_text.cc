#include "tray/core/alert_text.h"

#include <cstdio>

namespace nfx::tray {
namespace {

using host::FieldView;

bool Has(std::uint32_t options, std::uint32_t bit) { return (options & bit) != 0; }

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// The text of a port alert: to or from by direction.
std::string PortText(std::string_view port, std::string_view address, bool outbound) {
    return Join({"Blocked restricted port ", port, outbound ? " to " : " from ", address});
}

std::string ApplicationText(std::string_view address, std::string_view port, bool outbound) {
    return Join({outbound ? "Blocked access to " : "Blocked access from ", address, ":", port});
}

}  // namespace

std::uint32_t AlertOptionsFromChecks(std::uint32_t stored, std::span<const bool> checks) {
    std::uint32_t options = stored & ~kAlertOptionRowBits;
    for (std::size_t row = 0; row < std::size(kAlertOptionRows) && row < checks.size(); ++row) {
        if (checks[row]) options |= 1u << row;
    }
    return options;
}

std::optional<std::uint32_t> AlertTypeMask(std::uint8_t type) {
    switch (type) {
        case 5:
            return 64u;
        case 6:
            return 128u;
        case 7:
            return 256u;
        case 9:
            return 4096u;
        case 10:
            return 8192u;
        case 11:
            return 1024u;
        case 12:
            return 512u;
        case 14:
            return 4u;
        case 19:
            return 32u;
        default:
            return std::nullopt;
    }
}

std::uint8_t AlertShowType(const host::AlertSlot& slot) {
    const std::uint16_t flags = slot.flags;
    return (flags & 0x2u) != 0 ? kAlertTypeApplication : slot.code;
}

AlertText FormatAlertText(const host::AlertSlot& slot, std::uint32_t options) {
    const std::string_view address = FieldView(slot.address);
    const std::string_view detail = FieldView(slot.detail);
    const std::string_view url = FieldView(slot.url_tail);
    const std::string_view headline = FieldView(slot.headline);
    const bool outbound = slot.direction != 0;
    const bool application = slot.application_flag != 0;
    AlertText out;
    switch (AlertShowType(slot)) {
        case 5:
            out = {"Blocked Host", Join({"Blocked restricted address ", address})};
            break;
        case 6:
            out = {"Blocked Network", Join({"Blocked restricted network ", address})};
            break;
        case 7:
            out = {"Blocked Site", Join({"Blocked restricted site ", detail})};
            break;
        case 8:
            if (detail == "0800") {
                if (Has(options, 1)) out = {"Blocked Ping", Join({"Ping blocked from ", address})};
            } else if (headline == "Port scan blocked") {
                out = {"Port Scan", Join({headline, " from ", address})};
            } else if (Has(options, 2048)) {
                out = {"Blocked Content",
                       Join({"Restricted content ", detail, " blocked URL ", address, url})};
            }
            break;
        case 9:
            out = {"Blocked Search",
                   Join({"Search for ", detail, " blocked on URL ", address, url})};
            break;
        case 10:
            out = {"Erased Content", Join({"Content ", detail, " erased on page ", address})};
            break;
        case 11:
            out = {"Blocked Content",
                   Join({"Content description ", detail, " blocked URL ", address, url})};
            break;
        case 12:
            out = {"Blocked Rating",
                   Join({"Content rating ", detail, " blocked URL ", address, url})};
            break;
        case 13:
            if (detail == "137" || detail == "138" || detail == "139") {
                if (Has(options, 2))
                    out = {"Blocked File Access", PortText(detail, address, outbound)};
            } else if (application) {
                if (Has(options, 8)) {
                    out = {"Blocked Application", ApplicationText(address, detail, outbound)};
                }
            } else if (Has(options, 16)) {
                out = {"Blocked Port", PortText(detail, address, outbound)};
            }
            break;
        case 14:
            out = {"Blocked Connection",
                   Join({"Blocked incoming connection on port ", detail, " from ", address})};
            break;
        case 18:
            out = {"FTP blocked", Join({"FTP blocked to ", address})};
            break;
        case 19:
            out = {"Blocked Protocol", Join({"Blocked restricted protocol ", detail,
                                             outbound ? " to " : " from ", address})};
            break;
        case 21:
            out = {"Blocked Application",
                   Join({"Blocked restricted application using site ", address})};
            break;
        case 22:
            out = {"HTTP file type blocked",
                   Join({"File type '", detail, "' blocked for ", address})};
            break;
        case 23:
            out = {"HTTP content type blocked",
                   Join({"Content type '", detail, "' blocked for ", address})};
            break;
        case 24:
            out = {"Unsafe attachment", Join({"Disarmed unsafe attachment transfer to ", address})};
            break;
        case 25:
            out = {"Transfer size", Join({"Restricted transfer size from ", address})};
            break;
        case 27:
            out = {"Active code blocked", Join({"Active code blocked from page ", address, url})};
            break;
        case kAlertTypeApplication:
            if (application && Has(options, 8)) {
                out = {"Blocked Application", ApplicationText(address, detail, outbound)};
            }
            break;
        case kAlertTypeNetworkAdmission:
            out = {"Network Admission Policy",
                   Join({"Please visit ", address, " for required patches and updates"})};
            break;
        default:
            break;
    }
    if (out.title.empty()) return {};
    const std::string_view path = FieldView(slot.application);
    if (!path.empty()) {
        const std::size_t slash = path.find_last_of("\\/");
        const std::string_view file =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        out.text = Join({file, ": ", out.text});
    }
    return out;
}

}  // namespace nfx::tray
