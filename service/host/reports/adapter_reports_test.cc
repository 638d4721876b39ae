#include "service/host/reports/adapter_reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/host/reports/reports_test_fixture.h"

namespace nfx::host {
namespace {

using testing::kAdapter;

class AlertLogTest : public testing::ReportsTest {
protected:
    const std::string today = AlertLogStreamName(1000, kAdapter, "03052026");

    std::vector<std::string> TodayLines() { return Lines(StreamBytes(kReportsStoreName, today)); }

    // The script's output over the stopped store, or the reason it could not run.
    std::string CheckWithScript() {
        StopDflManager();
        std::string key;
        char byte[3];
        for (const std::uint8_t k : keys.line) {
            std::snprintf(byte, sizeof byte, "%02x", k);
            key += byte;
        }
        const std::string command = std::string(NFX_SYSTEM_PYTHON) + " " + NFX_REPORTS_TESTDATA +
                                    "/check_report_lines.py " + home + "/reports.dfl " + key +
                                    " 2>&1";
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        char buffer[256];
        while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        if (p != nullptr && ::pclose(p) != 0) out = "FAILED: " + out;
        return out;
    }
};

TEST_F(AlertLogTest, DriverAlertsBecomeSealedLinesThatAnIndependentReaderAccepts) {
    Deliver(DriverAlert(5, "blocked hosts"));
    Deliver(DriverAlert(4));  // no type text
    Deliver(DriverAlert(8, "word\tlist", "/page\nwith a line feed"));
    NfxDriverAlert tray_free = DriverAlert(16);
    Deliver(tray_free);
    const std::vector<std::string> lines = TodayLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind('\t') + 1),
              "03/05/2026\t14:07:09\t000003E8\t05\tHost address blocked\t192.168.1.10\t\t\t"
              "blocked hosts\talice\t\t\t8000\t00-11-22-33-44-55\t");
    EXPECT_NE(lines[1].find("\t04\t?\t"), std::string::npos);
    EXPECT_NE(lines[2].find("\tword list\t"), std::string::npos);
    EXPECT_NE(lines[3].find("\t00000001\t16\tDNS cache optimization\t"), std::string::npos)
        << "service alerts carry the adapter number";
    {
        std::lock_guard guard(services.lock);
        EXPECT_EQ(services.tray_headlines.size(), 3u) << "alert 16 does not reach the notifier";
    }
    const std::string checked = CheckWithScript();
    EXPECT_EQ(checked, "al000003e8~01~03052026.log 4\n");
}

TEST_F(AlertLogTest, ARepeatedLineIsWrittenOnceUntilAnotherComesBetween) {
    Deliver(DriverAlert(5, "a"));
    Deliver(DriverAlert(5, "a"));
    Deliver(DriverAlert(6, "b"));
    Deliver(DriverAlert(5, "a"));
    EXPECT_EQ(TodayLines().size(), 3u);
}

TEST_F(AlertLogTest, TheLineOverTheLimitIsFollowedByOneWarningAndTheLogOpensAgainNextDay) {
    limits.alert = 32 * 1024;
    const std::string filler(250, 'x');
    for (int i = 0; i < 200 && (record->status & kStatusAlertLogFull) == 0; ++i) {
        Deliver(DriverAlert(5, std::to_string(i) + filler));
    }
    ASSERT_TRUE(record->status & kStatusAlertLogFull);
    const std::vector<std::string> full = TodayLines();
    ASSERT_GE(full.size(), 2u);
    EXPECT_NE(full.back().find("\t00000001\t211\tService warning\t\t\t\tAlert log file is full\t"),
              std::string::npos)
        << full.back() << "\n"
        << full[full.size() - 2];
    EXPECT_EQ(full[full.size() - 2].find("Service warning"), std::string::npos);
    Deliver(DriverAlert(6, "later today"));
    EXPECT_EQ(TodayLines().size(), full.size()) << "nothing more is written today";

    clock.Advance(86'400'000);
    Deliver(DriverAlert(6, "tomorrow"));
    EXPECT_FALSE(record->status & kStatusAlertLogFull);
    const auto next_day =
        Lines(StreamBytes(kReportsStoreName, AlertLogStreamName(1000, kAdapter, "03062026")));
    ASSERT_EQ(next_day.size(), 1u);
    EXPECT_NE(next_day[0].find("tomorrow"), std::string::npos);
}

