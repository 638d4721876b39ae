/*
 * Translates marking text into the one-byte code a rule stores, using three constant name tables
 * that the accessors also hand out. CodePointFromText and TosCodeFromText both try a table by name
 * first and fall back to plain digits, and both answer nullopt when neither form fits. The tables
 * are compile-time constants, so the functions share no changing state and need no order of calls.
 */
#include "console/editors/core/traffic/packet_marking.h"

namespace nfx::editors {

namespace {

constexpr MarkingName kCodePoints[] = {{"Default", 0}, {"CS1", 8},  {"AF11", 10}, {"AF12", 12},
                                       {"AF13", 14},   {"CS2", 16}, {"AF21", 18}, {"AF22", 20},
                                       {"AF23", 22},   {"CS3", 24}, {"AF31", 26}, {"AF32", 28},
                                       {"AF33", 30},   {"CS4", 32}};
constexpr MarkingName kPrecedences[] = {
    {"Routine", 0},        {"Priority", 1}, {"Immediate", 2},        {"Flash", 3},
    {"Flash Override", 4}, {"Critical", 5}, {"Internet Control", 6}, {"Network Control", 7}};
constexpr MarkingName kTosBits[] = {
    {"Delay", 16}, {"Throughput", 8}, {"Reliability", 4}, {"Cost", 2}, {"MBZ", 1}};

// The comparison is exact, case included: "CS1" gives 8, "cs1" gives nothing.
std::optional<std::uint8_t> Lookup(std::span<const MarkingName> table, std::string_view text) {
    for (const MarkingName& entry : table) {
        if (entry.name == text) return entry.value;
    }
    return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The spans view static tables, so callers may keep them.
std::span<const MarkingName> CodePointNames() { return kCodePoints; }
std::span<const MarkingName> PrecedenceNames() { return kPrecedences; }
std::span<const MarkingName> TosBitNames() { return kTosBits; }

std::optional<std::uint8_t> CodePointFromText(std::string_view text) {
    if (const auto named = Lookup(kCodePoints, text)) return named;
    if (text.size() != 2 || !IsDigit(text[0]) || !IsDigit(text[1])) return std::nullopt;
    const int value = (text[0] - '0') * 10 + (text[1] - '0');
    if (value > 64) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> TosCodeFromText(std::string_view precedence,
                                            std::uint8_t checked_bits) {
    std::optional<std::uint8_t> value = Lookup(kPrecedences, precedence);
    if (!value && precedence.size() == 1 && precedence[0] >= '0' && precedence[0] <= '7') {
        value = static_cast<std::uint8_t>(precedence[0] - '0');
    }
    if (!value) return std::nullopt;
    // The mask keeps stray high bits of checked_bits out of the precedence. "Flash" with bits 0x18
    // gives 3 << 5 | 24, which is 120.
    return static_cast<std::uint8_t>(*value << 5 | (checked_bits & 0x1F));
}

}  // namespace nfx::editors
