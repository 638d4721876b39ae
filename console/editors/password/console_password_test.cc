/*
 * Exercises the console password from its digest text up to registry access by other users. The
 * two digest forms are compared with what openssl and Python compute, so a mistake shared by
 * making and verifying a digest would still show. The PasswordStoreTest cases work on a key of the
 * machine hive that SetUp deletes, so they start with no password set. The default location has a
 * separate test, which needs root because it clears the current and the legacy key and repeats the
 * checks as the user nobody.
 */
#include "console/editors/password/console_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/testing/state_root_environment.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/proc/account.h"
#include "platform/registry/registry.h"

namespace nfx::editors {
namespace {

// Registered while statics are initialised, before the tests run, as googletest requires;
// googletest takes ownership of the object. The variable exists only to make that call happen.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

// Runs a shell command whose arguments are file paths and fixed texts only; returns its output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result also stands for a command that could not be started, which the openssl test
    // takes as "openssl missing" and skips.
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before a child process opens it. A second call with the same name replaces the contents.
std::string WriteFile(const std::string& name, std::string_view bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// legacy_path stays empty, so no values are moved in from root's hive during these tests.
PasswordLocation TestLocation() {
    return {reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora\\Config"};
}

// Opens the key or creates it, keeping values already there. It uses EXPECT because ASSERT needs a
// function that returns void.
reg::Key ConfigKey() {
    reg::Key key;
    EXPECT_EQ(
        reg::Key::Create(TestLocation().root, TestLocation().path, reg::Access::kReadWrite, key),
        0u);
    return key;
}

class PasswordStoreTest : public ::testing::Test {
protected:
    // When the parent key cannot be opened there is nothing to delete. The result of DeleteSubKey
    // is ignored because "Config" may not exist yet.
    void SetUp() override {
        reg::Key product;
        if (reg::Key::Open(reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora",
                           reg::Access::kReadWrite, product) == 0) {
            (void)product.DeleteSubKey("Config");
        }
    }
};

TEST(PasswordDigest, OlderFormIsTheHmacMd5ThatOpensslComputes) {
    if (Output("command -v openssl").empty()) GTEST_SKIP() << "openssl missing";
    const std::string key_file = WriteFile("hmac_key", kDefaultDigestKey);
    const std::string longer_than_a_block(80, 'x');  // a message of more than one MD5 block
    // Quotes, a dollar sign, a backquote and a byte that is not valid UTF-8 must reach both sides
    // unchanged, so the message travels by file and not on the command line.
    const char* const passwords[] = {"", "secret", "P@ss word;\"'$`\\", "\xe9t\xe9",
                                     longer_than_a_block.c_str()};
    for (const char* password : passwords) {
        SCOPED_TRACE(password);
        const std::string file = WriteFile("hmac_message", password);
        // The key is given on the command line: a fixed text without shell characters.
        const std::string line =
            Output("openssl dgst -md5 -hmac \"$(cat " + key_file + ")\" < " + file);
        const std::string digest = ComputePasswordDigest(password);
        ASSERT_EQ(digest.size(), 32u);
        // openssl prints a label, a space and the digest, so the text after the last space is
        // taken. Without a space, rfind gives npos, npos + 1 wraps to 0 and the whole line is
        // compared.
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), digest);
    }
    EXPECT_NE(ComputePasswordDigest("secret", "another key"), ComputePasswordDigest("secret"));
}

TEST(PasswordDigest, SaltedFormIsThePbkdf2ThatPythonComputes) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
    const std::string password = "correct horse \xe9";
    const std::string stored = MakeSaltedDigest(password);
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u) << stored;
    // A length of 32 is the mark of the older form, so a salted text must not have it.
    EXPECT_NE(stored.size(), 32u);
    const auto parsed = ParseSaltedDigest(stored);
    ASSERT_TRUE(parsed.has_value());
    // A floor and not the exact constant: 210,000 passes, and so would a higher count.
    EXPECT_GE(parsed->iterations, 200'000u);
    EXPECT_NE(MakeSaltedDigest(password), stored);  // a fresh salt each time

    // The check goes both ways. Python recomputes our digest from the salt and count in the stored
    // text, then makes one of its own with a fixed salt and 200,000 iterations. As that count
    // differs from our default, verifying it proves that the stored count is used.
    const std::string script = WriteFile("pbkdf2.py", R"(import hashlib, sys
password = open(sys.argv[1], 'rb').read()
scheme, count, salt, digest = open(sys.argv[2]).read().split('$')
ours = hashlib.pbkdf2_hmac('sha256', password, bytes.fromhex(salt), int(count)).hex()
fixed = '00112233445566778899aabbccddeeff'
theirs = '$'.join([scheme, '200000', fixed,
                   hashlib.pbkdf2_hmac('sha256', password, bytes.fromhex(fixed), 200000).hex()])
print('match' if ours == digest else 'differ', theirs)
)");
    const std::string out =
        Output("/usr/bin/python3 " + script + " " + WriteFile("pbkdf2_password", password) + " " +
               WriteFile("pbkdf2_stored", stored));
    // "match " with its space is six characters, so substr(6) below is exactly Python's stored
    // form. Output has already removed the newline that would spoil the last hex field.
    ASSERT_EQ(out.substr(0, 6), "match ") << out;
    const std::string theirs = out.substr(6);
    EXPECT_TRUE(VerifyPasswordDigest(theirs, password)) << theirs;
    // 0xC9 and 0xE9 differ in one bit and are the upper and lower case of one Latin-1 letter:
    // passwords are compared as bytes, without folding case.
    EXPECT_FALSE(VerifyPasswordDigest(theirs, "correct horse \xc9"));
}

TEST(PasswordDigest, StoredFormsOutsideTheSchemeAreRefused) {
    // 32 hex digits make the 16-byte salt and 64 make the 32-byte digest, so the first case is
    // valid and each later one departs from it.
    const std::string salt(32, 'a');
    const std::string hash(64, 'b');
    struct Case {
        const char* name;
        std::string stored;
        bool parses;
    };
    // The counts lie just outside the limits: 999 is one below 1,000 and 10000001 one above
    // 10,000,000. The short salt loses two digits, leaving 15 whole bytes, while the odd hex loses
    // one, leaving 63 digits.
    const Case cases[] = {
        {"well formed", "pbkdf2-sha256$200000$" + salt + "$" + hash, true},
        {"other scheme", "pbkdf2-sha1$200000$" + salt + "$" + hash, false},
        {"too few iterations", "pbkdf2-sha256$999$" + salt + "$" + hash, false},
        {"too many iterations", "pbkdf2-sha256$10000001$" + salt + "$" + hash, false},
        {"leading zero", "pbkdf2-sha256$0200000$" + salt + "$" + hash, false},
        {"sign", "pbkdf2-sha256$+200000$" + salt + "$" + hash, false},
        {"short salt", "pbkdf2-sha256$200000$" + salt.substr(2) + "$" + hash, false},
        {"upper-case hex", "pbkdf2-sha256$200000$" + salt + "$" + std::string(64, 'B'), false},
        {"odd hex", "pbkdf2-sha256$200000$" + salt + "$" + hash.substr(1), false},
        {"extra field", "pbkdf2-sha256$200000$" + salt + "$" + hash + "$", false},
        {"missing field", "pbkdf2-sha256$200000$" + salt, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseSaltedDigest(c.stored).has_value(), c.parses);
        if (!c.parses) {
            // Even an empty stored text fails here. Treating it as "no password set" is left to
            // CheckConsolePassword.
            EXPECT_FALSE(VerifyPasswordDigest(c.stored, ""));
        }
    }
    // 32 hex digits are always the older form, never a salted one.
    EXPECT_TRUE(VerifyPasswordDigest(ComputePasswordDigest("x"), "x"));
    EXPECT_FALSE(VerifyPasswordDigest(ComputePasswordDigest("x"), "X"));
}

TEST_F(PasswordStoreTest, NoPasswordUntilTheFirstStoreThenOnlyThatOne) {
    EXPECT_TRUE(CheckConsolePassword("anything", TestLocation()).accepted);  // no key
    ASSERT_EQ(ConfigKey().SetString(kPasswordValue, ""), 0u);
    EXPECT_TRUE(CheckConsolePassword("", TestLocation()).accepted);  // empty value

    const PasswordStoreResult result = StoreConsolePassword("Secret", TestLocation());
    ASSERT_TRUE(result.stored);
    EXPECT_EQ(result.history_error, 0u);
    EXPECT_TRUE(CheckConsolePassword("Secret", TestLocation()).accepted);
    const PasswordCheck wrong = CheckConsolePassword("secret", TestLocation());
    EXPECT_FALSE(wrong.accepted);
    // A zero read_error tells a wrong password from a value that could not be read.
    EXPECT_EQ(wrong.read_error, 0u);
    EXPECT_FALSE(CheckConsolePassword("", TestLocation()).accepted);

    std::string stored;
    ASSERT_EQ(ConfigKey().GetString(kPasswordValue, stored), 0u);
    EXPECT_TRUE(ParseSaltedDigest(stored).has_value()) << stored;

    // Storing the empty password is not the same as having none: "Key" then holds a digest of the
    // empty text, so "" passes and "Secret" is refused.
    ASSERT_TRUE(StoreConsolePassword("", TestLocation()).stored);
    EXPECT_TRUE(CheckConsolePassword("", TestLocation()).accepted);
    EXPECT_FALSE(CheckConsolePassword("Secret", TestLocation()).accepted);
}

TEST_F(PasswordStoreTest, OlderDigestIsAcceptedWithTheKeySetting) {
    reg::Key key = ConfigKey();
    ASSERT_EQ(key.SetString(kPasswordValue, ComputePasswordDigest("old")), 0u);
    EXPECT_TRUE(CheckConsolePassword("old", TestLocation()).accepted);
    EXPECT_FALSE(CheckConsolePassword("Old", TestLocation()).accepted);

    // The stored digest stays as it was, but the check now computes with the new key setting, so
    // the right password no longer matches until the digest is remade with that key.
    ASSERT_EQ(key.SetString(kDigestKeyValue, "00000000-0000-0000-0000-000000000000"), 0u);
    EXPECT_FALSE(CheckConsolePassword("old", TestLocation()).accepted);
    ASSERT_EQ(key.SetString(kPasswordValue,
                            ComputePasswordDigest("old", "00000000-0000-0000-0000-000000000000")),
              0u);
    EXPECT_TRUE(CheckConsolePassword("old", TestLocation()).accepted);
}

TEST_F(PasswordStoreTest, UnreadableKeyRefusesEveryPassword) {
    // A "Key" of the wrong type cannot be read as a digest: that is no reason to let anyone in.
    ASSERT_EQ(ConfigKey().SetDword(kPasswordValue, 0), 0u);
    const PasswordCheck check = CheckConsolePassword("", TestLocation());
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.read_error, platform::kErrorInvalidData);
}

