#pragma once
// Case-insensitive comparison of the product's 8-bit (Windows-1252) texts: registry key and value
// names, store and stream names, commands, program names. One rule everywhere: ASCII letters and
// the Windows-1252 letters (0xE0-0xFE except 0xF7 fold onto 0xC0-0xDE, and the pairs 0x9A/0x8A,
// 0x9C/0x8C, 0x9E/0x8E, 0xFF/0x9F) compare equal to their upper-case forms; every other byte
// compares only to itself. The comparison does not depend on the C locale. Any thread may call.

#include <cstdint>
#include <string>
#include <string_view>

namespace nfx::platform {

// The upper-case form of one Windows-1252 byte (the byte itself when it is no lower-case letter).
[[nodiscard]] constexpr unsigned char UpperCp1252(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
    switch (c) {
        case 0x9A:
            return 0x8A;  // s caron
        case 0x9C:
            return 0x8C;  // oe
        case 0x9E:
            return 0x8E;  // z caron
        case 0xFF:
            return 0x9F;  // y diaeresis
        default:
            return c;
    }
}

// The Unicode code point of a byte's upper-case form: the unit by which folded texts sort (so
// that, for example, the euro sign 0x80 sorts after every Latin-1 letter).
[[nodiscard]] char16_t FoldedCodePoint(unsigned char c);

// The ASCII lower-case form of a byte: 'A'..'Z' become 'a'..'z', every other byte stays. For
// protocol and file names (host names, extensions, program file names), whatever the locale.
[[nodiscard]] constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with every ASCII letter in its lower-case form.
[[nodiscard]] std::string LowerAscii(std::string_view text);

// True when the texts are equal without regard to case.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);

// True when text begins with prefix without regard to case.
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// <0, 0 or >0 as a sorts before, with or after b: the folded code points compared one by one, a
// text sorting before every longer text it begins.
[[nodiscard]] int CompareNoCase(std::string_view a, std::string_view b);

// The text with every letter in its upper-case form.
[[nodiscard]] std::string UpperCaseCp1252(std::string_view text);

}  // namespace nfx::platform
