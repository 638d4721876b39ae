// The engine's driver commands over the service's adapter table, with the recording back end of
// the driver library as the driver.
#include "service/host/stores/adapter_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "protocol/service/shared_block.h"
#include "service/engine/named_objects.h"
#include "service/host/adapters/adapter_sessions.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/adapters/own_addresses.h"
#include "service/host/stores/service_settings.h"
#include "storage/storage_manager.h"

namespace nfx::host {
namespace {

using engine::Command;
using engine::LogLimitWords;

struct Services : HostAdapterServices {
    using HostAdapterServices::HostAdapterServices;
    bool SaveFeatureControls(std::uint8_t, const engine::FeatureControls&) override { return true; }
    bool LoadFeatureControls() override { return true; }
    std::uint32_t ActivateFeatureControls() override { return 0; }
    void ResumeMonitorLog(std::uint8_t) override {}
    void CloseMonitorLog(std::uint8_t) override {}
};

struct AdapterCommandsTest : ::testing::Test {
    platform::ScopedStateRoot root;
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    AdapterTable table{
        [](std::string_view, std::string_view, std::string_view, const std::string&) {}};
    SessionHooks hooks;
    std::unique_ptr<AdapterSessions> sessions;
    LogLimits limits{200 * 1024, 300 * 1024, 400 * 1024};
    Services services{table, limits};

    void SetUp() override {
        ASSERT_TRUE(platform::SetPlatformProfile("xp"));
        backend.SetAdapterIds({3, 4});
        for (const std::uint8_t n : {std::uint8_t{3}, std::uint8_t{4}}) {
            reg::Key key;
            ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, GetAdapterParametersKey(n),
                                       reg::Access::kReadWrite, key),
                      0u);
        }
        ASSERT_EQ(table.InitApplication(false), 0u);
        sessions = std::make_unique<AdapterSessions>(table, hooks);
        ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
        backend.ClearCalls();
    }
    void TearDown() override {
        services.ReleaseAdapters();
        sessions->TerminateAllSessions();
        sessions.reset();
        EXPECT_TRUE(backend.Violations().empty()) << ::testing::PrintToString(backend.Violations());
        platform::ResetPlatformProfile();
    }
};

TEST_F(AdapterCommandsTest, ConstructionChecksTheDriverListAndTheSession) {
    // Not served by the driver: the command cannot be made.
    try {
        Command command(9, services);
        ADD_FAILURE() << "a command for an adapter the driver does not serve";
    } catch (const engine::ResultError& e) {
        EXPECT_EQ(e.code(), 0x80041027u);
    }
    // Served, but no session open: every filter operation is refused without a call.
    Command idle(4, services);
    EXPECT_FALSE(idle.active());
    EXPECT_EQ(idle.PurgeFilters(), 0x80041007u);
    EXPECT_EQ(idle.ResetInboundConnections(), 0x80041008u);
    EXPECT_TRUE(backend.Calls().empty());
    // The bound adapter: the calls carry its session.
    Command bound(3, services);
    ASSERT_TRUE(bound.active());
    EXPECT_EQ(bound.PurgeFilters(), 0u);
    EXPECT_EQ(backend.Transcript(), (std::vector<std::string>{"purgeFilters #3"}));
}

TEST_F(AdapterCommandsTest, GetActiveAdapterOnlyWithAnOpenSession) {
    EXPECT_NE(services.GetActiveAdapter(3), nullptr);
    EXPECT_EQ(services.GetActiveAdapter(4), nullptr);
    EXPECT_EQ(services.GetActiveAdapter(9), nullptr);
    // The block handed out stays valid while held, also after the adapter was unbound.
    NfxSessionBlock* block = services.GetActiveAdapter(3);
    ASSERT_NE(block, nullptr);
    sessions->UnbindAdapter(table.GetAdapterById(3));
    EXPECT_EQ(table.GetAdapterById(3), nullptr);
    EXPECT_EQ(block->session_handle, 0u);
    EXPECT_EQ(block->adapter_number, 3u);
    EXPECT_EQ(services.GetActiveAdapter(3), nullptr);
}

TEST_F(AdapterCommandsTest, AdapterAddressesOnlyWithAnOpenSession) {
    {
        const AdapterPtr record = table.GetAdapterById(3);
        ASSERT_NE(record, nullptr);
        std::lock_guard lock(record->data_lock);
        record->ip_count = 2;
        record->addresses[0] = 0x0A000001;
        record->addresses[1] = 0xC0A80001;
    }
    EXPECT_EQ(services.AdapterAddresses(3), (std::vector<std::uint32_t>{0x0A000001, 0xC0A80001}));
    EXPECT_EQ(Command(3, services).AdapterAddresses().size(), 2u);
    EXPECT_TRUE(services.AdapterAddresses(4).empty());
    EXPECT_TRUE(Command(4, services).AdapterAddresses().empty());
}

