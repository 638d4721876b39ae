#pragma once
// CFileVersionInfo: the version resource of a program file (a PE image): its fixed version
// information and the string values of its first translation, such as "FileVersion". ELF
// programs carry none. A thin view over common::VersionInfoReader, which bounds every read by the
// bytes of the file.
//
// Threads: an object is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/version_info.h"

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
    CFileVersionInfo();

    // Reads the file's version resource; true only when its fixed part was found with the right
    // signature.
    [[nodiscard]] bool Load(const std::string& path);
    // The same over an image in memory.
    [[nodiscard]] bool LoadImage(std::span<const std::uint8_t> image);
    // The string value of that name in the first translation (UTF-8), empty when none.
    [[nodiscard]] std::string GetValue(const std::string& name) const;

    [[nodiscard]] const FixedFileInfo& fixed() const { return fixed_; }
    [[nodiscard]] std::uint16_t language() const { return reader_->Language(); }
    // 1252 when the file lists no translation.
    [[nodiscard]] std::uint16_t code_page() const {
        return reader_->HasTranslation() ? reader_->CodePage() : 1252;
    }

private:
    bool Loaded(bool found);

    std::unique_ptr<common::VersionInfoReader> reader_;  // large: it holds the whole resource
    FixedFileInfo fixed_;
};

}  // namespace nfx::console
