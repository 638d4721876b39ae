#pragma once
// The nfxreg command line: query, set, delete, list and export registry keys. Texts on the
// command line and in the output are UTF-8; the registry holds Windows-1252, so a name or value
// that has no Windows-1252 form is refused.
//
//   nfxreg query  KEY [VALUE]          one value's data, or every value of the key
//   nfxreg set    KEY VALUE TYPE [DATA...]
//   nfxreg delete KEY [VALUE]          the value, or the key (refused while it has subkeys)
//   nfxreg list   KEY                  subkeys (each ending in "\") and values
//   nfxreg export KEY [FILE]           the key and everything below it as REGEDIT4 text
//
// KEY begins with HKLM, HKU or HKCU (or HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER).
// TYPE is REG_SZ, REG_EXPAND_SZ, REG_BINARY (hex bytes, optionally separated by "," or spaces),
// REG_DWORD (decimal or 0x hexadecimal) or REG_MULTI_SZ (one element per argument). A value line
// reads "name<TAB>type<TAB>data"; the default value is named "(Default)" there and "" on the
// command line.

#include <ostream>
#include <string>
#include <vector>

namespace nfx::reg {

// Exit codes of the tool.
inline constexpr int kToolOk = 0;
inline constexpr int kToolRegistryError = 1;  // the registry refused: message with its code
inline constexpr int kToolUsage = 2;          // bad command line

// Runs one command (args without the program name); writes results to out and messages to err.
[[nodiscard]] int RunRegTool(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

}  // namespace nfx::reg
