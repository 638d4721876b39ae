#include <gtest/gtest.h>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd_index.h"

namespace nfx::vxd::testing {
namespace {

std::vector<std::uint32_t> Ids(std::uint8_t table) {
    std::uint8_t out[4 + 4 * 64] = {};
    const std::uint32_t n = VxdRules_ListIds(0, table, out, sizeof out);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 4; i + 4 <= n; i += 4) {
        ids.push_back(out[i] | std::uint32_t(out[i + 1]) << 8 | std::uint32_t(out[i + 2]) << 16 |
                      std::uint32_t(out[i + 3]) << 24);
    }
    return ids;
}

Rule R(std::uint32_t id, std::uint8_t mode = 0, std::uint32_t reference = 0) {
    Rule r;
    r.id = id;
    r.mode = mode;
    r.reference = reference;
    return r;
}

TEST_F(EngineTest, AddPlacesRulesByModeAndReportsEachRefusal) {
    struct Step {
        Rule rule;
        std::uint32_t result;
        std::vector<std::uint32_t> ids;
    } steps[] = {
        {R(1), VXD_OK, {1}},
        {R(2), VXD_OK, {1, 2}},
        {R(3, VXD_ADD_TOP), VXD_OK, {3, 1, 2}},
        {R(4, VXD_ADD_BEFORE, 2), VXD_OK, {3, 1, 4, 2}},
        {R(5, VXD_ADD_BEFORE, 99), VXD_ERR_NOT_FOUND, {3, 1, 4, 2}},
        {R(2), VXD_ERR_EXISTS, {3, 1, 4, 2}},
        {R(6, VXD_ADD_REPLACE, 1), VXD_OK, {3, 6, 4, 2}},
        {R(7, 9), VXD_ERR_BAD_TABLE, {3, 6, 4, 2}},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(Add(s.rule), s.result);
        EXPECT_EQ(Ids(1), s.ids);
    }
    Rule other = R(2);
    other.table = 0;
    EXPECT_EQ(Add(other), VXD_OK) << "ids are unique per table";
    EXPECT_EQ(VxdRules_ByIdOp(0, 2, VXD_OP_DELETE, 7, 8), VXD_OK);
    EXPECT_TRUE(Ids(0).empty()) << "delete by id takes the inbound rule first";
    EXPECT_EQ(Ids(1), (std::vector<std::uint32_t>{3, 6, 4, 2}));
}

TEST_F(EngineTest, RecordLengthMustMatchItsLists) {
    Rule r = R(1);
    r.hosts = {"example.org"};
    auto record = Record(r);
    record.push_back(0);
    EXPECT_EQ(VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1),
              VXD_ERR_BAD_TABLE);
    record.pop_back();
    record.pop_back();
    EXPECT_EQ(VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1),
              VXD_ERR_BAD_TABLE);
    EXPECT_TRUE(Ids(1).empty());
}

TEST_F(EngineTest, FullTableAndListMemoryFailuresLeaveTheTableUnchanged) {
    for (std::uint32_t id = 1; id <= 128; ++id) ASSERT_EQ(Add(R(id)), VXD_OK);
    EXPECT_EQ(Add(R(500)), VXD_ERR_TABLE_FULL);
    ASSERT_EQ(VxdRules_Clear(0, 1), VXD_OK);
    Rule r = R(9);
    r.hosts = {"a.example"};
    host_.FailAllocations(0, 1);
    EXPECT_EQ(Add(r), VXD_ERR_NO_LIST_MEMORY);
    EXPECT_TRUE(Ids(1).empty());
}

// A rebuild of the rule index that runs out of memory at any of its allocations leaves the table
// deciding as before: a rule appended since the last build still blocks, the others still pass.
TEST_F(EngineTest, AnIndexRebuildOutOfMemoryLeavesEveryRuleDeciding) {
    Rule first = R(1);
    first.kind = VXD_KIND_BLOCK;
    first.ports_b = {{1, 1}};
    Rule appended = R(2);
    appended.kind = VXD_KIND_BLOCK;
    appended.ports_b = {{8080, 8080}};
    Packet blocked;
    blocked.remote_port = 8080;
    const Packet allowed;
    for (std::uint32_t skip = 0; skip < 48; ++skip) {
        SCOPED_TRACE(::testing::Message() << "allocation " << skip << " of the rebuild fails");
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(Add(first), VXD_OK);
        VxdRuleIndex_SettleAll();
        ASSERT_EQ(Add(appended), VXD_OK);
        host_.FailAllocations(skip, 1);
        VxdRuleIndex_SettleAll();
        host_.FailAllocations(0, 0);
        Send(blocked);
        EXPECT_TRUE(host_.Take(Side::kWire).empty());
        Send(allowed);
        EXPECT_EQ(host_.Take(Side::kWire).size(), 1u);
    }
}

