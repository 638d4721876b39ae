#include "service/host/reports/tray_alerts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"

namespace nfx::host {
namespace {

// Kind k has priority 0x0100 + k, so priority byte k + 1 (shifted) names it.
struct FakeContext : TrayAlertContext {
    std::map<std::uint32_t, std::string> names;  // host-order address to cached name
    int lookups = 0;
    std::string application_on_second_lookup;
    bool IsKind(std::uint8_t priority_byte, std::uint32_t kind) override {
        return priority_byte == kind + 0x10;
    }
    std::uint32_t AdapterGroup(std::uint8_t) override { return 1; }
    std::string FindAppByPort(std::uint32_t, std::uint16_t) override {
        return ++lookups == 2 ? application_on_second_lookup : "";
    }
    std::optional<std::string> RuleCategory(std::uint8_t, std::uint32_t id) override {
        if (id == 0x00300007) return "kim";
        return std::nullopt;
    }
    std::optional<std::string> ResolveAddressName(std::uint32_t address) override {
        const auto found = names.find(address);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> AdapterName(std::uint8_t) override { return "LAN"; }
    bool NtFamily() override { return true; }
};

std::uint32_t FilterOfKind(std::uint32_t kind) { return (kind + 0x10) << 16 | 0x0042; }

struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t filter;
    std::uint16_t flags;
    const char* detail;
    const char* headline;
    const char* category;
};

TEST(TrayAlerts, HeadlinesAndCategories) {
    const Case cases[] = {
        {"ping", 8, FilterOfKind(kKindSystem), 0, "0800", "Ping blocked", "Internet Security"},
        {"port scan", 8, FilterOfKind(kKindSystem), 0, "03", "Port scan blocked",
         "Internet Security"},
        {"file sharing", 13, FilterOfKind(kKindSystem), 0, "445", "File sharing request blocked",
         "Internet Security"},
        {"application port", 13, 0x00300007, 2, "80", "Application blocked", "kim"},
        {"time window", 5, FilterOfKind(kKindTimeWindow), 0, "", "Access time restriction", "old"},
        {"access", 19, FilterOfKind(kKindAccess), 0, "", "Access denied", "old"},
        {"attachment", 24, FilterOfKind(kKindFirewall), 0, "", "Disarmed unsafe attachment",
         "Internet Security"},
        {"incoming", 14, 0x00300007, 0, "", "Incoming connection blocked", "Internet Security"},
        {"no filter", 7, 0, 0, "", "Site blocked", "Internet Security"},
        {"component trust", 215, 0, 0, "", "Application component trust", "Application Control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NfxDriverAlert alert{};
        alert.adapter_number = 3;
        alert.value = c.filter;
        alert.flags = c.flags;
        SetField(alert.text1, "/usr/bin/app");
        AlertSlot slot{};
        slot.code = c.type;
        SetField(slot.headline, AlertTypeText(c.type));
        SetField(slot.detail, c.detail);
        SetField(slot.url_tail, "/tail");
        SetField(slot.category, "old");
        FakeContext context;
        CompleteTrayAlert(alert, slot, context);
        EXPECT_EQ(FieldView(slot.headline), c.headline);
        EXPECT_EQ(FieldView(slot.category), c.category);
        EXPECT_EQ(FieldView(slot.url_tail), std::string_view(c.type == 8 ? "" : "/tail"));
        const std::uint32_t user_id = slot.user_id;  // a packed member, copied out
        EXPECT_EQ(user_id, 3u);
        EXPECT_EQ(FieldView(slot.user_text), "LAN (3)");
    }
}

TEST(TrayAlerts, ServiceAlertsKeepTheirTexts) {
    for (const std::uint8_t type : {std::uint8_t{20}, std::uint8_t{15}, std::uint8_t{211}}) {
        AlertSlot slot{};
        slot.code = type;
        slot.user_id = 1000;
        SetField(slot.address, "10.0.0.1");
        SetField(slot.user_text, "eth0 (3)");
        AlertSlot before = slot;
        FakeContext context;
        context.names[0x0A000001] = "named";
        CompleteTrayAlert(NfxDriverAlert{}, slot, context);
        EXPECT_EQ(std::memcmp(&slot, &before, sizeof slot), 0) << static_cast<int>(type);
    }
}

TEST(TrayAlerts, AddressNameApplicationAndSecondLookup) {
    NfxDriverAlert alert{};
    alert.adapter_number = 1;
    alert.port = 8080;
    alert.value = FilterOfKind(kKindFirewall);
    AlertSlot slot{};
    slot.code = 7;
    SetField(slot.address, "93.184.216.34");
    FakeContext context;
    context.names[0x5DB8D822] = std::string(100, 'n');
    context.application_on_second_lookup = "/usr/bin/firefox";
    CompleteTrayAlert(alert, slot, context);
    EXPECT_EQ(FieldView(slot.address), std::string(63, 'n'));
    EXPECT_EQ(FieldView(slot.application), "/usr/bin/firefox");
    EXPECT_EQ(context.lookups, 2);
}

TEST(TrayAlerts, TrustAlertsGetTheirTextsButNeverReachTheRing) {
    platform::ScopedStateRoot root;
    ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    common::SharedMemoryView notifier;
    notifier.Create(kAlertShareBytes, common::GlobalObjectName(kAlertShareObjectName), nullptr);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(notifier.view(), &pid, sizeof pid);
    AlertRingWriter ring([] { return std::nullopt; }, nullptr);
    FakeContext context;
    for (const std::uint8_t type : {std::uint8_t{215}, std::uint8_t{216}}) {
        NfxDriverAlert alert{};
        SetField(alert.text1, "/usr/lib/libx.so");
        AlertSlot slot{};
        slot.code = type;
        EXPECT_EQ(PostTrayAlert(alert, slot, context, ring, 1), 0);
        EXPECT_EQ(FieldView(slot.application), "/usr/lib/libx.so");
    }
    AlertSlot slot{};
    slot.code = 213;
    EXPECT_EQ(PostTrayAlert(NfxDriverAlert{}, slot, context, ring, 1), 1);
    platform::ResetPlatformProfile();
}

}  // namespace
}  // namespace nfx::host
