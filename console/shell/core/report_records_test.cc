#include "console/shell/core/report_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace nfx::console {
namespace {

host::CrcKeys TestKeys() {
    host::CrcKeys keys{};
    for (std::size_t i = 0; i < keys.line.size(); ++i)
        keys.line[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    return keys;
}

// The line sealed by python3-crcmod's CRC-32/MPEG-2 over the line and the line key, so the check
// is measured against an implementation nobody here wrote.
std::string Seal(const std::string& body) {
    std::string key_hex;
    for (std::uint8_t b : TestKeys().line) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        key_hex += h;
    }
    std::string hex;
    for (char c : body + "\t") {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        hex += h;
    }
    const std::string command =
        std::string(PYTHON3) +
        " -c \"import crcmod.predefined,sys;"
        "f=crcmod.predefined.mkCrcFun('crc-32-mpeg');"
        "print('%08x'%f(bytes.fromhex(sys.argv[1])+bytes.fromhex(sys.argv[2])))\" " +
        hex + " " + key_hex;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char out[32] = {};
    if (pipe != nullptr) {
        EXPECT_NE(std::fgets(out, sizeof out, pipe), nullptr);
        ::pclose(pipe);
    }
    std::string crc(out);
    while (!crc.empty() && (crc.back() == '\n' || crc.back() == '\r')) crc.pop_back();
    return body + "\t" + crc;
}

const std::string kActivityBody =
    "192.168.1.10\t1043\t10.0.0.5\t80\t6\t03/05/2004\t07:08:09:010\t03/05/2004\t07:08:19:500\t"
    "20480\t10240\tESTABLISHED\tuser\t0\t/usr/bin/browser\t00-11-22-AA-BB-CC";

TEST(ReportLines, KeyedChecksumMatchesTheReferenceCrc) {
    const std::string line = Seal(kActivityBody);
    const std::string body = line.substr(0, line.rfind('\t') + 1);
    char ours[9];
    std::snprintf(ours, sizeof ours, "%08x", host::BuildSecureLineCRC(body, TestKeys()));
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), ours);
}

TEST(ReportLines, ActivityLineFields) {
    ClearAdapterDisplayCache();
    const auto r = ParseActivityLine(Seal(kActivityBody), 3, "LAN card [3]", "00-11-22-aa-bb-cc",
                                     TestKeys(), nullptr);
    ASSERT_TRUE(r.record.has_value()) << r.error.reason;
    const ActivityRecord& a = *r.record;
    EXPECT_EQ(a.local_host, "192.168.1.10:1043");
    EXPECT_EQ(a.local_address, 0xC0A8010Au);
    EXPECT_EQ(a.remote_host, "10.0.0.5:http");
    EXPECT_EQ(a.protocol_name, "TCP");
    EXPECT_EQ(a.start_date_key, "20040305");
    EXPECT_EQ(a.end_time, "07:08:19:500");
    EXPECT_EQ(a.bytes_received, 20480u);
    EXPECT_EQ(a.state, "ESTABLISHED");
    EXPECT_EQ(a.application, "/usr/bin/browser");
    EXPECT_EQ(a.adapter, "LAN card [3]");   // MAC equal but for letter case
    EXPECT_DOUBLE_EQ(a.inbound_rate, 2.0);  // 20480 bytes in 10 whole seconds
    EXPECT_DOUBLE_EQ(a.outbound_rate, 1.0);
    EXPECT_EQ(a.end_file_time - a.start_file_time, 104'900'000);
}

TEST(ReportLines, ShortConnectionHasNoRateAndOtherMacUsesTheAdapterList) {
    ClearAdapterDisplayCache();
    std::string body = kActivityBody;
    body.replace(body.find("07:08:19:500"), 12, "07:08:09:900");
    int lookups = 0;
    const AdapterByMac find = [&](std::string_view mac) -> std::optional<std::string> {
        ++lookups;
        EXPECT_EQ(mac, "00-11-22-AA-BB-CC");
        return "WAN";
    };
    for (int i = 0; i < 2; ++i) {
        const auto r =
            ParseActivityLine(Seal(body), 4, "LAN", "99-99-99-99-99-99", TestKeys(), find);
        ASSERT_TRUE(r.record.has_value());
        EXPECT_EQ(r.record->inbound_rate, -1.0);
        EXPECT_EQ(r.record->adapter, "WAN [4]");
    }
    EXPECT_EQ(lookups, 1);  // the second line found it in the cache
}

