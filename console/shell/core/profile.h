#pragma once
// Profile: the console's per-user values by section and entry. The registry form keeps them in
// the user's own hive under HKCU "Software\Zanthor\Haloway\<section>", shared with the notifier.
//
// Threads: the window thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nfx::console {

class Profile {
public:
    virtual ~Profile() = default;
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> GetBinary(
        std::string_view section, std::string_view entry) = 0;
    [[nodiscard]] virtual bool WriteBinary(std::string_view section, std::string_view entry,
                                           const std::vector<std::uint8_t>& value) = 0;
};

inline constexpr std::string_view kProfileKey = "Software\\Zanthor\\Haloway";

class RegistryProfile final : public Profile {
public:
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> GetBinary(
        std::string_view section, std::string_view entry) override;
    [[nodiscard]] bool WriteBinary(std::string_view section, std::string_view entry,
                                   const std::vector<std::uint8_t>& value) override;
};

// Values in memory (tests).
class MemoryProfile final : public Profile {
public:
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> GetBinary(
        std::string_view section, std::string_view entry) override {
        const auto it = values_.find({std::string(section), std::string(entry)});
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    [[nodiscard]] bool WriteBinary(std::string_view section, std::string_view entry,
                                   const std::vector<std::uint8_t>& value) override {
        values_[{std::string(section), std::string(entry)}] = value;
        return true;
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> values_;
};

// A number stored as 4 bytes, least significant first; the default when the entry is missing or
// has another size.
[[nodiscard]] std::uint32_t GetProfileInt(Profile& profile, std::string_view section,
                                          std::string_view entry, std::uint32_t default_value);
bool WriteProfileInt(Profile& profile, std::string_view section, std::string_view entry,
                     std::uint32_t value);

}  // namespace nfx::console
