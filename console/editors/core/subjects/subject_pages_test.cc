// The subject pages' logic: new ids, the command an Apply posts, the content-control block, the
// access periods, the rating labels, the size classes and the packet marking codes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/testing/state_root_environment.h"
#include "console/editors/core/subjects/content_options.h"
#include "console/editors/core/subjects/pics_labels.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/subjects/time_of_day.h"
#include "console/editors/core/system/size_classes.h"
#include "console/editors/core/traffic/packet_marking.h"

namespace nfx::editors {
namespace {

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

TEST(SubjectIds, LowestFreeIdFromTheKindsFirst) {
    EXPECT_EQ(NextFreeSubjectId({1000, 5000, 1001, 1003}, 1), 1002u);
    EXPECT_EQ(NextFreeSubjectId({1000, 5000, 1001, 1002}, 1), 1003u);
    EXPECT_EQ(NextFreeSubjectId({1000, 5000}, 1), 1001u);
    EXPECT_EQ(NextFreeSubjectId({1000, 5000, 5001, 1001}, 8), 5002u);
    EXPECT_EQ(AdapterGroupOfKind(1), 1u);
    for (const std::uint32_t kind : {2u, 4u, 8u, 16u}) EXPECT_EQ(AdapterGroupOfKind(kind), 2u);
}

storage::UserRecord SampleRecord() {
    storage::UserRecord record;
    record.id = 1001;
    record.name = "kim";
    record.kind = 1;
    record.blocked_sites = {"example.com"};
    record.access_periods = {{1, 1, 9 << 8, 17 << 8}};
    record.time_restrictions_on = 1;
    return record;
}

TEST(ApplyCommand, OnlyTimesGiveOneAnythingElseFive) {
    const storage::UserRecord saved = SampleRecord();
    struct Case {
        const char* name;
        void (*change)(storage::UserRecord&);
        std::uint32_t command;
    };
    const Case cases[] = {
        {"unchanged (Apply after a right click)", [](storage::UserRecord&) {}, 1},
        {"periods only",
         [](storage::UserRecord& r) {
             r.access_periods.push_back({2, 1, 0, 5});
         },
         1},
        {"time flag only", [](storage::UserRecord& r) { r.time_restrictions_on = 0; }, 1},
        {"access mode", [](storage::UserRecord& r) { r.access_mode = 1; }, 5},
        {"a text list", [](storage::UserRecord& r) { r.full_access_services.push_back("ftp"); }, 5},
        {"periods and a text list",
         [](storage::UserRecord& r) {
             r.access_periods.clear();
             r.allowed_sites.push_back("x");
         },
         5},
        {"content control", [](storage::UserRecord& r) { r.content_control.reserved0 = 1; }, 5},
        {"strict mode", [](storage::UserRecord& r) { r.strict_web_access = 1; }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::UserRecord working = saved;
        c.change(working);
        EXPECT_EQ(ApplyCommand(working, saved), c.command);
    }
    // A new subject's saved record is an empty new one: its first Apply posts 5.
    EXPECT_EQ(ApplyCommand(saved, storage::UserRecord{}), 5u);
}

TEST(ContentControl, PageWritesItsFieldsAndKeepsEveryOtherByte) {
    storage::ContentControl block;
    std::memset(&block, 0xAA, sizeof block);
    ContentChoices choices;
    choices.block_file_types = true;
    choices.file_type_group = "Executables";
    choices.block_content_types = true;
    choices.content_type_group = "";  // the empty entry: off
    choices.limit_download = true;
    choices.limit_text = "512kb";
    CollectContentControl(choices, block);

    std::uint8_t bytes[sizeof block];
    std::memcpy(bytes, &block, sizeof block);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0xAA);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5] | bytes[6] << 8 | bytes[7] << 16 | bytes[8] << 24, 512);
    for (std::size_t i = 9; i < 264; ++i) ASSERT_EQ(bytes[i], 0xAA) << i;
    EXPECT_EQ(std::memcmp(bytes + 264, "Executables", 11), 0);
    for (std::size_t i = 264 + 11; i < 519; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (std::size_t i = 519; i < 774; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (std::size_t i = 774; i < sizeof block; ++i) ASSERT_EQ(bytes[i], 0xAA) << i;

    const ContentChoices loaded = LoadContentControl(block);
    EXPECT_TRUE(loaded.block_file_types);
    EXPECT_EQ(loaded.file_type_group, "Executables");
    EXPECT_FALSE(loaded.block_content_types);
    EXPECT_EQ(loaded.limit_text, "512");
    storage::ContentControl again = block;
    CollectContentControl(loaded, again);
    EXPECT_EQ(std::memcmp(&again, &block, sizeof block), 0);
}

constexpr std::uint16_t At(int hour, int minute) {
    return static_cast<std::uint16_t>(hour * 60 + minute);
}

// One day's rows as "HH:MM-HH:MM" in shown order.
std::vector<std::string> Rows(const TimeOfDayModel& model, std::uint8_t day) {
    std::vector<std::string> out;
    for (const PeriodEntry& row : model.rows()) {
        if (row.day == day)
            out.push_back(FormatPeriodTime(row.start) + "-" + FormatPeriodTime(row.end));
    }
    return out;
}

TEST(AccessPeriods, AddingKeepsEachDayFreeOfOverlaps) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> existing;  // Monday, added in order
        std::uint16_t start, end;
        std::vector<std::string> rows;  // Monday's rows afterwards, top first
        bool conflict;
    };
    const Case cases[] = {
        {"inside an existing one",
         {{At(9, 0), At(13, 0)}},
         At(10, 0),
         At(12, 0),
         {"09:00-13:00"},
         false},
        {"covering an existing one",
         {{At(9, 0), At(13, 0)}},
         At(8, 0),
         At(14, 0),
         {"08:00-14:00"},
         false},
        {"crossing", {{At(10, 0), At(12, 0)}}, At(9, 0), At(11, 0), {"10:00-12:00"}, true},
        {"touching before",
         {{At(10, 0), At(12, 0)}},
         At(8, 0),
         At(10, 0),
         {"08:00-10:00", "10:00-12:00"},
         false},
        {"same end, inside",
         {{At(10, 0), At(12, 0)}},
         At(11, 0),
         At(12, 0),
         {"10:00-12:00"},
         false},
        {"touching after",
         {{At(10, 0), At(12, 0)}},
         At(12, 0),
         At(14, 0),
         {"12:00-14:00", "10:00-12:00"},
         false},
        // Covered rows go first, wherever they stand; the crossing test then sees the rest.
        {"covering two and crossing none",
         {{At(9, 0), At(10, 0)}, {At(11, 0), At(12, 0)}, {At(15, 0), At(16, 0)}},
         At(8, 0),
         At(13, 0),
         {"08:00-13:00", "15:00-16:00"},
         false},
        {"covering one and crossing another: nothing lost",
         {{At(9, 0), At(10, 0)}, {At(11, 0), At(14, 0)}},
         At(8, 0),
         At(12, 0),
         {"11:00-14:00", "09:00-10:00"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeOfDayModel model;
        model.set_enabled(true);
        for (const auto& [start, end] : c.existing) {
            std::array<bool, kDayListSize> monday{false, false, true};
            ASSERT_FALSE(model.AddPeriods(monday, start, end).has_value());
        }
        std::array<bool, kDayListSize> checks{false, false, true};
        const auto conflict = model.AddPeriods(checks, c.start, c.end);
        EXPECT_EQ(conflict.has_value(), c.conflict);
        if (conflict) {
            EXPECT_EQ(ConflictText(*conflict), "A conflicting time range exists for Mon");
        }
        EXPECT_EQ(checks[2], c.conflict);  // a day's check stays until it is done
        EXPECT_EQ(Rows(model, 1), c.rows);
    }
}

TEST(AccessPeriods, AllDaysStopsAtTheFirstConflictingDay) {
    TimeOfDayModel model;
    model.set_enabled(true);
    std::array<bool, kDayListSize> wednesday{};
    wednesday[4] = true;
    ASSERT_FALSE(model.AddPeriods(wednesday, At(10, 0), At(12, 0)));
    std::array<bool, kDayListSize> checks{};
    checks[0] = true;
    checks[6] = true;  // Friday, kept: "All days" ends the Add
    const auto conflict = model.AddPeriods(checks, At(9, 0), At(11, 0));
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(ConflictText(*conflict), "A conflicting time range exists for Wed");
    for (std::uint8_t day = 0; day < 3; ++day) EXPECT_EQ(Rows(model, day).size(), 1u) << +day;
    EXPECT_EQ(Rows(model, 3), std::vector<std::string>{"10:00-12:00"});
    EXPECT_TRUE(Rows(model, 5).empty());

    std::array<bool, kDayListSize> again{};
    again[0] = true;
    again[6] = true;
    ASSERT_FALSE(model.AddPeriods(again, At(12, 0), At(13, 0)));
    EXPECT_FALSE(again[0]);
    EXPECT_TRUE(again[6]);
    EXPECT_EQ(Rows(model, 6).size(), 1u);
}

TEST(AccessPeriods, ShownFromSaturdayStoredFromSunday) {
    storage::UserRecord record;
    record.time_restrictions_on = 1;
    record.access_periods = {{6, 1, 0x0800, 0x0900},
                             {0, 1, 0x0E00, 0x0F00},
                             {0, 1, 0x0800, 0x0900},
                             {7, 1, 0x0100, 0x0200},
                             {3, 1, 0x0A1E, 0x0B00}};
    TimeOfDayModel model;
    model.Load(record);
    std::vector<std::string> shown;
    for (const PeriodEntry& row : model.rows()) {
        shown.push_back(std::string(DayName(row.day)) + " " + FormatPeriodTime(row.start));
    }
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Sat 08:00", "Wed 10:30", "Sun 14:00", "Sun 08:00"}));
    std::array<bool, kDayListSize> monday{false, false, true};
    ASSERT_FALSE(model.AddPeriods(monday, At(7, 5), At(8, 0)));
    storage::UserRecord out;
    model.Collect(out);
    EXPECT_EQ(out.time_restrictions_on, 1u);
    ASSERT_EQ(out.access_periods.size(), 5u);
    const std::uint8_t days[] = {0, 0, 3, 6, 1};
    const std::uint16_t starts[] = {0x0800, 0x0E00, 0x0A1E, 0x0800, 0x0705};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.access_periods[i].day_of_week, days[i]);
        EXPECT_EQ(out.access_periods[i].reserved, 1);
        EXPECT_EQ(std::uint16_t{out.access_periods[i].start}, starts[i]);
    }
    model.set_enabled(false);
    model.Collect(out);
    EXPECT_EQ(out.time_restrictions_on, 0u);
    EXPECT_TRUE(out.access_periods.empty());
}

