/*
 * Drives SecurityCenter through a fake that records each write and, in one test, through the real
 * FirewallRegistration and the emulated WMI namespace. The fixture gives each of its tests an
 * empty trace file, a shortened wait and the xp profile. A call on the center leads to a write on
 * another thread, so tests call WaitIdle before they check the outcome; one test holds a write on
 * purpose and looks at the state in between. Expected results are the recorded texts, the last
 * reported state and the trace lines.
 */
#include "service/engine/firewall_registration/security_center.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/platform_tests.h"
#include "common/testing/state_root_environment.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::engine {
namespace {

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

// Records the writes; can fail them or hold them until released.
class FakeRegistration final : public FirewallRegistration {
public:
    // The guid is left out of the text, so a write reads as state, name, version and company: "on
    // Zanthor Haloway 3.8 Zanthor".
    wmi::Hresult Register(std::string_view, std::string_view version, std::string_view name,
                          bool enabled, std::string_view company) override {
        return Record(std::string(enabled ? "on" : "off") + " " + std::string(name) + " " +
                      std::string(version) + " " + std::string(company));
    }
    wmi::Hresult Unregister(std::string_view guid) override {
        return Record("remove " + std::string(guid));
    }

    void Hold() {
        std::lock_guard lock(lock_);
        held_ = true;
    }
    // A test that holds a write has to release it before WaitIdle can see the work finish.
    void Release() {
        std::lock_guard lock(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // Applies to one write only. A write already held picks the status up too, because it is read
    // after the wait.
    void FailNext(wmi::Hresult status) {
        std::lock_guard lock(lock_);
        fail_ = status;
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(lock_);
        return writes_;
    }

private:
    // The text is filed before the wait, so writes() shows a held write whose call has not
    // returned yet. Waiting gives up the lock, which lets the test thread call writes() and
    // Release() meanwhile.
    wmi::Hresult Record(std::string text) {
        std::unique_lock lock(lock_);
        writes_.push_back(std::move(text));
        changed_.wait(lock, [this] { return !held_; });
        const wmi::Hresult status = fail_;
        // Cleared once used, so the write after a failed one succeeds again.
        fail_ = 0;
        return status;
    }

    // Guards all the fields below, which the test thread and the writing thread share.
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    wmi::Hresult fail_ = 0;
    std::vector<std::string> writes_;
};

class SecurityCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::ResetTraceLogForTesting();
        // Named after the running test, so tests do not read each other's lines. A file left by an
        // earlier run is removed, because Trace() returns the whole file.
        trace_path_ = ::testing::TempDir() + "/security_center_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        std::remove(trace_path_.c_str());
        common::InitTraceLog(trace_path_, 0xF, common::kDefaultTraceFileSize);
        platform::SetTimeoutScale(0.05);  // the 2-second wait becomes 100 ms
        ASSERT_TRUE(platform::SetPlatformProfile("xp"));
    }
    // Scale, profile, platform tests and trace log are process-wide; left as they are, they would
    // leak into the next test.
    void TearDown() override {
        platform::SetTimeoutScale(0);
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
        common::ResetTraceLogForTesting();
    }
    // The trace lines' texts after the thread id.
    std::vector<std::string> Trace() {
        // Cuts each line after its first ')': "(12)Not XP Sp2" becomes "Not XP Sp2". A line
        // without one is kept whole, and a file that cannot be opened gives an empty list.
        std::ifstream in(trace_path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto close = line.find(')');
            lines.push_back(close == std::string::npos ? line : line.substr(close + 1));
        }
        return lines;
    }