TEST_F(AdapterCommandsTest, ReadLogLimitsGivesTheLimitsAndTheSizesInForce) {
    Command command(3, services);
    LogLimitWords service{}, buffers{};
    ASSERT_EQ(command.ReadLogLimits(service, buffers), 0u);
    EXPECT_EQ(service, (LogLimitWords{300, 400, 200}));  // alert, activity, recording
    EXPECT_EQ(buffers, (LogLimitWords{16, 61, 16}));     // alert, meter, packet

    // An adapter that left the table has no sizes; the failure is not reported as success.
    const AdapterPtr record = table.AddAdapterRecord(4);
    ASSERT_NE(record, nullptr);
    Command gone(4, services);
    table.RemoveAdapterRecord(*record);
    ASSERT_EQ(table.GetAdapterById(4), nullptr);
    EXPECT_EQ(gone.ReadLogLimits(service, buffers), 0x80041021u);
    EXPECT_EQ(buffers, (LogLimitWords{}));
}

TEST_F(AdapterCommandsTest, WriteLogLimitsStoresBothHalvesWithTheirClamps) {
    Command command(3, services);
    ASSERT_EQ(command.WriteLogLimits({10, 2'000'000, 500}, {200, 95, 4}), 0u);
    const ServiceParameters stored = ReadServiceParameters();
    EXPECT_EQ(stored.limits.alert, 32u * 1024);
    EXPECT_EQ(stored.limits.activity, 1'000'000u * 1024);
    EXPECT_EQ(stored.limits.recording, 500u * 1024);
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(3),
                             reg::Access::kRead, key),
              0u);
    std::uint32_t value = 0;
    ASSERT_EQ(key.GetDword("MaxAlertBufferSize", value), 0u);
    EXPECT_EQ(value, 128u);
    ASSERT_EQ(key.GetDword("MaxMeterBufferSize", value), 0u);
    EXPECT_EQ(value, 91u);
    ASSERT_EQ(key.GetDword("MaxPacketBufferSize", value), 0u);
    EXPECT_EQ(value, 8u);
    // The sizes in force change only at the next session.
    LogLimitWords service{}, buffers{};
    ASSERT_EQ(command.ReadLogLimits(service, buffers), 0u);
    EXPECT_EQ(buffers, (LogLimitWords{16, 61, 16}));

    // No record: the limits are still stored, the failure is returned.
    const AdapterPtr record = table.AddAdapterRecord(4);
    ASSERT_NE(record, nullptr);
    Command gone(4, services);
    table.RemoveAdapterRecord(*record);
    ASSERT_EQ(table.GetAdapterById(4), nullptr);
    EXPECT_EQ(gone.WriteLogLimits({64, 64, 64}, {16, 61, 16}), 0x80041021u);
    EXPECT_EQ(ReadServiceParameters().limits.alert, 64u * 1024);
}

// A dword of the adapter's parameter key, or nullopt when the key or value is missing.
std::optional<std::uint32_t> StoredDword(std::uint8_t adapter, const char* name) {
    reg::Key key;
    std::uint32_t value = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(adapter),
                       reg::Access::kRead, key) != 0 ||
        key.GetDword(name, value) != 0) {
        return std::nullopt;
    }
    return value;
}

// Provisioning needs the sessions: `provisioning` serves with them, `services` without.
struct ProvisionTest : AdapterCommandsTest {
    std::unique_ptr<Services> provisioning;
    void SetUp() override {
        AdapterCommandsTest::SetUp();
        provisioning = std::make_unique<Services>(table, limits, sessions.get());
        backend.SetAdapterIds({3, 4, 5});
        ASSERT_TRUE(table.QueryDriverAdapterIds());
        // Adapter 5: bound, without a parameter key, so without a session.
        ASSERT_EQ(sessions->NfxBindAdapter(5), 0u);
        ASSERT_NE(table.GetAdapterById(5), nullptr);
        ASSERT_FALSE(table.GetAdapterById(5)->provisioned);
        backend.ClearCalls();
    }
    void TearDown() override {
        provisioning->ReleaseAdapters();
        AdapterCommandsTest::TearDown();
    }
    Services& With() { return *provisioning; }
};

