#pragma once
// The protected settings and the guard value every program of the product reads: the service,
// the console, the notifier and the installer.
//
// Protected settings are kept in the protected hive (reg::RootKey::kProtected: mode 0660, open to
// root and the administrators' group only), key "Software\Zanthor\Velmora\Protected":
// "AuthorizationCode" (string), "LineCRCKey" and "StreamCRCKey1" to "StreamCRCKey4" (binary, 16
// bytes). The machine hive is readable by every user, so they cannot live there. A missing or
// malformed value reads as its default; install writes the defaults when they are missing
// (service/host/service_settings.h). The Windows 9x halt value is a guard value, not a secret:
// "Halt9xValue" (DWORD) under the product key.
//
// Thread-safe: every call reads the registry afresh and keeps no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/registry/registry.h"
#include "protocol/reports/keyed_crc.h"

namespace nfx::host {

// The product's key in the machine hive.
inline constexpr std::string_view kProductKey = "Software\\Zanthor\\Velmora";
// The administrators' settings, in the protected hive (reg::RootKey::kProtected): the
// authorization code and the keys of the line and stream checks; and the console password's key.
inline constexpr std::string_view kProtectedKey = "Software\\Zanthor\\Velmora\\Protected";
inline constexpr std::string_view kConsoleConfigKey = "Software\\Zanthor\\Velmora\\Config";

// The defaults of the protected and guard settings.
inline constexpr std::string_view kDefaultAuthorizationCode = "qorbundel";
inline constexpr std::uint32_t kDefaultHaltValue = 0x5A48414Cu;
[[nodiscard]] CrcKeys DefaultCrcKeys();

// The settings in force (defaults for whatever is missing or unreadable).
// The authorization code: the default only where the protected key or its value is missing; empty
// (which no operand matches) where the key cannot be read, as for a user who is not an
// administrator.
[[nodiscard]] std::string ReadAuthorizationCode();
[[nodiscard]] CrcKeys ReadCrcKeys();
[[nodiscard]] std::uint32_t ReadHaltValue();
// The value name of stream key kind (1 to 4): "StreamCRCKey<kind>".
[[nodiscard]] std::string StreamCrcKeyName(std::size_t kind);
// Reads a 16-byte key value; false (out untouched) when it is missing or of another size.
[[nodiscard]] bool ReadCrcKey(const reg::Key& key, std::string_view name, CrcKey& out);
// Opens kProtectedKey (created when access is not kRead). Reading as root, settings an older
// version left in root's own hive are moved over first (MoveProtectedSettings). 0 or the
// registry status.
[[nodiscard]] reg::Status OpenProtectedKey(reg::Access access, reg::Key& key);
// Moves kProtectedKey and kConsoleConfigKey from root's own hive (HKU\S-1-22-1-0), where older
// versions kept them, to the protected hive; values already there win. Root only (5 otherwise).
// Readers of the protected settings call it as root when the protected key is missing.
[[nodiscard]] platform::Status MoveProtectedSettings();

}  // namespace nfx::host
