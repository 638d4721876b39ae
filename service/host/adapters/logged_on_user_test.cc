/*
 * Runs LoggedOnUser against a simulated session table, a scratch registry and a chosen platform
 * profile, and checks the stored name, the hive key, the log lines and the hook counts. The
 * fixture creates a hive for the account running the test, so that lookups by uid and account name
 * have something to find. Tests then replace the session table, call the notification methods and
 * compare results. The last one races readers against a writer.
 */
#include "service/host/adapters/logged_on_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

struct Hooks : LogonHooks {
    bool starting = false;
    int profiles = 0;
    int archives = 0;
    int changed = 0;
    bool SessionsStarting() override { return starting; }
    void StartSessionProfiles() override { ++profiles; }
    void ArchiveAllMeters() override { ++archives; }
    void SetUserChangedEvent() override { ++changed; }
};

struct LogonTest : ::testing::Test {
    platform::ScopedStateRoot root;
    proc::SimulatedSessionSource table;
    Hooks hooks;
    std::vector<std::string> lines;
    // The callback joins function and text into one string, so tests compare whole lines. It
    // writes to `lines`, which is therefore declared above `user`.
    LoggedOnUser user{
        table, hooks,
        [this](std::string_view, std::string_view function, std::string_view,
               const std::string& text) { lines.push_back(std::string(function) + ": " + text); }};
    const std::uint32_t uid = static_cast<std::uint32_t>(geteuid());
    // The uid running the tests must have an account entry.
    const proc::UserAccount me = *proc::AccountOfUid(uid);
    const std::string my_name = me.domain + "\\" + me.name;

    // GetUserRegistryKey finds a user by walking the existing hives, so one has to exist before a
    // test looks for it.
    void SetUp() override {
        reg::Key created;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kUsers, reg::UserHiveName(uid),
                                   reg::Access::kReadWrite, created),
                  0u);
    }
    // A profile set by one test would otherwise still be in force in the next.
    void TearDown() override { platform::ResetPlatformProfile(); }
    // Replaces the whole table with one session; a user from an earlier call is gone.
    void LogOn(std::uint32_t who, const char* id = "c1") {
        table.Set({{id, who, proc::AccountOfUid(who)->name, true, false, "user"}});
    }
};

TEST_F(LogonTest, TheActiveLocalSessionGivesTheUserAndTheirHive) {
    user.InitLoggedOnUser();
    EXPECT_EQ(user.CurrentUserName(), "");
    LogOn(uid);
    user.InitLoggedOnUser();
    EXPECT_EQ(user.CurrentUserName(), my_name);
    EXPECT_EQ(user.UserHiveKey(), reg::UserHiveName(uid));
    EXPECT_EQ(lines, (std::vector<std::string>{"InitLoggedOnUser: No user logged on",
                                               "InitLoggedOnUser: User " + my_name + " logon"}));
    EXPECT_EQ(LoggedOnUser::GetUserRegistryKey(me.name, false), reg::UserHiveName(uid));
    EXPECT_EQ(LoggedOnUser::GetUserRegistryKey("nobody-here", false), "");
}

