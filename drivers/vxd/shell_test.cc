#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

extern "C" {
#include "drivers/vxd/internal/engine.h"
}

namespace nfx::vxd {
namespace {

struct SettingsCase {
    const char* name;
    std::map<std::string, std::uint32_t> values;
    std::uint32_t urls, addresses, filters, idle_minutes;
};

TEST(VxdShell, SettingsAreClampedAndRounded) {
    const SettingsCase cases[] = {
        {"defaults stand unrounded", {}, 16411, 24601, 128, 60},
        {"a stored default is rounded",
         {{"MaxURLs", 16411}, {"MaxIPAddrs", 24601}},
         16441,
         24631,
         128,
         60},
        {"zero rises to the floor", {{"MaxURLs", 0}, {"MaxIPAddrs", 0}}, 91, 571, 128, 60},
        {"huge falls to the ceiling",
         {{"MaxURLs", 100000}, {"MaxIPAddrs", 100000}},
         65551,
         65551,
         128,
         60},
        {"filters and idle time low",
         {{"MaxFilters", 5}, {"TCPIdleTimeout", 2}},
         16411,
         24601,
         128,
         5},
        {"filters and idle time high",
         {{"MaxFilters", 5000}, {"TCPIdleTimeout", 2000}},
         16411,
         24601,
         4096,
         1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClock clock;
        platform::SetClock(&clock);
        {
            Host host({c.values, "", 0x040A});
            ASSERT_TRUE(host.Start());
            VxdSettings s;
            VxdShell_GetSettings(&s);
            EXPECT_EQ(s.host_name_slots, c.urls);
            EXPECT_EQ(s.address_slots, c.addresses);
            EXPECT_EQ(s.max_filters, c.filters);
            EXPECT_EQ(s.tcp_idle_ms, c.idle_minutes * 60000u);
            EXPECT_EQ(host.settings()["MaxFilteredURLs"], c.urls);
            EXPECT_EQ(host.settings()["MaxFilteredIPAddrs"], c.addresses);
        }
        platform::SetClock(nullptr);
    }
}

TEST(VxdShell, SettingsComeFromTheMachineRegistry) {
    platform::ScopedStateRoot root;
    {
        reg::Key key;
        ASSERT_EQ(
            reg::Key::Create(reg::RootKey::kLocalMachine, VXD_REG_KEY, reg::Access::kWrite, key),
            0u);
        ASSERT_EQ(key.SetDword("MaxURLs", 100), 0u);
        ASSERT_EQ(key.SetDword("MaxFilters", 300), 0u);
        reg::Key ics;
        ASSERT_EQ(
            reg::Key::Create(reg::RootKey::kLocalMachine, VXD_ICS_KEY, reg::Access::kWrite, ics),
            0u);
        ASSERT_EQ(ics.SetString("Enabled", "1"), 0u);
    }
    HostOptions options;
    options.use_registry = true;
    Host host(options);
    ASSERT_TRUE(host.Start());
    VxdSettings s;
    VxdShell_GetSettings(&s);
    EXPECT_EQ(s.host_name_slots, 121u);
    EXPECT_EQ(s.max_filters, 300u);
    EXPECT_STREQ(s.trapped_protocol, "ICSHAREP");
    EXPECT_EQ(reg::ReadDword(reg::RootKey::kLocalMachine, VXD_REG_KEY, "MaxFilteredURLs"), 121u);
}

TEST(VxdShell, WindowsKindAndTrappedProtocolFollowThePlatform) {
    struct Case {
        std::uint32_t version;
        const char* ics;
        std::uint32_t kind, area;
        const char* protocol;
    } cases[] = {{0x0400, "", 1, 36, "MSTCP"},
                 {0x040A, "0", 2, 36, "MSTCP"},
                 {0x045A, "1", 3, 32, "ICSHAREP"}};
    for (const auto& c : cases) {
        Host host({{}, c.ics, c.version});
        ASSERT_TRUE(host.Start());
        VxdSettings s;
        VxdShell_GetSettings(&s);
        EXPECT_EQ(s.windows_kind, c.kind);
        EXPECT_EQ(s.packet_area, c.area);
        EXPECT_STREQ(s.trapped_protocol, c.protocol);
    }
}

TEST(VxdShell, TableAllocationFallsBackOnceThenFails) {
    {
        // The first table allocation (the global mutex is the first call) fails: default size.
        Host host({{{"MaxURLs", 60000}}, "", 0x040A});
        host.FailAllocations(1, 1);
        ASSERT_TRUE(host.Start());
        VxdSettings s;
        VxdShell_GetSettings(&s);
        EXPECT_EQ(s.host_name_slots, 16411u);
    }
    {
        Host host;
        host.FailAllocations(1, 2);
        EXPECT_FALSE(host.Start());
        EXPECT_EQ(host.OutstandingAllocations(), 0u);
    }
}

using testing::EngineTest;

TEST_F(EngineTest, ClockWrapsAtMidnightAndRecomputesTheDate) {
    VxdShell_SetClock(23, 59);
    clock_.SetUnixTimeMs((1'078'488'000LL + 12 * 3600 - 30) * 1000);  // 23:59:30
    host_.Advance(60'000);
    std::uint32_t hour, minute, year, month, day;
    VxdShell_GetClock(&hour, &minute, &year, &month, &day);
    EXPECT_EQ(hour, 0u);
    EXPECT_EQ(minute, 0u);
    EXPECT_EQ(year, 2004u);
    EXPECT_EQ(month, 3u);
    EXPECT_EQ(day, 6u);
}

// The engine's time of day, then its counter (hour and minute, and the date of its last hour
// change) in parentheses: "YYYY-MM-DD HH:MM:SS.mmm (YYYY-MM-DD HH:MM)".
std::string Reading() {
    VxdTimestamp t;
    VxdClock_Now(&t);
    std::uint32_t hour, minute, year, month, day;
    VxdShell_GetClock(&hour, &minute, &year, &month, &day);
    char text[96];
    std::snprintf(text, sizeof text,
                  "%04u-%02u-%02u %02u:%02u:%02u.%03u (%04u-%02u-%02u %02u:%02u)", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.millisecond, year, month, day, hour, minute);
    return text;
}

// Milliseconds of 2004-03-05 from its midnight; hour 24 is the next day.
constexpr std::int64_t At(std::int64_t hour, std::int64_t minute, std::int64_t second,
                          std::int64_t ms) {
    return ((hour * 60 + minute) * 60 + second) * 1000 + ms;
}

struct MinuteCase {
    const char* name;
    std::int64_t start_at;  // the real clock when the engine starts
    bool set;               // then the hour and minute are set to:
    std::uint32_t hour, minute;
    // From then on the real clock leads the timers by this: > 0 the clock timer fires late, < 0
    // early.
    std::int64_t timer_lag;
    std::vector<std::pair<std::int64_t, const char*>> reads;  // real clock, Reading()
};

// The counter's minute moves on when the real clock's seconds wrap, wherever in a minute the
// engine started or the clock was set, and whether the timer fires on time, late or early.
TEST(VxdShell, ClockMinuteTurnsWithTheRealClocksSeconds) {
    const MinuteCase cases[] = {
        {"started at :20.250",
         At(10, 0, 20, 250),
         false,
         0,
         0,
         0,
         {{At(10, 0, 59, 999), "2004-03-05 10:00:59.999 (2004-03-05 10:00)"},
          {At(10, 1, 0, 0), "2004-03-05 10:01:00.000 (2004-03-05 10:01)"}}},
        {"set at :45",
         At(10, 0, 45, 0),
         true,
         10,
         0,
         0,
         {{At(10, 0, 59, 999), "2004-03-05 10:00:59.999 (2004-03-05 10:00)"},
          {At(10, 1, 0, 1), "2004-03-05 10:01:00.001 (2004-03-05 10:01)"},
          {At(10, 1, 45, 1), "2004-03-05 10:01:45.001 (2004-03-05 10:01)"},
          {At(11, 0, 0, 1), "2004-03-05 11:00:00.001 (2004-03-05 11:00)"}}},
        {"set just after the wrap, to another time than the real clock's",
         At(10, 0, 0, 500),
         true,
         7,
         30,
         0,
         {{At(10, 0, 59, 999), "2004-03-05 07:30:59.999 (2004-03-05 07:30)"},
          {At(10, 1, 0, 200), "2004-03-05 07:31:00.200 (2004-03-05 07:31)"}}},
        {"the tick fires 5 ms late",
         At(10, 0, 30, 0),
         true,
         10,
         0,
         5,
         {{At(10, 0, 59, 999), "2004-03-05 10:00:59.999 (2004-03-05 10:00)"},
          {At(10, 1, 0, 3), "2004-03-05 10:01:00.003 (2004-03-05 10:00)"},
          {At(10, 1, 0, 6), "2004-03-05 10:01:00.006 (2004-03-05 10:01)"},
          {At(10, 2, 0, 1), "2004-03-05 10:02:00.001 (2004-03-05 10:02)"}}},
        {"the tick fires 5 ms early",
         At(10, 0, 30, 0),
         true,
         10,
         0,
         -5,
         {{At(10, 0, 59, 997), "2004-03-05 10:00:59.997 (2004-03-05 10:00)"},
          {At(10, 1, 0, 1), "2004-03-05 10:01:00.001 (2004-03-05 10:01)"},
          {At(10, 2, 0, 1), "2004-03-05 10:02:00.001 (2004-03-05 10:02)"}}},
        {"the hour and the date roll over at midnight",
         At(23, 59, 45, 0),
         true,
         23,
         59,
         0,
         {{At(23, 59, 59, 999), "2004-03-05 23:59:59.999 (2004-03-05 23:59)"},
          {At(24, 0, 0, 1), "2004-03-06 00:00:00.001 (2004-03-06 00:00)"}}},
        {"a late tick at midnight",
         At(23, 59, 45, 0),
         true,
         23,
         59,
         5,
         {{At(24, 0, 0, 3), "2004-03-06 00:00:00.003 (2004-03-05 23:59)"},
          {At(24, 0, 0, 6), "2004-03-06 00:00:00.006 (2004-03-06 00:00)"}}},
    };
    constexpr std::int64_t kDay = 1'078'444'800'000;  // 2004-03-05 00:00 UTC, local time = UTC
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClock clock;
        clock.SetUnixTimeMs(kDay + c.start_at);
        platform::SetClock(&clock);
        {
            Host host;
            ASSERT_TRUE(host.Start());
            if (c.set) VxdShell_SetClock(c.hour, c.minute);
            std::int64_t real = c.start_at + c.timer_lag;
            clock.SetUnixTimeMs(kDay + real);
            for (const auto& [at, reading] : c.reads) {
                host.Advance(static_cast<std::uint64_t>(at - real));
                real = at;
                EXPECT_EQ(Reading(), reading);
            }
        }
        platform::SetClock(nullptr);
    }
}

TEST_F(EngineTest, AdapterIsListedOnceOpen) {
    std::uint8_t list[8] = {};
    ASSERT_EQ(VxdAdapter_ListNumbers(list, sizeof list), 2u);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 0);
}

}  // namespace
}  // namespace nfx::vxd