TEST_F(ProvisionTest, ProvisionMakesTheKeyAndStartsTheSessionUnprovisionUndoesIt) {
    const std::vector<std::string_view> quiet{
        "getHardwareAddress", "syncAdapterStatus", "setAdapterDataSet", "getNFXServiceThreadId",
        "subscribeNFXEvents", "setSessionLimit",   "QuerySnmpIPAddress"};
    ASSERT_EQ(Command(5, With()).ProvisionAdapter({20, 95, 32}, 2), 0u);
    const AdapterPtr record = table.GetAdapterById(5);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->provisioned);
    EXPECT_TRUE(record->session_active);
    EXPECT_EQ(StoredDword(5, "AdapterInfo"), 2u);
    EXPECT_EQ(GetAdapterInfo(table, 5), 2u);
    EXPECT_EQ(StoredDword(5, "MaxAlertBufferSize"), 20u);
    EXPECT_EQ(StoredDword(5, "MaxMeterBufferSize"), 91u);  // the read rule's 30 x n + 1
    EXPECT_EQ(StoredDword(5, "MaxPacketBufferSize"), 32u);
    // The new session runs with the sizes just stored.
    EXPECT_EQ(record->session.alert_buffer_size, 20u);
    EXPECT_EQ(record->session.meter_buffer_size, 91u);
    EXPECT_EQ(record->session.packet_buffer_size, 32u);
    EXPECT_EQ(backend.Transcript(quiet),
              (std::vector<std::string>{"startSession #5 packet=32 alert=20 meter=91"}));

    // Provisioning an adapter whose session is open does nothing.
    backend.ClearCalls();
    ASSERT_EQ(Command(5, With()).ProvisionAdapter({16, 61, 16}, 1), 0u);
    EXPECT_TRUE(backend.Calls().empty());
    EXPECT_EQ(StoredDword(5, "AdapterInfo"), 2u);

    // Unprovisioning ends the session and deletes the key; the record stays, unprovisioned.
    With().ReleaseAdapters();
    ASSERT_EQ(Command(5, With()).UnprovisionAdapter(), 0u);
    EXPECT_EQ(StoredDword(5, "Status"), std::nullopt);
    EXPECT_EQ(GetAdapterInfo(table, 5), std::nullopt);
    ASSERT_EQ(table.GetAdapterById(5), record);
    EXPECT_FALSE(record->provisioned);
    EXPECT_FALSE(record->session_active);
    EXPECT_EQ(record->session.session_handle, 0u);
    const std::vector<std::string> calls = backend.Transcript(quiet);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stopSession #5"), calls.end())
        << ::testing::PrintToString(calls);

    // Nothing left to remove: no call, success.
    backend.ClearCalls();
    ASSERT_EQ(Command(5, With()).UnprovisionAdapter(), 0u);
    EXPECT_TRUE(backend.Calls().empty());
    // And it can be provisioned again.
    ASSERT_EQ(Command(5, With()).ProvisionAdapter({16, 61, 16}, 1), 0u);
    EXPECT_TRUE(record->session_active);
    EXPECT_EQ(GetAdapterInfo(table, 5), 1u);
}

TEST_F(ProvisionTest, FailuresAreReportedNotPassedOffAsSuccess) {
    // Without the sessions the host cannot provision.
    EXPECT_EQ(Command(5, services).ProvisionAdapter({16, 61, 16}, 1), 0x80041001u);
    EXPECT_EQ(Command(5, services).UnprovisionAdapter(), 0x80041001u);
    // Both session starts refused: the key stays (the adapter is provisioned), the start failed.
    backend.ScriptResult("startSession", 0x20, 5);
    backend.ScriptResult("startSession", 0x20, 5);
    EXPECT_EQ(Command(5, With()).ProvisionAdapter({16, 61, 16}, 1), 0x80041017u);
    EXPECT_EQ(StoredDword(5, "AdapterInfo"), 1u);
    EXPECT_FALSE(table.GetAdapterById(5)->session_active);
    // A later provisioning starts it.
    EXPECT_EQ(Command(5, With()).ProvisionAdapter({16, 61, 16}, 1), 0u);
    EXPECT_TRUE(table.GetAdapterById(5)->session_active);
}

