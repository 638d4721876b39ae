#include "service/host/adapters/driver_events.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"

namespace nfx::host {
namespace {

NfxDnsARecord Record(const char* name, std::uint8_t addresses) {
    NfxDnsARecord record{};
    record.address_count = addresses;
    std::strncpy(record.host_name, name, sizeof record.host_name - 1);
    for (std::uint32_t i = 0; i < NFX_AR_MAX_ADDRESSES; ++i) record.addresses[i] = 0x0a000000u + i;
    return record;
}

struct DriverEventsTest : ::testing::Test {
    platform::ScopedStateRoot root;
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    NfxAgentBlock agent{};
    std::vector<std::string> lines;
    AdapterLog log = [this](std::string_view source, std::string_view function,
                            std::string_view level, const std::string& text) {
        lines.push_back(std::string(source) + " " + std::string(function) + " " +
                        std::string(level) + " " + text);
    };

    void SetUp() override { ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), 0u); }
    void TearDown() override { platform::ResetPlatformProfile(); }
};

TEST_F(DriverEventsTest, ARecordsGoOutInBatchesOfEightNamesAndFewerThan128Addresses) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> counts;
        std::vector<std::string> batches;
    };
    const Case cases[] = {
        {"nine records of one address",
         std::vector<std::uint8_t>(9, 1),
         {"setURLARecords names=8 addresses=8", "setURLARecords names=1 addresses=1"}},
        {"100 and 30 addresses",
         {100, 30},
         {"setURLARecords names=1 addresses=100", "setURLARecords names=1 addresses=30"}},
        {"a record of 128 addresses is cut to 127",
         {128, 1},
         {"setURLARecords names=1 addresses=127", "setURLARecords names=1 addresses=1"}},
        {"a count above 128 is read as 128", {255}, {"setURLARecords names=1 addresses=127"}},
        {"no addresses still hands over the names", {0, 0}, {"setURLARecords names=2 addresses=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.ClearCalls();
        std::vector<NfxDnsARecord> records;
        for (std::uint8_t count : c.counts) records.push_back(Record("host.example", count));
        EXPECT_EQ(NFXLoadFilteredAR(agent, records, log), records.size());
        EXPECT_EQ(backend.Transcript({"registerUserAgent"}), c.batches);
    }
    // Names and entries land in their slots, every name terminated.
    backend.ClearCalls();
    std::vector<NfxDnsARecord> records = {Record("a.example", 2), Record("b.example", 1)};
    std::memset(records[1].second_name, 'x', sizeof records[1].second_name);
    ASSERT_EQ(NFXLoadFilteredAR(agent, records, log), 2u);
    const auto calls = backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    NfxFilteredARBuffer batch;
    ASSERT_EQ(calls[0].bytes.size(), sizeof batch);
    std::memcpy(&batch, calls[0].bytes.data(), sizeof batch);
    EXPECT_STREQ(batch.host_names[1], "b.example");
    EXPECT_EQ(strnlen(batch.second_names[1], 64), 63u);
    NfxARAddressEntry third;
    std::memcpy(&third, &batch.entries[2], sizeof third);
    EXPECT_EQ(third.name_index, 1);
    EXPECT_EQ(third.address, 0x0a000000u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(DriverEventsTest, ARefusedBatchEndsTheCallCountingItsRecords) {
    backend.ScriptResult("setURLARecords", 0, -1);
    backend.ScriptResult("setURLARecords", 31, -1);
    std::vector<NfxDnsARecord> records(20, Record("h", 1));
    EXPECT_EQ(NFXLoadFilteredAR(agent, records, log), 16u);
    EXPECT_EQ(lines,
              std::vector<std::string>{"Iface NFXLoadFilteredAR E Failed to set URL A-Records"});
    // One record: refused is refused, though the count above would call it handed over.
    backend.ScriptResult("setURLARecords", 31, -1);
    EXPECT_FALSE(LoadFilteredRecord(agent, Record("h", 1), log));
    backend.ScriptResult("setURLARecords", 0, -1);
    EXPECT_TRUE(LoadFilteredRecord(agent, Record("h", 1), log));
}

TEST_F(DriverEventsTest, MappedEventsWakeTheirWaiters) {
    for (const char* profile : {"xp", "win98"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(platform::SetPlatformProfile(profile));
        DriverEvents events(agent, log);
        EXPECT_EQ(events.pnp_event(), nullptr);
        ASSERT_EQ(events.NFXInitPnPEvent(), 0u);
        ASSERT_EQ(events.NFXInitUnloadEvent(), 0u);
        ASSERT_TRUE(backend.SetPnPEvent());
        EXPECT_TRUE(events.pnp_event()->WaitFor(0));
        EXPECT_FALSE(events.pnp_event()->WaitFor(0)) << "auto-reset";
        EXPECT_FALSE(events.unload_event()->WaitFor(0));
        EXPECT_EQ(events.NFXDeinitPnPEvent(), 0u);
        EXPECT_EQ(events.pnp_event(), nullptr);
        EXPECT_FALSE(backend.SetPnPEvent());
        EXPECT_EQ(events.NFXDeinitUnloadEvent(), 0u);
    }
    const auto calls =
        backend.Transcript({"registerUserAgent", "mapNFXPnPEvent", "mapNFXUnloadEvent",
                            "unmapNFXPnPEvent", "unmapNFXUnloadEvent"});
    EXPECT_EQ(calls, (std::vector<std::string>{"NFXOpenVxDHandle", "NFXOpenVxDHandle"}))
        << "the ring-0 handle only on the Windows 9x family";
}

TEST_F(DriverEventsTest, FailuresGiveTheResultReachedSoFar) {
    ASSERT_TRUE(platform::SetPlatformProfile("winme"));
    DriverEvents events(agent, log);
    backend.ScriptResult("NFXOpenVxDHandle", 0);
    EXPECT_EQ(events.NFXInitUnloadEvent(), kResultNoRing0Handle);
    backend.ScriptResult("mapNFXPnPEvent", 31);
    EXPECT_EQ(events.NFXInitPnPEvent(), 31u);
    NfxAgentBlock unregistered{};
    DriverEvents without(unregistered, log);
    EXPECT_EQ(without.NFXInitUnloadEvent(), 0u);
    EXPECT_EQ(without.unload_event(), nullptr);
    EXPECT_EQ(without.NFXDeinitPnPEvent(), 0u);
    const std::vector<std::string> expected = {
        "Iface NFXInitUnloadEvent E Failed to initialize NFX unload event",
        "Iface NFXInitPnPEvent E Failed to initialize NFX PnP event",
        "Iface NFXInitUnloadEvent E Failed to initialize NFX unload event",
        "Iface NFXDeinitPnPEvent E Failed to deinitialize NFX PnP event",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace nfx::host
