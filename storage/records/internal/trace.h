#pragma once
// Trace lines of the record library, in the product's own words.
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/status.h"

namespace nfx::storage::internal {

// The message text of a status as one line, its inserts filled from `inserts` or removed (the code
// in hexadecimal for a code without a text).
inline std::string StatusText(platform::Status status,
                              std::initializer_list<std::string_view> inserts = {}) {
    return common::SystemErrorText(status, inserts);
}

}  // namespace nfx::storage::internal
