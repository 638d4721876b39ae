#pragma once
// What the notifier shows of a program file instead of opening it: its details for the trust
// prompt and the read-only properties (path, size, time, MD5, version). Nothing here opens or runs
// the file as a program; it is only read. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "tray/core/trust_prompt.h"

namespace nfx::tray {

// Description, company and version from the file's version resource (all empty without one).
[[nodiscard]] ProgramDetails ReadProgramDetails(const std::string& path);

struct FileProperties {
    std::string path;
    std::uint64_t size = 0;
    std::string modified;  // "YYYY-MM-DD HH:MM:SS", local time
    std::string md5;       // 32 lowercase hexadecimal digits
    std::string version;   // as in ProgramDetails, empty without one
};
// The properties of a regular file; nullopt when it cannot be read.
[[nodiscard]] std::optional<FileProperties> ReadFileProperties(const std::string& path);

}  // namespace nfx::tray