    std::string trace_path_;
};

TEST(SecurityCenterVersionTest, OnlyXpServicePack2AndLaterHaveIt) {
    struct Case {
        std::uint32_t major, minor, pack;
        bool missing;
    };
    // Version 5.1 needs pack 2 or later, 5.2 lacks it even with pack 2, and 6.0 has it without any
    // pack.
    const Case cases[] = {
        {4, 0, 6, true},  {4, 90, 0, true}, {5, 0, 4, true}, {5, 1, 0, true},  {5, 1, 1, true},
        {5, 1, 2, false}, {5, 1, 3, false}, {5, 2, 2, true}, {6, 0, 0, false}, {6, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " sp" << c.pack);
        EXPECT_EQ(SecurityCenterMissing(c.major, c.minor, c.pack), c.missing);
    }
}

TEST_F(SecurityCenterTest, EachProfileRegistersOnlyWhereSecurityCenterExists) {
    for (const std::string_view profile :
         {"win95", "win98", "winme", "nt4", "w2k", "w2k:server", "xp:sp1", "xp", "xp:server"}) {
        SCOPED_TRACE(profile);
        // Each profile needs its own empty trace, since the expected lines are compared as a
        // complete list.
        common::ResetTraceLogForTesting();
        std::remove(trace_path_.c_str());
        common::InitTraceLog(trace_path_, 0xF, common::kDefaultTraceFileSize);
        ASSERT_TRUE(platform::SetPlatformProfile(profile));
        // Comes after the profile change, so that no answer worked out for the previous profile is
        // used for this one.
        common::ResetPlatformTestsForTesting();
        FakeRegistration registration;
        SecurityCenter center(registration);
        center.SetFirewallState(true);
        center.RemoveFirewall();
        ASSERT_TRUE(center.WaitIdle(10000));
        // Of the nine profiles this leaves "xp" and "xp:server".
        const bool available = profile.starts_with("xp") && profile != "xp:sp1";
        EXPECT_EQ(IsSecurityCenterUnavailable(), !available);
        if (available) {
            EXPECT_EQ(registration.writes(),
                      (std::vector<std::string>{"on Zanthor Haloway 3.8 Zanthor",
                                                "remove " + std::string(kFirewallInstanceGuid)}));
            EXPECT_EQ(center.last_reported_state(), kFirewallRemoved);
        } else {
            EXPECT_TRUE(registration.writes().empty());
            EXPECT_EQ(center.last_reported_state(), kFirewallNotReported);
            // Only Windows XP below service pack 2 says why; other systems stay silent.
            const std::vector<std::string> expected = profile == "xp:sp1"
                                                          ? std::vector<std::string>{"Not XP Sp2"}
                                                          : std::vector<std::string>{};
            EXPECT_EQ(Trace(), expected);
        }
    }
}

TEST_F(SecurityCenterTest, UnchangedStatesAreSkippedAndFailuresRetried) {
    FakeRegistration registration;
    SecurityCenter center(registration);
    center.SetFirewallState(true);
    center.SetFirewallState(true);
    ASSERT_TRUE(center.WaitIdle(10000));
    // The second call names the state already reported, so the count stays at 1.
    EXPECT_EQ(registration.writes().size(), 1u);
    center.SetFirewallState(false);
    ASSERT_TRUE(center.WaitIdle(10000));
    EXPECT_EQ(registration.writes().size(), 2u);
    EXPECT_EQ(center.last_reported_state(), kFirewallDisabled);

    registration.FailNext(wmi::kWbemAccessDenied);
    center.SetFirewallState(true);
    ASSERT_TRUE(center.WaitIdle(10000));
    EXPECT_EQ(center.last_reported_state(), kFirewallDisabled);  // kept after the failure
    center.SetFirewallState(true);                               // so the same state is retried
    ASSERT_TRUE(center.WaitIdle(10000));
    EXPECT_EQ(center.last_reported_state(), kFirewallActive);
    // Four writes for five calls: the repeated first state is skipped, while the failed write
    // counts because the fake records it before returning the status.
    EXPECT_EQ(registration.writes(),
              (std::vector<std::string>{
                  "on Zanthor Haloway 3.8 Zanthor", "off Zanthor Haloway 3.8 Zanthor",
                  "on Zanthor Haloway 3.8 Zanthor", "on Zanthor Haloway 3.8 Zanthor"}));
    const std::vector<std::string> trace = Trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Error [0x80041003] setting WMI Status"),
              trace.end());
}