TEST_F(ProvisionTest, AdapterInfoOnlyForARecordWithItsKey) {
    EXPECT_FALSE(SetAdapterInfo(table, 5, 1));  // no key
    EXPECT_EQ(GetAdapterInfo(table, 5), std::nullopt);
    EXPECT_TRUE(SetAdapterInfo(table, 3, 2));
    EXPECT_EQ(GetAdapterInfo(table, 3), 2u);
    EXPECT_FALSE(SetAdapterInfo(table, 9, 1));  // no record
    EXPECT_EQ(GetAdapterInfo(table, 9), std::nullopt);
    // Create keeps an existing key's values; Delete of a missing key succeeds.
    ASSERT_TRUE(CreateAdapterParameters(3));
    EXPECT_EQ(GetAdapterInfo(table, 3), 2u);
    EXPECT_TRUE(DeleteAdapterParameters(6));
    ASSERT_TRUE(CreateAdapterParameters(6));
    EXPECT_EQ(StoredDword(6, "MaxMeterBufferSize"), 61u);
    EXPECT_TRUE(DeleteAdapterParameters(6));
    EXPECT_EQ(StoredDword(6, "Status"), std::nullopt);
}

NfxActivityRecord Activity(std::uint32_t first, std::uint16_t first_port, std::uint32_t second,
                           std::uint16_t second_port, std::uint64_t first_bytes = 0,
                           std::uint64_t second_bytes = 0) {
    NfxActivityRecord record{};
    record.first_address = htonl(first);
    record.first_port = first_port;
    record.second_address = htonl(second);
    record.second_port = second_port;
    record.protocol = 6;
    record.first_bytes = first_bytes;
    record.second_bytes = second_bytes;
    const std::uint8_t start[9] = {12, 15, 0xEA, 0x07, 6, 30, 0, 0, 0};  // 2026-12-15 06:30:00
    std::memcpy(record.start_time, start, sizeof start);
    std::memcpy(record.end_time, start, sizeof start);
    std::strcpy(record.user_name, "someone");
    return record;
}

constexpr std::uint32_t kOwn = 0x0A000005;     // 10.0.0.5/24, adapter 3's
constexpr std::uint32_t kServer = 0x5DB8D822;  // 93.184.216.34

struct ActivityExportTest : AdapterCommandsTest {
    void SetUp() override {
        AdapterCommandsTest::SetUp();
        (void)engine::Factory::Instance().Cleanup(true);
        const AdapterPtr record = table.GetAdapterById(3);
        std::lock_guard lock(record->data_lock);
        record->ip_count = 1;
        record->addresses[0] = kOwn;
        record->masks[0] = 0xFFFFFF00;
        lookups.find_application = [](std::uint8_t protocol, std::uint16_t port,
                                      std::uint64_t start, std::uint64_t end) -> std::string {
            // 2026-12-15 06:30:00 as a file time
            const bool when = start == 134'417'898'000'000'000ull && end == start;
            return protocol == 6 && port == 1025 && when ? "browser.exe" : "";
        };
        lookups.address_name = [](std::uint32_t address) -> std::optional<std::string> {
            if (address == 0x08080808) return "dns.example";
            return std::nullopt;
        };
        services.set_activity_lookups(lookups);
    }
    void TearDown() override {
        (void)engine::Factory::Instance().Cleanup(true);
        AdapterCommandsTest::TearDown();
    }
    // The block's row: the record and its instance word.
    static std::pair<NfxActivityRecord, std::uint32_t> Row(engine::SharedBlockView block,
                                                           std::uint32_t index) {
        NfxActivityRecord record;
        std::uint32_t instance = 0;
        const std::byte* row =
            block.bytes().data() + engine::block::kActivity + index * engine::kActivityRecordSize;
        std::memcpy(&record, row, sizeof record);
        std::memcpy(&instance, row + sizeof record, sizeof instance);
        return {record, instance};
    }
    ActivityLookups lookups;
};

