/*
 * Finds files of the emulated Windows folder whatever the case of the name asked for, by listing
 * each folder on the way and taking over the spelling of the entry that matches.
 */
#include "platform/base/windows_dir.h"

#include <dirent.h>
#include <strings.h>

#include <cstdlib>

#include "platform/base/state_root.h"

namespace nfx::platform {

std::string SystemRootDirectory() { return CurrentStatePaths().root + "/windows"; }

namespace {

// The name of the entry of folder that equals name without regard to case, or name.
std::string MatchEntry(const std::string& folder, const std::string& name) {
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened leaves the name as given, which is how components below an
    // unmatched one keep their spelling.
    if (dir == nullptr) return name;
    std::string found = name;
    while (const dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string ResolvePathNoCase(std::string_view base, std::string_view relative) {
    std::string path(base);
    std::size_t start = 0;
    // With base "/r" and relative "System32\Drivers", where only "system32" exists, path becomes
    // "/r/system32" and then "/r/system32/Drivers". A trailing separator gives one last empty
    // component, which is dropped.
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string component(relative.substr(start, end - start));
        if (!component.empty()) path += "/" + MatchEntry(path, component);
        start = end + 1;
    }
    return path;
}

std::string SystemVolumeFileSystem() {
    const char* setting = std::getenv("NFX_SYSTEM_FS");
    return setting != nullptr && setting[0] != '\0' ? setting : "NTFS";
}

}  // namespace nfx::platform
