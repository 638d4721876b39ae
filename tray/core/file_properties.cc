/*
 * Gathers facts about a program file by reading its status, contents and version resource.
 * ReadFileProperties gives up if the status or the MD5 fails, but a missing version only leaves
 * that field empty, since ReadProgramDetails returns blank details then.
 */
#include "tray/core/file_properties.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "common/md5.h"
#include "console/shell/core/file_version_info.h"

namespace nfx::tray {

ProgramDetails ReadProgramDetails(const std::string& path) {
    ProgramDetails details;
    console::CFileVersionInfo info;
    if (!info.Load(path)) return details;
    details.description = info.GetValue("FileDescription");
    details.company = info.GetValue("CompanyName");
    const std::uint32_t ms = info.fixed().file_version_ms;
    const std::uint32_t ls = info.fixed().file_version_ls;
    if (ms != 0 || ls != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xffffu, ls >> 16,
                      ls & 0xffffu);
        details.version = text;
    }
    return details;
}

std::optional<FileProperties> ReadFileProperties(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes, while directories and pipes
    // are refused before hashing.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    common::Md5Digest digest{};
    if (!common::Md5File(path, digest)) return std::nullopt;
    FileProperties properties;
    properties.path = path;
    properties.size = static_cast<std::uint64_t>(status.st_size);
    std::tm local{};
    const std::time_t modified = status.st_mtime;
    if (::localtime_r(&modified, &local) != nullptr) {
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        properties.modified = text;
    }
    properties.md5 = common::BytesToHex(digest);
    properties.version = ReadProgramDetails(path).version;
    return properties;
}

}  // namespace nfx::tray
