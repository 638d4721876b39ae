/*
 * Stores, checks and describes the console password kept in one registry key. StoreConsolePassword
 * writes a salted PBKDF2 string and then a history text of user and time. CheckConsolePassword
 * finds the key through OpenPasswordKey, which falls back to the legacy location, and tells from
 * the shape of the stored text whether to verify a legacy HMAC-MD5 digest or a salted one. A
 * missing key or an empty value means that no password is set, and the check then succeeds; other
 * read errors are returned with a failed check.
 */
#include "console/editors/password/console_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/md5.h"
#include "platform/base/case_fold.h"
#include "platform/proc/account.h"

namespace nfx::editors {

namespace {

// First field of each salted digest. ParseSaltedDigest refuses other values, so changing it would
// make stored passwords unreadable.
constexpr std::string_view kScheme = "pbkdf2-sha256";

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Hex(std::string_view bytes) { return common::BytesToHex(Bytes(bytes)); }

// Lower-case hex only, so that each stored digest has one spelling.
std::optional<std::string> FromHex(std::string_view hex) {
    // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79. An odd length has half a byte left
    // over and is refused; empty text gives an empty result.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = hex[i + j];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// The time taken does not tell where the first difference lies. The sizes must be compared first,
// because CRYPTO_memcmp reads the same number of bytes from both sides.
bool EqualInConstantTime(std::string_view a, std::string_view b) {
    // Lengths are not secret: both sides' lengths follow from the stored form.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An MD5 digest has 16 bytes, hence 32 hex digits. A salted digest holds '$' characters, which
// FromHex refuses, so the two forms cannot be confused.
bool IsLegacyDigest(std::string_view stored) {
    return stored.size() == 32 && FromHex(stored).has_value();
}

// The output size decides how many bytes are derived. A failure throws, so the zero-filled buffer
// is never taken for a real hash.
std::string Pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    std::string out(kPasswordHashSize, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

// A missing value reads as empty; any other failure is returned.
Status ReadOptionalString(const reg::Key& key, std::string_view name, std::string& out) {
    const Status read = key.GetString(name, out);
    if (read == platform::kErrorFileNotFound) {
        out.clear();
        return 0;
    }
    return read;
}

// Whether HKU lists the hive that legacy_path starts in. Anyone may list HKU, also those who may
// not open the hives in it.
bool LegacyHiveExists(std::string_view legacy_path) {
    const std::string_view hive = legacy_path.substr(0, legacy_path.find('\\'));
    reg::Key users;
    // If HKU cannot be listed, the hive is assumed to exist. The caller then tries the legacy key
    // and gets a real status instead of concluding that no password is set.
    if (reg::Key::Open(reg::RootKey::kUsers, "", reg::Access::kRead, users) != 0) return true;
    std::string name;
    for (std::uint32_t i = 0; users.EnumSubKey(i, name) == 0; ++i) {
        if (platform::EqualsNoCase(name, hive)) return true;
    }
    return false;
}

// Opens the password's key for reading, or where it is missing the one an older version left.
Status OpenPasswordKey(const PasswordLocation& where, reg::Key& key) {
    const Status opened = reg::Key::Open(where.root, where.path, reg::Access::kRead, key);
    // Only a missing key leads to the legacy location. Any other failure, such as denied access,
    // is returned at once and not hidden by the fallback.
    if (opened != platform::kErrorFileNotFound || where.legacy_path.empty()) return opened;
    // Root moves the old values to the new location, so even a plain check or a history read can
    // write to the registry here. The key is then opened again, since the first attempt found
    // nothing.
    if (::geteuid() == 0) {
        if (const Status s =
                reg::MoveKeyValues(reg::RootKey::kUsers, where.legacy_path, where.root, where.path);
            s != 0) {
            return s;
        }
        return reg::Key::Open(where.root, where.path, reg::Access::kRead, key);
    }
    // Only root may look into its hive: a password it may hold there refuses everyone else.
    if (!LegacyHiveExists(where.legacy_path)) return opened;
    // A refusal here reaches CheckConsolePassword as an error, whereas the "not found" status
    // returned above means that no password is set.
    return reg::Key::Open(reg::RootKey::kUsers, where.legacy_path, reg::Access::kRead, key);
}

}  // namespace

// The legacy path is the same key path below the hive of user 0. Its first component is the hive
// name that LegacyHiveExists cuts off at the backslash.
PasswordLocation DefaultPasswordLocation() {
    return {reg::RootKey::kProtected, std::string(kPasswordKeyPath),
            reg::UserHiveName(0) + "\\" + std::string(kPasswordKeyPath)};
}

// The legacy form, an HMAC-MD5 in hex with digest_key as the key. It serves to verify old values;
// StoreConsolePassword does not write it.
std::string ComputePasswordDigest(std::string_view password, std::string_view digest_key) {
    const common::Md5Digest digest = common::HmacMd5(Bytes(digest_key), Bytes(password));
    return common::BytesToHex(digest);
}

// Builds scheme, iteration count, salt and hash, joined by '$'. Keeping count and salt in the text
// lets an old password still verify after kPasswordIterations changes. ParseSaltedDigest accepts
// the result only if the salt has kPasswordSaltSize bytes and the count is within its limits.
std::string ComputeSaltedDigest(std::string_view password, std::string_view salt,
                                std::uint32_t iterations) {
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt) + "$" +
           Hex(Pbkdf2(password, salt, iterations));
}

std::string MakeSaltedDigest(std::string_view password) {
    std::string salt(kPasswordSaltSize, '\0');
    // RAND_bytes returns 1 on success. Anything else throws, as going on would use a salt of
    // zeros. With a fresh salt per call, the same password gives different texts, so compare
    // through VerifyPasswordDigest and not by string.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
        1) {
        throw std::runtime_error("no random bytes for a password salt");
    }
    return ComputeSaltedDigest(password, salt, kPasswordIterations);
}

std::optional<SaltedDigest> ParseSaltedDigest(std::string_view stored) {
    std::vector<std::string_view> fields;
    constexpr std::size_t kFields = 4;
    while (fields.size() < kFields) {
        const std::size_t end = stored.find('$');
        fields.push_back(stored.substr(0, end));
        if (end == std::string_view::npos) break;
        stored.remove_prefix(end + 1);
    }
    if (fields.size() != kFields || fields[3].size() != stored.size() || fields[0] != kScheme) {
        return std::nullopt;
    }
    const std::string_view count = fields[1];
    SaltedDigest out;
    // At most eight digits and no leading zero: the number fits 32 bits and each count has one
    // spelling.
    if (count.empty() || count.size() > 8 || count[0] == '0') return std::nullopt;
    const auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), out.iterations);
    // from_chars stops quietly at a character that is not a digit, so the end is compared too:
    // "1000x" is refused. The upper limit bounds the work a stored value can demand of Pbkdf2.
    if (error != std::errc() || end != count.data() + count.size() ||
        out.iterations < kMinimumIterations || out.iterations > kMaximumIterations) {
        return std::nullopt;
    }
    auto salt = FromHex(fields[2]);
    auto digest = FromHex(fields[3]);
    if (!salt || salt->size() != kPasswordSaltSize || !digest ||
        digest->size() != kPasswordHashSize) {
        return std::nullopt;
    }
    out.salt = std::move(*salt);
    out.digest = std::move(*digest);
    return out;
}

