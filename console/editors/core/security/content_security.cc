/*
 * Carries six content options between an adapter group's fields and the page. The stored values
 * are read first, reduced to what the lists can show, compared with the stored ones to decide on
 * Apply, and written back into a group. The value arrays are indexed by the numeric value of
 * ContentOption, so the enum's order and kContentOptionCount must stay in step.
 */
#include "console/editors/core/security/content_security.h"

#include <algorithm>

#include "console/editors/core/groups/group_catalog.h"

namespace nfx::editors {

namespace {

// Both pointers lead into the group given to Fields and are valid only while that group lives.
struct OptionFields {
    std::uint8_t* flag;  // nullptr: the firewall option bit
    std::string* group;
};

// The browser option has no byte flag, so it leaves the switch and returns nullptr; callers then
// use hide_browser_information. An enumerator added without a case of its own would end there too.
OptionFields Fields(storage::AdapterGroup& group, ContentOption option) {
    switch (option) {
        case ContentOption::kDisarmMail:
            return {&group.disarm_mail, &group.disarm_mail_group};
        case ContentOption::kFiletypesOff:
            return {&group.content_filetypes_off, &group.content_filetypes_group};
        case ContentOption::kContentScanning:
            return {&group.content_scanning, &group.content_scanning_group};
        case ContentOption::kEncodingOff:
            return {&group.content_encoding_off, &group.content_encoding_group};
        case ContentOption::kActiveCodeOff:
            return {&group.active_code_off, &group.active_code_group};
        case ContentOption::kHideBrowserInfo:
            break;
    }
    return {nullptr, &group.browser_information_exception_group};
}

}  // namespace

std::uint32_t ContentOptionGroupType(ContentOption option) {
    switch (option) {
        case ContentOption::kDisarmMail:
        case ContentOption::kFiletypesOff:
            return kTypeFileType;
        case ContentOption::kContentScanning:
            return kTypeContentType;
        default:
            return kTypeWebSite;
    }
}

bool ContentOptionNeedsGroup(ContentOption option) {
    return option == ContentOption::kDisarmMail || option == ContentOption::kFiletypesOff ||
           option == ContentOption::kContentScanning;
}

ContentSecurityValues StoredContentSecurity(const storage::AdapterGroup& group) {
    ContentSecurityValues values;
    storage::AdapterGroup copy = group;  // the fields are found through one map for both ways
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        const OptionFields fields = Fields(copy, static_cast<ContentOption>(i));
        values[i].on = fields.flag != nullptr ? *fields.flag != 0 : group.hide_browser_information;
        values[i].group = *fields.group;
    }
    return values;
}

ContentSecurityValues ShownContentSecurity(
    const ContentSecurityValues& stored,
    const std::array<std::vector<std::string>, kContentOptionCount>& listed) {
    ContentSecurityValues shown;
    // For an option stored as on with a name missing from its list, kDisarmMail shows off and
    // kEncodingOff stays on, both with an empty group. Either way the result differs from the
    // stored values, so ContentSecurityChanged reports a change before the user touches anything.
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        const bool is_listed =
            !stored[i].group.empty() &&
            std::find(listed[i].begin(), listed[i].end(), stored[i].group) != listed[i].end();
        shown[i].group = is_listed ? stored[i].group : std::string();
        shown[i].on = ContentOptionNeedsGroup(static_cast<ContentOption>(i))
                          ? stored[i].on && is_listed
                          : stored[i].on;
    }
    return shown;
}

bool ContentSecurityChanged(const ContentSecurityValues& shown,
                            const ContentSecurityValues& stored) {
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        if (shown[i].on != stored[i].on) return true;
        // The group of an unchecked option is ignored, since Apply would store an empty name for
        // it in any case.
        if (shown[i].on && shown[i].group != stored[i].group) return true;
    }
    return false;
}

void ApplyContentSecurity(const ContentSecurityValues& values, storage::AdapterGroup& group) {
    for (std::size_t i = 0; i < kContentOptionCount; ++i) {
        const OptionFields fields = Fields(group, static_cast<ContentOption>(i));
        if (fields.flag != nullptr) {
            *fields.flag = values[i].on ? 1 : 0;
        } else {
            group.hide_browser_information = values[i].on;
        }
        *fields.group = values[i].on ? values[i].group : std::string();
    }
}

}  // namespace nfx::editors
