#include "console/shell/core/profile.h"

#include "platform/registry/registry.h"

namespace nfx::console {

std::optional<std::vector<std::uint8_t>> RegistryProfile::GetBinary(std::string_view section,
                                                                    std::string_view entry) {
    reg::Key key;
    const std::string path = std::string(kProfileKey) + "\\" + std::string(section);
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
    if (reg::Key::Create(reg::RootKey::kCurrentUser, path, reg::Access::kReadWrite, key) != 0) {
        return false;
    }
    return key.SetBinary(entry, value) == 0;
}

}  // namespace nfx::console