// Legacy digests are compared as hex text, salted ones as raw bytes after deriving again with the
// stored salt and count. Text of neither form matches no password, and digest_key matters only for
// the legacy form.
bool VerifyPasswordDigest(std::string_view stored, std::string_view password,
                          std::string_view digest_key) {
    if (IsLegacyDigest(stored)) {
        return EqualInConstantTime(stored, ComputePasswordDigest(password, digest_key));
    }
    const auto salted = ParseSaltedDigest(stored);
    if (!salted) return false;
    return EqualInConstantTime(salted->digest, Pbkdf2(password, salted->salt, salted->iterations));
}

PasswordCheck CheckConsolePassword(std::string_view password, const PasswordLocation& where) {
    reg::Key key;
    const Status opened = OpenPasswordKey(where, key);
    if (opened == platform::kErrorFileNotFound) return {true, 0};
    if (opened != 0) return {false, opened};
    std::string stored;
    if (const Status read = ReadOptionalString(key, kPasswordValue, stored); read != 0) {
        return {false, read};
    }
    // An absent value also arrives here as empty.
    if (stored.empty()) return {true, 0};
    std::string digest_key;
    if (IsLegacyDigest(stored)) {
        if (const Status read = ReadOptionalString(key, kDigestKeyValue, digest_key); read != 0) {
            return {false, read};
        }
    }
    // Covers a legacy digest stored without its own key. For a salted digest the value is set but
    // not used.
    if (digest_key.empty()) digest_key = kDefaultDigestKey;
    return {VerifyPasswordDigest(stored, password, digest_key), 0};
}

