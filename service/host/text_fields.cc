/*
 * Blanks control characters in text and compares strings without regard to case, one byte at a
 * time.
 */
#include "service/host/text_fields.h"

#include <cctype>

namespace nfx::host {

std::string BlankControlCharacters(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // As unsigned, bytes from 0x80 up stay above 0x20 and are kept.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace nfx::host
