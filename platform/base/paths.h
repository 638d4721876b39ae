#pragma once
// Paths. The product builds paths with "\" and folders that end with "\"; on Linux the same rules
// hold with "/". Program paths come from /proc/self/exe.

#include <optional>
#include <string>
#include <string_view>

namespace nfx::platform {

// Replaces every "\" by "/" (the product's relative names and stored paths keep their words).
[[nodiscard]] std::string ToNativePath(std::string_view path);

// The path with one "/" at its end (an empty path stays empty).
[[nodiscard]] std::string WithTrailingSlash(std::string_view path);

// The running program's full path, or an empty text when it cannot be read.
[[nodiscard]] std::string ProgramPath();

// The running program's folder ending with "/", or an empty text when it cannot be read.
[[nodiscard]] std::string ProgramDirectory();

// The current folder, of any length the system gives; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> WorkingDirectory();

// The current folder as the service reads it, into room for 128 characters: "/" when it cannot be
// read or is longer.
[[nodiscard]] std::string CurrentDirectory();

// The part of a path behind its last "/" (the whole path when it has none).
[[nodiscard]] std::string_view FileNamePart(std::string_view path);

// True when path names an existing folder.
[[nodiscard]] bool IsDirectory(const std::string& path);

}  // namespace nfx::platform
