#include "protocol/reports/keyed_crc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace nfx::host {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CrcKeys TestKeys() {
    CrcKeys keys;
    for (std::size_t i = 0; i < 16; ++i) {
        keys.line[i] = static_cast<std::uint8_t>(0xA0 + i);
        for (std::size_t k = 0; k < 4; ++k) {
            keys.stream[k][i] = static_cast<std::uint8_t>(k * 0x31 + i * 7 + 1);
        }
    }
    return keys;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char buf[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// CRC-32/MPEG-2 of the bytes as python3-crcmod computes it; nullopt when crcmod is missing.
std::optional<std::uint32_t> ReferenceCrc(const std::vector<std::uint8_t>& data) {
    const std::string command = std::string(NFX_SYSTEM_PYTHON) +
                                " -c \"import crcmod.predefined,sys; "
                                "f=crcmod.predefined.mkCrcFun('crc-32-mpeg'); "
                                "print(f(bytes.fromhex(sys.argv[1])))\" " +
                                (data.empty() ? std::string("''") : Hex(data)) + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    unsigned long value = 0;
    const int n = std::fscanf(p, "%lu", &value);
    if (::pclose(p) != 0 || n != 1) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

TEST(KeyedCrc, CheckValueOfCrc32Mpeg2) {
    EXPECT_EQ(Crc32Mpeg2Update(kCrcInitial, Bytes("123456789")), 0x0376E6E7u);
}

TEST(KeyedCrc, LineAndStreamCrcEqualIndependentReference) {
    const CrcKeys keys = TestKeys();
    const std::string texts[] = {"", "123456789",
                                 "03/05/2004 08:14:49\tBlocked\t192.168.0.1\twww.example.com"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<std::uint8_t> data(text.begin(), text.end());
        data.insert(data.end(), keys.line.begin(), keys.line.end());
        const std::optional<std::uint32_t> reference = ReferenceCrc(data);
        if (!reference) GTEST_SKIP() << "python3-crcmod is not installed (tools/setup installs it)";
        EXPECT_EQ(BuildSecureLineCRC(text, keys), *reference);

        for (std::uint32_t kind = 1; kind <= 4; ++kind) {
            std::vector<std::uint8_t> sdata(text.begin(), text.end());
            sdata.insert(sdata.end(), keys.stream[kind - 1].begin(), keys.stream[kind - 1].end());
            const std::uint32_t ref = *ReferenceCrc(sdata);
            std::array<std::uint8_t, 4> out{};
            ASSERT_EQ(BuildSecureByteStreamCRC(out, Bytes(text), kind, keys), 0u);
            // Stored most significant byte first.
            EXPECT_EQ(
                out, (std::array<std::uint8_t, 4>{
                         static_cast<std::uint8_t>(ref >> 24), static_cast<std::uint8_t>(ref >> 16),
                         static_cast<std::uint8_t>(ref >> 8), static_cast<std::uint8_t>(ref)}));
        }
    }
}

TEST(KeyedCrc, KeyChangesTheChecksum) {
    CrcKeys keys = TestKeys();
    const std::uint32_t before = BuildSecureLineCRC("line", keys);
    keys.line[15] ^= 1;
    EXPECT_NE(BuildSecureLineCRC("line", keys), before);
}

TEST(KeyedCrc, UnknownStreamKindIsRefused) {
    const CrcKeys keys = TestKeys();
    std::array<std::uint8_t, 4> out{1, 2, 3, 4};
    EXPECT_EQ(BuildSecureByteStreamCRC(out, Bytes("x"), 5, keys), kBadStreamKind);
    EXPECT_EQ(BuildSecureByteStreamCRC(out, Bytes("x"), 0, keys), kBadStreamKind);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace nfx::host