using platform::RunAsNobody;

// 0 when a check of password as the calling process gives accepted and read_error.
int Expect(std::string_view password, bool accepted, Status read_error = 0) {
    const PasswordCheck check = CheckConsolePassword(password);
    return check.accepted == accepted && check.read_error == read_error ? 0 : 1;
}

TEST(DefaultPasswordLocation, AdministratorsWhoAreNotRootUseItAndNobodyElseCan) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    const PasswordLocation where = DefaultPasswordLocation();
    // Splits each path at its last backslash, for example into "Software\Zanthor\Velmora" and
    // "Config", and deletes the last part from its parent. It runs before and after the test so
    // that no password is left behind.
    const auto clear = [&where] {
        for (const auto& [root, path] : {std::pair{where.root, where.path},
                                         std::pair{reg::RootKey::kUsers, where.legacy_path}}) {
            reg::Key parent;
            if (reg::Key::Open(root, path.substr(0, path.rfind('\\')), reg::Access::kReadWrite,
                               parent) == 0) {
                (void)parent.DeleteSubKey(path.substr(path.rfind('\\') + 1));
            }
        }
    };
    clear();
    constexpr bool kAdmin = true;
    constexpr bool kPlain = false;

    // Nothing set anywhere: no password, for an administrator; a plain user is refused once the
    // protected key exists, and root's hive, where an older version kept it, stays closed to all.
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return Expect("anything", true); }), 0);
    {
        reg::Key legacy;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kUsers, where.legacy_path, reg::Access::kReadWrite,
                                   legacy),
                  0u);
        ASSERT_EQ(legacy.SetString(kPasswordValue, ComputePasswordDigest("older")), 0u);
    }
    // The protected key does not exist yet and the old one is closed to this user, so the check
    // reports access denied instead of taking it for no password.
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return Expect("", false, platform::kErrorAccessDenied); }),
              0);
    // Root moves it over at its first look; from then on administrators check against it.
    EXPECT_TRUE(CheckConsolePassword("older").accepted);
    // The results are added, so the sum is 0 only when both checks hold.
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return Expect("older", true) + Expect("other", false); }),
              0);
    EXPECT_EQ(
        RunAsNobody(kPlain, [] { return Expect("older", false, platform::kErrorAccessDenied); }),
        0);

    // An administrator changes it, also to the empty one; a plain user cannot.
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return StoreConsolePassword("newer").stored ? 0 : 1; }), 0);
    EXPECT_TRUE(CheckConsolePassword("newer").accepted);
    EXPECT_FALSE(CheckConsolePassword("older").accepted);
    // The exit value is turned round here: 0 means that the store was refused.
    EXPECT_EQ(RunAsNobody(kPlain, [] { return StoreConsolePassword("mine").stored ? 1 : 0; }), 0);
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return StoreConsolePassword("").stored ? 0 : 1; }), 0);
    EXPECT_EQ(RunAsNobody(kAdmin, [] { return Expect("", true) + Expect("x", false); }), 0);
    clear();
}

