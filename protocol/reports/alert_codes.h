#pragma once
// The alert codes of the driver and the service, one row each: the type text that heads the slot
// and its log line, the slot fields the service's alert handler fills from the alert, whether the
// notifier's side is handed the slot and its ring gets it, whether the alert log gets its line
// (while the adapter logs alerts), which alert options filter it and the words of the notifier's
// popup. The alert handler and the popup look a code up here instead of switching on it, so a new
// code is one new row. Plain data: no state, nothing to initialise.
//
// A code without a row is reported as the row kUnlistedAlert says: type text "?", nothing filled,
// to the notifier, its ring and the log, no popup.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace nfx::host {

// Codes the service treats apart or names elsewhere.
inline constexpr std::uint8_t kAlertActivityUpload = 3;
inline constexpr std::uint8_t kAlertDnsCacheOptimization = 16;
inline constexpr std::uint8_t kAlertDnsCacheFlush = 17;
// The driver's warning; value 1: its connection table is full (flows its content rules would
// read are refused).
inline constexpr std::uint8_t kAlertDriverWarning = 20;
inline constexpr std::uint8_t kAlertAddressAssigned = 202;
inline constexpr std::uint8_t kAlertDnsRecord = 207;
inline constexpr std::uint8_t kAlertDnsRecordSecond = 208;
inline constexpr std::uint8_t kAlertUnbind = 209;
inline constexpr std::uint8_t kAlertServiceWarning = 211;
inline constexpr std::uint8_t kAlertApplication = 213;  // the notifier's type of flag bit 1
inline constexpr std::uint8_t kAlertNetworkAdmission = 218;

// The notifier's alert options, one bit per row of its options page (in the page's order).
inline constexpr std::uint32_t kOptionPing = 1u << 0;
inline constexpr std::uint32_t kOptionFileSharing = 1u << 1;
inline constexpr std::uint32_t kOptionInboundConnections = 1u << 2;
inline constexpr std::uint32_t kOptionApplication = 1u << 3;
inline constexpr std::uint32_t kOptionPort = 1u << 4;
inline constexpr std::uint32_t kOptionProtocol = 1u << 5;
inline constexpr std::uint32_t kOptionAddress = 1u << 6;
inline constexpr std::uint32_t kOptionDomain = 1u << 7;
inline constexpr std::uint32_t kOptionWebSite = 1u << 8;
inline constexpr std::uint32_t kOptionPicsLabels = 1u << 9;
inline constexpr std::uint32_t kOptionContentDescription = 1u << 10;
inline constexpr std::uint32_t kOptionContentBody = 1u << 11;
inline constexpr std::uint32_t kOptionSearch = 1u << 12;
inline constexpr std::uint32_t kOptionContentErase = 1u << 13;

// Where the alert handler takes the text of one slot field from.
enum class SlotSource : std::uint8_t {
    kKeep,                 // as the slot was started: empty, the user's name in user_text
    kAddress,              // the alert's address, dotted
    kAddressName,          // the cached host name of the address, else the dotted address
    kText1,                // the alert's first text
    kText2,                // its second
    kText3,                // its third
    kPort,                 // the alert's port, decimal
    kValue,                // the alert's value as a signed decimal
    kValueHex,             // the alert's value as eight upper-case hex digits
    kFixed,                // the fill's fixed text
    kFixedWhenValueIsOne,  // the fill's fixed text when the value is 1, else kept
    kAdapterDescription,   // the adapter's description
};

// The slot fields an alert fills, in the slot's order.
struct SlotFill {
    SlotSource address = SlotSource::kKeep;
    SlotSource detail = SlotSource::kKeep;
    SlotSource url_tail = SlotSource::kKeep;
    SlotSource extra = SlotSource::kKeep;
    SlotSource user_text = SlotSource::kKeep;
    SlotSource application = SlotSource::kKeep;
    SlotSource category = SlotSource::kKeep;
    // A service alert: the adapter number in user_id and the service's category in category.
    bool service = false;
    std::string_view fixed = {};
};

// The fill patterns of the codes.
inline constexpr SlotFill kFillNothing{};
inline constexpr SlotFill kFillValue{.category = SlotSource::kValue};
inline constexpr SlotFill kFillValueHex{.category = SlotSource::kValueHex};
inline constexpr SlotFill kFillAddress{.address = SlotSource::kAddress,
                                       .detail = SlotSource::kText1};
