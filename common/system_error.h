#pragma once
// System error codes as text for log and trace lines. Any thread may call these; they keep no
// state.

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace nfx::common {

// The message text of a status code as one line: the system's text (network messages, codes 2100
// to 2999, included) with every line end (CR or LF) replaced by a blank, so a line that embeds it
// stays one line. The text's inserts "%1" to "%9" take inserts[0] to inserts[8]; an insert with no
// value is removed together with one blank beside it ("The path %1 could not be found." -> "The
// path could not be found."). A code without a message gives an empty text.
[[nodiscard]] std::string FormatSystemError(platform::Status code,
                                            std::initializer_list<std::string_view> inserts = {});

// The text a trace line shows for a status: FormatSystemError without its trailing blanks, or the
// code as "0x%08X" when it has no message.
[[nodiscard]] std::string SystemErrorText(platform::Status code,
                                          std::initializer_list<std::string_view> inserts = {});

}  // namespace nfx::common