TEST_F(AlertLogTest, DaysAndMillisecondsTimes) {
    const struct {
        std::uint32_t milliseconds, days;
        const char* start;
    } cases[] = {
        {0, 0, "01/01/1980\t00:00:00\t"},
        {0, 366, "01/01/1981\t00:00:00\t"},
        {86'399'000, 59, "02/29/1980\t23:59:59\t"},
    };
    for (const auto& c : cases) {
        NfxDriverAlert alert = DriverAlert(5, c.start);
        std::memcpy(alert.time, &c.milliseconds, 4);
        std::memcpy(alert.time + 4, &c.days, 4);
        Deliver(alert);
        EXPECT_EQ(TodayLines().back().rfind(c.start, 0), 0u) << c.start;
    }
}

TEST_F(AlertLogTest, AnAlertOfAnAdapterWithoutRecordIsLoggedAndDropped) {
    NfxDriverAlert alert = DriverAlert(5);
    alert.adapter_number = 9;
    reports->NFXAlertHandler(alert);
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "alerts E Adapter #9 is not provisioned"),
              lines.end());
    EXPECT_TRUE(TodayLines().empty());
}

class ActivityLogTest : public AlertLogTest {
protected:
    const std::string activity = ActivityLogStreamName(1000, kAdapter, "03052026");

    static NfxActivityRecord Connection(std::uint32_t local, std::uint32_t remote,
                                        std::uint8_t protocol, std::uint8_t end_hour) {
        NfxActivityRecord r{};
        r.first_address = local;
        r.second_address = remote;
        r.first_port = 40000;
        r.second_port = 80;
        r.protocol = protocol;
        r.tcp_state = 11;
        const std::uint8_t start[9] = {3, 5, 0xEA, 0x07, 13, 0, 0, 0, 0};
        const std::uint8_t end[9] = {3, 5, 0xEA, 0x07, end_hour, 0, 0, 0, 0};
        std::memcpy(r.start_time, start, 9);
        std::memcpy(r.end_time, end, 9);
        return r;
    }
};

TEST_F(ActivityLogTest, UploadedConnectionsAreWrittenOnceWithTheComputerNameForOwnAddresses) {
    record->session.meter_buffer_size = 8;
    backend.SetActivityRecords(
        kAdapter, {Connection(0x0201A8C0, 0x0A01A8C0, 6, 14), NfxActivityRecord{},  // an empty slot
                   Connection(0x0501A8C0, 0x08080808, 17, 14)});
    Deliver(DriverAlert(kAlertActivityUpload));
    const auto lines = Lines(StreamBytes(kReportsStoreName, activity));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("PC1\t40000\t192.168.1.10\t80\t6\t03/05/2026\t13:00:00:000\t", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("192.168.1.5\t40000\t8.8.8.8\t80\t17\t", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\tCLOSED\t"), std::string::npos);
    EXPECT_NE(lines[1].find("\talice\t\t00-11-22-33-44-55\t"), std::string::npos);

    // The same table again: every connection ended before the last archive time.
    clock.Advance(60'000);
    Deliver(DriverAlert(kAlertActivityUpload));
    EXPECT_EQ(Lines(StreamBytes(kReportsStoreName, activity)).size(), 2u);
    EXPECT_EQ(CheckWithScript(), "cr000003e8~01~03052026.log 2\n");
}

TEST_F(ActivityLogTest, TheSaveThatCrossesTheLimitWritesItsLinesThenWarnsOnceAndAsksForModeTwo) {
    limits.activity = 32 * 1024;
    record->session.meter_buffer_size = 400;
    std::vector<NfxActivityRecord> entries(300, Connection(0x0201A8C0, 0x0A01A8C0, 6, 14));
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].first_port = static_cast<std::uint16_t>(i);
    backend.SetActivityRecords(kAdapter, entries);
    backend.ClearCalls();
    Deliver(DriverAlert(kAlertActivityUpload));
    EXPECT_EQ(Lines(StreamBytes(kReportsStoreName, activity)).size(), 300u);
    EXPECT_TRUE(record->status & kStatusActivityLogFull);
    const auto alerts = TodayLines();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("\t211\tService warning\t\t\t\tActivity log file is full\t"),
              std::string::npos);
    int mode_two = 0;
    for (const auto& call : backend.Transcript())
        mode_two += call.find("setNFXCRMeters #1") == 0 && call.find("mode=2") != std::string::npos;
    EXPECT_EQ(mode_two, 1) << ::testing::PrintToString(backend.Transcript());
}

}  // namespace
}  // namespace nfx::host
