#pragma once
// Small text rules of the service host.
//
// Text fields that come from outside the service (driver alert texts, host names, user names) go
// into TAB- and LF-separated report lines; a control character in them would split or forge a
// line. They pass through BlankControlCharacters first.

#include <string>
#include <string_view>

namespace nfx::host {

// The text with every control character (below 0x20, and 0x7F) replaced by a blank.
[[nodiscard]] std::string BlankControlCharacters(std::string_view text);

}  // namespace nfx::host