TEST_F(SecurityCenterTest, ASlowWriteDoesNotHoldTheCallerNorOverwriteANewerState) {
    FakeRegistration registration;
    SecurityCenter center(registration);
    registration.Hold();
    center.SetFirewallState(true);  // returns after the (scaled) 2 s with the write still held
    EXPECT_EQ(registration.writes().size(), 1u);
    // The write has reached the fake but has not returned, so no state counts as reported yet.
    EXPECT_EQ(center.last_reported_state(), kFirewallNotReported);
    center.SetFirewallState(false);  // waits its turn behind the held write, and returns too
    EXPECT_EQ(registration.writes().size(), 1u);
    registration.Release();
    ASSERT_TRUE(center.WaitIdle(10000));
    // The order matters: "off" must land last, or the older state would be the one left standing.
    EXPECT_EQ(registration.writes(), (std::vector<std::string>{"on Zanthor Haloway 3.8 Zanthor",
                                                               "off Zanthor Haloway 3.8 Zanthor"}));
    EXPECT_EQ(center.last_reported_state(), kFirewallDisabled);
}

TEST_F(SecurityCenterTest, TheEmulatedSecurityCenterListsTheProduct) {
    wmi::Services services;
    ASSERT_EQ(wmi::Services::Connect("root\\SecurityCenter", services), wmi::kWbemNoError);
    // Made on the object that is already connected. The listings below still go through it, so a
    // refused connection must leave the earlier one usable.
    EXPECT_EQ(wmi::Services::Connect("root\\cimv2", services), wmi::kWbemInvalidNamespace);
    std::vector<wmi::FirewallProduct> products;

    FirewallRegistration platform_registration;
    SecurityCenter center(platform_registration);
    center.SetFirewallState(true);
    ASSERT_TRUE(center.WaitIdle(10000));
    ASSERT_EQ(services.ListFirewallProducts(products), wmi::kWbemNoError);
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].instance_guid, kFirewallInstanceGuid);
    EXPECT_EQ(products[0].display_name, "Zanthor Haloway");
    EXPECT_EQ(products[0].version_number, "3.8");
    EXPECT_EQ(products[0].company_name, "Zanthor");
    EXPECT_TRUE(products[0].enabled);

    // The values are changed while the center lives, which shows that name and version are read
    // for a later write and not kept from construction.
    reg::Key product;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                               reg::Access::kReadWrite, product),
              0u);
    ASSERT_EQ(product.SetString("Product", "Velmora Caf\xE9"), 0u);  // Windows-1252 text
    ASSERT_EQ(product.SetString("Version", std::string(150, '9')), 0u);
    // The state has to change here: repeating true would be skipped, and the new values would
    // never be written.
    center.SetFirewallState(false);
    ASSERT_TRUE(center.WaitIdle(10000));
    ASSERT_EQ(services.ListFirewallProducts(products), wmi::kWbemNoError);
    // Still one entry, so the second write updated the same instance, and the listing replaced the
    // vector's contents instead of appending.
    ASSERT_EQ(products.size(), 1u);
    // The single Windows-1252 byte E9 arrives as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(products[0].display_name, "Velmora Caf\xC3\xA9");
    // The 150 digits are cut to 100.
    EXPECT_EQ(products[0].version_number, std::string(100, '9'));
    EXPECT_FALSE(products[0].enabled);

    center.RemoveFirewall();
    ASSERT_TRUE(center.WaitIdle(10000));
    ASSERT_EQ(services.ListFirewallProducts(products), wmi::kWbemNoError);
    EXPECT_TRUE(products.empty());
    EXPECT_EQ(center.last_reported_state(), kFirewallRemoved);
    // A second removal finds nothing: the state stays, and the failure is logged.
    EXPECT_EQ(UnregisterFirewallProduct(kFirewallInstanceGuid), wmi::kWbemNotFound);
    // The key value lacks its quotes, so the path itself is refused. The next path is well formed
    // but names another class, which gives a different error.
    EXPECT_EQ(services.DeleteInstance("FirewallProduct.instanceGuid={x}"),
              wmi::kWbemInvalidObjectPath);
    EXPECT_EQ(services.DeleteInstance("AntiVirusProduct.instanceGuid=\"{x}\""),
              wmi::kWbemInvalidClass);
}

}  // namespace
}  // namespace nfx::engine
