// The layered-provider installer and the catalog audit over the emulated Winsock catalog.
#include "service/host/runtime/lsp_installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/platform_tests.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "service/host/runtime/catalog_monitor.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

using winsock::ProtocolInfo;

constexpr const char* kForeignGuid = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kForeignChainGuid = "{66666666-7777-4888-9999-AAAAAAAAAAAA}";

std::vector<ProtocolInfo> Catalog() {
    std::vector<ProtocolInfo> c;
    EXPECT_EQ(winsock::EnumProtocols(c), 0u);
    return c;
}

std::optional<std::uint32_t> SavedCounter(const char* name) {
    return reg::ReadDword(reg::RootKey::kLocalMachine, kSavedCatalogKey, name);
}

// Another vendor's layered provider over every chain that our provider heads, as another
// installer would put it: its own layered entry, and chains [foreign, our chain's ids...].
void InstallForeignProviderOverOurs() {
    std::vector<ProtocolInfo> catalog = Catalog();
    const auto ours = std::find_if(catalog.begin(), catalog.end(), [](const ProtocolInfo& e) {
        return e.chain_length == 0 && e.protocol_name == kLspProviderName;
    });
    ASSERT_NE(ours, catalog.end());
    ProtocolInfo layered = *ours;
    layered.protocol_name = "Foreign LSP";
    ASSERT_EQ(winsock::InstallProvider(kForeignGuid, "/opt/foreign/lsp.so", std::span(&layered, 1)),
              0u);
    std::uint32_t foreign_id = 0;
    for (const ProtocolInfo& e : Catalog()) {
        if (e.protocol_name == "Foreign LSP") foreign_id = e.catalog_entry_id;
    }
    std::vector<ProtocolInfo> chains;
    for (const ProtocolInfo& e : catalog) {
        if (e.chain_length < 2 || e.chain[0] != ours->catalog_entry_id) continue;
        ProtocolInfo c = e;
        for (std::size_t i = c.chain_length; i > 0; --i) c.chain[i] = c.chain[i - 1];
        c.chain[0] = foreign_id;
        c.chain_length += 1;
        c.protocol_name = "Foreign over " + e.protocol_name;
        chains.push_back(c);
    }
    ASSERT_FALSE(chains.empty());
    ASSERT_EQ(winsock::InstallProvider(kForeignChainGuid, "/opt/foreign/lsp.so", chains), 0u);
}

class LspInstaller : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::SetPlatformProfile(GetParam()));
        common::ResetPlatformTestsForTesting();
        ResetServiceLogForTesting();
        ASSERT_EQ(winsock::SeedCatalog(), 0u);
    }
    void TearDown() override {
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
        ResetServiceLogForTesting();
    }
    platform::ScopedStateRoot root_;
};

TEST_P(LspInstaller, InstallPutsOurChainsFirstAndSavesTheCounters) {
    const std::vector<ProtocolInfo> before = Catalog();
    EXPECT_EQ(IsOurLspPresent(), 0);
    // A wrong code does nothing.
    EXPECT_EQ(LspInstallerMain({"nfxinstlsp", "-q", "-i", "-a", "-k", "wrong"}), 1);
    EXPECT_EQ(Catalog().size(), before.size());

    ASSERT_TRUE(InstallLsp());
    const std::vector<ProtocolInfo> after = Catalog();
    ASSERT_EQ(after.size(), before.size() * 2 + 1);  // one layered entry, a chain per base
    std::uint32_t layered_id = 0;
    for (const ProtocolInfo& e : after) {
        if (e.chain_length == 0) {
            EXPECT_EQ(e.protocol_name, kLspProviderName);
            EXPECT_NE(e.provider_flags & winsock::kPflHidden, 0u);
            layered_id = e.catalog_entry_id;
        }
        if (e.chain_length != 1) {
            EXPECT_EQ(e.provider_path, DefaultLspLibraryPath());  // the full path, not a bare name
            EXPECT_TRUE(e.provider_path.starts_with("/"));
        }
    }
    for (std::size_t i = 0; i < before.size(); ++i) {  // our chains come first, over each base
        EXPECT_EQ(after[i].chain_length, 2u);
        EXPECT_EQ(after[i].chain[0], layered_id);
        EXPECT_EQ(after[i].chain[1], before[i].catalog_entry_id);
        EXPECT_EQ(after[i].protocol_name,
                  std::string(kLspProviderName) + " over [" + before[i].protocol_name + "]");
        EXPECT_EQ(after[i].service_flags1 & winsock::kXp1IfsHandles, 0u);
    }
    winsock::CatalogCounters live;
    ASSERT_EQ(winsock::ReadCounters(live), 0u);
    EXPECT_EQ(SavedCounter("Num_Catalog_Entries"), live.entries);
    EXPECT_EQ(SavedCounter("Next_Catalog_Entry_ID"), live.next_id);
    EXPECT_FALSE(WS2ProtocolCatalogChanged());

    // Installing again changes nothing.
    ASSERT_TRUE(InstallLsp());
    winsock::CatalogCounters again;
    ASSERT_EQ(winsock::ReadCounters(again), 0u);
    EXPECT_EQ(again.next_id, live.next_id);

    // Remove restores the bases alone and drops the saved counters.
    ASSERT_TRUE(RemoveLsp());
    const std::vector<ProtocolInfo> removed = Catalog();
    ASSERT_EQ(removed.size(), before.size());
    for (std::size_t i = 0; i < removed.size(); ++i) {
        EXPECT_EQ(removed[i].catalog_entry_id, before[i].catalog_entry_id);
    }
    EXPECT_FALSE(SavedCounter("Num_Catalog_Entries"));
    EXPECT_TRUE(RemoveLsp());  // not present: success, nothing touched
}