TEST_F(PasswordStoreTest, StoreThatCannotWriteKeepsTheOldDigest) {
    ASSERT_TRUE(StoreConsolePassword("kept", TestLocation()).stored);
    // HKU holds nothing but user hives: a key there cannot be made.
    const PasswordStoreResult result =
        StoreConsolePassword("new", {reg::RootKey::kUsers, "not a hive\\Config"});
    EXPECT_FALSE(result.stored);
    EXPECT_NE(result.error, 0u);
    // The failed store went to another location, so this shows that the password stored earlier is
    // still in force.
    EXPECT_TRUE(CheckConsolePassword("kept", TestLocation()).accepted);
}

TEST_F(PasswordStoreTest, HistoryNamesTheUserAndTheTimeOfTheChange) {
    EXPECT_EQ(ReadPasswordHistory(TestLocation()), "");
    const PasswordHistory none = SplitPasswordHistory("");
    EXPECT_EQ(none.user, "");
    EXPECT_EQ(none.time, "");

    ASSERT_TRUE(StoreConsolePassword("x", TestLocation()).stored);
    const PasswordHistory history = SplitPasswordHistory(ReadPasswordHistory(TestLocation()));
    const auto account = proc::ThreadAccount();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(history.user, account->name);
    EXPECT_FALSE(history.time.empty());

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2026-12-15 07:08:09 UTC
    EXPECT_EQ(FormatPasswordHistory("admin", 1797318489),
              "admin;Tuesday, December 15, 2026 07:08:09");
    // The 300-character user is cut to 255, which puts the separator at index 255.
    EXPECT_EQ(FormatPasswordHistory(std::string(300, 'u'), 0).find(';'), 255u);
    const PasswordHistory split = SplitPasswordHistory("a;b;c");
    EXPECT_EQ(split.user, "a");
    EXPECT_EQ(split.time, "b;c");

    ASSERT_EQ(ConfigKey().SetString(kHistoryValue, std::string(400, 'h')), 0u);
    EXPECT_EQ(ReadPasswordHistory(TestLocation()).size(), kMaximumHistoryLength);
}

}  // namespace
}  // namespace nfx::editors