PasswordStoreResult StoreConsolePassword(std::string_view password, const PasswordLocation& where) {
    // Computed before the key is opened, so an exception leaves the stored password as it was.
    const std::string digest = MakeSaltedDigest(password);
    reg::Key key;
    if (const Status opened =
            reg::Key::Create(where.root, where.path, reg::Access::kReadWrite, key);
        opened != 0) {
        return {false, opened, 0};
    }
    if (const Status written = key.SetString(kPasswordValue, digest); written != 0) {
        return {false, written, 0};
    }
    const auto account = proc::ThreadAccount();
    const std::string user = account ? account->name : std::string();
    // The password is already stored at this point, so a failed history write is reported in the
    // last member while the first stays true. Without a known account the history starts with the
    // semicolon.
    return {true, 0, key.SetString(kHistoryValue, FormatPasswordHistory(user, std::time(nullptr)))};
}

std::string FormatPasswordHistory(std::string_view user, std::time_t when) {
    static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
    std::tm local{};
    // A time that cannot be converted falls back to a zeroed tm, which prints as Sunday, January
    // 00 with the time 00:00:00.
    if (localtime_r(&when, &local) == nullptr) local = std::tm{};
    // Spelled out here rather than through strftime, whose day and month names follow the
    // process's locale.
    char text[96];
    // Converting to unsigned before the remainder keeps both indexes inside their tables, even for
    // a negative value.
    std::snprintf(text, sizeof text, "%s, %s %02d, %04d %02d:%02d:%02d",
                  kDays[static_cast<unsigned>(local.tm_wday) % 7],
                  kMonths[static_cast<unsigned>(local.tm_mon) % 12], local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(user.substr(0, kMaximumHistoryUserLength)) + ";" + text;
}

// Any failure gives an empty text, so callers cannot tell an unreadable history from an absent
// one. Longer values are cut to kMaximumHistoryLength.
std::string ReadPasswordHistory(const PasswordLocation& where) {
    reg::Key key;
    std::string history;
    if (OpenPasswordKey(where, key) != 0 || key.GetString(kHistoryValue, history) != 0) {
        return std::string();
    }
    if (history.size() > kMaximumHistoryLength) history.resize(kMaximumHistoryLength);
    return history;
}

// Splits at the first semicolon, which FormatPasswordHistory puts between user and time. Text
// without one becomes the first part whole, and the second stays empty.
PasswordHistory SplitPasswordHistory(std::string_view history) {
    const std::size_t semicolon = history.find(';');
    if (semicolon == std::string_view::npos) return {std::string(history), std::string()};
    return {std::string(history.substr(0, semicolon)), std::string(history.substr(semicolon + 1))};
}

}  // namespace nfx::editors