TEST(PicsLabels, ExamplesOfEachVocabulary) {
    PicsChoices choices;
    choices.rated[kRsaci][0] = true;  // Language
    choices.level[kRsaci][0] = 2;
    choices.rated[kRsaci][3] = true;  // Violence
    choices.level[kRsaci][3] = 4;
    EXPECT_EQ(BuildPicsLabels(choices, kRsaci).allowed, "l 2 v 4 ");
    EXPECT_EQ(BuildPicsLabels(choices, kRsaci).blocked, "l 3 ");
    choices.rated[kSafeSurf][0] = true;  // Age Range at its top level 8
    choices.level[kSafeSurf][0] = 8;
    EXPECT_EQ(BuildPicsLabels(choices, kSafeSurf).allowed, "SS~~000 8 ");
    EXPECT_EQ(BuildPicsLabels(choices, kSafeSurf).blocked, "SS~~000 9 ");
    choices.rated[kIcra][0] = true;  // ca allowed
    choices.level[kIcra][0] = 1;
    choices.rated[kIcra][35] = true;  // vk not allowed; vj, same name, unrated
    EXPECT_EQ(PicsTable(kIcra)[34].name, PicsTable(kIcra)[35].name);
    EXPECT_EQ(BuildPicsLabels(choices, kIcra).allowed, "ca 1 ");
    EXPECT_EQ(BuildPicsLabels(choices, kIcra).blocked, "vk 0 ");

    storage::UserRecord record;
    SavePicsLabels(choices, true, record);
    EXPECT_EQ(record.allowed_rating_labels,
              (std::vector<std::string>{"l 2 v 4 ", "SS~~000 8 ", "ca 1 "}));
    EXPECT_EQ(record.blocked_rating_labels,
              (std::vector<std::string>{"l 3 ", "SS~~000 9 ", "vk 0 "}));
    SavePicsLabels(choices, false, record);
    EXPECT_TRUE(record.allowed_rating_labels.empty() && record.blocked_rating_labels.empty());
    SavePicsLabels(PicsChoices{}, true, record);
    EXPECT_TRUE(record.allowed_rating_labels.empty() && record.blocked_rating_labels.empty());

    EXPECT_EQ(PicsSystemOfLabel("  l 2 v 4 "), kRsaci);
    EXPECT_EQ(PicsSystemOfLabel("SS~~00A 9 "), kSafeSurf);
    EXPECT_EQ(PicsSystemOfLabel("vk 2 "), kIcra);
    EXPECT_EQ(PicsSystemOfLabel("l 5 "), -1);
    EXPECT_EQ(PicsSystemOfLabel("zz 1 "), -1);
}