// A replace refused for list memory touches nothing: the old rule keeps its state, a paced rule
// its queue and its connections.
TEST_F(TrackingTest, AReplaceRefusedForListMemoryLeavesTheOldRuleWorking) {
    Rule block = R(1);
    block.kind = VXD_KIND_BLOCK;
    block.ports_b = {{8080, 8080}};
    ASSERT_EQ(Add(block), VXD_OK);
    Rule paced = R(2);
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 1000;
    ASSERT_EQ(Add(paced), VXD_OK);
    Handshake(100, 5000);
    auto segment = [](std::uint32_t seq) {
        Packet p;
        p.tcp_flags = 0x18;
        p.seq = seq;
        p.ack = 5001;
        p.payload.assign(800, 'x');  // 854-byte frames: one per second at 1000 bytes per second
        return p;
    };
    Send(segment(101));
    Send(segment(901));
    ASSERT_EQ(host_.Take(Side::kWire).size(), 1u) << "the second segment waits for the tick";

    for (std::uint32_t id : {1u, 2u}) {
        Rule replacement = id == 1 ? block : paced;
        replacement.mode = VXD_ADD_REPLACE;
        replacement.reference = id;
        replacement.hosts = {"a.example"};
        host_.FailAllocations(0, 1);
        EXPECT_EQ(Add(replacement), VXD_ERR_NO_LIST_MEMORY);
        EXPECT_EQ(VxdRules_GetState(0, 1, id), VXD_STATE_ENFORCED) << "rule " << id;
    }
    EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "the paced queue was not flushed";

    Packet blocked;
    blocked.remote_port = 8080;
    Send(blocked);
    EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "the block rule still blocks";

    Send(segment(1701));
    EXPECT_TRUE(host_.Take(Side::kWire).empty()) << "the connection is still paced";
    host_.Advance(1000);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u);
    host_.Advance(1000);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u);
}

TEST_F(EngineTest, ABodyOnlyEditTakesOnlyTheDefinedStates) {
    ASSERT_EQ(Add(R(1)), VXD_OK);
    Rule edit = R(1);
    edit.mode = 0;  // bit 0 clear: body and state
    for (const std::uint8_t state : {std::uint8_t{3}, std::uint8_t{7}, std::uint8_t{255}}) {
        edit.state = state;
        const auto record = Record(edit);
        EXPECT_EQ(VxdRules_Edit(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8),
                  VXD_ERR_BAD_TABLE)
            << "state " << int{state};
        EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_ENFORCED);
    }
    edit.state = VXD_STATE_SUSPENDED;
    const auto record = Record(edit);
    EXPECT_EQ(VxdRules_Edit(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8),
              VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_SUSPENDED);
}

TEST_F(EngineTest, OwnerOperationsTouchOnlyTheOwnersRules) {
    ASSERT_EQ(Add(R(1)), VXD_OK);  // owner thread 7, process 8
    const auto other = Record(R(2));
    ASSERT_EQ(VxdRules_Add(other.data(), static_cast<std::uint32_t>(other.size()), 70, 80), VXD_OK);
    EXPECT_EQ(VxdRules_ByIdOp(0, 1, VXD_OP_SUSPEND, 70, 80), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_ENFORCED) << "not the owner: nothing";
    EXPECT_EQ(VxdRules_OwnerOp(0, VXD_OP_DEACTIVATE, 7, 0), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_INACTIVE);
    EXPECT_EQ(VxdRules_GetState(0, 1, 2), VXD_STATE_ENFORCED);
    EXPECT_EQ(VxdRules_OwnerOp(0, VXD_OP_DELETE, 0, 80), VXD_OK);
    EXPECT_EQ(Ids(1), (std::vector<std::uint32_t>{1}));
}

