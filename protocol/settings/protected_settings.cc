/*
 * Reads the guard settings through the registry layer and supplies built-in values where the rules
 * allow it. The authorization code and the check keys both go through OpenProtectedKey, which may
 * first move old settings when root reads. They differ on failure: the check keys fall back to
 * defaults whatever went wrong, the code only when something is absent. The halt value comes from
 * the machine hive and takes no part in the move.
 */
#include "protocol/settings/protected_settings.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nfx::host {

bool ReadCrcKey(const reg::Key& key, std::string_view name, CrcKey& out) {
    std::vector<std::uint8_t> data;
    // The size is compared before the copy, so a value of the wrong length neither overruns out
    // nor changes it.
    if (key.GetBinary(name, data) != 0 || data.size() != out.size()) return false;
    std::copy(data.begin(), data.end(), out.begin());
    return true;
}

std::string StreamCrcKeyName(std::size_t kind) { return "StreamCRCKey" + std::to_string(kind); }

reg::Status OpenProtectedKey(reg::Access access, reg::Key& key) {
    // Only the read path below can start the move; any other access creates the key if needed and
    // returns.
    if (access != reg::Access::kRead) {
        return reg::Key::Create(reg::RootKey::kProtected, kProtectedKey, access, key);
    }
    const platform::Status opened =
        reg::Key::Open(reg::RootKey::kProtected, kProtectedKey, access, key);
    // Settings of an older version still in root's hive come over the first time root looks.
    if (opened != platform::kErrorFileNotFound || ::geteuid() != 0) return opened;
    // Old settings that cannot be read (another user's folder in root's place) are not taken for
    // missing ones: the caller must not fall back to the built-in values.
    if (const platform::Status moved = MoveProtectedSettings(); moved != 0) return moved;
    return reg::Key::Open(reg::RootKey::kProtected, kProtectedKey, access, key);
}

CrcKeys DefaultCrcKeys() {
    CrcKeys keys;
    keys.line = {0x6B, 0x1F, 0xC2, 0x94, 0x3E, 0xA7, 0x58, 0x0D,
                 0xE1, 0x72, 0x9B, 0x36, 0xC5, 0x4A, 0x8F, 0x21};
    keys.stream[0] = {0x93, 0x2C, 0x7E, 0xD1, 0x05, 0xB8, 0x4F, 0xE6,
                      0x3A, 0x91, 0x6D, 0xC0, 0x17, 0x58, 0xAB, 0xF4};
    keys.stream[1] = {0x2E, 0xB5, 0x49, 0x80, 0xDC, 0x13, 0x67, 0xFA,
                      0x8E, 0x25, 0xC9, 0x70, 0x3B, 0xE4, 0x06, 0x9D};
    keys.stream[2] = {0xD7, 0x44, 0x1B, 0xA2, 0x69, 0xF0, 0x35, 0x8C,
                      0x52, 0xEB, 0x0F, 0x96, 0xCD, 0x31, 0x7A, 0x68};
    keys.stream[3] = {0x48, 0xF9, 0xA3, 0x1C, 0x87, 0x5E, 0xD2, 0x30,
                      0xB6, 0x0A, 0xE8, 0x53, 0x9F, 0x74, 0x2D, 0xC1};
    return keys;
}

std::string ReadAuthorizationCode() {
    reg::Key key;
    const platform::Status opened = OpenProtectedKey(reg::Access::kRead, key);
    // A protected key this process may not read keeps its code to itself: no code matches then.
    if (opened != 0 && opened != platform::kErrorFileNotFound) return std::string();
    std::string code;
    if (opened == 0) {
        const platform::Status read = key.GetString("AuthorizationCode", code);
        // A missing value goes on to the default, while any other read error gives the empty code,
        // as for the key itself. A stored but empty code also goes on to the default.
        if (read != 0 && read != platform::kErrorFileNotFound) return std::string();
        if (read == 0 && !code.empty()) return code;
    }
    return std::string(kDefaultAuthorizationCode);
}

CrcKeys ReadCrcKeys() {
    CrcKeys keys = DefaultCrcKeys();
    reg::Key key;
    // Every failure to open, refused access included, yields the full set of defaults, unlike in
    // ReadAuthorizationCode.
    if (OpenProtectedKey(reg::Access::kRead, key) != 0) return keys;
    CrcKey value;
    if (ReadCrcKey(key, "LineCRCKey", value)) keys.line = value;
    for (std::size_t i = 0; i < 4; ++i) {
        // Array index 0 holds the value named with 1, and index 3 the one named with 4. Each key
        // falls back on its own, so the result can mix stored and default keys.
        if (ReadCrcKey(key, StreamCrcKeyName(i + 1), value)) keys.stream[i] = value;
    }
    return keys;
}

std::uint32_t ReadHaltValue() {
    return reg::ReadDword(reg::RootKey::kLocalMachine, kProductKey, "Halt9xValue")
        .value_or(kDefaultHaltValue);
}

platform::Status MoveProtectedSettings() {
    for (const std::string_view path : {kProtectedKey, kConsoleConfigKey}) {
        // User id 0 is root, so the source is the same path under root's own hive.
        const std::string old = reg::UserHiveName(0) + "\\" + std::string(path);
        if (const platform::Status s =
                reg::MoveKeyValues(reg::RootKey::kUsers, old, reg::RootKey::kProtected, path);
            s != 0) {
            // The first failure ends the loop, so the console key is not touched when the
            // protected key could not be moved.
            return s;
        }
    }
    return platform::kSuccess;
}

}  // namespace nfx::host
