/*
 * Compares and converts Windows-1252 text byte by byte, without regard to case. Equality works on
 * the upper-cased bytes alone, while ordering goes through a table of UTF-16 units, because byte
 * order and code point order differ for bytes 0x80 to 0x9F.
 */
#include "platform/base/case_fold.h"

#include <array>

#include "platform/base/cp1252.h"

namespace nfx::platform {

namespace {

const std::array<char16_t, 256>& FoldTable() {
    // Filled on the first call; the language makes this initialisation thread-safe, so concurrent
    // first callers share one finished table.
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            const char upper = static_cast<char>(UpperCp1252(static_cast<unsigned char>(b)));
            t[b] = Cp1252ToUtf16(std::string_view(&upper, 1)).at(0);
        }
        return t;
    }();
    return table;
}

}  // namespace

char16_t FoldedCodePoint(unsigned char c) { return FoldTable()[c]; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperCp1252(static_cast<unsigned char>(a[i])) !=
            UpperCp1252(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first, so substr yields exactly the prefix's length; an empty prefix
    // matches every text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int CompareNoCase(std::string_view a, std::string_view b) {
    const auto& table = FoldTable();
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        // Without the cast, bytes from 0x80 up would become negative indexes where char is signed.
        const char16_t x = table[static_cast<unsigned char>(a[i])];
        const char16_t y = table[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string UpperCaseCp1252(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(UpperCp1252(static_cast<unsigned char>(c)));
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

}  // namespace nfx::platform
