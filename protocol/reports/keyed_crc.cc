#include "protocol/reports/keyed_crc.h"

namespace nfx::host {

namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Crc32Mpeg2Update(std::uint32_t reg, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) reg = (reg << 8) ^ kTable[((reg >> 24) ^ b) & 0xFFu];
    return reg;
}

std::uint32_t BuildSecureLineCRC(std::string_view text, const CrcKeys& keys) {
    const std::uint32_t reg = Crc32Mpeg2Update(
        kCrcInitial, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return Crc32Mpeg2Update(reg, keys.line);
}

std::uint32_t BuildSecureByteStreamCRC(std::array<std::uint8_t, 4>& out,
                                       std::span<const std::uint8_t> bytes, std::uint32_t kind,
                                       const CrcKeys& keys) {
    if (kind < 1 || kind > 4) return kBadStreamKind;
    const std::uint32_t reg =
        Crc32Mpeg2Update(Crc32Mpeg2Update(kCrcInitial, bytes), keys.stream[kind - 1]);
    out = {static_cast<std::uint8_t>(reg >> 24), static_cast<std::uint8_t>(reg >> 16),
           static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
    return 0;
}

}  // namespace nfx::host
