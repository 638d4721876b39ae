#include "common/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/computer_name.h"
#include "platform/base/paths.h"

namespace nfx::common {

bool DirectoryExists(const std::string& path) { return platform::IsDirectory(path); }

void DeleteFilesInDirectory(const std::string& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) return;
    const int folder_fd = ::dirfd(listing.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) return;  // the end, or a listing error
        // Removing relative to the open folder keeps every deletion inside it, even when the
        // folder's path is renamed meanwhile; a folder entry fails with EISDIR and stays.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        (void)::unlinkat(folder_fd, entry->d_name, 0);
    }
}

std::optional<AccountName> GetThreadUserName() {
    // geteuid answers for the calling thread: the kernel keeps credentials per thread.
    const uid_t uid = ::geteuid();
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        break;
    }
    AccountName account;
    account.name = entry.pw_name;
    account.domain = platform::ComputerName();
    return account;
}

const char* FormatIPv4Address(std::uint32_t address, std::span<char> buffer) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    char text[16];
    const int length =
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return nullptr;
    std::memcpy(buffer.data(), text, static_cast<std::size_t>(length) + 1);
    return buffer.data();
}

std::optional<std::size_t> FindLastChar(std::string_view text, char character) {
    const std::size_t pos = text.rfind(character);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::string_view GetFileName(std::string_view path) { return platform::FileNamePart(path); }

}  // namespace nfx::common
