#pragma once
// The marking code of a traffic rule: a Differentiated Services code point (class selectors and
// assured-forwarding classes by name) or an IPv4 type-of-service byte (precedence in the top three
// bits, type-of-service bits below).
//
// Threads: any.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nfx::editors {

struct MarkingName {
    std::string_view name;
    std::uint8_t value;
};

[[nodiscard]] std::span<const MarkingName> CodePointNames();   // "Default" 0 .. "CS4" 32
[[nodiscard]] std::span<const MarkingName> PrecedenceNames();  // "Routine" 0 .. 7
[[nodiscard]] std::span<const MarkingName> TosBitNames();      // "Delay" 16 .. "MBZ" 1

inline constexpr std::string_view kInvalidDscpText = "Invalid DSCP value!";
inline constexpr std::string_view kInvalidCosText = "Invalid COS value!";

// A code point from the list's text: a name of the table, or exactly two decimal digits from 00 to
// 64. nullopt for anything else.
[[nodiscard]] std::optional<std::uint8_t> CodePointFromText(std::string_view text);

// A type-of-service byte: the precedence (a name of the table, or one digit 0 to 7) shifted left
// by 5, or-ed with the checked bits. nullopt for a precedence of neither form.
[[nodiscard]] std::optional<std::uint8_t> TosCodeFromText(std::string_view precedence,
                                                          std::uint8_t checked_bits);

}  // namespace nfx::editors