inline constexpr SlotFill kFillPage{.address = SlotSource::kAddressName,
                                    .detail = SlotSource::kText1,
                                    .url_tail = SlotSource::kText2};
inline constexpr SlotFill kFillActiveCode{.address = SlotSource::kAddressName,
                                          .detail = SlotSource::kFixed,
                                          .url_tail = SlotSource::kText2,
                                          .fixed = "HTML code element"};
inline constexpr SlotFill kFillAddressPort{
    .address = SlotSource::kAddress, .detail = SlotSource::kText1, .category = SlotSource::kPort};
inline constexpr SlotFill kFillDriverWarning{.detail = SlotSource::kFixedWhenValueIsOne,
                                             .user_text = SlotSource::kAdapterDescription,
                                             .service = true,
                                             .fixed = "Network activity buffer overflow"};
inline constexpr SlotFill kFillService{.service = true};
inline constexpr SlotFill kFillServiceTexts{.detail = SlotSource::kText1,
                                            .extra = SlotSource::kText3,
                                            .user_text = SlotSource::kText2,
                                            .service = true};
inline constexpr SlotFill kFillApplication{.address = SlotSource::kAddress,
                                           .detail = SlotSource::kText2,
                                           .extra = SlotSource::kText3,
                                           .application = SlotSource::kText1,
                                           .category = SlotSource::kPort};
inline constexpr SlotFill kFillTexts{
    .detail = SlotSource::kText1, .extra = SlotSource::kText3, .user_text = SlotSource::kText2};

// When a popup of a code applies.
enum class PopupMatch : std::uint8_t {
    kAlways,
    kDetailIs,     // the slot's detail is one of the texts of `match`, '|' between them
    kHeadlineIs,   // the slot's headline is `match`
    kApplication,  // the ring marks the slot as an application's (flag bit 1)
};

// One popup of the notifier. The text is a pattern: %a the address, %d the detail, %u the URL
// tail, %h the headline, %t "to" for an outbound alert and "from" for an inbound one.
struct AlertPopup {
    PopupMatch when = PopupMatch::kAlways;
    std::string_view match = {};
    std::uint32_t option = 0;     // the alert option that must be set for it to show (0: none)
    std::string_view title = {};  // empty: the end of the code's popups
    std::string_view text = {};
};
inline constexpr std::size_t kMaxPopups = 3;

struct AlertCode {
    std::uint8_t code = 0;
    std::string_view name = {};  // the type text; empty: "?"
    SlotFill fill = {};
    // The handler hands the slot to the notifier's side, which completes its texts (the log line
    // carries them too) and posts it to the notifier's alert ring when to_ring holds.
    bool to_notifier = true;
    bool to_ring = true;
    bool to_log = true;  // while the adapter logs alerts
    // The notifier's side completes the slot (application, headline, category, names); false:
    // the slot goes on as the handler filled it.
    bool completed = true;
    // The headline the notifier's side gives every alert of the code (empty: none, or one that
    // depends on the rule's kind and the detail).
    std::string_view headline = {};
    // The alert options of which one must be set for the notifier to show the code (0: none
    // filters it).
    std::uint32_t options = 0;
    // The first popup whose match holds decides: shown when its option is set (or it has none),
    // else the alert is not shown. No popup holds: not shown.
    AlertPopup popups[kMaxPopups] = {};
};

inline constexpr AlertPopup kPortPopup{
    .option = kOptionPort, .title = "Blocked Port", .text = "Blocked restricted port %d %t %a"};
inline constexpr AlertPopup kApplicationPopup{.when = PopupMatch::kApplication,
                                              .option = kOptionApplication,
                                              .title = "Blocked Application",
                                              .text = "Blocked access %t %a:%d"};

