#pragma once
// Small file, process and text helpers shared by the programs: folder tests and cleaning, the
// account of the calling thread, starting a program from a command line, whether a process ended,
// the dotted text of an IPv4 address, and two string searches. None of them logs; they report
// failure only through their results. Any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/account.h"
#include "platform/proc/process.h"

namespace nfx::common {

// True when path names an existing folder (following symbolic links).
[[nodiscard]] bool DirectoryExists(const std::string& path);

// Deletes every entry of the folder that is not a folder (files, links, sockets...); sub-folders
// and their contents stay. folder may end with "/". Entries that cannot be deleted are skipped;
// the listing stops at its end or at its first error. Reports nothing.
void DeleteFilesInDirectory(const std::string& folder);

using proc::AccountName;

// The account of the calling thread's effective user id (the identity it acts as, which a thread
// serving a client switches to while it does so): proc::ThreadAccount.
[[nodiscard]] std::optional<AccountName> GetThreadUserName();

// Starts a program from a command line as the system's programs write them:
//  1. an empty command line gives nullopt; leading blanks and tabs are removed;
//  2. a command line that begins with a double quote is used as it stands;
//  3. otherwise the program part ends at the first ".exe " and the arguments follow that blank;
//     without ".exe " the whole line is the program (so a program path may hold blanks, and a
//     program without ".exe" takes arguments only when its path is quoted). The program part is
//     put in double quotes;
//  4. the line is split by proc::SplitCommandLine and started by proc::SpawnProcess.
// The handle (invalid, with errno set, when the program cannot be started) is the caller's.
[[nodiscard]] std::optional<proc::ProcessHandle> StartProgram(std::string_view command_line);
// The argument vector StartProgram starts (steps 1 to 4 without the start); empty for an empty
// or blank line.
[[nodiscard]] std::vector<std::string> ProgramArguments(std::string_view command_line);

// True when the process pid has ended (including an ended child not yet reaped) or no process has
// that id; false while it runs (proc::IsProcessRunning), also for a process of another user.
[[nodiscard]] bool HasProcessEnded(std::uint32_t pid);

// Writes "a.b.c.d" for an address in network byte order (the first byte in memory is "a") with a
// terminating NUL into buffer and returns buffer.data(); returns nullptr and writes nothing when
// the text and its NUL do not fit (16 characters always do).
const char* FormatIPv4Address(std::uint32_t address, std::span<char> buffer);

// The position of the last occurrence of character in text, or nullopt.
[[nodiscard]] std::optional<std::size_t> FindLastChar(std::string_view text, char character);

// The part of path behind its last "/" (the whole path when it has none). "\" is an ordinary file
// name character here, as it is for the system.
[[nodiscard]] std::string_view GetFileName(std::string_view path);

}  // namespace nfx::common
