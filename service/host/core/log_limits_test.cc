#include "service/host/core/log_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nfx::host {
namespace {

class FakeStores final : public LogStreamProbe, public LogInfoHooks {
public:
    bool StoreAvailable(std::string_view store) override { return store != missing_store; }
    std::optional<std::uint64_t> StreamSize(std::string_view, std::string_view stream) override {
        const auto it = sizes.find(std::string(stream));
        if (it == sizes.end()) return std::nullopt;
        return it->second;
    }
    void RaiseLogFullAlert(const AdapterLogState&, std::string_view text) override {
        alerts.emplace_back(text);
    }
    void EnableAlertLogging(AdapterLogState&) override { alert_logging = true; }
    void DisableAlertLogging(AdapterLogState&) override { alert_logging = false; }
    bool SetActivityMode(AdapterLogState&) override { return ++mode_calls, mode_ok; }
    void SyncStatus(const AdapterLogState&) override { ++syncs; }
    void LogError(std::string_view message) override { errors.emplace_back(message); }

    std::map<std::string, std::uint64_t> sizes;
    std::string missing_store;
    std::vector<std::string> alerts, errors;
    bool alert_logging = false;
    bool mode_ok = true;
    int mode_calls = 0;
    int syncs = 0;
};

AdapterLogState Adapter() {
    AdapterLogState s;
    s.user_id = 1000;
    s.default_user_id = 1000;
    s.adapter_number = 1;
    return s;
}

LogLimits SmallLimits() { return {64 * 1024, 64 * 1024, 64 * 1024}; }

TEST(LogLimits, ClampAndTriple) {
    EXPECT_EQ(ClampLogLimitKB(10), 32u);
    EXPECT_EQ(ClampLogLimitKB(2'000'000), 1'000'000u);
    EXPECT_EQ(ClampLogLimitKB(500), 500u);
    const LogLimitTriple t = GetLogSizeLimits({32 * 1024, 100 * 1024, 200 * 1024});
    EXPECT_EQ(t.alert_kb, 100u);
    EXPECT_EQ(t.activity_kb, 200u);
    EXPECT_EQ(t.recording_kb, 32u);
}

TEST(LogLimits, StreamNames) {
    EXPECT_EQ(AlertLogStreamName(1000, 2, "03052004"), "al000003e8~02~03052004.log");
    EXPECT_EQ(ActivityLogStreamName(1000, 2, "03052004"), "cr000003e8~02~03052004.log");
    EXPECT_EQ(RecordingLogStreamName(1000, 2), "ml000003e8~02.log");
}

TEST(LogLimits, SessionStartMeasuresAndMarksFullLogs) {
    struct Case {
        const char* name;
        std::uint64_t alert_size;
        std::uint64_t activity_size;
        std::uint32_t status;
        std::size_t alerts;
        bool alert_logging;
    } cases[] = {
        {"both below", 100, 200, kStatusAlertLogData | kStatusActivityLogData, 0, true},
        {"exactly at the limit is full", 64 * 1024, 0, kStatusAlertLogData | kStatusAlertLogFull, 1,
         false},
        {"activity over", 0, 70 * 1024, kStatusActivityLogData | kStatusActivityLogFull, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStores fake;
        fake.sizes[AlertLogStreamName(1000, 1, "03052004")] = c.alert_size;
        fake.sizes[ActivityLogStreamName(1000, 1, "03052004")] = c.activity_size;
        AdapterLogState s = Adapter();
        s.status = kStatusAlertLogFull;
        GetLogInfo(LogInfoKind::kSessionStart, "03052004", s, SmallLimits(), fake, fake);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(fake.alerts.size(), c.alerts);
        EXPECT_EQ(fake.alert_logging, c.alert_logging);
        EXPECT_TRUE(s.initialised);
        EXPECT_EQ(fake.syncs, 1);
    }
}

TEST(LogLimits, LaterKindsWaitForTheSessionStart) {
    FakeStores fake;
    fake.sizes[AlertLogStreamName(1000, 1, "03052004")] = 10;
    AdapterLogState s = Adapter();
    for (const LogInfoKind kind :
         {LogInfoKind::kAlert, LogInfoKind::kRecording, LogInfoKind::kActivity}) {
        GetLogInfo(kind, "03052004", s, SmallLimits(), fake, fake);
    }
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(fake.syncs, 0);
}

TEST(LogLimits, FullDatedLogRecoversOnANewDay) {
    FakeStores fake;
    fake.sizes[AlertLogStreamName(1000, 1, "03052004")] = 64 * 1024;
    fake.sizes[ActivityLogStreamName(1000, 1, "03052004")] = 64 * 1024;
    AdapterLogState s = Adapter();
    s.activity_mode_pending = true;
    fake.mode_ok = true;
    GetLogInfo(LogInfoKind::kSessionStart, "03052004", s, SmallLimits(), fake, fake);
    ASSERT_EQ(s.status & (kStatusAlertLogFull | kStatusActivityLogFull),
              kStatusAlertLogFull | kStatusActivityLogFull);
    ASSERT_FALSE(fake.alert_logging);

    // Next day, before any line of that day exists.
    GetLogInfo(LogInfoKind::kAlert, "03062004", s, SmallLimits(), fake, fake);
    GetLogInfo(LogInfoKind::kActivity, "03062004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.alert_size, 0u);
    EXPECT_EQ(s.activity_size, 0u);
    EXPECT_EQ(s.alert_date, "03062004");
    EXPECT_EQ(s.activity_date, "03062004");
    EXPECT_TRUE(fake.alert_logging);
    EXPECT_FALSE(s.activity_mode_pending);
    EXPECT_EQ(fake.mode_calls, 1);
    EXPECT_FALSE(CheckAlertLogFull(s, SmallLimits(), fake));
}

TEST(LogLimits, SameDateMeasuresNothing) {
    FakeStores fake;
    AdapterLogState s = Adapter();
    s.initialised = true;
    s.alert_date = "03052004";
    s.alert_size = 5;
    fake.sizes[AlertLogStreamName(1000, 1, "03052004")] = 100 * 1024;
    GetLogInfo(LogInfoKind::kAlert, "03052004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.alert_size, 5u);
    EXPECT_EQ(fake.syncs, 0);
}

TEST(LogLimits, RecordingStaysFullUntilEmptied) {
    FakeStores fake;
    AdapterLogState s = Adapter();
    s.initialised = true;
    const std::string name = RecordingLogStreamName(1000, 1);
    fake.sizes[name] = 64 * 1024;
    GetLogInfo(LogInfoKind::kRecording, "03052004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.status, kStatusRecordingLogData | kStatusRecordingLogFull);
    fake.sizes.erase(name);  // a missing recording changes nothing
    GetLogInfo(LogInfoKind::kRecording, "03062004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.status, kStatusRecordingLogData | kStatusRecordingLogFull);
    fake.sizes[name] = 1024;  // below the limit, but the recording filled: still full
    GetLogInfo(LogInfoKind::kRecording, "03062004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.status, kStatusRecordingLogData | kStatusRecordingLogFull);
    fake.sizes[name] = 0;
    GetLogInfo(LogInfoKind::kRecording, "03062004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(s.status, 0u);
}

TEST(LogLimits, UnavailableStoreIsLoggedAndChangesNothing) {
    FakeStores fake;
    fake.missing_store = "reports.dfl";
    AdapterLogState s = Adapter();
    GetLogInfo(LogInfoKind::kSessionStart, "03052004", s, SmallLimits(), fake, fake);
    EXPECT_EQ(fake.errors, (std::vector<std::string>{"Failed to open reports compound file",
                                                     "Failed to open reports compound file"}));
    EXPECT_EQ(s.alert_date, "");
    EXPECT_EQ(fake.syncs, 1);
}

TEST(LogLimits, AlertLogFullAfterAWrite) {
    FakeStores fake;
    fake.alert_logging = true;
    AdapterLogState s = Adapter();
    s.alert_size = 64 * 1024;
    EXPECT_FALSE(CheckAlertLogFull(s, SmallLimits(), fake));
    s.alert_size += 1;
    EXPECT_TRUE(CheckAlertLogFull(s, SmallLimits(), fake));
    EXPECT_EQ(s.status, kStatusAlertLogFull);
    EXPECT_FALSE(fake.alert_logging);
}

TEST(LogLimits, DailyCheckOnceAfterMidnight) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> hours;  // the loop's passes, in order
        std::vector<bool> due;
    } const cases[] = {
        {"hour 22 arms, the first pass in hour 0 is due",
         {21, 22, 22, 23, 0, 0, 1},
         {0, 0, 0, 0, 1, 0, 0}},
        {"a start after 22 waits for the next night", {23, 0, 1, 22, 0}, {0, 0, 0, 0, 1}},
        {"a night without a pass in hour 0 keeps it armed", {22, 23, 3, 0}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DailyLogCheck check;
        std::vector<bool> due;
        for (const std::uint16_t hour : c.hours) due.push_back(check.Pass(hour));
        EXPECT_EQ(due, c.due);
    }
}

}  // namespace
}  // namespace nfx::host