// The user's last choice in the shutdown dialog, as the end of a Windows 9x session takes it.
TEST_F(LogonTest, TheShutdownSettingGivesTheExitModeByPlatform) {
    const std::string explorer =
        reg::UserHiveName(uid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
    // Codes 2 and 4 are where ME departs from 95 and 98; 5 and the largest DWORD cover the default
    // branch.
    const struct {
        std::optional<std::uint32_t> stored;
        std::uint32_t win95_98, me;
    } cases[] = {
        {std::nullopt, 1, 1}, {0u, 0, 0}, {1u, 1, 1}, {2u, 2, 9},
        {3u, 9, 9},           {4u, 1, 2}, {5u, 1, 1}, {0xFFFFFFFFu, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
        {
            reg::Key key;
            ASSERT_EQ(
                reg::Key::Create(reg::RootKey::kUsers, explorer, reg::Access::kReadWrite, key), 0u);
            if (c.stored) {
                ASSERT_EQ(key.SetDword("Shutdown Setting", *c.stored), 0u);
            } else {
                (void)key.DeleteValue("Shutdown Setting");
            }
        }
        // NT 4, 2000 and XP must give 1 whatever is stored, even 0, which means logoff on 9x.
        for (const auto& [profile, expected] :
             {std::pair{"win95", c.win95_98}, std::pair{"win98", c.win95_98},
              std::pair{"winme", c.me}, std::pair{"nt4", 1u}, std::pair{"w2k", 1u},
              std::pair{"xp", 1u}}) {
            SCOPED_TRACE(profile);
            ASSERT_TRUE(platform::SetPlatformProfile(profile));
            EXPECT_EQ(GetShutdownFlags(reg::UserHiveName(uid)), expected);
        }
        // Nobody logged on: nothing to read, the machine shuts down.
        ASSERT_TRUE(platform::SetPlatformProfile("win98"));
        EXPECT_EQ(GetShutdownFlags(""), kExitShutdown);
    }
}

TEST_F(LogonTest, ALogoffLeavesTheNameByFamily) {
    const auto other = proc::AccountOfUid(1);
    if (!other) GTEST_SKIP() << "no account with uid 1 for a second user";
    struct Case {
        const char* profile;
        std::string after;
    };
    const Case cases[] = {
        {"xp", ""},
        {"nt4", ""},
        {"w2k", other->domain + "\\" + other->name},  // the second interactive user remains
        {"win98", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        LogOn(uid);
        user.HandleSessionLogon("c1");
        const std::string before = user.CurrentUserName();
        EXPECT_EQ(before, my_name);
        // The table no longer holds c1 when its logoff arrives, so the session lookup fails and
        // the family alone decides the name: on w2k the new console search finds the user of c2.
        table.Set({{"c2", 1, other->name, true, false, "user"}});
        // The logon above has already run a profile pass, so the logoff is counted from here.
        const int profiles = hooks.profiles;
        user.HandleSessionLogoff("c1");
        EXPECT_EQ(user.CurrentUserName(), c.after == "kept" ? before : c.after);
        EXPECT_EQ(hooks.profiles, profiles + 1);
    }
    // Four cases archive once each, at the logoff; the changed event fires at logon and at logoff,
    // so 4 x 2 = 8.
    EXPECT_EQ(hooks.archives, 4);
    EXPECT_EQ(hooks.changed, 8);
}

TEST_F(LogonTest, NothingHappensWhileSessionsStart) {
    LogOn(uid);
    user.InitLoggedOnUser();
    // Both handlers must now return before touching a hook, and the logoff must not clear the name
    // either.
    hooks.starting = true;
    user.NFXHandleUserLogon();
    user.NFXHandleUserLogoff();
    EXPECT_EQ(hooks.profiles + hooks.archives + hooks.changed, 0);
    EXPECT_EQ(user.CurrentUserName(), my_name);
    hooks.starting = false;
    user.SetCurrentUserName("");
    user.NFXHandleUserLogon();
    EXPECT_EQ(lines.back(), "NFXHandleUserLogon: No logged on user identification");
    user.HandleSessionLogon("unknown");  // falls back to the console's user
    EXPECT_EQ(user.CurrentUserName(), my_name);
}

TEST_F(LogonTest, ReadersAlwaysSeeAWholeName) {
    const std::string first = "DOMAIN\\a";
    // The names differ in length and letters, so a mixture of them matches neither; at 212
    // characters this one stays below the 272 limit.
    const std::string second = "OTHERDOMAIN\\" + std::string(200, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string name = user.CurrentUserName();
                // Empty is allowed because a reader may run before the first write.
                if (!name.empty() && name != first && name != second) ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) user.SetCurrentUserName(i % 2 ? first : second);
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    user.SetCurrentUserName(std::string(400, 'x'));
    EXPECT_EQ(user.CurrentUserName().size(), kMaxUserNameLength);
}

}  // namespace
}  // namespace nfx::host
