#include "service/host/reports/adapter_reports.h"

#include <arpa/inet.h>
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

// The driver's word that its connection table is full (warning, value 1) goes to the alert log
// and says so in the service log; its other warnings only to the alert log.
TEST_F(AlertLogTest, AFullConnectionTableIsSaidInTheServiceLog) {
    const std::string said = "alerts W Adapter #" + std::to_string(kAdapter) +
                             " connection table is full: connections the content rules read are "
                             "refused";
    for (const std::uint32_t value : {0u, 1u}) {
        SCOPED_TRACE(value);
        NfxDriverAlert alert = DriverAlert(20);
        alert.value = value;
        const std::size_t logged = TodayLines().size();
        Deliver(alert);
        EXPECT_EQ(TodayLines().size(), logged + 1);
        const auto lines = LogLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), said), value == 1 ? 1 : 0);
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

// What every code the alert handler reports fills into the slot, whether the notifier is handed
// it and the line the alert log gets. The driver's texts are "T1", "T2" and "T3", its port 8080
// and its address 192.168.1.10, or 192.168.1.11 (cached as "host.example") where a case expects
// that name.
TEST_F(AlertLogTest, EveryCodeFillsItsSlotFieldsAndGoesToTheNotifierAndTheLog) {
    constexpr std::uint32_t kNamedAddress = 0xC0A8010B;  // 192.168.1.11
    const std::string name = "host.example";
    {
        std::lock_guard guard(services.lock);
        services.address_names[kNamedAddress] = name;
    }
    const std::string adapter = GetAdapterDescription(kAdapter);
    const std::string service = "Haloway Service";
    const std::string ip = "192.168.1.10";
    const std::string me = "alice";
    const std::string overflow = "Network activity buffer overflow";
    struct Case {
        std::uint8_t code;
        std::uint32_t value;
        std::string headline, address, detail, url_tail, extra, user_text, application, category;
        std::uint32_t user_id;  // 1000: the adapter's user; 1: the adapter number
        bool to_notifier;
    };
    // clang-format off
    const Case cases[] = {
        // code, value, headline, address, detail, url tail, extra, user text, application,
        // category, user id, to the notifier
        {1, 0xFFFFFFFEu, "Port threshold reached", "", "", "", "", me, "", "-2", 1000, true},
        {2, 0xBEEFu, "Filter threshold reached", "", "", "", "", me, "", "0000BEEF", 1000, true},
        {4, 0, "?", "", "", "", "", me, "", "", 1000, true},
        {5, 0, "Host address blocked", ip, "T1", "", "", me, "", "", 1000, true},
        {6, 0, "Network domain blocked", ip, "T1", "", "", me, "", "", 1000, true},
        {7, 0, "Site blocked", ip, "T1", "", "", me, "", "", 1000, true},
        {8, 0, "Restricted content", ip, "T1", "T2", "", me, "", "", 1000, true},
        {8, 0, "Restricted content", name, "T1", "T2", "", me, "", "", 1000, true},
        {9, 0, "Search blocked", name, "T1", "T2", "", me, "", "", 1000, true},
        {10, 0, "Content erased", ip, "T1", "T2", "", me, "", "", 1000, true},
        {11, 0, "Content warning", name, "T1", "T2", "", me, "", "", 1000, true},
        {12, 0, "Restricted PICS rating", ip, "T1", "T2", "", me, "", "", 1000, true},
        {13, 0, "Restricted port", ip, "T1", "", "", me, "", "", 1000, true},
        {14, 0, "Incoming connection blocked", ip, "T1", "", "", me, "", "", 1000, true},
        {15, 0, "Driver exception", ip, "T1", "", "", me, "", "", 1000, true},
        {16, 0, "DNS cache optimization", "", "", "", "", me, "", service, 1, false},
        {17, 0, "DNS cache flush", "", "", "", "", me, "", service, 1, false},
        {18, 0, "Restricted file transfer", name, "T1", "T2", "", me, "", "", 1000, true},
        {19, 0, "Restricted protocol", ip, "T1", "", "", me, "", "", 1000, true},
        {20, 1, "Driver warning", "", overflow, "", "", adapter, "", service, 1, true},
        {20, 0, "Driver warning", "", "", "", "", adapter, "", service, 1, true},
        {21, 0, "Restricted application port", ip, "T1", "", "", me, "", "8080", 1000, true},
        {22, 0, "HTTP file type blocked", ip, "T1", "T2", "", me, "", "", 1000, true},
        {23, 0, "HTTP content type blocked", name, "T1", "T2", "", me, "", "", 1000, true},
        {24, 0, "Disarm attachment", ip, "T1", "T2", "", me, "", "", 1000, true},
        {25, 0, "Restricted transfer length", ip, "T1", "T2", "", me, "", "", 1000, true},
        {26, 0, "Threshold reached", ip, "T1", "T2", "", me, "", "", 1000, true},
        {27, 0, "Active code blocked", ip, "HTML code element", "T2", "", me, "", "", 1000, true},
        {27, 0, "Active code blocked", name, "HTML code element", "T2", "", me, "", "", 1000, true},
        {28, 0, "Fragmented datagram blocked", ip, "T1", "T2", "", me, "", "", 1000, true},
        {29, 0, "Virus blocked", name, "T1", "T2", "", me, "", "", 1000, true},
        {175, 0, "Recording log file full", "", "", "", "", me, "", "", 1000, true},
        {176, 0, "Alert log file full", "", "", "", "", me, "", "", 1000, true},
        {178, 0, "Abnormal service termination", "", "", "", "", me, "", "", 1000, true},
        {210, 0, "Service exception", "", "T1", "", "T3", "T2", "", service, 1, true},
        {211, 0, "Service warning", "", "T1", "", "T3", "T2", "", service, 1, true},
        {212, 0, "Service information", "", "T1", "", "T3", "T2", "", service, 1, true},
        {213, 0, "?", ip, "T2", "", "T3", me, "T1", "8080", 1000, true},
        {214, 0, "?", "", "", "", "", me, "", "", 1000, true},
        {215, 0, "Application component trust", ip, "T2", "", "T3", me, "T1", "8080", 1000, true},
        {216, 0, "Application parent trust", ip, "T2", "", "T3", me, "T1", "8080", 1000, true},
        {217, 0, "Application intrusion trust", ip, "T2", "", "T3", me, "T1", "8080", 1000, true},
        {218, 0, "Network admission policy violation", "", "T1", "", "T3", "T2", "", "", 1000,
         true},
        {250, 0, "?", "", "", "", "", me, "", "", 1000, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        const bool named = c.address == name;
        SCOPED_TRACE("code " + std::to_string(c.code) + (named ? " (named)" : ""));
        NfxDriverAlert alert = DriverAlert(c.code, "T1", "T2");
        SetField(alert.text3, "T3");
        alert.value = c.value;
        alert.port = 8080;
        if (named) alert.address = htonl(kNamedAddress);
        std::size_t notified = 0;
        {
            std::lock_guard guard(services.lock);
            notified = services.tray_slots.size();
        }
        const std::size_t logged = TodayLines().size();
        Deliver(alert);

        char head[64];
        std::snprintf(head, sizeof head, "03/05/2026\t14:07:09\t%08X\t%02u\t", c.user_id,
                      static_cast<unsigned>(c.code));
        const std::string expected_line = head + c.headline + "\t" + c.address + "\t" + c.url_tail +
                                          "\t" + c.extra + "\t" + c.detail + "\t" + c.user_text +
                                          "\t" + c.application + "\t" + c.category +
                                          "\t8000\t00-11-22-33-44-55\t";
        const std::vector<std::string> lines = TodayLines();
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_EQ(lines.back().substr(0, lines.back().rfind('\t') + 1), expected_line);

        std::lock_guard guard(services.lock);
        ASSERT_EQ(services.tray_slots.size(), notified + (c.to_notifier ? 1 : 0));
        if (!c.to_notifier) continue;
        const AlertSlot& slot = services.tray_slots.back();
        // The slot is packed: its numbers are compared as copies, never bound by reference.
        EXPECT_EQ(std::uint32_t{slot.code}, std::uint32_t{c.code});
        EXPECT_EQ(std::uint32_t{slot.flags}, 0x8000u);
        EXPECT_EQ(std::uint32_t{slot.value}, c.value);
        EXPECT_EQ(std::uint32_t{slot.user_id}, c.user_id);
        EXPECT_EQ(std::uint32_t{slot.default_user_id}, 1000u);
        EXPECT_EQ(FieldView(slot.headline), c.headline);
        EXPECT_EQ(FieldView(slot.address), c.address);
        EXPECT_EQ(FieldView(slot.detail), c.detail);
        EXPECT_EQ(FieldView(slot.url_tail), c.url_tail);
        EXPECT_EQ(FieldView(slot.extra), c.extra);
        EXPECT_EQ(FieldView(slot.user_text), c.user_text);
        EXPECT_EQ(FieldView(slot.application), c.application);
        EXPECT_EQ(FieldView(slot.category), c.category);
        EXPECT_EQ(FieldView(slot.mac), "00-11-22-33-44-55");
    }
}

// The alert log takes lines only while the adapter logs alerts; the notifier is told regardless.
TEST_F(AlertLogTest, AnAdapterThatDoesNotLogAlertsStillNotifies) {
    record->alert_logging = false;
    Deliver(DriverAlert(5, "a"));
    Deliver(DriverAlert(211, "b"));
    EXPECT_TRUE(TodayLines().empty());
    std::lock_guard guard(services.lock);
    EXPECT_EQ(services.tray_headlines,
              (std::vector<std::string>{"Host address blocked", "Service warning"}));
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

// The archive the service runs while a session is open (its checkpoint, an export) writes what is
// new since the last save; a connection is written again only once it carried another frame, and
// the archive at the session's end repeats nothing.
TEST_F(ActivityLogTest, ArchivesWhileTheSessionRunsWriteAConnectionAgainOnlyAfterAnotherFrame) {
    record->session.meter_buffer_size = 8;
    {
        std::lock_guard meters(record->meters_lock);
        record->activity_mode = 1;
    }
    NfxActivityRecord busy = Connection(0x0201A8C0, 0x0A01A8C0, 6, 14);
    NfxActivityRecord quiet = Connection(0x0201A8C0, 0x0A01A8C0, 6, 14);
    quiet.first_port = 40001;
    backend.SetActivityRecords(kAdapter, {busy, quiet});
    const auto written = [&] { return Lines(StreamBytes(kReportsStoreName, activity)); };

    reports->ArchiveNFXCRMeters(*record);  // at 14:07:09
    ASSERT_EQ(written().size(), 2u);
    clock.Advance(60'000);
    reports->ArchiveNFXCRMeters(*record);
    EXPECT_EQ(written().size(), 2u) << "nothing new";

    // The busy connection carries a frame at 14:08:30, after the second save.
    busy.end_time[5] = 8;
    busy.end_time[6] = 30;
    busy.first_bytes = 5000;
    backend.SetActivityRecords(kAdapter, {busy, quiet});
    clock.Advance(60'000);
    reports->ArchiveNFXCRMeters(*record);
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("PC1\t40000\t", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("\t14:08:30:000\t"), std::string::npos) << lines[2];

    // The session's end.
    reports->ArchiveNFXCRMeters(*record);
    EXPECT_EQ(written().size(), 3u);
    EXPECT_EQ(CheckWithScript(), "cr000003e8~01~03052026.log 3\n");
}

// The archive time is the time before the table is read: a frame that comes in while it is read
// is later than it, and its connection is written again by the next archive.
TEST_F(ActivityLogTest, AFrameThatArrivesWhileTheTableIsReadIsWrittenByTheNextArchive) {
    // Every read of the local time takes a second: the table is read between two of them.
    struct SteppingClock final : platform::Clock {
        platform::ManualClock& inner;
        explicit SteppingClock(platform::ManualClock& c) : inner(c) {}
        platform::SystemTime LocalTime() override {
            const platform::SystemTime t = inner.LocalTime();
            inner.Advance(1000);
            return t;
        }
        platform::SystemTime UtcTime() override { return inner.UtcTime(); }
        std::int64_t UnixTime() override { return inner.UnixTime(); }
        std::uint64_t TickCount64() override { return inner.TickCount64(); }
    } stepping(clock);
    record->session.meter_buffer_size = 8;
    {
        std::lock_guard meters(record->meters_lock);
        record->activity_mode = 1;
    }
    NfxActivityRecord download = Connection(0x0201A8C0, 0x0A01A8C0, 6, 14);
    backend.SetActivityRecords(kAdapter, {download});
    platform::SetClock(&stepping);
    struct Restore {
        platform::ManualClock& clock;
        ~Restore() { platform::SetClock(&clock); }
    } restore{clock};
    reports->ArchiveNFXCRMeters(*record);  // reads the table at 14:07:09
    // Its last frame came at 14:07:09.500, just after the table was read.
    download.end_time[5] = 7;
    download.end_time[6] = 9;
    download.end_time[7] = 0xF4;  // 500 ms
    download.end_time[8] = 0x01;
    download.first_bytes = 12'000;
    backend.SetActivityRecords(kAdapter, {download});
    reports->ArchiveNFXCRMeters(*record);
    const std::vector<std::string> lines = Lines(StreamBytes(kReportsStoreName, activity));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\t14:07:09:500\t"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace nfx::host
