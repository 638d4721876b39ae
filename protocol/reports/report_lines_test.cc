#include "protocol/reports/report_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nfx::host {
namespace {

CrcKeys TestKeys() {
    CrcKeys keys;
    for (std::size_t i = 0; i < 16; ++i) keys.line[i] = static_cast<std::uint8_t>(0x5A ^ (i * 13));
    return keys;
}

// CRC-32/MPEG-2 of text and the line key as python3-crcmod computes it (nullopt without it).
std::optional<std::uint32_t> ReferenceLineCrc(const std::string& text, const CrcKeys& keys) {
    std::string hex;
    char byte[3];
    for (const char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
        hex += byte;
    }
    for (const std::uint8_t k : keys.line) {
        std::snprintf(byte, sizeof byte, "%02x", k);
        hex += byte;
    }
    const std::string command = std::string(NFX_SYSTEM_PYTHON) +
                                " -c \"import crcmod.predefined,sys; "
                                "f=crcmod.predefined.mkCrcFun('crc-32-mpeg'); "
                                "print(f(bytes.fromhex(sys.argv[1])))\" " +
                                hex + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    unsigned long value = 0;
    const bool read = std::fscanf(p, "%lu", &value) == 1;
    ::pclose(p);
    if (!read) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

AlertSlot SampleSlot() {
    AlertSlot slot{};
    slot.month = 3;
    slot.day = 5;
    slot.year = 2026;
    slot.hour = 14;
    slot.minute = 7;
    slot.second = 9;
    slot.user_id = 1000;
    slot.code = 5;
    slot.flags = 0x0002;
    SetField(slot.headline, "Host address blocked");
    SetField(slot.address, "192.168.1.20");
    SetField(slot.detail, "blocked hosts");
    SetField(slot.url_tail, "/index.html");
    SetField(slot.user_text, "alice");
    SetField(slot.category, "Internet Security");
    SetField(slot.mac, "00-11-22-33-44-55");
    return slot;
}

// The type texts of codes the alert handler never fills a slot for, and of codes beyond a byte.
TEST(ReportLines, TypeTextsOfCodesWithoutASlot) {
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {3, "Activity records upload"},
        {202, "?"},
        {209, "?"},
        {213, "?"},
        {255, "?"},
        {256 + 5, "?"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(AlertTypeText(code), text) << code;
}

TEST(ReportLines, AlertLineIsTheHandWrittenLineSealedWithTheReferenceCrc) {
    // Written by hand from the line layout: date, time, user id in hex, code, headline, address,
    // URL tail, extra, detail, user, application, category, flags in hex, MAC, each TAB-ended.
    const std::string expected =
        "03/05/2026\t14:07:09\t000003E8\t05\tHost address blocked\t192.168.1.20\t/index.html\t"
        "\tblocked hosts\talice\t\tInternet Security\t0002\t00-11-22-33-44-55\t";
    const std::string text = AlertLineText(SampleSlot());
    ASSERT_EQ(text, expected);
    const auto sealed = SealReportLine(text, TestKeys());
    ASSERT_TRUE(sealed);
    const auto reference = ReferenceLineCrc(expected, TestKeys());
    if (!reference) GTEST_SKIP() << "python3-crcmod is not installed (tools/setup installs it)";
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X\n", *reference);
    EXPECT_EQ(sealed->text, expected + crc);
    EXPECT_EQ(sealed->crc, *reference);
}

TEST(ReportLines, ActivityLineFieldsAndStateNames) {
    NfxActivityRecord record{};
    record.first_port = 51000;
    record.second_port = 443;
    record.protocol = 6;
    record.first_bytes = 1234567890123ull;
    record.second_bytes = 42;
    const std::uint8_t start[9] = {12, 31, 0xEA, 0x07, 23, 59, 58, 0xE7, 0x03};  // 2026, 999 ms
    const std::uint8_t end[9] = {1, 1, 0xEB, 0x07, 0, 0, 1, 5, 0};
    std::memcpy(record.start_time, start, 9);
    std::memcpy(record.end_time, end, 9);
    record.tcp_state = 9;
    record.connection_word = 0xBEEF;
    SetField(record.first_name, "PC1");
    SetField(record.second_name, "example.org");
    SetField(record.user_name, "alice");
    SetField(record.application, "/usr/bin/curl");
    SetField(record.mac_text, "00-11-22-33-44-55");
    EXPECT_EQ(
        ActivityLineText(record),
        "PC1\t51000\texample.org\t443\t6\t12/31/2026\t23:59:58:999\t01/01/2027\t00:00:01:005\t"
        "1234567890123\t42\tESTABLISHED\t0000BEEF\talice\t/usr/bin/curl\t00-11-22-33-44-55\t");

    const struct {
        std::uint32_t protocol, state;
        std::string_view name;
    } states[] = {{6, 0, "LISTENING"}, {6, 10, "CLOSED"}, {6, 11, "ERROR"},
                  {6, 255, "ERROR"},   {17, 9, "CLOSED"}, {1, 0, "CLOSED"}};
    for (const auto& c : states) EXPECT_EQ(TcpStateName(c.protocol, c.state), c.name);
}

TEST(ReportLines, ControlCharactersFromTheWireCannotSplitALine) {
    AlertSlot slot = SampleSlot();
    SetField(slot.url_tail, "/a\tb\nc\rd\x7f");
    const auto sealed = SealReportLine(AlertLineText(slot), TestKeys());
    ASSERT_TRUE(sealed);
    std::string line = sealed->text;
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const ReportLineFields split =
        SplitReportLine(line, kAlertLineFields, kAlertLineFields, TestKeys());
    ASSERT_EQ(split.error, "");
    EXPECT_EQ(split.fields[6], "/a b c d ");
}

TEST(ReportLines, SplitterRefusesDamagedLines) {
    const CrcKeys keys = TestKeys();
    std::string good = SealReportLine(AlertLineText(SampleSlot()), keys)->text;
    good.pop_back();
    std::string lower = good;
    for (std::size_t i = lower.size() - 8; i < lower.size(); ++i) {
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    std::string edited = good;
    edited[3] = '6';
    const std::string short_line = good.substr(good.find('\t') + 1);
    const struct {
        const char* name;
        std::string line;
        std::string error;
    } cases[] = {
        {"sealed line", good, ""},
        {"checksum in lower case", lower, ""},
        {"edited field", edited, "checksum mismatch"},
        {"a field less", short_line, "wrong field count"},
        {"empty", "", "empty line"},
        {"no TAB", "00000000", "wrong field count"},
        {"checksum cut", good.substr(0, good.size() - 1), "checksum mismatch"},
        {"too long", std::string(5000, 'a') + "\t00000000", "line too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportLineFields split =
            SplitReportLine(c.line, kAlertLineFields, kAlertLineFields, keys);
        EXPECT_EQ(split.error, c.error);
        EXPECT_EQ(split.fields.size(), c.error.empty() ? kAlertLineFields : 0u);
    }
}

TEST(ReportLines, LineOverTheLimitIsNotSealed) {
    EXPECT_FALSE(SealReportLine(std::string(kMaxReportLine - 8, 'x'), TestKeys()));
    const auto longest = SealReportLine(std::string(kMaxReportLine - 9, 'x'), TestKeys());
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->text.size(), kMaxReportLine);
}

TEST(ReportLines, DateKeysOfReportStreamNames) {
    const struct {
        const char* name;
        std::optional<std::string> key;
    } cases[] = {
        {"al000003e8~01~03052026.log", "20260305"},   {"cr000003e8~0a~12312025.log", "20251231"},
        {"ml000003e8~01.log", std::nullopt},          {"al000003e8~01~0305202x.log", std::nullopt},
        {"~al000003e8~01~03052026.lo", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportStreamDateKey(c.name), c.key);
    }
}

TEST(AlertRingLayout, HostileWriteIndicesRestartTheRingAtSlotOne) {
    const struct {
        std::uint8_t stored;
        std::uint8_t written;
    } cases[] = {{0, 1}, {1, 2}, {24, 25}, {25, 1}, {26, 1}, {255, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stored));
        std::vector<std::byte> share(kAlertShareBytes);
        share[kRingWriteIndexOffset] = std::byte{c.stored};
        AlertSlot slot = SampleSlot();
        slot.tick = 77;
        EXPECT_EQ(WriteRingSlot(share, slot), c.written);
        EXPECT_EQ(ReadRingWriteIndex(share), c.written);
        const auto back = ReadRingSlot(share, c.written);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::memcmp(&*back, &slot, sizeof slot), 0);
        // Nothing past the ring: the trust queue after it stays untouched.
        for (std::size_t i = 40658; i < 40658 + 64; ++i) ASSERT_EQ(share[i], std::byte{0});
    }
    std::vector<std::byte> share(kAlertShareBytes);
    share[kRingWriteIndexOffset] = std::byte{200};
    EXPECT_EQ(ReadRingWriteIndex(share), 0);
    EXPECT_FALSE(ReadRingSlot(share, 26));
    EXPECT_FALSE(ReadRingSlot(share, 0));
    std::vector<std::byte> short_share(kAlertShareBytes - 1);
    EXPECT_EQ(WriteRingSlot(short_share, SampleSlot()), 0);
}

TEST(AlertRingLayout, TwentySixthPostGoesToSlotOneAgain) {
    std::vector<std::byte> share(kAlertShareBytes);
    for (int i = 1; i <= 25; ++i) ASSERT_EQ(WriteRingSlot(share, SampleSlot()), i);
    EXPECT_EQ(WriteRingSlot(share, SampleSlot()), 1);
}

}  // namespace
}  // namespace nfx::host