// clang-format off
inline constexpr AlertCode kAlertCodes[] = {
    {.code = 1, .name = "Port threshold reached", .fill = kFillValue},
    {.code = 2, .name = "Filter threshold reached", .fill = kFillValueHex},
    // The driver's activity table is ready: the service archives it and reports nothing.
    {.code = kAlertActivityUpload, .name = "Activity records upload", .to_notifier = false,
     .to_log = false},
    {.code = 5, .name = "Host address blocked", .fill = kFillAddress, .options = kOptionAddress,
     .popups = {{.title = "Blocked Host", .text = "Blocked restricted address %a"}}},
    {.code = 6, .name = "Network domain blocked", .fill = kFillAddress, .options = kOptionDomain,
     .popups = {{.title = "Blocked Network", .text = "Blocked restricted network %a"}}},
    {.code = 7, .name = "Site blocked", .fill = kFillAddress, .options = kOptionWebSite,
     .popups = {{.title = "Blocked Site", .text = "Blocked restricted site %d"}}},
    {.code = 8, .name = "Restricted content", .fill = kFillPage,
     .popups = {{.when = PopupMatch::kDetailIs, .match = "0800", .option = kOptionPing,
                 .title = "Blocked Ping", .text = "Ping blocked from %a"},
                {.when = PopupMatch::kHeadlineIs, .match = "Port scan blocked",
                 .title = "Port Scan", .text = "%h from %a"},
                {.option = kOptionContentBody, .title = "Blocked Content",
                 .text = "Restricted content %d blocked URL %a%u"}}},
    {.code = 9, .name = "Search blocked", .fill = kFillPage, .options = kOptionSearch,
     .popups = {{.title = "Blocked Search", .text = "Search for %d blocked on URL %a%u"}}},
    {.code = 10, .name = "Content erased", .fill = kFillPage, .options = kOptionContentErase,
     .popups = {{.title = "Erased Content", .text = "Content %d erased on page %a"}}},
    {.code = 11, .name = "Content warning", .fill = kFillPage,
     .options = kOptionContentDescription,
     .popups = {{.title = "Blocked Content", .text = "Content description %d blocked URL %a%u"}}},
    {.code = 12, .name = "Restricted PICS rating", .fill = kFillPage, .options = kOptionPicsLabels,
     .popups = {{.title = "Blocked Rating", .text = "Content rating %d blocked URL %a%u"}}},
    {.code = 13, .name = "Restricted port", .fill = kFillAddress,
     .popups = {{.when = PopupMatch::kDetailIs, .match = "137|138|139",
                 .option = kOptionFileSharing, .title = "Blocked File Access",
                 .text = "Blocked restricted port %d %t %a"},
                kApplicationPopup,
                kPortPopup}},
    {.code = 14, .name = "Incoming connection blocked", .fill = kFillAddress,
     .options = kOptionInboundConnections,
     .popups = {{.title = "Blocked Connection",
                 .text = "Blocked incoming connection on port %d from %a"}}},
    {.code = 15, .name = "Driver exception", .fill = kFillAddress, .completed = false},
    {.code = kAlertDnsCacheOptimization, .name = "DNS cache optimization", .fill = kFillService,
     .to_notifier = false},
    {.code = kAlertDnsCacheFlush, .name = "DNS cache flush", .fill = kFillService,
     .to_notifier = false},
    {.code = 18, .name = "Restricted file transfer", .fill = kFillPage,
     .popups = {{.title = "FTP blocked", .text = "FTP blocked to %a"}}},
    {.code = 19, .name = "Restricted protocol", .fill = kFillAddress, .options = kOptionProtocol,
     .popups = {{.title = "Blocked Protocol", .text = "Blocked restricted protocol %d %t %a"}}},
    {.code = kAlertDriverWarning, .name = "Driver warning", .fill = kFillDriverWarning,
     .completed = false},
    {.code = 21, .name = "Restricted application port", .fill = kFillAddressPort,
     .popups = {{.title = "Blocked Application",
                 .text = "Blocked restricted application using site %a"}}},
    {.code = 22, .name = "HTTP file type blocked", .fill = kFillPage,
     .popups = {{.title = "HTTP file type blocked", .text = "File type '%d' blocked for %a"}}},
    {.code = 23, .name = "HTTP content type blocked", .fill = kFillPage,
     .popups = {{.title = "HTTP content type blocked",
                 .text = "Content type '%d' blocked for %a"}}},
    {.code = 24, .name = "Disarm attachment", .fill = kFillPage,
     .headline = "Disarmed unsafe attachment",
     .popups = {{.title = "Unsafe attachment",
                 .text = "Disarmed unsafe attachment transfer to %a"}}},
    {.code = 25, .name = "Restricted transfer length", .fill = kFillPage,
     .headline = "Transfer size restriction",
     .popups = {{.title = "Transfer size", .text = "Restricted transfer size from %a"}}},
    {.code = 26, .name = "Threshold reached", .fill = kFillPage},
    {.code = 27, .name = "Active code blocked", .fill = kFillActiveCode,
     .headline = "Active code blocked",
     .popups = {{.title = "Active code blocked", .text = "Active code blocked from page %a%u"}}},
    {.code = 28, .name = "Fragmented datagram blocked", .fill = kFillPage},
    {.code = 29, .name = "Virus blocked", .fill = kFillPage},
    {.code = 175, .name = "Recording log file full"},
    {.code = 176, .name = "Alert log file full"},
    {.code = 178, .name = "Abnormal service termination"},
    // The driver's word that the adapter has a new address (the value).
    {.code = kAlertAddressAssigned, .to_notifier = false, .to_log = false},
    // DNS answers for the host-name cache.
    {.code = kAlertDnsRecord, .to_notifier = false, .to_log = false},
    {.code = kAlertDnsRecordSecond, .to_notifier = false, .to_log = false},
    // The adapter goes away: the service unbinds it.
    {.code = kAlertUnbind, .to_notifier = false, .to_log = false},
    {.code = 210, .name = "Service exception", .fill = kFillServiceTexts, .completed = false},
    {.code = kAlertServiceWarning, .name = "Service warning", .fill = kFillServiceTexts,
     .completed = false},
    {.code = 212, .name = "Service information", .fill = kFillServiceTexts, .completed = false},
    {.code = kAlertApplication, .fill = kFillApplication, .popups = {kApplicationPopup}},
    // The trust prompts show these; the ring does not carry them.
    {.code = 215, .name = "Application component trust", .fill = kFillApplication,
     .to_ring = false},
    {.code = 216, .name = "Application parent trust", .fill = kFillApplication, .to_ring = false},
    {.code = 217, .name = "Application intrusion trust", .fill = kFillApplication},
    {.code = kAlertNetworkAdmission, .name = "Network admission policy violation",
     .fill = kFillTexts,
     .popups = {{.title = "Network Admission Policy",
                 .text = "Please visit %a for required patches and updates"}}},
};
// clang-format on

