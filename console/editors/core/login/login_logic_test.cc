/*
 * Drives the login decision and the password change page against a registry key, with a scripted
 * prompter that records each message box and supplies the answers to questions. The fixture stores
 * one known digest before each test, so no fixture test builds on what another one left. Tests
 * then compare both the recorded messages and the stored password. The last test stands apart: it
 * uses the default location, needs root, and logs in from inside RunAsNobody.
 */
#include "console/editors/core/login/login_logic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/state_root_environment.h"
#include "console/editors/core/login/password_page.h"
#include "console/editors/core/testing_prompter.h"
#include "platform/base/admin_group.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/proc/account.h"
#include "platform/registry/registry.h"

namespace nfx::editors {
namespace {

// Registered during static initialisation, so its SetUp runs before the first test. googletest
// owns the object and deletes it, which is why the pointer is not freed here.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

const PasswordLocation kWhere{reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora\\Login"};

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(reg::Key::Create(kWhere.root, kWhere.path, reg::Access::kReadWrite, key_), 0u);
        (void)key_.DeleteValue(kHistoryValue);
        // An older digest and no history, as a system set up before the history was kept.
        ASSERT_EQ(key_.SetString(kPasswordValue, ComputePasswordDigest("right")), 0u);
    }
    // Each call starts a LoginLogic with a failure count of its own, while the messages of all of
    // them gather in the shared prompter_.
    LoginLogic Login(bool nt_family, bool is_admin) {
        return LoginLogic(prompter_, {nt_family, is_admin, kWhere});
    }
    reg::Key key_;
    testing::ScriptedPrompter prompter_;
};

TEST_F(LoginTest, ThreeInvalidThenTheResetOfferForAnAdministratorOfNt) {
    EXPECT_TRUE(ConsolePasswordSet(kWhere));
    LoginLogic login = Login(true, true);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(login.OnOK("wrong"));
    ASSERT_EQ(prompter_.shown.size(), 3u);
    for (const auto& shown : prompter_.shown) {
        EXPECT_EQ(shown.text, "Invalid Password");
        EXPECT_EQ(shown.caption, "Password Error");
        EXPECT_EQ(shown.icon, BoxIcon::kWarning);
    }
    // No: asked again at every later failure; without a history the brackets are empty.
    EXPECT_FALSE(login.OnOK("wrong"));
    EXPECT_FALSE(login.OnOK("wrong"));
    ASSERT_EQ(prompter_.shown.size(), 5u);
    EXPECT_EQ(prompter_.shown[4].text,
              "Would you like to reset the password?     \nLast password change was made by [] on "
              "[]   ");
    EXPECT_EQ(prompter_.shown[4].caption, "Invalid Password");
    EXPECT_EQ(prompter_.shown[4].icon, BoxIcon::kQuestion);
    EXPECT_TRUE(ConsolePasswordSet(kWhere));

    // One scripted Yes for the sixth failure: the reset makes OnOK return true although the typed
    // password was wrong.
    prompter_.answers = {true};
    EXPECT_TRUE(login.OnOK("wrong"));
    EXPECT_EQ(prompter_.last(), "Password has been reset");
    EXPECT_EQ(prompter_.shown.back().caption, "Password Change");
    EXPECT_FALSE(ConsolePasswordSet(kWhere));  // the next start asks for nothing
    EXPECT_EQ(SplitPasswordHistory(ReadPasswordHistory(kWhere)).user,
              proc::ThreadAccount().value_or(proc::AccountName{}).name);
}

TEST_F(LoginTest, FourthFailureShowsNothingOnWindows9xOrWithoutAdministratorRights) {
    for (const bool nt_family : {false, true}) {
        SCOPED_TRACE(nt_family);
        // The prompter outlives the pass; without clearing, the second would count six messages.
        prompter_.shown.clear();
        // The two passes are 9x with administrator rights and NT without them, so each lacks
        // exactly one of the two conditions for the reset offer.
        LoginLogic login = Login(nt_family, !nt_family);
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(login.OnOK(""));
        EXPECT_EQ(prompter_.shown.size(), 3u);
        EXPECT_EQ(login.failures(), 5u);
    }
}

TEST_F(LoginTest, RightPasswordAfterWrongOnesStarts) {
    LoginLogic login = Login(true, true);
    // Differs from the stored password only in case, and still counts as a failure.
    EXPECT_FALSE(login.OnOK("Right"));
    EXPECT_FALSE(login.OnOK("wrong"));
    EXPECT_TRUE(login.OnOK("right"));
    EXPECT_EQ(prompter_.shown.size(), 2u);
}

TEST_F(LoginTest, UnreadablePasswordRefusesEveryLogin) {
    // The value exists but is no digest string: a password counts as set, yet neither the empty
    // one nor the former one is accepted.
    ASSERT_EQ(key_.SetBinary(kPasswordValue, std::vector<std::uint8_t>{1, 2}), 0u);
    EXPECT_TRUE(ConsolePasswordSet(kWhere));
    LoginLogic login = Login(true, false);
    EXPECT_FALSE(login.OnOK(""));
    EXPECT_FALSE(login.OnOK("right"));
    EXPECT_EQ(prompter_.last(), "Invalid Password");
}

TEST_F(LoginTest, ChangePasswordPageChecksCurrentAndConfirm) {
    PasswordPage page(prompter_, kWhere);
    EXPECT_FALSE(page.save_enabled());
    page.OnEdit("x");
    EXPECT_TRUE(page.save_enabled());
    struct Case {
        const char* current;
        const char* new_password;
        const char* confirm;
        std::string_view message;
    };
    // The rows run in order against one stored password. The third changes right to next, so the
    // fourth must give next as the current one; the fifth then fails because only the empty
    // password still matches.
    const Case cases[] = {
        {"wrong", "next", "next", kIncorrectCurrentText},
        {"right", "next", "nexT", kMismatchText},
        {"right", "next", "next", kChangedText},
        {"next", "", "", kChangedText},  // the empty password, then the only one
        {"anything", "", "", kIncorrectCurrentText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(page.OnSave(c.current, c.new_password, c.confirm), c.message == kChangedText);
        EXPECT_EQ(prompter_.last(), c.message);
    }
    EXPECT_FALSE(page.save_enabled());
    EXPECT_TRUE(CheckConsolePassword("", kWhere).accepted);
    EXPECT_FALSE(CheckConsolePassword("next", kWhere).accepted);

    PasswordPage refused(prompter_, {reg::RootKey::kUsers, "not a hive\\Config"});
    EXPECT_FALSE(refused.OnSave("", "new", "new"));  // nothing stored there: any current passes
    EXPECT_EQ(prompter_.last(), kNotStoredText);
}

// The console's login for an administrator who is not root: no question while no password is
// set, and the stored password once one is.
TEST(LoginAsAdministrator, WorksWithAndWithoutAPasswordSet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    const PasswordLocation where = DefaultPasswordLocation();
    reg::Key parent;
    // Run before and after the test. A failed ASSERT returns before the second call, so the first
    // also removes what an aborted run left. A parent key that does not open is skipped.
    const auto clear = [&] {
        if (reg::Key::Open(where.root, "Software\\Zanthor\\Velmora", reg::Access::kReadWrite,
                           parent) == 0) {
            (void)parent.DeleteSubKey("Config");
        }
    };
    clear();
    // The key as the service's installation leaves it: there, without a password.
    reg::Key config;
    ASSERT_EQ(reg::Key::Create(where.root, where.path, reg::Access::kReadWrite, config), 0u);
    // Prompter and logic are new at each call, so no failure count carries over, and
    // InAdministratorsGroup is asked under the account that runs the callback.
    const auto login = [](std::string_view typed) {
        testing::ScriptedPrompter prompter;
        LoginLogic logic(prompter,
                         {true, platform::InAdministratorsGroup(), DefaultPasswordLocation()});
        return logic.OnOK(typed);
    };
    EXPECT_EQ(
        platform::RunAsNobody(
            true, [&] { return !ConsolePasswordSet() && login("") && login("anything") ? 0 : 1; }),
        0);
    ASSERT_TRUE(StoreConsolePassword("right").stored);
    EXPECT_EQ(
        platform::RunAsNobody(
            true,
            [&] { return ConsolePasswordSet() && login("right") && !login("wrong") ? 0 : 1; }),
        0);
    // Someone else is refused even the right password: the password cannot be read.
    EXPECT_EQ(platform::RunAsNobody(false, [&] { return login("right") ? 1 : 0; }), 0);
    clear();
}

}  // namespace
}  // namespace nfx::editors
