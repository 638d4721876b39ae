#include "service/host/adapters/adapters.h"

#include <gtest/gtest.h>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "service/host/adapters/testing/driver_fixtures.h"

namespace nfx::host {
namespace {

constexpr auto Set = testing::SetRegistryString;
constexpr auto SetDword = testing::SetRegistryDword;

const std::string kClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Three virtual adapters 7, 8, 9 over real adapters 0001 (Ethernet), 0002 (WAN), 0003; 9 has no
// trapping entry.
void XpFixture() {
    const std::string adapters =
        "SYSTEM\\CurrentControlSet\\Services\\nfximxps\\Parameters\\Adapters";
    for (const auto& [n, real] : {std::pair{7, "0001"}, std::pair{8, "0002"}}) {
        const std::string entry = adapters + "\\" + std::to_string(n);
        Set(entry, "ZTName", "velmora");
        SetDword(entry, "InstanceNumber", static_cast<std::uint32_t>(n));
        Set(entry, "TrappedAdapterInstance", real);
    }
    for (const char* n : {"0007", "0008", "0009"}) {
        Set(kClass + "\\" + n, "MatchingDeviceId", "ZT_Velmora_BrambleMP");
    }
    Set(kClass + "\\0001", "DriverDesc", "Gigabit Ethernet");
    Set(kClass + "\\0002", "MatchingDeviceId", "MS_NdisWanIp");
    Set(kClass + "\\0002", "DriverDesc", "WAN Miniport (IP)");
}

void Nt4Fixture() {
    const std::string cards = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
    for (const auto& [key, n] : {std::pair{"2", 2}, std::pair{"5", 5}}) {
        Set(cards + "\\" + key, "ProductName", "nfximmp");
        Set(cards + "\\" + key, "ServiceName", "NfxImMP" + std::to_string(n));
        Set(cards + "\\" + key, "Title", "Card " + std::to_string(n));
    }
    Set("SYSTEM\\CurrentControlSet\\Services\\NfxImMP5\\Parameters", "TrappedAdapterInstance",
        "NdisWan4");
}

void Win98Fixture() {
    Set("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0000", "DriverDesc", "TCP/IP");
    Set("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0001", "DriverDesc",
        "TCP/IP -> Dial-Up Adapter");
    Set("SYSTEM\\CurrentControlSet\\Services\\Class\\Net\\0000", "DriverDesc", "PCI Ethernet");
    Set("SYSTEM\\CurrentControlSet\\Services\\Class\\Net\\0001", "DriverDesc", "Dial-Up Adapter");
    Set("SYSTEM\\CurrentControlSet\\Services\\Class\\Net\\0002", "DriverDesc", "Spare");
}

TEST(AdapterDiscovery, EachFamilysRegistryLayoutGivesItsAdapters) {
    struct Case {
        const char* profile;
        void (*fixture)();
        std::vector<std::uint8_t> ids;
        std::vector<std::pair<int, bool>> adapters;  // number, dial-up
        std::string first_description;
    };
    const Case cases[] = {
        {"xp", XpFixture, {7, 8, 9}, {{7, false}, {8, true}}, "Gigabit Ethernet"},
        {"w2k", nullptr, {7, 8}, {}, ""},  // the 2000 driver's key holds no trapping entries
        {"xp", XpFixture, {8}, {{8, true}}, "WAN Miniport (IP)"},
        {"nt4", Nt4Fixture, {2, 5}, {{2, false}, {5, true}}, "Card 2"},
        {"win98", Win98Fixture, {0, 1, 2}, {{0, false}, {1, true}}, "PCI Ethernet"},
        {"win95", Win98Fixture, {1}, {{1, true}}, "Dial-Up Adapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " ids " + std::to_string(c.ids.size()));
        platform::ScopedStateRoot root;
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        if (c.fixture) c.fixture();
        if (std::string(c.profile) == "w2k") XpFixture();
        std::vector<std::pair<int, bool>> found;
        for (const DiscoveredAdapter& a : DiscoverAdapters(c.ids)) {
            found.emplace_back(a.adapter_number, a.dial_up);
        }
        EXPECT_EQ(found, c.adapters);
        if (!found.empty()) {
            EXPECT_EQ(GetAdapterDescription(static_cast<std::uint8_t>(found[0].first)),
                      c.first_description);
        }
    }
    platform::ResetPlatformProfile();
}

TEST(AdapterTable, CopiesOnlyRecordsNotBeingRemovedAndRefusesASmallArea) {
    platform::ScopedStateRoot root;
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    XpFixture();
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, GetAdapterParametersKey(8),
                               reg::Access::kReadWrite, key),
              0u);
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7, 8});
    AdapterTable table([](auto, auto, auto, const std::string&) {});
    ASSERT_EQ(table.InitApplication(false), 0u);
    ASSERT_EQ(table.count(), 2u);
    EXPECT_FALSE(table.GetAdapterById(7)->provisioned);
    EXPECT_TRUE(table.GetAdapterById(8)->provisioned);

    std::vector<std::uint8_t> area(2 * kSharedAdapterEntrySize - 1, 0xEE);
    std::uint8_t count = 9;
    EXPECT_FALSE(table.CopyAdapterTable(area, count));
    EXPECT_EQ(count, 9);
    EXPECT_EQ(area[0], 0xEE);

    table.GetAdapterById(7)->removing = true;
    area.assign(2 * kSharedAdapterEntrySize, 0xEE);
    ASSERT_TRUE(table.CopyAdapterTable(area, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(area[0], 8);
    EXPECT_EQ(area[1], 1) << "dial-up";
    EXPECT_EQ(area[5], 1) << "provisioned";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&area[15])), "WAN Miniport (IP)");
    EXPECT_EQ(table.GetAdapterById(7), nullptr) << "a record being removed is not found";
    table.DeinitApplication();
    EXPECT_EQ(table.agent().driver_handle, 0u);
    platform::ResetPlatformProfile();
}

TEST(AdapterTable, WithoutADriverThereAreNoAdapters) {
    platform::ScopedStateRoot root;
    std::vector<std::string> lines;
    AdapterTable table([&](auto source, auto, auto level, const std::string& text) {
        lines.push_back(std::string(source) + " " + std::string(level) + " " + text);
    });
    EXPECT_EQ(table.InitApplication(false), 0u);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(lines, std::vector<std::string>{"Iface E Driver is not loaded"});
}

}  // namespace
}  // namespace nfx::host