inline constexpr AlertCode kUnlistedAlert{};

// The row of a code (kUnlistedAlert for a code without one).
[[nodiscard]] constexpr const AlertCode& AlertCodeRow(std::uint32_t code) {
    for (const AlertCode& row : kAlertCodes) {
        if (row.code == code) return row;
    }
    return kUnlistedAlert;
}

namespace internal {
constexpr bool RowsAscend() {
    return std::adjacent_find(std::begin(kAlertCodes), std::end(kAlertCodes),
                              [](const AlertCode& a, const AlertCode& b) {
                                  return a.code >= b.code;
                              }) == std::end(kAlertCodes);
}
constexpr bool ServiceFillsKeepTheCategory() {
    for (const AlertCode& row : kAlertCodes) {
        if (row.fill.service && row.fill.category != SlotSource::kKeep) return false;
    }
    return true;
}
constexpr bool PopupPatternsAreKnown() {
    for (const AlertCode& row : kAlertCodes) {
        bool ended = false;
        for (const AlertPopup& popup : row.popups) {
            if (popup.title.empty()) {
                ended = true;
                continue;
            }
            if (ended) return false;  // a popup after the end is never reached
            const std::string_view text = popup.text;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] != '%') continue;
                if (++i == text.size() || std::string_view("aduht").find(text[i]) == text.npos) {
                    return false;
                }
            }
        }
    }
    return true;
}
}  // namespace internal

static_assert(internal::RowsAscend(), "one row per code, in order of code");
static_assert(internal::ServiceFillsKeepTheCategory(),
              "a service alert's category is the service's");
static_assert(internal::PopupPatternsAreKnown(), "popups in a row, patterns of %a %d %u %h %t");
static_assert(AlertCodeRow(4).name.empty() && AlertCodeRow(4).to_notifier &&
              AlertCodeRow(4).to_log);

}  // namespace nfx::host