TEST_F(EngineTest, PurgeKeepsPermanentRulesInOrder) {
    for (std::uint32_t id = 1; id <= 6; ++id) {
        Rule r = R(id);
        if (id % 2 == 0) r.flags_a = VXD_FA_PERMANENT;
        ASSERT_EQ(Add(r), VXD_OK);
    }
    EXPECT_EQ(VxdRules_Purge(0), VXD_OK);
    EXPECT_EQ(Ids(1), (std::vector<std::uint32_t>{2, 4, 6}));
    EXPECT_EQ(Add(R(7)), VXD_OK) << "freed slots are reused";
    EXPECT_EQ(Ids(1), (std::vector<std::uint32_t>{2, 4, 6, 7}));
}

TEST_F(EngineTest, ExportImportRoundTripsAndCopyOutGivesTheRecord) {
    std::vector<Rule> rules;
    for (std::uint32_t id = 10; id < 14; ++id) {
        Rule r = R(id);
        r.kind = id % 2 ? VXD_KIND_BLOCK : VXD_KIND_ALLOW;
        r.ports_b = {{80, 81}};
        r.dst_ranges = {{Ip(10, 0, 0, 2), 0}};
        if (id == 11) r.hosts = {"one.example", "two.example"};
        if (id == 12) r.app_ports = {80, 0, 53};
        rules.push_back(r);
    }
    const auto table = TableRecord(rules);
    EXPECT_EQ(VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 7, 8),
              VXD_OK);
    const std::uint32_t size = VxdRules_ExportSize(0, 1);
    ASSERT_EQ(size, table.size());
    std::vector<std::uint8_t> exported(size);
    ASSERT_EQ(VxdRules_Export(0, 1, exported.data(), size), size);
    // The entry headers carry the state the schedules gave (1) and the current schedule (0, 0).
    EXPECT_EQ(exported, table);

    auto record = Record(rules[1]);
    std::vector<std::uint8_t> copy(VxdRules_GetFilterSize(0, 11));
    ASSERT_EQ(copy.size(), record.size());
    ASSERT_EQ(VxdRules_CopyOut(0, 11, copy.data(), static_cast<std::uint32_t>(copy.size())),
              copy.size());
    record[VXD_RECORD_STATE] = VXD_STATE_ENFORCED;
    EXPECT_EQ(copy, record);

    // Importing a record that does not fit the input stops there and reports the rest.
    auto truncated = table;
    truncated.resize(table.size() - 10);
    EXPECT_EQ(VxdRules_Import(truncated.data(), static_cast<std::uint32_t>(truncated.size()), 7, 8),
              1u);
    EXPECT_EQ(Ids(1), (std::vector<std::uint32_t>{10, 11, 12}));
}

TEST_F(EngineTest, SchedulesSwitchRulesByTheHour) {
    struct Case {
        std::uint8_t from, until, hour, state;
    } cases[] = {
        {22, 6, 23, VXD_STATE_INACTIVE},
        {22, 6, 12, VXD_STATE_ENFORCED},
        {5, 5, 3, VXD_STATE_ENFORCED},
        {25, 25, 3, VXD_STATE_SUSPENDED},
        {9, 17, 12, VXD_STATE_INACTIVE},
        {9, 17, 17, VXD_STATE_ENFORCED},
        // The service writes its last hour at 5 and its first at 6: a rule for 8..18 is enforced
        // from 8 up to 18.
        {18, 8, 8, VXD_STATE_ENFORCED},
        {18, 8, 18, VXD_STATE_INACTIVE},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        VxdShell_SetClock(c.hour, 0);
        Rule r = R(id++);
        r.rest_from = c.from;
        r.rest_until = c.until;
        ASSERT_EQ(Add(r), VXD_OK);
        EXPECT_EQ(VxdRules_GetState(0, 1, r.id), c.state)
            << int(c.from) << ".." << int(c.until) << " at " << int(c.hour);
    }
}

