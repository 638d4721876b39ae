#pragma once
// CFileVersionInfo: the version resource of a program file (a PE image): its fixed version
// information and the string values of its first translation, such as "FileVersion". ELF
// programs carry none.
//
// The file is outside bytes: every offset, size and count of the image and of the resource is
// checked against the bytes it points into; the resource walk has fixed depth and entry limits.
//
// Threads: an object is used by one thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace nfx::console {

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

struct FixedFileInfo {
    std::uint32_t signature = 0;
    std::uint32_t struct_version = 0;
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
    std::uint32_t product_version_ms = 0;
    std::uint32_t product_version_ls = 0;
    std::uint32_t flags_mask = 0;
    std::uint32_t flags = 0;
    std::uint32_t os = 0;
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint32_t date_ms = 0;
    std::uint32_t date_ls = 0;
};

class CFileVersionInfo {
public:
    // Reads the file's version resource; true only when its fixed part was found with the right
    // signature. Files larger than 256 MB are not read.
    [[nodiscard]] bool Load(const std::string& path);
    // The same over an image in memory.
    [[nodiscard]] bool LoadImage(std::span<const std::uint8_t> image);
    // The string value of that name in the first translation (UTF-8), empty when none.
    [[nodiscard]] std::string GetValue(const std::string& name) const;

    [[nodiscard]] const FixedFileInfo& fixed() const { return fixed_; }
    [[nodiscard]] std::uint16_t language() const { return language_; }
    [[nodiscard]] std::uint16_t code_page() const { return code_page_; }

private:
    FixedFileInfo fixed_;
    std::uint16_t language_ = 0;
    std::uint16_t code_page_ = 1252;
    // "\StringFileInfo\<lang><cp>\<name>" keys (lower-case table names) to values.
    std::map<std::string, std::string> strings_;
};

}  // namespace nfx::console
