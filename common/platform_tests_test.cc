/*
 * Runs the platform tests, the object names, the security descriptors and the privilege calls
 * under several emulated profiles. UseProfile sets a profile and clears the cached answers, and
 * TearDown undoes both, because this state belongs to the process and would otherwise reach the
 * next test. Most cases are tables of a profile and the answers expected for it.
 */
#include "common/platform_tests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/object_names.h"
#include "common/security.h"
#include "common/trace_log.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/registry/registry.h"

namespace nfx::common {
namespace {

constexpr const char* kSharedBlockName = "{420568FB-E846-4cb3-B485-25A89A56D91C}";

class PlatformTestsTest : public ::testing::Test {
protected:
    // The reset must follow the change of profile, or the answers cached for the previous one
    // would be returned. A failed ASSERT_TRUE leaves only this helper, not the test that called
    // it.
    void UseProfile(const char* setting) {
        ASSERT_TRUE(platform::SetPlatformProfile(setting));
        ResetPlatformTestsForTesting();
    }
    void TearDown() override {
        platform::ResetPlatformProfile();
        ResetPlatformTestsForTesting();
    }
    platform::ScopedStateRoot root_;
};

TEST_F(PlatformTestsTest, FamilyTestsAndGlobalNamesOverTheProfiles) {
    struct Case {
        const char* profile;
        std::uint32_t platform_id;
        bool win9x, nt, nt4, xp, w2k_or_later;
        const char* name;
    };
    // Kept in a variable for the whole test, since the table stores pointers into it.
    const std::string global = std::string("Global\\") + kSharedBlockName;
    const Case cases[] = {
        {"win95", 1, true, false, false, false, false, kSharedBlockName},
        {"win98", 1, true, false, false, false, false, kSharedBlockName},
        {"winme", 1, true, false, false, false, false, kSharedBlockName},
        {"nt4", 2, false, true, true, false, false, kSharedBlockName},
        {"w2k", 2, false, true, false, false, true, global.c_str()},
        {"xp", 2, false, true, false, true, true, global.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        UseProfile(c.profile);
        std::uint32_t major = 0, minor = 0, id = 0;
        EXPECT_EQ(GetOSVersion(major, minor, id), 1);
        EXPECT_EQ(id, c.platform_id);
        // A major version of 0 would mean that no version was loaded, as the cache uses 0 for
        // that.
        EXPECT_NE(major, 0u);
        EXPECT_EQ(IsWin9x(), c.win9x);
        EXPECT_EQ(IsWinNT(), c.nt);
        EXPECT_EQ(IsWinNT4(), c.nt4);
        EXPECT_EQ(IsWinXP(), c.xp);
        EXPECT_EQ(IsWin2000OrLater(), c.w2k_or_later);
        EXPECT_EQ(GlobalObjectName(kSharedBlockName), c.name);
        char buffer[64];
        // The name has 38 characters and the prefix 7, so the result of 45 fits the 62 that a
        // 64-byte buffer allows.
        std::strcpy(buffer, kSharedBlockName);
        EXPECT_STREQ(GlobalObjectNameBuf(buffer, sizeof buffer), c.name);
        // The name reaches the same object in the platform's namespace rules.
        kobj::Event created, opened;
        // The object is created under the computed name and opened under the literal one from the
        // table, so both must lead to the same object.
        ASSERT_EQ(
            kobj::Event::Create(GlobalObjectName(kSharedBlockName), true, false, nullptr, created),
            0u);
        EXPECT_EQ(kobj::Event::Open(c.name, kobj::kSynchronize, opened), 0u);
    }
}

TEST_F(PlatformTestsTest, GlobalObjectNameBufCutsToTheBuffer) {
    UseProfile("xp");
    char buffer[100];
    // 99 characters and the prefix make 106, but a buffer of 100 takes back only 98.
    std::memset(buffer, 'n', sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    GlobalObjectNameBuf(buffer, sizeof buffer);
    EXPECT_EQ(std::strlen(buffer), 98u);
    // The literal is the prefix followed by the letter n, not a line break: eight characters.
    EXPECT_EQ(std::string(buffer).substr(0, 8), "Global\\n");
    char untouched[8] = "abc";
    EXPECT_STREQ(GlobalObjectNameBuf(untouched, 0), "abc");
    char long_name[300];
    std::memset(long_name, 'x', 299);
    long_name[299] = '\0';
    GlobalObjectNameBuf(long_name, sizeof long_name);
    // Here the buffer is large enough (room for 298), so the fixed limit of 258 cuts the 306
    // characters. The string version below cuts 307 to its own limit of 259.
    EXPECT_EQ(std::strlen(long_name), 258u);
    EXPECT_EQ(GlobalObjectName(std::string(300, 'y')).size(), 259u);
}

// Each case sets both sources, the profile and the registry value, to show which one decides. "xp"
// with SERVERNT is no server because the registry is not consulted, and win98 is none because only
// the NT family can be one.
TEST_F(PlatformTestsTest, ServerProduct) {
    struct Case {
        const char* profile;
        const char* product_type;  // HKLM ProductOptions value, or null for none
        bool server;
    };
    const Case cases[] = {
        {"xp:server", nullptr, true},
        {"xp:dc", nullptr, false},  // a domain controller is no
                                    // server product
        {"xp", "SERVERNT", false},  // the extended query answers; the registry is not read
        {"nt4:server", "SERVERNT", true},
        {"nt4:server", "lanmannt", true},
        {"nt4", "WinNT", false},
        {"nt4", nullptr, false},
        {"win98", "SERVERNT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + (c.product_type ? c.product_type : "-"));
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                                   "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                                   reg::Access::kReadWrite, key),
                  0u);
        // The registry content carries over from one case to the next, so a case without a value
        // has to delete the one left behind.
        if (c.product_type != nullptr) {
            ASSERT_EQ(key.SetString("ProductType", c.product_type), 0u);
        } else {
            (void)key.DeleteValue("ProductType");
        }
        UseProfile(c.profile);
        EXPECT_EQ(IsServerProduct(), c.server);
        // The second call is answered from the cache.
        EXPECT_EQ(IsServerProduct(), c.server);  // the same on every call
    }
}

// The facts are given in the order service, terminal, graphical session. They are passed in by
// hand, so the result does not depend on how the test itself was started.
TEST_F(PlatformTestsTest, InteractiveProcess) {
    struct Case {
        ProcessFacts facts;
        bool interactive;
    };
    const Case cases[] = {
        {{true, true, true}, false},   // a service, whatever else it has
        {{false, true, false}, true},  // started from a terminal
        {{false, false, true}, true},  // started in a graphical session
        {{false, false, false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsInteractive(c.facts), c.interactive);
    UseProfile("win98");
    // Holds wherever the test runs, since Windows 9x is answered without looking at the process.
    EXPECT_TRUE(IsInteractiveProcess());
}

TEST_F(PlatformTestsTest, DescriptorsAndTheirModes) {
    UseProfile("xp");
    SecurityDescriptor admin_sd;
    AccessList* admin = BuildAdminSD(&admin_sd);
    ASSERT_NE(admin, nullptr);
    // The length is asserted before the entries are indexed, as a shorter list would be read past
    // its end.
    ASSERT_EQ(admin->entries.size(), 3u);
    // The entry that denies network access comes first; in a Windows access list the order counts,
    // and a denial placed after a matching grant would come too late.
    EXPECT_EQ(admin->entries[0].trustee, Trustee::kNetwork);
    EXPECT_FALSE(admin->entries[0].allow);
    EXPECT_EQ(admin->entries[1].rights, kGenericRead);
    EXPECT_EQ(admin->entries[2].rights, kGenericAll);
    EXPECT_TRUE(admin_sd.dacl_present && !admin_sd.dacl_defaulted);

    SecurityDescriptor user_sd;
    AccessList* user = BuildUserSD(&user_sd);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->revision, 2);
    ASSERT_EQ(user->entries.size(), 2u);
    EXPECT_EQ(user->entries[0].rights, 0x101F001Fu);
    // Only the bits that matter are tested: users can write to the object and wait on it, but
    // cannot delete it or take it over.
    const std::uint32_t users = user->entries[1].rights;
    EXPECT_EQ(users & (kWriteDac | kWriteOwner | kDeleteRight | kGenericAll), 0u)
        << "users may not change the object's owner or access list";
    EXPECT_NE(users & kGenericWrite, 0u);
    EXPECT_NE(users & kSynchronizeRight, 0u);

    struct Case {
        const char* what;
        SecurityAttributes attributes;
        mode_t mode;
    };
    // A descriptor whose list is null differs from having no descriptor: the first gives everyone
    // access (0666), the second only owner and group (0660).
    const SecurityDescriptor null_dacl{true, true, false, nullptr};
    SecurityDescriptor null_copy = null_dacl;
    const Case cases[] = {
        {"admin", {&admin_sd, false}, 0664},
        {"user", {&user_sd, false}, 0666},
        {"none", {nullptr, false}, 0660},
        {"null list", {&null_copy, false}, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Follows the whole path from Windows-style attributes to the file mode: admin gives
        // others read access only, user gives them write access too.
        EXPECT_EQ(kobj::ModeFor(ObjectSecurityFor(&c.attributes)), c.mode);
    }
    FreeAdminSD(admin);
    FreeUserSD(user);
    // Both functions must accept null, which the builders return when they fail or, for
    // BuildAdminSDIfNT, on Windows 9x.
    FreeAdminSD(nullptr);
    FreeUserSD(nullptr);

    UseProfile("win98");
    SecurityDescriptor untouched;
    EXPECT_EQ(BuildAdminSDIfNT(&untouched), nullptr);
    EXPECT_FALSE(untouched.initialised);
}

TEST_F(PlatformTestsTest, FailedAdminDescriptorIsTraced) {
    const std::string path = root_.path() + "/trace.log";
    // The trace log is shared by the whole process, so it is reset before use and again at the
    // end.
    ResetTraceLogForTesting();
    InitTraceLog(path, kTraceError, kMinimumTraceFileSize);
    // A null descriptor makes the call fail, which is what puts the line into the log.
    EXPECT_EQ(BuildAdminSD(nullptr), nullptr);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("BuildAdminSD failed with error 87"), std::string::npos) << text;
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the error mark.
    EXPECT_EQ(text.rfind("-E-", 0), 0u);
    ResetTraceLogForTesting();
}

TEST_F(PlatformTestsTest, EnablePrivilege) {
    const ProcessToken self = CurrentProcessToken();
    EXPECT_FALSE(EnablePrivilege(self, "SeNoSuchPrivilege", true));
    // The token names another process id, and the call must refuse it even for root.
    EXPECT_FALSE(EnablePrivilege(ProcessToken{::getpid() + 1}, "SeDebugPrivilege", true));
    // The remaining result depends on the user running the test: without root the privilege must
    // be refused.
    if (::geteuid() != 0) {
        EXPECT_FALSE(EnablePrivilege(self, "SeDebugPrivilege", true));
        return;
    }
    // Switched off first and then on, so the test ends with the privilege enabled.
    EXPECT_TRUE(EnablePrivilege(self, "SeDebugPrivilege", false));
    EXPECT_TRUE(EnablePrivilege(self, "SeDebugPrivilege", true));
}

}  // namespace
}  // namespace nfx::common
