#include "platform/registry/registry.h"

namespace nfx::reg {

namespace internal {
class Hive {};
}  // namespace internal

using platform::kErrorFileNotFound;
using platform::kErrorInvalidHandle;

Key::Key(Key&& other) noexcept = default;
Key& Key::operator=(Key&& other) noexcept = default;
Key::~Key() = default;
void Key::Close() { *this = Key(); }

Status Key::Open(RootKey, std::string_view, Access, Key&) { return kErrorFileNotFound; }
Status Key::Create(RootKey, std::string_view, Access, Key&, bool*) { return kErrorFileNotFound; }
Status Key::OpenSubKey(std::string_view, Access, Key&) const { return kErrorInvalidHandle; }
Status Key::CreateSubKey(std::string_view, Access, Key&, bool*) const {
    return kErrorInvalidHandle;
}
Status Key::DeleteSubKey(std::string_view) const { return kErrorInvalidHandle; }
Status Key::QueryValue(std::string_view, std::uint32_t&, std::vector<std::uint8_t>&) const {
    return kErrorInvalidHandle;
}
Status Key::SetValue(std::string_view, std::uint32_t, std::span<const std::uint8_t>) const {
    return kErrorInvalidHandle;
}
Status Key::DeleteValue(std::string_view) const { return kErrorInvalidHandle; }
Status Key::GetString(std::string_view, std::string&) const { return kErrorInvalidHandle; }
Status Key::GetDword(std::string_view, std::uint32_t&) const { return kErrorInvalidHandle; }
Status Key::GetBinary(std::string_view, std::vector<std::uint8_t>&) const {
    return kErrorInvalidHandle;
}
Status Key::GetMultiString(std::string_view, std::vector<std::string>&) const {
    return kErrorInvalidHandle;
}
Status Key::SetString(std::string_view, std::string_view) const { return kErrorInvalidHandle; }
Status Key::SetExpandString(std::string_view, std::string_view) const {
    return kErrorInvalidHandle;
}
Status Key::SetDword(std::string_view, std::uint32_t) const { return kErrorInvalidHandle; }
Status Key::SetBinary(std::string_view, std::span<const std::uint8_t>) const {
    return kErrorInvalidHandle;
}
Status Key::SetMultiString(std::string_view, const std::vector<std::string>&) const {
    return kErrorInvalidHandle;
}
Status Key::EnumSubKey(std::uint32_t, std::string&) const { return kErrorInvalidHandle; }
Status Key::EnumValue(std::uint32_t, std::string&, std::uint32_t&,
                      std::vector<std::uint8_t>&) const {
    return kErrorInvalidHandle;
}
Status Key::Flush() const { return kErrorInvalidHandle; }
Status Key::Watch(bool, std::uint32_t, ChangeWatch&) const { return kErrorInvalidHandle; }

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept = default;
ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept = default;
ChangeWatch::~ChangeWatch() = default;
void ChangeWatch::Close() {}
Status ChangeWatch::Wait(std::uint32_t) { return kErrorInvalidHandle; }

std::string UserHiveName(std::uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::optional<std::uint32_t> ParseUserHiveName(std::string_view) { return std::nullopt; }

std::optional<std::string> ReadString(RootKey, std::string_view, std::string_view) {
    return std::nullopt;
}
std::optional<std::uint32_t> ReadDword(RootKey, std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace nfx::reg
