#pragma once
// Little-endian values read and written byte by byte, never by cast, whatever the alignment: the
// byte order of the product's records, control codes and stored values. The caller has checked
// that the bytes are there (a parser of outside bytes reads through a bounded reader such as
// storage/byte_io.h). Pure functions; any thread may call.

#include <cstdint>

namespace nfx::platform {

[[nodiscard]] constexpr std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

[[nodiscard]] constexpr std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

constexpr void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace nfx::platform