TEST_F(EngineTest, HourChangeReevaluatesAndMidnightResetsDailyCounters) {
    VxdShell_SetClock(21, 59);
    Rule r = R(1);
    r.kind = VXD_KIND_BLOCK;
    r.rest_from = 22;
    r.rest_until = 6;
    r.counter_period = 1;
    r.traffic_limit = 1'000'000;
    ASSERT_EQ(Add(r), VXD_OK);
    ASSERT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_ENFORCED);
    Packet p;
    Send(p);
    std::vector<std::uint8_t> copy(VxdRules_GetFilterSize(0, 1));
    VxdRules_CopyOut(0, 1, copy.data(), static_cast<std::uint32_t>(copy.size()));
    const auto counter = [&] {
        VxdRules_CopyOut(0, 1, copy.data(), static_cast<std::uint32_t>(copy.size()));
        return std::uint64_t(copy[VXD_RECORD_BODY + VXD_BODY_TRAFFIC_COUNTER]) |
               std::uint64_t(copy[VXD_RECORD_BODY + VXD_BODY_TRAFFIC_COUNTER + 1]) << 8;
    };
    EXPECT_EQ(counter(), Build(p).size());
    host_.Advance(60'000);  // 22:00
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_INACTIVE);
    VxdShell_SetClock(23, 59);
    host_.Advance(60'000);  // 00:00: inactive rules are reset too
    EXPECT_EQ(counter(), 0u);
}

TEST_F(EngineTest, AddFilterListSetsApplicationPortsAndAddresses) {
    Rule r = R(5);
    r.flags_a = VXD_FA_APPLICATION;
    r.state = VXD_STATE_SUSPENDED;
    ASSERT_EQ(Add(r), VXD_OK);
    const std::uint16_t ports[] = {40000, 0};
    const std::uint32_t addresses[] = {Ip(10, 0, 0, 1)};
    ASSERT_EQ(VxdRules_AddFilterList(0, 5, 2, ports, 1, addresses), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 5), VXD_STATE_ENFORCED);
    EXPECT_EQ(VxdRules_GetFilterSize(0, 5), VXD_RECORD_FIXED + 4u);
    EXPECT_EQ(VxdRules_AddFilterList(0, 99, 0, nullptr, 0, nullptr), VXD_ERR_NOT_FOUND);
    EXPECT_EQ(VxdRules_SuspendAppFilters(0), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 5), VXD_STATE_SUSPENDED);
    EXPECT_EQ(VxdRules_ResumeAppFilters(0), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 5), VXD_STATE_ENFORCED);
}

// An add evaluates every schedule, unless every state already follows its schedule at this hour;
// then the new rule alone is scheduled and the others keep the states an evaluation would give.
TEST_F(EngineTest, AddSchedulesTheNewRuleAndRestoresStatesSetByOthers) {
    VxdShell_SetClock(12, 0);
    auto scheduled = [](std::uint32_t id, std::uint8_t from, std::uint8_t until) {
        Rule r = R(id);
        r.rest_from = from;
        r.rest_until = until;
        return r;
    };
    ASSERT_EQ(Add(scheduled(1, 0, 0)), VXD_OK);
    ASSERT_EQ(VxdRules_ByIdOp(0, 1, VXD_OP_DEACTIVATE, 7, 8), VXD_OK);
    ASSERT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_INACTIVE);
    ASSERT_EQ(Add(scheduled(2, 0, 0)), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_ENFORCED) << "the add evaluated every rule";
    ASSERT_EQ(Add(scheduled(3, 11, 13)), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 3), VXD_STATE_INACTIVE) << "resting at 12:00";
    ASSERT_EQ(Add(scheduled(4, 25, 25)), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 4), VXD_STATE_SUSPENDED) << "no schedule";
    VxdShell_SetClock(14, 0);
    ASSERT_EQ(Add(scheduled(5, 0, 0)), VXD_OK);
    EXPECT_EQ(VxdRules_GetState(0, 1, 3), VXD_STATE_ENFORCED) << "another hour: every rule again";
    EXPECT_EQ(VxdRules_GetState(0, 1, 1), VXD_STATE_ENFORCED);
    EXPECT_EQ(VxdRules_GetState(0, 1, 5), VXD_STATE_ENFORCED);
}

}  // namespace
}  // namespace nfx::vxd::testing
