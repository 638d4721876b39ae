// The console application's rules without a window, over a private state root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "console/shell/app/frame_rules.h"
#include "console/shell/app/recording_logic.h"
#include "console/shell/app/report_files.h"
#include "console/shell/app/report_logic.h"
#include "console/shell/app/start_up.h"
#include "console/shell/app/temp_files.h"
#include "console/shell/app/test_environment.h"
#include "console/shell/core/utilities.h"
#include "platform/base/civil_date.h"
#include "platform/registry/registry.h"
#include "storage/records/adapter_group.h"
#include "storage/records/stream_store.h"
#include "storage/records/user_record.h"
#include "storage/storage_manager.h"

namespace nfx::console {
namespace {

// Registered during static initialisation, so the environment is set up before the first test
// runs. GoogleTest takes ownership of the object and deletes it; the constant exists only to hold
// the result of the call.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConsoleEnvironment);

TEST(CommandLine, SwitchesValuesAndDocumentNames) {
    CCmdLineInfo info;
    // Covers both switch characters and mixed case. "/init" is followed by another switch, so it
    // has no value of its own and reads as "TRUE", while "-Trace" takes just the one argument
    // after it and leaves "doc1" alone.
    info.Parse({"/init", "-Trace", "5", "doc1", "doc2", "init"});
    std::string value;
    EXPECT_TRUE(info.Lookup("init", value));
    EXPECT_EQ(value, "TRUE");
    EXPECT_TRUE(info.Lookup("trace", value));  // a plain argument after a switch is its value
    EXPECT_EQ(value, "5");
    // Later plain arguments, a bare "init" among them, are document names.
    EXPECT_EQ(info.plain_arguments(), (std::vector<std::string>{"doc1", "doc2", "init"}));
    CCmdLineInfo bare;
    // Without a leading switch character the word is a document name, even when it is the only
    // argument.
    bare.Parse({"init"});
    EXPECT_FALSE(bare.Has("init"));
}

TEST(StartUp, UpdateCheckRule) {
    constexpr std::int64_t kNow = 1'800'000'000;
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        const char* name;
        UpdateSettings settings;
        bool prompt;
    };
    // The age is counted in whole days and compared with the frequency. One second short of seven
    // days is 604,799 seconds, which divides to 6 and does not prompt; exactly 604,800 gives 7 and
    // does. A missing last check counts as age 0, so it does not prompt either.
    const Case cases[] = {
        {"switched off", {0, 7, kNow - 30 * kDay}, false},
        {"never checked counts zero days", {1, 7, std::nullopt}, false},
        {"six whole days", {1, 7, kNow - 7 * kDay + 1}, false},
        {"seven whole days", {1, 7, kNow - 7 * kDay}, true},
        {"every day", {1, 1, kNow - kDay}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckForUpdates(c.settings, kNow), c.prompt);
    }
    MemoryProfile profile;
    // A stored frequency of 500 is read back as 100, the upper limit. The same profile has no
    // entry for the last check, which must come back as absent rather than as time 0.
    ASSERT_TRUE(WriteProfileInt(profile, kMainFrameSection, "UpdateCheckFrequency", 500));
    EXPECT_EQ(ReadUpdateSettings(profile).frequency_days, 100u);
    EXPECT_FALSE(ReadUpdateSettings(profile).last_check.has_value());
}

TEST(StartUp, UpdateAddressIsEncodedAndWebOnly) {
    // The product name carries characters with a meaning in a query. Unless "&" and "=" were
    // encoded, "x=1" would become a parameter of its own, and "#" would cut off the rest of the
    // version as a fragment.
    EXPECT_EQ(BuildUpdateUrl("https://updates.example/", "Haloway Pro&x=1", "2.0 #5"),
              "https://updates.example/updates/?product=Haloway%20Pro%26x%3D1&version=2.0%20%235");
    EXPECT_EQ(BuildUpdateUrl("", "p", "v"), "");
    // Bases with the file and javascript schemes give an empty result, so nothing is left for a
    // caller to open.
    EXPECT_EQ(BuildUpdateUrl("file:///etc/passwd", "p", "v"), "");
    EXPECT_EQ(BuildUpdateUrl("javascript:alert(1)//", "p", "v"), "");
}

TEST(StartUp, ConfigurationAlertRule) {
    // The rows show the precedence. A true first argument silences the alert even when the second
    // is 1. Otherwise a second argument of 1 means first run whatever the third says, and only
    // when it is 0 does the third choose between no alert (1) and the reminder (0).
    EXPECT_EQ(DecideConfigAlert(true, 1, 0), ConfigAlert::kNone);
    EXPECT_EQ(DecideConfigAlert(false, 1, 1), ConfigAlert::kFirstRun);
    EXPECT_EQ(DecideConfigAlert(false, 0, 1), ConfigAlert::kNone);
    EXPECT_EQ(DecideConfigAlert(false, 0, 0), ConfigAlert::kReminder);
}

TEST(Frame, EnablingFollowsServiceModeAndFamily) {
    struct Case {
        const char* name;
        bool active;
        std::uint8_t mode;
        bool win9x;
        bool lsp;
        FrameEnabling want;
    };
    // Fields left out of an initialiser keep their defaults, and the whole structure is compared,
    // so a command enabled by mistake fails a case just as a missing one does. The start, stop and
    // provider menu entries appear only in the 9x rows; "stopped" has a provider but offers no
    // removal.
    const Case cases[] = {
        {"stopped", false, 0, false, true, {.start_tool = true}},
        {"enforcing",
         true,
         0,
         false,
         true,
         {.app_activity = true, .allow_all = true, .block_all = true, .shutdown_tool = true}},
        {"allow all",
         true,
         1,
         false,
         true,
         {.app_activity = true, .enforce = true, .shutdown_tool = true}},
        {"block all",
         true,
         2,
         false,
         false,
         {.app_activity = true, .enforce = true, .shutdown_tool = true}},
        {"9x stopped, no provider",
         false,
         0,
         true,
         false,
         {.start_tool = true, .start_menu = true, .install_lsp = true}},
        {"9x running, provider",
         true,
         0,
         true,
         true,
         {.app_activity = true,
          .allow_all = true,
          .block_all = true,
          .shutdown_tool = true,
          .stop_menu = true,
          .uninstall_lsp = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ComputeEnabling(c.active, c.mode, c.win9x, c.lsp) == c.want);
    }
    // The mode is ignored while the service is inactive: mode 2 would read "Block All" on a
    // running service but gives "Stopped" here.
    EXPECT_EQ(ServiceStateText(false, 2), "Stopped");
    EXPECT_EQ(ServiceStateText(true, 0), "Running");
    EXPECT_EQ(ServiceStateText(true, 1), "Allow All");
    EXPECT_EQ(ServiceStateText(true, 2), "Block All");
    EXPECT_EQ(OnConfigChanged(true, 0), ConfigChangeAction::kRefreshAdapters);
    EXPECT_EQ(OnConfigChanged(true, 1), ConfigChangeAction::kMonitorFull);
}

TEST(StartUp, DefaultConfigurationIsMadeOnceAndKept) {
    const bool made = EnsureDefaultConfiguration();
    // On failure the trace log is added to the test output, since the bool alone does not tell
    // which step failed. ADD_FAILURE does not end the test, so the checks below still run and
    // narrow it down.
    if (!made) {
        // The relative step works because the home directory path ends with a separator; the log
        // lies one level above it.
        std::ifstream trace(storage::GetHomeDirectoryPath() + "../trace.log");
        std::stringstream text;
        text << trace.rdbuf();
        ADD_FAILURE() << text.str();
    }
    std::vector<std::string> streams;
    ASSERT_EQ(storage::CurrentStreamStore().ListStreams(storage::kGroupFile, streams), 0u);
    for (const char* name : {"adap_1.agp", "adap_2.agp", "ichu1000.dat", "ichu5000.dat"}) {
        EXPECT_NE(std::find(streams.begin(), streams.end(), name), streams.end()) << name;
    }
    // The second adapter group refers to entry 5000, whose stream ichu5000.dat was looked for
    // above. Group and entry have to be created together.
    storage::AdapterGroup lan;
    ASSERT_EQ(storage::GetAdapterGroup(2, lan), 0u);
    EXPECT_EQ(lan.group_name, "LAN Group");
    EXPECT_EQ(lan.default_user, 5000u);
    // A renamed default entry survives the next start.
    storage::UserRecord user;
    ASSERT_EQ(storage::GetUserRecord(1000, user), 0u);
    EXPECT_EQ(user.name, "Default User");
    user.name = "Everyone";
    ASSERT_EQ(user.Save(), 0u);
    // The second call finds an existing configuration. It must succeed without writing the
    // defaults again, or the name saved just before would be lost.
    ASSERT_TRUE(EnsureDefaultConfiguration());
    ASSERT_EQ(storage::GetUserRecord(1000, user), 0u);
    EXPECT_EQ(user.name, "Everyone");
    // Names of users and computers are taken without regard to case.
    EXPECT_TRUE(IsUserNameInUse("EVERYONE"));
    EXPECT_TRUE(IsUserNameInUse("default computer"));
    // The old name is free again after the rename, and "Every" shows that a mere prefix of a used
    // name does not count as used.
    EXPECT_FALSE(IsUserNameInUse("Default User"));
    EXPECT_FALSE(IsUserNameInUse("Every"));
}

TEST(Reports, StreamSelectionByDayAndAdapter) {
    // Stream names end in the day as MMDDYYYY, while the range is given as YYYYMMDD, so 03052004
    // has to be compared as 20040305. Compared as they stand, 12312003 would sort after 01012005.
    const std::string listing =
        "cr000003e8~02~03052004.log\r\n"
        "ichint.dat\r\n"  // short names are passed over, not the end of the walk
        "cr000003e8~03~03052004.log\r\n"
        "cr000003e8~02~03062004.log\r\n"
        "al000003e8~02~03052004.log\r\n"
        "cr000003e8~02~12312003.log\r\n"
        "cr000003e8~02~01012005.log";
    // Adapter 2 from the 5th to the 6th leaves two streams: the name with ~03~ fails on the
    // adapter, the one starting with "al" on the prefix, and the 2003 and 2005 days on the range.
    EXPECT_EQ(
        SelectReportStreams(listing, "cr", "20040305", "20040306", 2u),
        (std::vector<std::string>{"cr000003e8~02~03052004.log", "cr000003e8~02~03062004.log"}));
    // Without an adapter the count is three: the last day of 2003 and both adapters' streams of
    // the 5th. Both ends of the range are included, and the 6th is just outside.
    EXPECT_EQ(SelectReportStreams(listing, "cr", "20031231", "20040305", std::nullopt).size(), 3u);
    EXPECT_EQ(SelectReportStreams(listing, "al", kFirstDayKey, kLastDayKey, std::nullopt),
              (std::vector<std::string>{"al000003e8~02~03052004.log"}));
    // The adapter field is hexadecimal: "1f" is 31. A name without that field gives no value
    // rather than 0, which could be taken for an adapter number.
    EXPECT_EQ(ReportStreamAdapter("cr000003e8~1f~03052004.log"), 0x1fu);
    EXPECT_EQ(ReportStreamAdapter("nothing"), std::nullopt);
    EXPECT_EQ(DayKeyOfDays(platform::DaysFromCivil(2004, 3, 5)), "20040305");
}

// Builds a connection that lasts 10 ms with fixed ports and protocol 6 (TCP). The text fields and
// the file time come from the same start_ms, so they agree: 5000 becomes "00:00:05:000". Equal
// arguments give equal records, which the replacement check in the bounded-set test relies on.
ActivityRecord Connection(std::uint32_t local, std::uint32_t remote, std::int64_t start_ms,
                          std::int64_t day) {
    ActivityRecord r;
    r.local_address = local;
    r.remote_address = remote;
    r.local_host = IpToString(local) + ":1043";
    r.remote_host = IpToString(remote) + ":http";
    r.protocol = 6;
    r.start_date_key = DayKeyOfDays(day);
    char time[32];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld:%03lld",
                  static_cast<long long>(start_ms / 3'600'000),
                  static_cast<long long>(start_ms / 60'000 % 60),
                  static_cast<long long>(start_ms / 1000 % 60),
                  static_cast<long long>(start_ms % 1000));
    r.start_time = time;
    r.start_file_time = FileTimeOfDays(day, start_ms);
    r.end_file_time = r.start_file_time + 10 * kFileTicksPerMs;
    return r;
}

TEST(Reports, RangeBroadcastsAndTheBoundedSet) {
    const std::int64_t day = platform::DaysFromCivil(2004, 3, 5);
    // 10:00 to 10:00 of one day is the whole day.
    const TimeRange whole = NormaliseRange(day, 36'000'000, day, 36'000'500);
    EXPECT_EQ(whole.from, FileTimeOfDays(day, 0));
    EXPECT_EQ(whole.to, FileTimeOfDays(day, kMsPerDay - 1));
    // The last millisecond of the day is inside and the first of the next day outside, so
    // neighbouring days neither overlap nor leave a gap.
    EXPECT_TRUE(InRange(Connection(0x0A000001, 0x0A000002, kMsPerDay - 1, day), whole));
    EXPECT_FALSE(InRange(Connection(0x0A000001, 0x0A000002, 0, day + 1), whole));

    struct Case {
        const char* name;
        std::uint32_t local, remote;
        std::string remote_text;
        bool broadcast;
    };
    // A last byte of 0xFF in the remote address or of 0 in the local one marks a broadcast, and so
    // does the multicast address starting with 0xE0. Two rows share the same pair of addresses
    // with remote 0xFFFFFFFF and differ only in the host text, so the text counts too: a resolved
    // name is not treated as a broadcast.
    const Case cases[] = {
        {"subnet broadcast", 0xC0A8010A, 0xC0A801FF, "", true},
        {"multicast", 0xC0A8010A, 0xE0000016, "", true},
        {"network address", 0xC0A80100, 0x0A000001, "", true},
        {"plain", 0xC0A8010A, 0x0A000005, "", false},
        {"a name is no broadcast", 0xC0A8010A, 0xFFFFFFFF, "host.example:http", false},
        {"limited broadcast", 0xC0A8010A, 0xFFFFFFFF, "255.255.255.255:bootps", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityRecord r = Connection(c.local, c.remote, 0, day);
        if (!c.remote_text.empty()) r.remote_host = c.remote_text;
        EXPECT_EQ(IsBroadcast(r), c.broadcast);
    }

    // Max Items 100 of 150: reading stops past the maximum and 100 rows show.
    ActivityReport report({.maximum = 100, .range = whole});
    int inserted = 0;
    for (int i = 0; i < 150; ++i) {
        // The start times lie a second apart, so no record equals another and each insertion adds
        // a row instead of replacing one.
        if (report.Add(Connection(0x0A000001, 0x0A000002, 1000 * i, day), false, 0) ==
            ActivityReport::Outcome::kInserted) {
            ++inserted;
        }
    }
    // One insertion beyond the maximum is accepted, which is how a reader can tell that there was
    // more; the other 49 are not. Rows then trims the result to 100.
    EXPECT_EQ(inserted, 101);
    EXPECT_EQ(report.Rows({}).size(), 100u);
    // An equal record replaces the held one.
    ActivityReport small({.range = whole});
    ActivityRecord first = Connection(0x0A000001, 0x0A000002, 5000, day);
    // The byte count is not part of what makes two records equal. Both calls report kInserted, so
    // only the size and the value 2 prove that the second replaced the first.
    first.bytes_sent = 1;
    ASSERT_EQ(small.Add(first, false, 0), ActivityReport::Outcome::kInserted);
    first.bytes_sent = 2;
    ASSERT_EQ(small.Add(first, false, 0), ActivityReport::Outcome::kInserted);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small.Rows({})[0]->bytes_sent, 2u);
    // The remote end is a multicast address, which the default options leave out. The time lies
    // within the range, so the filter on broadcasts is what refuses it.
    EXPECT_EQ(small.Add(Connection(0x0A000001, 0xE0000016, 5000, day), false, 0),
              ActivityReport::Outcome::kFiltered);
}

TEST(Reports, SortClicksAndComparisons) {
    SortState sort;
    // A first click on a column sorts ascending, a second on the same column reverses it, and a
    // click on another column starts ascending again instead of inheriting the reversed order.
    sort.Click(7);
    EXPECT_EQ(sort.column, 7);
    EXPECT_TRUE(sort.ascending);
    sort.Click(7);
    EXPECT_FALSE(sort.ascending);
    sort.Click(11);
    EXPECT_EQ(sort.column, 11);
    EXPECT_TRUE(sort.ascending);

    const std::int64_t day = platform::DaysFromCivil(2004, 3, 5);
    // Equal start and end times widen to the whole day, so the records at 0, 1 and 2 seconds are
    // all in range.
    ActivityReport report({.range = NormaliseRange(day, 0, day, 0)});
    for (int i = 0; i < 3; ++i) {
        ActivityRecord r =
            Connection(0x0A000001, 0x0A000002 + static_cast<std::uint32_t>(i), 1000 * i, day);
        // The amounts fall as the start times rise: 300, 200 and 100 bytes. The last record added
        // is therefore the first one when sorting by bytes sent.
        r.bytes_sent = static_cast<std::uint64_t>(300 - 100 * i);
        ASSERT_EQ(report.Add(r, false, 0), ActivityReport::Outcome::kInserted);
    }
    // The initial state shows the newest first.
    EXPECT_EQ(report.Rows({})[0]->start_time, "00:00:02:000");
    const auto by_sent = report.Rows({.column = 7, .ascending = true});
    EXPECT_EQ(by_sent[0]->bytes_sent, 100u);
    EXPECT_EQ(by_sent[2]->bytes_sent, 300u);

    AlertRecord a, b;
    a.adapter = b.adapter = "eth0";
    a.date_key = b.date_key = "20040305";
    a.time = "07:00:00";
    b.time = "08:00:00";
    // The adapters are equal, so the order falls to date and time: 07:00 comes before 08:00 and
    // the result is negative.
    EXPECT_LT(CompareAlert(a, b, 9), 0);  // equal adapters tie by date and time
    std::vector<const AlertRecord*> rows = {&a, &b};
    // The default sort state puts the newest alert first, so the pointers change places. Only
    // pointers are sorted; a and b must outlive the vector.
    SortAlerts(rows, {});
    EXPECT_EQ(rows[0], &b);
}

TEST(Reports, ExportIsTabSeparatedWithCrLf) {
    // Every row ends in CR LF, the last one too, and an empty cell still keeps its tab, so the
    // columns stay aligned when the text is pasted or imported.
    EXPECT_EQ(ExportText({"Date", "Time"}, {{"03/05/2004", "07:08:09"}, {"", "x"}}),
              "Date\tTime\r\n03/05/2004\t07:08:09\r\n\tx\r\n");
}

TEST(Reports, AlertOptionRows) {
    // Rows 2, 4, 5 and 6 of 0x74; row 6 unchecked gives 0x34; higher bits stay.
    std::array<bool, kAlertOptionRows> checks{};
    // Bit i belongs to row i. 0x74 is 0111 0100 in binary, so bits 2, 4, 5 and 6 are set.
    for (std::size_t i = 0; i < checks.size(); ++i) checks[i] = (0x74u >> i & 1u) != 0;
    EXPECT_EQ(checks, (std::array<bool, 7>{false, false, true, false, true, true, true}));
    checks[6] = false;
    // Clearing row 6 takes away 0x40: 0x74 becomes 0x34, and 0x1F4 becomes 0x1B4. Bits 7 and 8 of
    // the second value have no row and must survive, because the dialog cannot show them.
    EXPECT_EQ(ApplyAlertOptionChecks(0x74, checks), 0x34u);
    EXPECT_EQ(ApplyAlertOptionChecks(0x1F4, checks), 0x1B4u);
    EXPECT_EQ(AlertOptionTexts()[6], "LAN Computers");
}

TEST(Reports, LiveMergeReadsClampsAndConsumes) {
    std::vector<std::byte> bytes(engine::kServiceSharedBlockSize + 8);
    // Rounds the start up to a multiple of 8. This moves it by at most 7 bytes, which the 8 spare
    // bytes above cover, so the whole block still lies inside the vector.
    auto* base = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(bytes.data()) + 7) &
                                              ~std::uintptr_t{7});
    engine::SharedBlockView block(std::span<std::byte>(base, engine::kServiceSharedBlockSize));
    block.InitialiseNew(1);
    // One entry: 192.168.1.10:1043 -> 10.0.0.5:80, today's date fields; then a count far beyond
    // the table's capacity.
    std::array<std::uint8_t, engine::kActivityRecordSize> entry{};
    std::memcpy(entry.data() + 593, "192.168.1.10", 12);
    std::memcpy(entry.data() + 657, "10.0.0.5", 8);
    // The port is stored low byte first: 1043 is 0x0413, so 0x13 comes before 0x04. Port 80 below
    // fits in its low byte, and the high byte stays zero from the initialiser.
    entry[4] = 0x13;
    entry[5] = 0x04;  // 1043 little-endian
    entry[10] = 80;
    entry[12] = 6;
    // The adapter's instance number in the record. It matches the adapter list below and yields
    // the label "LAN card [3]".
    entry[749] = 3;
    std::memcpy(base + engine::block::kActivity, entry.data(), entry.size());
    block.SetU32(engine::block::kActivityCount, 100'000);

    std::vector<storage::AdapterRecord> adapters(1);
    adapters[0] = {};
    adapters[0].instance = 3;
    std::strcpy(adapters[0].name, "LAN card");
    ActivityReport report({.show_stale = true, .range = {0, INT64_MAX}});
    // The count in the block may be wrong, so the merge must stop at the table's capacity instead
    // of reading 100,000 entries past its end. It then sets the count to 0, so that the next merge
    // does not take the same entries again.
    EXPECT_EQ(report.MergeLive(block, LookupIn(adapters), 0), engine::kActivityCapacity);
    EXPECT_EQ(block.U32(engine::block::kActivityCount), 0u);
    ASSERT_GE(report.size(), 1u);
    bool found = false;
    // The other entries of the table are zero-filled but were counted as well, so the report may
    // hold more than one row. The test therefore searches for its own record instead of expecting
    // it at a fixed position.
    for (const ActivityRecord* r : report.Rows({})) {
        if (r->local_host == "192.168.1.10:1043") {
            found = true;
            EXPECT_EQ(r->adapter, "LAN card [3]");
        }
    }
    EXPECT_TRUE(found);
}

// Returns the same fixed keys at each call. The lines are sealed with one call and read back with
// another, so the result must not vary.
host::CrcKeys Keys() {
    host::CrcKeys keys{};
    for (std::size_t i = 0; i < keys.line.size(); ++i) {
        keys.line[i] = static_cast<std::uint8_t>(0x41 + i);
    }
    return keys;
}

TEST(Reports, LogsOfTheStoresWithATamperedLine) {
    const std::string folder = storage::GetHomeDirectoryPath();
    const std::string good =
        SealLine(Keys(),
                 "192.168.1.10\t1043\t10.0.0.5\t80\t6\t03/05/2004\t07:08:09:010\t03/05/2004\t"
                 "07:08:19:500\t20480\t10240\tESTABLISHED\tuser\t0\t/usr/bin/browser\t"
                 "00-11-22-AA-BB-CC");
    // One character is changed after sealing. The line keeps its length and its fields, so it is
    // the seal that has to give it away.
    std::string tampered = good;
    tampered[0] = '8';
    const std::string older =
        SealLine(Keys(),
                 "192.168.1.10\t1044\t10.0.0.6\t443\t6\t03/04/2004\t23:59:59:000\t03/05/2004\t"
                 "00:00:05:000\t1\t2\tCLOSED\tuser\t0\t/usr/bin/mail\t00-11-22-AA-BB-CC");
    // The stream ends in an empty line. It must count neither as a row nor as refused, which the
    // expected count of 1 below confirms.
    WriteStream(folder + "reports.dfl", "cr000003e8~02~03052004.log",
                good + "\r\n" + tampered + "\r\n\r\n");
    // The older line lies in the archive store and the others in the reports store; one call has
    // to read both.
    WriteStream(folder + "archive.dfl", "cr000003e8~02~03042004.log", older + "\r\n");
    WriteStream(folder + "reports.dfl", "cr000003e8~05~03052004.log", good + "\r\n");

    const std::int64_t day = platform::DaysFromCivil(2004, 3, 5);
    ActivityReport report({.range = NormaliseRange(day, 0, day, 0)});
    std::vector<storage::AdapterRecord> adapters(1);
    adapters[0] = {};
    adapters[0].instance = 2;
    std::strcpy(adapters[0].name, "Internet card");
    const std::uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(adapters[0].mac, mac, sizeof mac);
    // The streams are chosen from the 4th although the range covers only the 5th. A connection
    // that began at 23:59:59 on the 4th and ended after midnight is logged under its first day and
    // would otherwise be missed. The stream of adapter 5 is left out because only 2 is asked for.
    const std::uint32_t refused =
        ReadActivityFiles(report, {2}, "20040304", "20040305", folder, adapters, Keys());
    EXPECT_EQ(refused, 1u);  // the tampered line: one trace line, no row
    const auto rows = report.Rows({});
    ASSERT_EQ(rows.size(), 2u);  // the older connection ended on the 5th: in range
    // Rows come newest first, so the connection begun the evening before is the second one.
    EXPECT_EQ(rows[1]->application, "/usr/bin/mail");
    EXPECT_EQ(rows[0]->adapter, "Internet card [2]");

    const std::string alert = SealLine(
        Keys(),
        "03/05/2004\t07:08:09\tx\t13\tRestricted port\thost.example\t/page\tx\t4444\teth0\t"
        "/usr/bin/app\tDefault User\t0003\tx");
    WriteStream(folder + "reports.dfl", "al000003e8~02~03052004.log", alert + "\r\n");
    // The same line goes into the stream of the 4th too. It carries the date of the 5th, so the
    // single alert found below shows that the stream's name decides which files are read.
    WriteStream(folder + "reports.dfl", "al000003e8~02~03042004.log", alert + "\r\n");
    std::uint32_t alert_refused = 0;
    const auto alerts = ReadAlertFiles("20040305", "20040305", folder, Keys(), alert_refused);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alert_refused, 0u);
    // Neither this text nor "Out" stands in the sealed line, so the reader works both out from
    // other fields instead of copying them.
    EXPECT_EQ(alerts[0].description, "Application blocked");
    EXPECT_EQ(alerts[0].direction, "Out");
    // Report temporaries are gone after reading.
    const std::string temp = PrivateTempFolder();
    struct stat st {};
    // A nonzero result from stat means that the file no longer exists. The folder itself may
    // remain.
    EXPECT_NE(::stat((temp + "/nfa1.tmp").c_str(), &st), 0);
    EXPECT_NE(::stat((temp + "/nfv1.tmp").c_str(), &st), 0);
}

