#include "common/system_error.h"

#include <cstddef>
#include <cstdio>

namespace nfx::common {

std::string FormatSystemError(platform::Status code,
                              std::initializer_list<std::string_view> inserts) {
    const std::string text = platform::SystemMessageText(code);
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            line.push_back(' ');
            continue;
        }
        const bool is_insert =
            c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9';
        if (!is_insert) {
            line.push_back(c);
            continue;
        }
        const auto index = static_cast<std::size_t>(text[i + 1] - '1');
        ++i;
        if (index < inserts.size()) {
            line.append(*(inserts.begin() + index));
        } else if (!line.empty() && line.back() == ' ') {
            line.pop_back();  // "path %1 could" -> "path could"
        } else if (i + 1 < text.size() && text[i + 1] == ' ') {
            ++i;  // "%1 could" -> "could"
        }
    }
    return line;
}

std::string SystemErrorText(platform::Status code,
                            std::initializer_list<std::string_view> inserts) {
    std::string text = FormatSystemError(code, inserts);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", code);
        text = hex;
    }
    return text;
}

}  // namespace nfx::common