TEST_P(LspInstaller, InstallWithoutAStandardBaseInstallsNothing) {
    ASSERT_EQ(winsock::DeinstallProvider("{E70F1AA0-AB8B-11CF-8CA3-00805F48A192}"), 0u);
    ProtocolInfo other;
    other.chain_length = 1;
    other.protocol_name = "Some other transport";
    ASSERT_EQ(winsock::InstallProvider("{0BADBEEF-0000-4000-8000-000000000001}", "/x.so",
                                       std::span(&other, 1)),
              0u);
    EXPECT_FALSE(InstallLsp());
    EXPECT_EQ(Catalog().size(), 1u);
}

// Removal repairs another provider layered over ours, by the in-place update where the system
// has it and by taking out and reinstalling the layered providers where it has not.
TEST_P(LspInstaller, RemoveRepairsAProviderLayeredOverOurs) {
    for (const int update : {1, 0}) {
        SCOPED_TRACE(update ? "update in place" : "reinstall");
        LspInstallerOptions options;
        options.update_available = update;
        ASSERT_TRUE(InstallLsp(options));
        InstallForeignProviderOverOurs();
        const std::vector<ProtocolInfo> before = Catalog();
        const auto bases = static_cast<std::size_t>(
            std::count_if(before.begin(), before.end(),
                          [](const ProtocolInfo& e) { return e.chain_length == 1; }));
        ASSERT_TRUE(RemoveLsp(options));
        const std::vector<ProtocolInfo> after = Catalog();
        std::set<std::uint32_t> ids;
        for (const ProtocolInfo& e : after) ids.insert(e.catalog_entry_id);
        std::uint32_t foreign_id = 0;
        std::size_t foreign_chains = 0;
        for (const ProtocolInfo& e : after) {
            EXPECT_FALSE(e.protocol_name.starts_with(kLspProviderName)) << e.protocol_name;
            if (e.protocol_name == "Foreign LSP") foreign_id = e.catalog_entry_id;
        }
        ASSERT_NE(foreign_id, 0u);
        for (const ProtocolInfo& e : after) {
            if (e.chain_length < 2) continue;
            ++foreign_chains;
            EXPECT_EQ(e.chain_length, 2u) << e.protocol_name;  // [foreign, base]
            EXPECT_EQ(e.chain[0], foreign_id);
            for (std::uint32_t i = 0; i < e.chain_length; ++i) {
                EXPECT_TRUE(ids.contains(e.chain[i])) << e.protocol_name;  // no removed id left
            }
        }
        EXPECT_EQ(foreign_chains, bases);
        // Clean up for the next round: the foreign provider goes too.
        ASSERT_EQ(winsock::DeinstallProvider(kForeignGuid), 0u);
        ASSERT_EQ(winsock::DeinstallProvider(kForeignChainGuid), 0u);
    }
}

// The audit: a foreign edit after the install is found; at start it reinstalls our provider, while
// the service runs it asks the service to stop through its halt value.
TEST_P(LspInstaller, AuditFindsAForeignProvider) {
    ASSERT_EQ(WriteServiceParameters(root_.path() + "/home"), 0u);
    AuditWS2ProtocolCatalog(1);  // not installed: logged, nothing else
    ASSERT_TRUE(InstallLsp());
    AuditWS2ProtocolCatalog(2);  // nothing changed: nothing done
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"));

    InstallForeignProviderOverOurs();
    EXPECT_TRUE(WS2ProtocolCatalogChanged());
    AuditWS2ProtocolCatalog(2);
    EXPECT_EQ(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"),
              ReadHaltValue());

    AuditWS2ProtocolCatalog(1);
    EXPECT_EQ(IsOurLspPresent(), 1);
    EXPECT_FALSE(WS2ProtocolCatalogChanged());
    // Ours is on top again: the first entries are our chains.
    const std::vector<ProtocolInfo> after = Catalog();
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(after[0].protocol_name.starts_with(std::string(kLspProviderName) + " over ["));
}

INSTANTIATE_TEST_SUITE_P(Profiles, LspInstaller, ::testing::Values("win98", "xp"));

}  // namespace
}  // namespace nfx::host
