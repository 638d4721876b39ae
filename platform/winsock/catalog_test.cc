/*
 * Drives the protocol catalog through its public calls against a scoped state root, so each case
 * starts with no catalog. One case checks what seeding writes under two platform profiles; the
 * other takes a single layered provider through install, path lookup, update, reorder and
 * deinstall, reading the entries or counters back between steps. Those steps build on one another,
 * so their order matters.
 */
#include "platform/winsock/catalog.h"

#include <gtest/gtest.h>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"

namespace nfx::winsock {
namespace {

// EXPECT rather than ASSERT, because a failing ASSERT returns without a value and cannot be used
// in a function with a result.
std::vector<ProtocolInfo> Catalog() {
    std::vector<ProtocolInfo> c;
    EXPECT_EQ(EnumProtocols(c), 0u);
    return c;
}

TEST(Catalog, SeedsPerFamily) {
    for (const auto& [profile, count] : {std::pair{"win98", 2u}, std::pair{"xp", 5u}}) {
        platform::ScopedStateRoot fresh;
        std::vector<ProtocolInfo> none;
        EXPECT_EQ(EnumProtocols(none), kWsaNoRecovery);  // no catalog yet
        ASSERT_TRUE(platform::SetPlatformProfile(profile));
        ASSERT_EQ(SeedCatalog(), 0u);
        ASSERT_EQ(SeedCatalog(), 0u);  // once only
        const std::vector<ProtocolInfo> c = Catalog();
        ASSERT_EQ(c.size(), count);
        EXPECT_EQ(c[0].catalog_entry_id, kFirstCatalogEntryId);
        CatalogCounters counters;
        ASSERT_EQ(ReadCounters(counters), 0u);
        EXPECT_EQ(counters.entries, count);
        EXPECT_EQ(counters.next_id, kFirstCatalogEntryId + count);
    }
    platform::ResetPlatformProfile();
}

TEST(Catalog, EditsLikeTheSystem) {
    platform::ScopedStateRoot root;
    ASSERT_EQ(SeedCatalog(), 0u);
    const std::vector<ProtocolInfo> base = Catalog();
    // The copy also carries the id of base[0], 1001, which the install must replace with the next
    // free one.
    ProtocolInfo layered = base[0];
    layered.chain_length = 0;
    layered.protocol_name = "Layer";
    const std::string guid = NewGuidText();
    // 36 characters of GUID text plus the two braces.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_NE(guid, NewGuidText());
    EXPECT_EQ(InstallProvider(guid, "", std::span(&layered, 1)), kWsaEInval);
    ASSERT_EQ(InstallProvider(guid, "/opt/layer.so", std::span(&layered, 1)), 0u);
    std::vector<ProtocolInfo> c = Catalog();
    ASSERT_EQ(c.size(), base.size() + 1);
    EXPECT_EQ(c.back().catalog_entry_id, kFirstCatalogEntryId + base.size());
    std::string path;
    ASSERT_EQ(GetProviderPath(guid, path), 0u);
    EXPECT_EQ(path, "/opt/layer.so");

    // Update in place keeps ids and positions; the count must match.
    layered.protocol_name = "Layer 2";
    EXPECT_EQ(UpdateProvider(guid, "/opt/layer.so", {}), kWsaEInval);
    ASSERT_EQ(UpdateProvider(guid, "/opt/layer2.so", std::span(&layered, 1)), 0u);
    c = Catalog();
    EXPECT_EQ(c.back().protocol_name, "Layer 2");
    EXPECT_EQ(c.back().catalog_entry_id, kFirstCatalogEntryId + base.size());

    // The order names every entry once.
    std::vector<std::uint32_t> order;
    for (auto it = c.rbegin(); it != c.rend(); ++it) order.push_back(it->catalog_entry_id);
    ASSERT_EQ(WriteProviderOrder(order), 0u);
    EXPECT_EQ(Catalog().front().protocol_name, "Layer 2");
    // With ids 1003, 1002, 1001 this gives 1003, 1002, 1003: the right length, but 1001 is
    // missing. Dropping the last one then leaves too few.
    order.back() = order.front();
    EXPECT_EQ(WriteProviderOrder(order), kWsaEInval);
    order.pop_back();
    EXPECT_EQ(WriteProviderOrder(order), kWsaEInval);

    // Deinstall; ids are never handed out again.
    ASSERT_EQ(DeinstallProvider(guid), 0u);
    EXPECT_EQ(DeinstallProvider(guid), kWsaEInval);
    CatalogCounters counters;
    ASSERT_EQ(ReadCounters(counters), 0u);
    EXPECT_EQ(counters.entries, base.size());
    // The removed entry has used up its id: with two base entries, next_id stays 1004 although
    // entries is back to 2.
    EXPECT_EQ(counters.next_id, kFirstCatalogEntryId + base.size() + 1);
}

}  // namespace
}  // namespace nfx::winsock
