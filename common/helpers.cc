#include "common/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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

std::optional<AccountName> GetThreadUserName() { return proc::ThreadAccount(); }

std::vector<std::string> ProgramArguments(std::string_view command_line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t start = 0;
    while (start < command_line.size() && blank(command_line[start])) ++start;
    std::string_view command = command_line.substr(start);
    if (command.empty()) return {};

    std::string line;
    if (command.front() == '"') {
        line = command;
    } else {
        constexpr std::string_view kExe = ".exe ";
        const std::size_t exe = command.find(kExe);
        const std::string_view program =
            exe == std::string_view::npos ? command : command.substr(0, exe + kExe.size() - 1);
        const std::string_view rest =
            exe == std::string_view::npos ? std::string_view{} : command.substr(exe + kExe.size());
        line = "\"" + std::string(program) + "\"";
        if (!rest.empty()) line += " " + std::string(rest);
    }
    return proc::SplitCommandLine(line);
}

std::optional<proc::ProcessHandle> StartProgram(std::string_view command_line) {
    if (command_line.empty()) return std::nullopt;
    proc::ProcessHandle process;
    (void)proc::SpawnProcess(ProgramArguments(command_line), process);  // invalid on failure
    return process;
}

bool HasProcessEnded(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
    return !proc::IsProcessRunning(static_cast<pid_t>(pid));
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
