#pragma once
// The console password: the secret that guards the administrator console and the notifier's
// privileged commands. Only a digest of it is stored, beside a note of who changed it last and
// when, in the string values "Key" and "History" of the key "Software\Zanthor\Velmora\Config" in
// the administrators' protected hive (PasswordLocation). Readers need the right to read that
// key; a reader without it is refused, never let in.
//
// "Key" holds one of two forms:
//  - the salted form written by StoreConsolePassword: "pbkdf2-sha256$<iterations>$<salt>$<digest>"
//    (decimal iterations, the salt and the 32-byte PBKDF2-HMAC-SHA256 result in lower-case hex);
//  - the older form: 32 lower-case hexadecimal digits, the HMAC-MD5 of the password's bytes keyed
//    with the digest key setting (the string value "PasswordDigestKey" of the same key; default
//    kDefaultDigestKey). It is still accepted, and replaced by the salted form at the next store.
// An empty or missing "Key" means no password is set: every password passes.
//
// Comparisons of digests take the same time whatever the bytes. Every function works only on its
// arguments and the registry, so any thread may call any of them; two stores at once leave one of
// the two passwords in force.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/registry/registry.h"

namespace nfx::editors {

using platform::Status;

inline constexpr std::string_view kPasswordKeyPath = "Software\\Zanthor\\Velmora\\Config";
inline constexpr std::string_view kPasswordValue = "Key";
inline constexpr std::string_view kHistoryValue = "History";
inline constexpr std::string_view kDigestKeyValue = "PasswordDigestKey";
inline constexpr std::string_view kDefaultDigestKey = "5E29F07C-C3A1-4b6f-9D02-B8F1C64E97A3";

// PBKDF2 iterations of a new digest, and the range a stored digest may name (a larger count would
// let whoever wrote it stall every login).
inline constexpr std::uint32_t kPasswordIterations = 210'000;
inline constexpr std::uint32_t kMinimumIterations = 1'000;
inline constexpr std::uint32_t kMaximumIterations = 10'000'000;
inline constexpr std::size_t kPasswordSaltSize = 16;
inline constexpr std::size_t kPasswordHashSize = 32;
// "History" is read up to this many characters; the user name in it is cut to 255.
inline constexpr std::size_t kMaximumHistoryLength = 260;
inline constexpr std::size_t kMaximumHistoryUserLength = 255;

// Where the password lives: the protected hive, open to root and the administrators' group only.
// legacy_path, when not empty, is a key of HKU where an older version kept it (root's own hive):
// while path does not exist, a check run by root moves that key's values to path once; anyone else
// reads them there, which only root may (refused), unless root has no hive at all. Tests point
// the location elsewhere.
struct PasswordLocation {
    reg::RootKey root = reg::RootKey::kProtected;
    std::string path;
    std::string legacy_path = {};
};

// The protected hive's Software\Zanthor\Velmora\Config, formerly the same key in root's hive.
[[nodiscard]] PasswordLocation DefaultPasswordLocation();

// The older digest: HMAC-MD5 of password keyed with digest_key, as 32 lower-case hex digits.
[[nodiscard]] std::string ComputePasswordDigest(std::string_view password,
                                                std::string_view digest_key = kDefaultDigestKey);

// The salted digest of password with the given salt (kPasswordSaltSize bytes) and iterations, in
// its stored form. Throws std::runtime_error only when the crypto library fails.
[[nodiscard]] std::string ComputeSaltedDigest(std::string_view password, std::string_view salt,
                                              std::uint32_t iterations = kPasswordIterations);

// The salted digest with a fresh random salt. Throws std::runtime_error when no random bytes can
// be had.
[[nodiscard]] std::string MakeSaltedDigest(std::string_view password);

// A stored salted digest taken apart. nullopt for any text that is not exactly of that form: an
// unknown scheme, iterations outside [kMinimumIterations, kMaximumIterations] or with leading
// zeros, a salt of other than kPasswordSaltSize bytes, a digest of other than kPasswordHashSize,
// upper-case or odd hex.
struct SaltedDigest {
    std::uint32_t iterations = 0;
    std::string salt;    // raw bytes
    std::string digest;  // raw bytes
};
[[nodiscard]] std::optional<SaltedDigest> ParseSaltedDigest(std::string_view stored);

// True when password matches the stored "Key" text: the salted form, or the older 32-hex form
// made with digest_key. False for an empty stored text (callers decide what no password means) and
// for any text of neither form.
[[nodiscard]] bool VerifyPasswordDigest(std::string_view stored, std::string_view password,
                                        std::string_view digest_key = kDefaultDigestKey);

// The result of a check. accepted: the password passes (no password set, or it matches).
// read_error: when not accepted because the stored values could not be read (the key refused,
// a value of the wrong type, a damaged hive), the registry's status; 0 otherwise.
struct PasswordCheck {
    bool accepted = false;
    Status read_error = 0;
};

// Checks password against "Key". Only a missing key, a missing "Key" or an empty "Key" counts as no
// password set; any other read failure refuses.
[[nodiscard]] PasswordCheck CheckConsolePassword(
    std::string_view password, const PasswordLocation& where = DefaultPasswordLocation());

// The result of a store. stored: "Key" holds the new digest (the password is in force).
// error: the status that kept it from being stored; history_error: the status of a failed
// "History" write after "Key" was written (stored stays true).
struct PasswordStoreResult {
    bool stored = false;
    Status error = 0;
    Status history_error = 0;
};

// Writes the salted digest of password to "Key" (creating the key when missing, which needs the
// right to write the protected settings), then "History" as FormatPasswordHistory of the calling
// thread's user and now. On failure "Key" keeps its old value.
[[nodiscard]] PasswordStoreResult StoreConsolePassword(
    std::string_view password, const PasswordLocation& where = DefaultPasswordLocation());

// "<user>;<local time>": the user cut to kMaximumHistoryUserLength characters, the time as
// "%A, %B %d, %Y %H:%M:%S" in the C locale ("Tuesday, December 15, 2026 07:08:09").
[[nodiscard]] std::string FormatPasswordHistory(std::string_view user, std::time_t when);

// "History", cut to kMaximumHistoryLength characters; empty when it or the key is missing or
// cannot be read.
[[nodiscard]] std::string ReadPasswordHistory(
    const PasswordLocation& where = DefaultPasswordLocation());

// The history split at its first ";" into user and time; without ";" all of it is the user.
struct PasswordHistory {
    std::string user;
    std::string time;
};
[[nodiscard]] PasswordHistory SplitPasswordHistory(std::string_view history);

}  // namespace nfx::editors