TEST(ReportLines, RefusedLines) {
    const std::string sealed = Seal(kActivityBody);
    std::string upper = sealed;
    for (std::size_t i = upper.rfind('\t') + 1; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    EXPECT_TRUE(ParseActivityLine(upper, 1, "", "", TestKeys(), nullptr).record.has_value());

    std::string flipped = sealed;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    const std::string fifteen = Seal(kActivityBody.substr(0, kActivityBody.rfind('\t')));
    const std::string seventeen = Seal(kActivityBody + "\textra");
    std::string edited = sealed;
    edited[0] = '8';
    for (const std::string& line : {std::string(), flipped, fifteen, seventeen, edited}) {
        const auto r = ParseActivityLine(line, 1, "", "", TestKeys(), nullptr);
        EXPECT_FALSE(r.record.has_value()) << line;
        EXPECT_FALSE(r.error.reason.empty());
    }
}

TEST(ReportLines, AlertLineRules) {
    struct Case {
        std::string type, description, context, flags;
        std::string want_description, want_context, want_direction;
    };
    const Case cases[] = {
        {"8", "Restricted content", "0800", "0000", "Ping blocked", "0800", "In"},
        {"13", "Restricted port", "137", "0001", "File sharing request blocked", "netbios_ns",
         "Out"},
        {"13", "Restricted port", "138", "0000", "File sharing request blocked", "netbios_dgm",
         "In"},
        {"13", "Restricted port", "4444", "0002", "Application blocked", "4444", "In"},
        {"19", "Restricted protocol", "50", "0000", "Restricted protocol", "IPSec", "In"},
        {"14", "Restricted port", "443", "0000", "Restricted port", "https", "In"},
    };
    for (const Case& c : cases) {
        const std::string body = "03/05/2004\t07:08:09\tx\t" + c.type + "\t" + c.description +
                                 "\thost.example\t/page\tx\t" + c.context +
                                 "\teth0\t/usr/bin/app\tDefault User\t" + c.flags + "\tx";
        const auto r = FormatAlertRecord(Seal(body), TestKeys());
        ASSERT_TRUE(r.record.has_value()) << r.error.reason;
        EXPECT_EQ(r.record->description, c.want_description);
        EXPECT_EQ(r.record->context, c.want_context);
        EXPECT_EQ(r.record->direction, c.want_direction);
        EXPECT_EQ(r.record->date_key, "20040305");
        EXPECT_EQ(r.record->host, "host.example");
    }
    // 15 TABs (one more unused field) is accepted too; 13 and 16 are not.
    const std::string thirteen = "03/05/2004\t07:08:09\tx\t3\td\th\tp\tx\tc\ta\tapp\tprof\t0000";
    EXPECT_TRUE(FormatAlertRecord(Seal(thirteen + "\tx\ty"), TestKeys()).record.has_value());
    EXPECT_FALSE(FormatAlertRecord(Seal(thirteen), TestKeys()).record.has_value());
    EXPECT_FALSE(FormatAlertRecord(Seal(thirteen + "\tx\ty\tz"), TestKeys()).record.has_value());
}

TEST(ReportLines, LiveEntryTextsStayInTheirFields) {
    std::array<std::uint8_t, 753> entry{};
    entry.fill('A');  // no terminators anywhere: texts must stop at their field ends
    entry[4] = 53;
    entry[5] = 0;
    entry[12] = 17;
    entry[47] = 9;
    const auto r = ActivityRecord::FromSharedRecord(entry);
    EXPECT_EQ(r.state, "CLOSED");  // UDP, whatever the state number
    EXPECT_EQ(r.application.size(), 260u);
    EXPECT_EQ(r.local_host, std::string(64, 'A') + ":dns");
    EXPECT_EQ(r.local_address, 0xFFFFFFFFu);
}

TEST(ReportLines, LiveEntryFields) {
    std::array<std::uint8_t, 753> entry{};
    std::memcpy(entry.data() + 593, "10.1.2.3", 8);
    std::memcpy(entry.data() + 657, "8.8.8.8", 7);
    entry[4] = 0x2A;  // 1066
    entry[5] = 0x04;
    entry[10] = 53;
    entry[12] = 6;
    const std::uint64_t received = 4096, sent = 2048;
    std::memcpy(entry.data() + 13, &received, 8);
    std::memcpy(entry.data() + 21, &sent, 8);
    const std::uint8_t start[9] = {3, 5, 0xD4, 0x07, 23, 59, 58, 0xE5, 0x03};
    const std::uint8_t end[9] = {3, 6, 0xD4, 0x07, 0, 0, 2, 0, 0};
    std::memcpy(entry.data() + 29, start, 9);
    std::memcpy(entry.data() + 38, end, 9);
    entry[47] = 3;
    std::memcpy(entry.data() + 333, "/bin/app", 8);
    entry[749] = 7;
    const auto r = ActivityRecord::FromSharedRecord(entry);
    EXPECT_EQ(r.local_host, "10.1.2.3:1066");
    EXPECT_EQ(r.remote_host, "8.8.8.8:dns");
    EXPECT_EQ(r.start_date, "03/05/2004");
    EXPECT_EQ(r.end_date_key, "20040306");
    EXPECT_EQ(r.start_time, "23:59:58:997");
    EXPECT_EQ(r.state, "FINWAIT1");
    EXPECT_EQ(r.application, "/bin/app");
    EXPECT_EQ(r.adapter_instance, 7u);
    EXPECT_DOUBLE_EQ(r.inbound_rate, 4096.0 / (3 * 1024.0));  // 23:59:58.997 to 00:00:02: 3 s
}

}  // namespace
}  // namespace nfx::console
