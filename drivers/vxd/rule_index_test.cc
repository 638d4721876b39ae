// The rule index against the ordered walk: randomised tables, rule changes and frames, run once
// walking every rule and once through the index, must leave the same transcript (what reached
// each side, the counters, port meters, rule tables with their traffic counters, log records).
#include <gtest/gtest.h>

#include <algorithm>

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
    const Case cases[] = {
        {1, 0, 300, false},  {2, 1, 300, true},  {3, 3, 400, false},  {4, 8, 400, true},
        {5, 16, 500, false}, {6, 16, 500, true}, {7, 40, 500, false}, {8, 64, 500, true},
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

}  // namespace
}  // namespace nfx::vxd::testing
