#pragma once
// Keyed CRC-32 of the service's own report lines and sealed streams.
//
// The checksum is CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, initial
// register 0xFFFFFFFF, no reflection, no final XOR) over the data followed by a 16-byte key. It is
// tamper evidence, not protection: it shows that a line or stream was edited by hand or damaged by
// someone who does not know the key, but anyone who can read the keys (the service and the
// console, which hold them as settings readable by administrators only) can recompute it, and the
// CRC itself is linear, so it must never be relied on against a determined attacker.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace nfx::host {

using CrcKey = std::array<std::uint8_t, 16>;

// The five keys: one for text lines and one for each byte-stream kind 1 to 4.
struct CrcKeys {
    CrcKey line{};
    std::array<CrcKey, 4> stream{};
};

inline constexpr std::uint32_t kCrcInitial = 0xFFFFFFFFu;

// The register after feeding bytes into register, one table lookup per byte.
[[nodiscard]] std::uint32_t Crc32Mpeg2Update(std::uint32_t reg,
                                             std::span<const std::uint8_t> bytes);

// The register after the text's bytes and the 16 bytes of the line key; callers write it as
// "%08X".
[[nodiscard]] std::uint32_t BuildSecureLineCRC(std::string_view text, const CrcKeys& keys);

// Result of BuildSecureByteStreamCRC for a kind other than 1 to 4.
inline constexpr std::uint32_t kBadStreamKind = 8;
// The stream kind the service uses for its sealed streams.
inline constexpr std::uint32_t kServiceStreamKind = 3;

// Computes the register after the bytes and the 16 bytes of the kind's key and stores it into out
// most significant byte first; returns 0. A kind other than 1 to 4 returns kBadStreamKind and
// leaves out unchanged.
[[nodiscard]] std::uint32_t BuildSecureByteStreamCRC(std::array<std::uint8_t, 4>& out,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::uint32_t kind, const CrcKeys& keys);

}  // namespace nfx::host
