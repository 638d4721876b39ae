#pragma once
// Small routines the console's shell, editors and monitors share.
//
// Programs are started by full path with an argument vector; no text ever reaches a shell.
//
// Threads: every function may run on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::console {

// The 23 IPv4 netmasks from /8 to /30, in network byte order.
[[nodiscard]] const std::array<std::uint32_t, 23>& NetmaskTable();

// Dotted text of a host-order IPv4 number.
[[nodiscard]] std::string IpToString(std::uint32_t address);

// The shell's error text for its numeric result; empty for other values.
[[nodiscard]] std::string_view ShellExecuteErrorText(std::uint32_t code);

// A console command line as its callers write it, split into the program and its arguments: a
// line that starts with a double quote names the program up to the closing quote; otherwise the
// program ends after the first ".exe " (or at the first blank when there is none). The arguments
// are the rest, split at blanks, double-quoted runs kept together. Empty when the line is blank.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view line);

// Starts argv[0] (a full path) with the arguments and waits for it to end, at most 10 minutes
// (scaled). True when the process started.
[[nodiscard]] bool RunAndWait(std::span<const std::string> argv);

// The lines of a multi-line edit's text: each line (at most 256 characters read) with CR and LF
// removed and blanks trimmed at both ends; empty lines dropped.
[[nodiscard]] std::vector<std::string> RichEditToStrings(std::string_view text);
// The items with a line feed between them.
[[nodiscard]] std::string StringsToText(const std::vector<std::string>& items);

// True when a stored user or computer entry has this name, compared without regard to case.
[[nodiscard]] bool IsUserNameInUse(std::string_view name);

// The layered provider's catalog name.
inline constexpr std::string_view kLspCatalogName = "Zanthor Velmora LSP";
inline constexpr std::size_t kProtocolInfoSize = 628;

struct ProtocolEntry {
    std::int32_t chain_length = 0;
    std::string name;  // the protocol text, wide characters narrowed (others as '?')
};

// Parses a catalog of back-to-back 628-byte protocol records (the wide protocol information
// record: chain length at 40, the 256-character UTF-16 name at 116). Nothing when the length is
// not a whole number of records.
[[nodiscard]] std::optional<std::vector<ProtocolEntry>> ParseProtocolCatalog(
    std::span<const std::uint8_t> bytes);

// The protocol catalog of `kind` (kProtocolCatalogWinsock: the machine's Winsock catalog) as
// back-to-back 628-byte wide protocol information records, `count` of them; nothing (count 0) for
// another kind or when the catalog cannot be read.
inline constexpr int kProtocolCatalogWinsock = 1;
[[nodiscard]] std::optional<std::vector<std::uint8_t>> EnumerateProtocolCatalog(int kind,
                                                                                std::size_t& count);

// 1 when a layered entry (chain length 0) is named kLspCatalogName, 0 when none is, -1 when the
// catalog could not be read. Without an argument: over the machine's Winsock catalog.
[[nodiscard]] int IsLspInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog);
[[nodiscard]] int IsLspInstalled();
// 1 when a layered entry has another name or the catalog could not be read, else 0.
[[nodiscard]] int IsAnyOtherLSPInstalled(const std::optional<std::vector<ProtocolEntry>>& catalog);
[[nodiscard]] int IsAnyOtherLSPInstalled();

// The layered provider's installer in the program folder, with its switches: install (quiet,
// install, add, authorization code) and remove (quiet, authorization code, remove). The code is
// the protected setting; it travels as an argument, never through a shell.
[[nodiscard]] std::vector<std::string> LspInstallArguments(const std::string& folder,
                                                           const std::string& code);
[[nodiscard]] std::vector<std::string> LspRemoveArguments(const std::string& folder,
                                                          const std::string& code);
// Runs the installer from `folder` (GetModuleFolder unless a test says otherwise) and waits for
// it; true when it started. Its exit code is not read.
[[nodiscard]] bool LaunchLspInstall(const std::string& folder);
[[nodiscard]] bool LaunchLspRemove(const std::string& folder);

}  // namespace nfx::console
