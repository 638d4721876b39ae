#pragma once
// The Content Security page without a window: the six content options of the Internet adapter
// group (a flag and a group name each), which of them show checked, when Apply is enabled, and
// what Apply writes into both adapter groups.
//
// Threads: the window thread only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/records/adapter_group.h"

namespace nfx::editors {

// The options in the page's order, with the group type their drop-down list offers.
enum class ContentOption {
    kDisarmMail,       // "Disarm mail", file type groups
    kFiletypesOff,     // "Content Filetypes", file type groups
    kContentScanning,  // "Enable Content Scanning", content type groups
    kEncodingOff,      // "Content Endcoding", web site groups
    kActiveCodeOff,    // "Disable Code", web site groups
    kHideBrowserInfo,  // firewall option 0x20 with "Blk BI Overide Url Group", web site groups
};
inline constexpr std::size_t kContentOptionCount = 6;

// The catalogue's group type of an option's list: 8 file types, 128 content types, else web
// sites.
[[nodiscard]] std::uint32_t ContentOptionGroupType(ContentOption option);
// Whether an option shows a stored flag only when its group is listed (the three "for specified"
// types); the "except for specified sites" options show the flag as stored.
[[nodiscard]] bool ContentOptionNeedsGroup(ContentOption option);

struct ContentOptionValue {
    bool on = false;
    std::string group;  // empty: the lists' empty first entry
    bool operator==(const ContentOptionValue&) const = default;
};
using ContentSecurityValues = std::array<ContentOptionValue, kContentOptionCount>;

// The stored options of a group, as stored.
[[nodiscard]] ContentSecurityValues StoredContentSecurity(const storage::AdapterGroup& group);

// What the page shows, given the names each list holds (its empty entry not included): an option
// that needs a group shows checked only when its stored name is listed; a stored name that is not
// listed shows no choice.
[[nodiscard]] ContentSecurityValues ShownContentSecurity(
    const ContentSecurityValues& stored,
    const std::array<std::vector<std::string>, kContentOptionCount>& listed);

// Apply's state: a flag differs from the stored one, or a checked option's group does.
[[nodiscard]] bool ContentSecurityChanged(const ContentSecurityValues& shown,
                                          const ContentSecurityValues& stored);

// Writes the options into the group: each flag, and its group name when the flag is set (else
// empty). "Erase Code" and its group are left as they are.
void ApplyContentSecurity(const ContentSecurityValues& values, storage::AdapterGroup& group);

}  // namespace nfx::editors
