/*
 * Turns an alert slot into popup words and applies the user's option bits. FormatAlertText looks
 * up the table row for the type that AlertShowType gives, walks its popups in order, lets Matches
 * pick one and has Expand fill in the text. AlertOptionsFromChecks builds the kind of bit mask
 * that FormatAlertText takes as options. No state is kept between calls.
 */
#include "tray/core/alert_text.h"

#include <cstdio>

#include "protocol/reports/alert_codes.h"

namespace nfx::tray {
namespace {

using host::FieldView;

bool Has(std::uint32_t options, std::uint32_t bit) { return (options & bit) != 0; }

bool Matches(const host::AlertPopup& popup, const host::AlertSlot& slot) {
    switch (popup.when) {
        case host::PopupMatch::kAlways:
            return true;
        case host::PopupMatch::kDetailIs: {
            const std::string_view detail = FieldView(slot.detail);
            std::string_view rest = popup.match;
            // The match text is a list split at bars: for "a|b", "a" is compared first, then "b"
            // remains. With no bar left, substr takes the whole rest, so the last entry is still
            // compared before the loop gives up.
            while (true) {
                const std::size_t bar = rest.find('|');
                if (rest.substr(0, bar) == detail) return true;
                if (bar == std::string_view::npos) return false;
                rest.remove_prefix(bar + 1);
            }
        }
        case host::PopupMatch::kHeadlineIs:
            return FieldView(slot.headline) == popup.match;
        case host::PopupMatch::kApplication:
            return slot.application_flag != 0;
    }
    return false;
}

// The popup's text pattern with the slot's fields in place of %a, %d, %u, %h and %t.
std::string Expand(std::string_view pattern, const host::AlertSlot& slot) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'a':
                out += FieldView(slot.address);
                break;
            case 'd':
                out += FieldView(slot.detail);
                break;
            case 'u':
                out += FieldView(slot.url_tail);
                break;
            case 'h':
                out += FieldView(slot.headline);
                break;
            case 't':
                out += slot.direction != 0 ? "to" : "from";
                break;
            default:
                // An unknown letter stands for itself and loses its percent sign, so "%%" yields
                // "%".
                out += pattern[i];
                break;
        }
    }
    return out;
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
    const std::uint32_t options = host::AlertCodeRow(type).options;
    if (options == 0) return std::nullopt;
    return options;
}

std::uint8_t AlertShowType(const host::AlertSlot& slot) {
    const std::uint16_t flags = slot.flags;
    return (flags & 0x2u) != 0 ? kAlertTypeApplication : slot.code;
}

AlertText FormatAlertText(const host::AlertSlot& slot, std::uint32_t options) {
    AlertText out;
    for (const host::AlertPopup& popup : host::AlertCodeRow(AlertShowType(slot)).popups) {
        if (popup.title.empty()) break;
        if (!Matches(popup, slot)) continue;
        if (popup.option == 0 || Has(options, popup.option)) {
            out = {std::string(popup.title), Expand(popup.text, slot)};
        }
        // The first match decides even when its option is off: a filtered ping (code 8, detail
        // "0800") stays hidden instead of falling through to the content popup of the same code.
        break;
    }
    // Returning here keeps a hidden alert's text empty too; the file name prefix below would
    // otherwise fill it.
    if (out.title.empty()) return {};
    const std::string_view path = FieldView(slot.application);
    if (!path.empty()) {
        const std::size_t slash = path.find_last_of("\\/");
        const std::string_view file =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        out.text = std::string(file) + ": " + out.text;
    }
    return out;
}

}  // namespace nfx::tray
