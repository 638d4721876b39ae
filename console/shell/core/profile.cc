/*
 * Stores per-user values as binary registry entries, with each section a subkey of the profile
 * key. The integer helpers work on any Profile through its binary calls, so they behave alike over
 * the registry and in memory.
 */
#include "console/shell/core/profile.h"

#include "platform/base/little_endian.h"
#include "platform/registry/registry.h"

namespace nfx::console {

std::optional<std::vector<std::uint8_t>> RegistryProfile::GetBinary(std::string_view section,
                                                                    std::string_view entry) {
    reg::Key key;
    const std::string path = std::string(kProfileKey) + "\\" + std::string(section);
    // A read only opens the key, so asking for a missing section does not create it. A missing
    // section and an unreadable entry both come back as nullopt.
    if (reg::Key::Open(reg::RootKey::kCurrentUser, path, reg::Access::kRead, key) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> value;
    if (key.GetBinary(entry, value) != 0) return std::nullopt;
    return value;
}

bool RegistryProfile::WriteBinary(std::string_view section, std::string_view entry,
                                  const std::vector<std::uint8_t>& value) {
    reg::Key key;
    const std::string path = std::string(kProfileKey) + "\\" + std::string(section);
    // Create rather than Open, so the first write to a section works before its key exists.
    if (reg::Key::Create(reg::RootKey::kCurrentUser, path, reg::Access::kReadWrite, key) != 0) {
        return false;
    }
    return key.SetBinary(entry, value) == 0;
}

std::uint32_t GetProfileInt(Profile& profile, std::string_view section, std::string_view entry,
                            std::uint32_t default_value) {
    const auto bytes = profile.GetBinary(section, entry);
    // The size check must come before Le32, which is handed only a pointer and no length.
    if (!bytes || bytes->size() != 4) return default_value;
    return platform::Le32(bytes->data());
}

bool WriteProfileInt(Profile& profile, std::string_view section, std::string_view entry,
                     std::uint32_t value) {
    // 0x01020304 is stored as 04 03 02 01, the order GetProfileInt reads back.
    const std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return profile.WriteBinary(section, entry, bytes);
}

}  // namespace nfx::console
