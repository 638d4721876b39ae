#pragma once
// The version resource of a program file: its description, maker and file version. Programs in
// this system's native format carry none, so every field is empty for them; by default the
// resource of a PE file is read (common::VersionInfoReader), and another reader plugs in through
// SetVersionInfoReader.
//
// Threads: install the reader before the service's threads start; ReadVersionInfo may then be
// called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nfx::appcontrol {

struct VersionInfo {
    std::string description;
    std::string company;
    std::uint16_t version[4] = {};
};

// Reads a file's version resource; nullopt when it has none.
using VersionInfoReader = std::function<std::optional<VersionInfo>(const std::string& path)>;
void SetVersionInfoReader(VersionInfoReader reader);
// The installed reader's answer, else the file's PE version resource; nullopt when it has none.
[[nodiscard]] std::optional<VersionInfo> ReadVersionInfo(const std::string& path);

}  // namespace nfx::appcontrol