TEST_F(ActivityExportTest, EntriesGoToTheBlockWithTheirOwnEndFirstAndTheirNames) {
    // Without a shared block nothing can be copied.
    EXPECT_EQ(Command(3, services).ExportActivityRecords(), 0x80041004u);
    engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(block.valid());
    backend.SetActivityRecords(
        3, {Activity(kOwn, 1025, kServer, 80, 100, 2000),          // own end first already
            Activity(kServer, 80, kOwn, 1026, 3000, 40),           // the other way round
            Activity(0, 0, 0, 0),                                  // an empty slot
            Activity(0x0A000009, 5000, 0x08080808, 53, 10, 20)});  // forwarded for 10.0.0.9
    ASSERT_EQ(Command(3, services).ExportActivityRecords(), 0u);
    ASSERT_EQ(block.U32(engine::block::kActivityCount), 3u);
    const std::string computer = storage::GetLocalComputerName();
    struct Expected {
        std::uint32_t first;
        std::uint16_t first_port;
        std::uint64_t first_bytes, second_bytes;
        const char* application;
        std::string first_name, second_name;
    };
    const Expected expected[] = {
        {kOwn, 1025, 100, 2000, "browser.exe", computer, "93.184.216.34"},
        {kOwn, 1026, 40, 3000, "system", computer, "93.184.216.34"},
        {0x0A000009, 5000, 10, 20, "router", "10.0.0.9", "dns.example"},
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto [row, instance] = Row(block, i);
        EXPECT_EQ(instance, 3u);
        EXPECT_EQ(ntohl(row.first_address), expected[i].first);
        // Packed fields: compared through copies, never bound to references.
        const std::uint16_t first_port = row.first_port;
        const std::uint64_t first_bytes = row.first_bytes;
        const std::uint64_t second_bytes = row.second_bytes;
        EXPECT_EQ(first_port, expected[i].first_port);
        EXPECT_EQ(first_bytes, expected[i].first_bytes);
        EXPECT_EQ(second_bytes, expected[i].second_bytes);
        EXPECT_STREQ(row.application, expected[i].application);
        EXPECT_STREQ(row.user_name, "");
        EXPECT_EQ(std::string(row.first_name), expected[i].first_name);
        EXPECT_EQ(std::string(row.second_name), expected[i].second_name);
    }
    // A meter buffer beyond what the descriptor counts is taken at its limit, not cut to its
    // low 16 bits (65,538 would give 2 entries).
    block.SetU32(engine::block::kActivityCount, 0);
    table.GetAdapterById(3)->session.meter_buffer_size = 65'538;
    ASSERT_EQ(Command(3, services).ExportActivityRecords(), 0u);
    EXPECT_EQ(block.U32(engine::block::kActivityCount), 3u);

    // The count is not reset: a second export appends, and stops at the table's capacity.
    block.SetU32(engine::block::kActivityCount, engine::kActivityCapacity - 1);
    ASSERT_EQ(Command(3, services).ExportActivityRecords(), 0u);
    EXPECT_EQ(block.U32(engine::block::kActivityCount), engine::kActivityCapacity);
    const std::uint16_t last_port = Row(block, engine::kActivityCapacity - 1).first.first_port;
    EXPECT_EQ(last_port, 1025u);
}

TEST_F(ActivityExportTest, RefusalsAndTheNetBiosPortsOfWindows9x) {
    engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(block.valid());
    // No open session.
    EXPECT_EQ(Command(4, services).ExportActivityRecords(), 0x80041008u);
    // No meter buffer.
    const AdapterPtr record = table.GetAdapterById(3);
    const std::uint32_t meter = record->session.meter_buffer_size;
    record->session.meter_buffer_size = 0;
    EXPECT_EQ(Command(3, services).ExportActivityRecords(), 0x80041014u);
    record->session.meter_buffer_size = meter;
    // The library's failure is handed back.
    backend.ScriptResult("getNFXCRTable", 0x1F, 3);
    EXPECT_EQ(Command(3, services).ExportActivityRecords(), 0x1Fu);
    EXPECT_EQ(block.U32(engine::block::kActivityCount), 0u);

    // On Windows 9x a NetBIOS port is the system's without a look-up; on NT it is looked up.
    lookups.find_application = [](std::uint8_t, std::uint16_t, std::uint64_t, std::uint64_t) {
        return std::string("looked-up.exe");
    };
    for (const char* family : {"win98", "xp"}) {
        SCOPED_TRACE(family);
        ASSERT_TRUE(platform::SetPlatformProfile(family));
        NfxActivityRecord entry = Activity(kOwn, 137, kServer, 137);
        ResolveActivityApplication(table, lookups, entry, 3);
        EXPECT_STREQ(entry.application, std::string(family) == "xp" ? "looked-up.exe" : "system");
    }
    // On a LAN adapter a neighbour's address on the first end is turned round; on an Internet
    // adapter it is not.
    for (const std::uint32_t group : {1u, 2u}) {
        SCOPED_TRACE(group);
        lookups.adapter_group = [group](std::uint8_t) { return group; };
        NfxActivityRecord entry = Activity(0x0A000007, 139, 0x0A000063, 1030);
        EXPECT_EQ(NormalizeActivityDirection(table, entry, lookups.adapter_group), group == 2);
        EXPECT_EQ(ntohl(entry.first_address), group == 2 ? 0x0A000063u : 0x0A000007u);
    }
    EXPECT_EQ(GetAddressDisplayName(table, lookups, 0x7F000001), storage::GetLocalComputerName());
}

}  // namespace
}  // namespace nfx::host
