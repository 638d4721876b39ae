#pragma once
// Trace lines of the record library, in the product's own words.
#include <cstdio>
#include <string>

#include "common/trace_log.h"
#include "platform/base/status.h"

namespace nfx::storage::internal {

// The message text of a status without its line end ("" for a code without a text: then the
// code in hexadecimal).
inline std::string StatusText(platform::Status status) {
    std::string text = platform::SystemMessageText(status);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", status);
        text = code;
    }
    return text;
}

}  // namespace nfx::storage::internal