TEST(PicsLabels, SaveAndLoadKeepRandomRatings) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 200; ++round) {
        PicsChoices choices;
        for (std::size_t system = 0; system < kPicsSystems; ++system) {
            const auto table = PicsTable(static_cast<int>(system));
            for (std::size_t i = 0; i < table.size(); ++i) {
                choices.rated[system][i] = random() % 2 == 0;
                const auto levels = system == std::size_t{kIcra} ? 2u : table[i].levels.size();
                choices.level[system][i] =
                    choices.rated[system][i] ? static_cast<std::uint8_t>(random() % levels) : 0;
            }
        }
        storage::UserRecord record;
        SavePicsLabels(choices, true, record);
        bool enabled = false;
        const PicsChoices loaded = LoadPicsLabels(record, enabled);
        const bool any = !record.allowed_rating_labels.empty();
        EXPECT_EQ(enabled, any || !record.blocked_rating_labels.empty());
        ASSERT_EQ(loaded.rated, choices.rated) << round;
        ASSERT_EQ(loaded.level, choices.level) << round;
    }
}

TEST(SizeClasses, BothWays) {
    struct Case {
        SizeKind kind;
        std::uint32_t value;
        int size_class;
        std::uint32_t written;
        const char* name;
    };
    const Case cases[] = {
        {SizeKind::kActivityBuffer, 300, 4, 541, "Large"},
        {SizeKind::kRecordingBuffer, 50, 4, 64, "Large"},
        {SizeKind::kAlertsBuffer, 8, 1, 8, "Tiny"},
        {SizeKind::kAlertsBuffer, 9, 2, 16, "Small"},
        {SizeKind::kAlertsBuffer, 1000, 5, 64, "Huge"},
        {SizeKind::kActivityBuffer, 0, 1, 31, "Tiny"},
        {SizeKind::kFile, 100001, 4, 500000, "500 MB"},
        {SizeKind::kFile, 1000000, 5, 1000000, "1000 MB"},
        {SizeKind::kFile, 1000001, 1, 10000, "10 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const int size_class = SizeClassOf(c.kind, c.value);
        EXPECT_EQ(size_class, c.size_class);
        EXPECT_EQ(SizeClassValue(c.kind, size_class), c.written);
        EXPECT_EQ(SizeClassName(c.kind, size_class), c.name);
    }
    EXPECT_EQ(SizeClassName(SizeKind::kAlertsBuffer, 0), "Small");
    EXPECT_EQ(SizeClassValue(SizeKind::kAlertsBuffer, 9), 16u);
    EXPECT_EQ(SizeClassName(SizeKind::kFile, 6), "10 MB");
    EXPECT_EQ(SizeClassValue(SizeKind::kFile, -1), 10000u);
}

TEST(SizeClasses, LogLimitWordsAtTheirPlaceInTheBlock) {
    std::vector<std::uint8_t> block(687098, 0xEE);
    LogLimitsBlock stored;
    stored.files = {100001, 9000, 4096};
    stored.lan = {8, 300, 50};
    stored.internet = {48, 1051, 200};
    ASSERT_TRUE(WriteLogLimitsBlock(stored, block));
    std::uint32_t words[9];
    std::memcpy(words, block.data() + 607154, sizeof words);
    EXPECT_EQ(words[0], 100001u);
    EXPECT_EQ(words[4], 300u);
    EXPECT_EQ(words[8], 200u);
    EXPECT_EQ(block[607153], 0xEE);
    EXPECT_EQ(block[607190], 0xEE);

    const auto read = ReadLogLimitsBlock(block);
    ASSERT_TRUE(read.has_value());
    const OptimizationClasses classes = ClassesOfLimits(*read);
    EXPECT_EQ(classes.alerts_file, 4);
    EXPECT_EQ(classes.activity_file, 1);
    EXPECT_EQ(classes.lan, (std::array<int, 3>{1, 4, 4}));
    EXPECT_EQ(classes.internet, (std::array<int, 3>{4, 5, 5}));
    const LogLimitsBlock written = LimitsOfClasses(classes, 20);
    EXPECT_EQ(written.files, (std::array<std::uint32_t, 3>{500000, 10000, 20480}));
    EXPECT_EQ(written.lan, (std::array<std::uint32_t, 3>{8, 541, 64}));
    EXPECT_EQ(written.internet, (std::array<std::uint32_t, 3>{48, 1051, 128}));

    std::vector<std::uint8_t> short_block(607154 + 35);
    EXPECT_FALSE(ReadLogLimitsBlock(short_block).has_value());
    EXPECT_FALSE(WriteLogLimitsBlock(stored, short_block));
}

TEST(ProxyPorts, RangesOfTheTwoFields) {
    struct Case {
        const char* from;
        const char* to;
        std::optional<PortRange> range;
        std::string_view error;
    };
    const Case cases[] = {
        {"8080", "", PortRange{8080, 8080}, ""},      {"8080", "0", PortRange{8080, 8080}, ""},
        {"80", "90", PortRange{80, 90}, ""},          {"90", "80", std::nullopt, kPortOrderText},
        {"65535", "", PortRange{65535, 65535}, ""},   {"65536", "", std::nullopt, kPortRangeText},
        {"1", "70000", std::nullopt, kPortRangeText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + "-" + c.to);
        std::string_view error;
        EXPECT_EQ(ParsePortRange(c.from, c.to, error), c.range);
        EXPECT_EQ(error, c.error);
    }
}

TEST(PacketMarking, CodePointsAndTypeOfServiceBytes) {
    // RFC 2474 class selectors are the precedence in the top three bits of the six (CSn = 8n);
    // RFC 2597 AFxy = 8x + 2y.
    for (const MarkingName& entry : CodePointNames()) {
        SCOPED_TRACE(entry.name);
        int expected = 0;
        if (entry.name.substr(0, 2) == "CS") expected = 8 * (entry.name[2] - '0');
        if (entry.name.substr(0, 2) == "AF") {
            expected = 8 * (entry.name[2] - '0') + 2 * (entry.name[3] - '0');
        }
        EXPECT_EQ(entry.value, expected);
        EXPECT_EQ(CodePointFromText(entry.name), entry.value);
    }
    EXPECT_EQ(CodePointFromText("AF21"), 18);
    EXPECT_EQ(CodePointFromText("05"), 5);
    EXPECT_EQ(CodePointFromText("64"), 64);
    for (const char* bad : {"5", "65", "af21", "005", " 5", ""}) {
        EXPECT_FALSE(CodePointFromText(bad).has_value()) << bad;
    }
    // RFC 791 precedence in bits 0-2; RFC 1349 TOS bits: delay 8, throughput 4, reliability 2,
    // cost 1 of the four-bit field, which sits one bit up in the byte.
    EXPECT_EQ(TosCodeFromText("Network Control", 0), 0xE0);
    EXPECT_EQ(TosCodeFromText("Flash", 16 | 8), 0x78);
    EXPECT_EQ(TosCodeFromText("5", 2), 0xA2);
    EXPECT_FALSE(TosCodeFromText("8", 0).has_value());
    EXPECT_FALSE(TosCodeFromText("flash", 0).has_value());
    const std::uint8_t rfc1349[] = {0x10, 0x08, 0x04,
                                    0x02};  // delay, throughput, reliability, cost
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(TosBitNames()[i].value, rfc1349[i]);
}

}  // namespace
}  // namespace nfx::editors
