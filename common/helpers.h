#pragma once
// Small file and text helpers shared by the programs: folder tests and cleaning, the account of
// the calling thread, the dotted text of an IPv4 address, and two string searches. None of them
// logs; they report failure only through their results. Any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nfx::common {

// True when path names an existing folder (following symbolic links).
[[nodiscard]] bool DirectoryExists(const std::string& path);

// Deletes every entry of the folder that is not a folder (files, links, sockets...); sub-folders
// and their contents stay. folder may end with "/". Entries that cannot be deleted are skipped;
// the listing stops at its end or at its first error. Reports nothing.
void DeleteFilesInDirectory(const std::string& folder);

struct AccountName {
    std::string name;    // the user name
    std::string domain;  // the computer's name (platform::ComputerName): accounts are local
};

// The account of the calling thread's effective user id (the identity it acts as, which a thread
// serving a client switches to while it does so). nullopt when the id has no user entry.
[[nodiscard]] std::optional<AccountName> GetThreadUserName();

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