TEST(TempFiles, PrivateAndExclusive) {
    const std::string folder = PrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions. 0700 for the folder and 0600
    // for the file below keep other accounts from listing or reading report data.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string a = CreateTempFile("nfx");
    // The same prefix twice must give two different files, so one report cannot overwrite
    // another's data.
    const std::string b = CreateTempFile("nfx");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RemoveTempFiles();
    EXPECT_NE(::stat(a.c_str(), &st), 0);
}

TEST(Recording, StartIsCheckedBeforeTheGroupsChange) {
    struct Case {
        const char* name;
        bool internet, lan, all_groups;
        std::uint32_t size;
        StartRefusal want;
    };
    // The size is tested at both ends of 1 to 2000 and one step outside each. The refused cases
    // break one condition at a time, so the expected reason does not depend on the order of the
    // checks.
    const Case cases[] = {
        {"no adapter", false, false, true, 20, StartRefusal::kNoAdapters},
        {"size 0", true, false, true, 0, StartRefusal::kBadSize},
        {"size 2001", true, false, true, 2001, StartRefusal::kBadSize},
        {"size 1", true, false, true, 1, StartRefusal::kNone},
        {"size 2000", false, true, true, 2000, StartRefusal::kNone},
        {"selected, none checked", true, false, false, 20, StartRefusal::kNoGroups},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::AdapterGroup g1, g2;
        // 7 differs from every size in the table, so a group written to before the refusal would
        // show.
        g1.record_size = g2.record_size = 7;
        RecordingForm form;
        form.internet = c.internet;
        form.lan = c.lan;
        form.all_groups = c.all_groups;
        form.size_mb = c.size;
        form.rows = GroupRows({"DNS"}, {"Browsers"});
        EXPECT_EQ(ApplyStart(form, g1, &g2), c.want);
        if (c.want != StartRefusal::kNone) {
            EXPECT_EQ(g1.record_size, 7u);  // nothing changed
            EXPECT_TRUE(g1.recording_info.empty());
        } else {
            // The first group follows the Internet choice and the second the LAN choice. The size
            // goes into the first group even when only the LAN is recorded, as in the "size 2000"
            // case.
            EXPECT_EQ(g1.record_status, c.internet ? 1u : 0u);
            EXPECT_EQ(g2.record_status, c.lan ? 1u : 0u);
            EXPECT_EQ(g1.record_size, c.size);
        }
    }
    EXPECT_EQ(RefusalText(StartRefusal::kBadSize),
              "Please specify a valid recording size between 1 and 2000");
    // One application group checked: the service list stays empty.
    storage::AdapterGroup g1;
    RecordingForm form;
    form.all_groups = false;
    form.rows = GroupRows({"DNS"}, {"Browsers"});
    form.rows[0].checked = true;  // "Browsers" sorts first
    form.promiscuous = true;
    // The second group may be null. Nothing sets an adapter or a size in this form, so its
    // defaults must already pass those checks.
    ASSERT_EQ(ApplyStart(form, g1, nullptr), StartRefusal::kNone);
    ASSERT_EQ(g1.recording_info.size(), 1u);
    EXPECT_TRUE(g1.recording_info[0].services.empty());
    EXPECT_EQ(g1.recording_info[0].application_groups, std::vector<std::string>{"Browsers"});
    // The promiscuous choice changes the command number, 59 instead of 20. It is also kept in the
    // group, since loading the group back below restores it.
    EXPECT_EQ(StartCommand(form.promiscuous), 59u);
    EXPECT_EQ(StartCommand(false), 20u);
    // Loaded back: size 0 shows 20, the stored selection is checked.
    g1.record_size = 0;
    g1.record_status = 1;
    RecordingForm loaded;
    loaded.rows = GroupRows({"DNS"}, {"Browsers"});
    LoadRecordingForm(g1, nullptr, loaded);
    EXPECT_EQ(loaded.size_mb, 20u);
    EXPECT_FALSE(loaded.all_groups);
    EXPECT_TRUE(loaded.rows[0].checked);
    EXPECT_FALSE(loaded.rows[1].checked);
    EXPECT_TRUE(loaded.recording);
    EXPECT_TRUE(loaded.promiscuous);
    storage::AdapterGroup g2;
    g2.record_users = {1000};
    g2.record_status = 1;
    // Stopping resets the status and the recorded users but stores the size given, so 30 is there
    // when the form is next loaded.
    ApplyStop(30, g1, &g2);
    EXPECT_EQ(g1.record_status, 0u);
    EXPECT_TRUE(g2.record_users.empty());
    EXPECT_EQ(g2.record_size, 30u);
}

TEST(Recording, ChoicesOfTwoRecordingsOfOneAdapterStayApart) {
    storage::AdapterRecord eth{};
    eth.instance = 2;
    std::strcpy(eth.name, "eth0");
    eth.mac[5] = 0x16;
    // Only adapter 2 is known. The stream for adapter 7 therefore gives no choice, and "strange"
    // gives none because its name does not have the expected form.
    const AdapterFinder find = [&](std::uint32_t id) -> std::optional<storage::AdapterRecord> {
        if (id == 2) return eth;
        return std::nullopt;
    };
    const auto choices = RecordingChoices(
        {"ml000003e8~02.log", "ml00001388~02.log", "ml000003e8~07.log", "strange"}, find);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].text, "eth0 [2] [00-00-00-00-00-16]");
    EXPECT_EQ(choices[0].stream, "ml000003e8~02.log");
    // Both recordings belong to the same adapter and would read alike. The first keeps the plain
    // label and the later one has its stream name added, so the user can tell them apart.
    EXPECT_EQ(choices[1].text, "eth0 [2] [00-00-00-00-00-16] ml00001388~02.log");
    EXPECT_EQ(choices[1].stream, "ml00001388~02.log");
}

}  // namespace
}  // namespace nfx::console
