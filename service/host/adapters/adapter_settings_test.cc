#include "service/host/adapters/adapter_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/computer_name.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

TEST(AdapterSettings, BufferSizesFollowTheirReadAndWriteRules) {
    platform::ScopedStateRoot root;
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    struct Case {
        std::uint32_t meter, packet, alert;  // stored
        std::uint32_t meter_in_force, packet_in_force, alert_in_force;
        std::uint32_t meter_after;  // stored after the read
    };
    const Case cases[] = {
        {60, 7, 15, 61, 16, 16, 61},      {90, 8, 16, 91, 8, 16, 91},
        {61, 128, 128, 61, 128, 128, 61}, {200000, 129, 129, 131101, 16, 16, 131101},
        {0, 0, 0, 31, 16, 16, 31},
    };
    const std::string path = GetAdapterParametersKey(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meter);
        {
            reg::Key key;
            ASSERT_EQ(
                reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key),
                0u);
            ASSERT_EQ(key.SetDword("MaxMeterBufferSize", c.meter), 0u);
            ASSERT_EQ(key.SetDword("MaxPacketBufferSize", c.packet), 0u);
            ASSERT_EQ(key.SetDword("MaxAlertBufferSize", c.alert), 0u);
            ASSERT_EQ(key.SetDword("Status", 0xC041), 0u);
        }
        AdapterRecord record(2);
        ReadAdapterSettings(record);
        EXPECT_EQ(record.session.meter_buffer_size, c.meter_in_force);
        EXPECT_EQ(record.session.packet_buffer_size, c.packet_in_force);
        EXPECT_EQ(record.session.alert_buffer_size, c.alert_in_force);
        EXPECT_EQ(record.status, kStatusRunning) << "only the running bit is taken";
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kRead, key), 0u);
        std::uint32_t stored = 0;
        ASSERT_EQ(key.GetDword("MaxMeterBufferSize", stored), 0u);
        EXPECT_EQ(stored, c.meter_after);
    }

    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    AdapterTable table([](auto, auto, auto, const std::string&) {});
    (void)table.AddAdapterRecord(2);
    EXPECT_EQ(SetAdapterBufferSizes(table, 2, {200, 90, 7}), 0u);
    EXPECT_EQ(SetAdapterBufferSizes(table, 9, {16, 61, 16}), 1u);
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kRead, key), 0u);
    std::uint32_t packet = 0, alert = 0, meter = 0;
    ASSERT_EQ(key.GetDword("MaxPacketBufferSize", packet), 0u);
    ASSERT_EQ(key.GetDword("MaxAlertBufferSize", alert), 0u);
    ASSERT_EQ(key.GetDword("MaxMeterBufferSize", meter), 0u);
    EXPECT_EQ(packet, 8u) << "7 is stored as 8";
    EXPECT_EQ(alert, 128u);
    EXPECT_EQ(meter, 91u);
    platform::ResetPlatformProfile();
}

TEST(AdapterSettings, InstallWritesDefaultsAndUninstallRemovesThem) {
    platform::ScopedStateRoot root;
    ASSERT_TRUE(platform::SetPlatformProfile("nt4"));
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    AdapterTable table([](auto, auto, auto, const std::string&) {});
    (void)table.AddAdapterRecord(1);
    (void)table.AddAdapterRecord(3);
    ASSERT_EQ(WriteAdapterParameters(table), 0u);
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(3),
                             reg::Access::kReadWrite, key),
              0u);
    std::vector<std::uint8_t> digest;
    ASSERT_EQ(key.GetBinary("DefaultFS", digest), 0u);
    // The digest of the computer's name, as every other part of the product names the computer.
    const std::string name = platform::ComputerName();
    ASSERT_FALSE(name.empty());
    const common::Md5Digest expected =
        NFXHashData(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    EXPECT_EQ(digest, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    const std::string_view abc = "abc";  // RFC 1321's test vector
    const common::Md5Digest abc_digest =
        NFXHashData(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(abc_digest[0], 0x90);
    EXPECT_EQ(abc_digest[15], 0x72);
    std::uint32_t meter = 0;
    ASSERT_EQ(key.GetDword("MaxMeterBufferSize", meter), 0u);
    EXPECT_EQ(meter, 61u);
    reg::Key log;
    ASSERT_EQ(key.CreateSubKey("FSLog", reg::Access::kReadWrite, log), 0u);
    log.Close();
    key.Close();

    EXPECT_EQ(DeleteAdapterParametersAll(table), 0u);
    for (const std::uint8_t n : {std::uint8_t{1}, std::uint8_t{3}}) {
        EXPECT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(n),
                                 reg::Access::kRead, key),
                  platform::kErrorFileNotFound);
    }
    platform::ResetPlatformProfile();
}

}  // namespace
}  // namespace nfx::host
