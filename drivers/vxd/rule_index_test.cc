// The rule index against the ordered walk: randomised tables, rule changes and frames, run once
// walking every rule and once through the index, must leave the same transcript (what reached
// each side, the counters, port meters, rule tables with their traffic counters, log records).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/host/testing/rule_scenario.h"
#include "drivers/vxd/vxd_index.h"

namespace nfx::vxd::testing {
namespace {

struct Case {
    std::uint32_t seed;
    std::uint32_t rules;
    std::uint32_t steps;
    bool tracking;
    bool neighbours = false;
};

void ExpectSameDecisions(const Case& c) {
    ScenarioOptions options;
    options.rules = c.rules;
    options.steps = c.steps;
    options.tracking = c.tracking;
    options.neighbours = c.neighbours;
    options.max_filters = std::max<std::uint32_t>(options.max_filters, c.rules);
    const Transcript walk = RunScenario(c.seed, options, false);
    ASSERT_GT(walk.size(), 3u);
    // Tables of up to 512 rules select through dense words on the stack, larger ones through the
    // sparse path; small tables go both ways.
    for (const bool small : {true, false}) {
        if (!small && c.rules > 600) break;
        SCOPED_TRACE(small ? "small-table path" : "sparse path");
        VxdRuleIndex_SetSmallTables(small ? 1 : 0);
        const Transcript indexed = RunScenario(c.seed, options, true);
        VxdRuleIndex_SetSmallTables(1);
        const std::size_t at = FirstDifference(walk, indexed);
        ASSERT_EQ(at, SIZE_MAX) << "first difference at line " << at << "\nwalk:  "
                                << (at < walk.size() ? walk[at].substr(0, 400) : "(end)")
                                << "\nindex: "
                                << (at < indexed.size() ? indexed[at].substr(0, 400) : "(end)");
    }
}

TEST(VxdRuleIndex, SmallTablesDecideAsTheWalk) {
    // The last two just under and over one bitmap word, whose tables keep each field's last
    // interval: rules added and deleted move them across.
    const Case cases[] = {
        {1, 0, 300, false},  {2, 1, 300, true},   {3, 3, 400, false},  {4, 8, 400, true},
        {5, 16, 500, false}, {6, 16, 500, true},  {7, 40, 500, false}, {8, 64, 500, true},
        {9, 63, 500, false}, {10, 65, 500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.rules << " rules");
        ExpectSameDecisions(c);
    }
}

TEST(VxdRuleIndex, LargeTablesDecideAsTheWalk) {
    const Case cases[] = {
        {11, 200, 400, true},
        // About the last table of the small-table path: rules added and deleted move it across.
        {15, 510, 400, false},
        {12, 1000, 300, false},
        {13, 4096, 200, true},
        // Past the device's limit: the index's summaries span several words.
        {14, 16384, 150, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.rules << " rules");
        ExpectSameDecisions(c);
    }
}

// Frames in a row with the same values, or values one off (the wire frames of a segment train,
// and frames at a rule's bounds): the index looks up the last frame's interval again.
TEST(VxdRuleIndex, FramesInARowDecideAsTheWalk) {
    const Case cases[] = {
        {31, 3, 300, false, true},  {32, 16, 300, true, true},    {33, 64, 300, false, true},
        {34, 200, 300, true, true}, {35, 1000, 200, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.rules << " rules");
        ExpectSameDecisions(c);
    }
}

// The fuzz target's way: one engine for many scenarios, a walking and an indexed adapter in turn.
TEST(VxdRuleIndex, PairedAdaptersDecideAlike) {
    PairedScenarios paired(128);
    ASSERT_TRUE(paired.started());
    const Case cases[] = {
        {21, 0, 200, false}, {22, 5, 300, true},    {23, 30, 300, false},
        {24, 64, 300, true}, {25, 100, 300, false}, {26, 128, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.rules << " rules");
        ScenarioOptions options;
        options.rules = c.rules;
        options.steps = c.steps;
        options.tracking = c.tracking;
        const auto [walk, indexed] = paired.Run(c.seed, options);
        ASSERT_GT(walk.size(), 3u);
        const std::size_t at = FirstDifference(walk, indexed);
        ASSERT_EQ(at, SIZE_MAX) << "first difference at line " << at << "\nwalk:  "
                                << (at < walk.size() ? walk[at].substr(0, 400) : "(end)")
                                << "\nindex: "
                                << (at < indexed.size() ? indexed[at].substr(0, 400) : "(end)");
    }
}

// A connection whose frames had no candidate rule skips the selection while the table answers as
// it did; each kind of table change, and the hour a scheduled rule waits for, reach its next
// segment. The table holds filler rules (TCP to port 80 of other hosts) in numbers that take each
// way of selecting: one bitmap word, the small tables' words and the sparse path.
Rule Filler(std::uint32_t i) {
    Rule r;
    r.id = 1000 + i;
    r.kind = VXD_KIND_BLOCK;
    r.proto_low = r.proto_high = 6;
    r.ports_b = {{80, 80}};
    r.dst_ranges = {{Ip(10, 200, 0, 0) + i, 0}};
    return r;
}

// Blocks segments to port 80 of remote (by default the test connection's server).
Rule Blocking(std::uint32_t remote = Ip(10, 0, 0, 2)) {
    Rule r = Filler(0);
    r.id = 7;
    r.dst_ranges = {{remote, 0}};
    return r;
}

std::vector<Rule> Fillers(std::uint32_t count) {
    std::vector<Rule> rules;
    for (std::uint32_t i = 0; i < count; ++i) rules.push_back(Filler(i));
    return rules;
}

std::uint32_t Import(const std::vector<Rule>& rules) {
    const auto record = TableRecord(rules);
    return VxdRules_Import(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8);
}

std::uint32_t Edit(const Rule& r) {
    const auto record = Record(r);
    return VxdRules_Edit(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8);
}

HostOptions RoomForSparseTables() {
    HostOptions options;
    options.settings["MaxFilters"] = 1024;
    return options;
}

struct OpenConnection : StreamTest {
    OpenConnection() : StreamTest(RoomForSparseTables()) {}
    void TestBody() override {}
};

TEST(VxdRuleIndex, TableChangesAndScheduledHoursReachAnOpenConnection) {
    struct Change {
        const char* name;
        std::function<std::uint32_t(OpenConnection&)> before;  // after the fillers' import
        std::function<std::uint32_t(OpenConnection&)> change;  // after the connection's segments
    };
    const auto none = [](OpenConnection&) { return std::uint32_t{VXD_OK}; };
    const Change changes[] = {
        {"a rule appended", none, [](OpenConnection& t) { return t.Add(Blocking()); }},
        {"a rule put first",
         [](OpenConnection& t) {
             Rule other = Blocking(Ip(10, 0, 0, 9));  // a patch, then a build
             other.id = 8;
             return t.Add(other);
         },
         [](OpenConnection& t) {
             Rule r = Blocking();
             r.mode = VXD_ADD_TOP;
             return t.Add(r);
         }},
        {"a rule edited to name the connection's server",
         [](OpenConnection& t) { return t.Add(Blocking(Ip(10, 0, 0, 9))); },
         [](OpenConnection&) { return Edit(Blocking()); }},
        {"a table imported", none,
         [](OpenConnection&) {
             std::vector<Rule> rules = Fillers(50);
             rules.push_back(Blocking());
             return Import(rules);
         }},
        {"the hour a scheduled rule starts at",
         [](OpenConnection& t) {
             VxdShell_SetClock(21, 59);
             Rule r = Blocking();
             r.rest_from = 6;  // rests from 06:00 until 22:00
             r.rest_until = 22;
             return t.Add(r);
         },
         [](OpenConnection& t) {
             t.host_.Advance(60'000);
             return VxdRules_GetState(0, 1, 7) == VXD_STATE_ENFORCED ? std::uint32_t{VXD_OK}
                                                                     : std::uint32_t{1};
         }},
    };
    // The index answers a change at once by a patch or by walking, and later by a rebuild: the
    // segment after the change comes before the rebuild, or after it.
    for (const std::uint32_t fillers : {1u, 100u, 1000u}) {
        for (const bool rebuilt : {false, true}) {
            for (const Change& c : changes) {
                SCOPED_TRACE(::testing::Message() << c.name << ", " << fillers << " other rules"
                                                  << (rebuilt ? ", index rebuilt" : ""));
                OpenConnection t;
                t.SetUp();
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                ASSERT_EQ(Import(Fillers(fillers)), VXD_OK);
                VxdRuleIndex_SettleAll();
                ASSERT_EQ(c.before(t), VXD_OK);
                VxdRuleIndex_SettleAll();
                for (const char* text : {"one", "two", "three"}) {
                    const auto sent = t.Request(text);
                    ASSERT_EQ(sent.size(), 1u) << text;
                    EXPECT_EQ(Payload(sent[0]), text);
                    EXPECT_EQ(t.Response("ok").size(), 1u);
                }
                ASSERT_EQ(c.change(t), VXD_OK);
                if (rebuilt) VxdRuleIndex_SettleAll();
                EXPECT_TRUE(Reset(t.Request("four"))) << "the blocked segment goes on as a reset";
            }
        }
    }
}

}  // namespace
}  // namespace nfx::vxd::testing
