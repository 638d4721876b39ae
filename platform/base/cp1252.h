#pragma once
// The fixed "ANSI" code page of the product: Windows-1252. Used wherever the product converts
// between its 8-bit texts and UTF-16 (compound-file element names, displayed texts) or UTF-8
// (Linux file names and terminals).

#include <optional>
#include <string>
#include <string_view>

namespace nfx::platform {

// Every byte maps to one UTF-16 unit. The five bytes that Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control characters of the same value, as the system's
// own conversion does.
[[nodiscard]] std::u16string Cp1252ToUtf16(std::string_view text);

// nullopt when a unit has no Windows-1252 byte.
[[nodiscard]] std::optional<std::string> Utf16ToCp1252(std::u16string_view text);

// UTF-8 of a Windows-1252 text.
[[nodiscard]] std::string Cp1252ToUtf8(std::string_view text);

// nullopt for invalid UTF-8 or a character without a Windows-1252 byte.
[[nodiscard]] std::optional<std::string> Utf8ToCp1252(std::string_view text);

// UTF-16 <-> UTF-8 (surrogate pairs joined); nullopt for invalid input.
[[nodiscard]] std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
[[nodiscard]] std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace nfx::platform
