#pragma once
// IPv4 helpers of the address editors: address classes and the table of known subnet masks.
// Addresses and masks are host-order values (a.b.c.d is a << 24 | b << 16 | c << 8 | d). The
// masks are the console's one netmask table (NetmaskTable, /8 to /30), seen here in host order.
//
// Threads: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nfx::editors {

inline constexpr std::uint32_t kClassA = 1;
inline constexpr std::uint32_t kClassB = 2;
inline constexpr std::uint32_t kClassC = 4;
inline constexpr std::uint32_t kClassD = 8;
inline constexpr std::uint32_t kClassE = 16;

// The 23 masks /8 to /30 in host order; index 0, 8 and 16 are the class A, B and C defaults.
[[nodiscard]] const std::array<std::uint32_t, 23>& HostOrderNetmasks();
// The class bit by the address's top bits.
[[nodiscard]] std::uint32_t AddressClass(std::uint32_t address);
// 255.0.0.0 for class A, 255.255.0.0 for class B, 255.255.255.0 for classes C, D and E.
[[nodiscard]] std::uint32_t DefaultNetmask(std::uint32_t address);
// True when the mask is a table mask at or after the class's default.
[[nodiscard]] bool IsMaskValidForClass(std::uint32_t address, std::uint32_t mask);
// True when the mask is one of the 23 table masks.
[[nodiscard]] bool IsKnownNetmask(std::uint32_t mask);
// The host-order value of strict dotted text ("a.b.c.d", each 0 to 255); nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> ParseDottedAddress(std::string_view text);

// What a four-field address control holds: each field empty or a number 0 to 255.
struct AddressFields {
    std::array<std::optional<std::uint8_t>, 4> fields;
    [[nodiscard]] bool blank() const;
    [[nodiscard]] bool complete() const;
    // The host-order value; empty fields count as 0.
    [[nodiscard]] std::uint32_t value() const;
    [[nodiscard]] static AddressFields FromValue(std::uint32_t address);
};

}  // namespace nfx::editors
