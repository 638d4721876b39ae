#pragma once
// The words of an alert popup: the title and text of an alert slot, and which alerts the user's
// alert options let through. Toolkit-free; the window thread calls these.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/reports/alert_codes.h"
#include "protocol/reports/report_lines.h"

namespace nfx::tray {

inline constexpr std::uint8_t kAlertTypeApplication = host::kAlertApplication;  // flag bit 1
inline constexpr std::uint8_t kAlertTypeNetworkAdmission = host::kAlertNetworkAdmission;

// The rows of the alert options, bit value 2 to the power of the row.
inline constexpr std::string_view kAlertOptionRows[] = {"Ping",
                                                        "File Sharing",
                                                        "Inbound Connections",
                                                        "Application",
                                                        "Port",
                                                        "Protocol",
                                                        "Address",
                                                        "Domain",
                                                        "Web Site",
                                                        "PICS Labels",
                                                        "Content Description",
                                                        "Content (Body)",
                                                        "Search",
                                                        "Content Erase"};
inline constexpr std::uint32_t kAlertOptionsDefault = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAlertOptionRowBits = (1u << std::size(kAlertOptionRows)) - 1;

// The options after the alert options' Apply: each row's bit from its check box (rows beyond the
// checks given are cleared), the bits above the rows kept as stored.
[[nodiscard]] std::uint32_t AlertOptionsFromChecks(std::uint32_t stored,
                                                   std::span<const bool> checks);

// The option bits an alert type needs (its row of protocol/reports/alert_codes.h) (one of them set)
// to be shown; nullopt for a type that no option filters.
[[nodiscard]] std::optional<std::uint32_t> AlertTypeMask(std::uint8_t type);

// The type a slot shows as: 213 when flag bit 1 marks an application alert, else its code.
[[nodiscard]] std::uint8_t AlertShowType(const host::AlertSlot& slot);

struct AlertText {
    std::string title;  // empty: the alert is not shown
    std::string text;
};

// The title and text of an alert for the alert options in force.
[[nodiscard]] AlertText FormatAlertText(const host::AlertSlot& slot, std::uint32_t options);

}  // namespace nfx::tray
