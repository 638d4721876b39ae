#pragma once
// The service program's command line: the splitter into argument slots and the decision of which
// command a command line asks for. Toolkit- and system-free so that every rule is testable; the
// entry (nfxsvc_entry.h) carries the commands out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::host {

// At most seven arguments are kept; an argument may hold at most 127 characters.
inline constexpr std::size_t kMaxArguments = 7;
inline constexpr std::size_t kMaxArgumentLength = 127;

// Splits a command line: blanks separate arguments; a double quote switches a quoted state on and
// is dropped; while quoted, blanks belong to the argument; the double quote that switches it off
// ends the argument there. Arguments after the seventh are ignored. nullopt when an argument
// reaches 128 characters (the program then says so and ends with exit code 2, running nothing).
[[nodiscard]] std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

// The same slot rules for arguments the system has already split (argv without the program).
[[nodiscard]] std::optional<std::vector<std::string>> ArgumentSlots(
    const std::vector<std::string_view>& args);

enum class CommandKind {
    kRun,        // no argument other than "-q": run the service
    kVersion,    // "-v"
    kInstall,    // "-i" [directory]
    kUninstall,  // "-u" code
    kStop,       // "-x" code
    kNone,       // any other first argument: nothing is done
};

struct ParsedCommand {
    CommandKind kind = CommandKind::kRun;
    bool quiet = false;  // "-q" anywhere: no message boxes except that of "-v"
    // "-i"/"-u" written exactly in lower case act only on a not installed / installed service and
    // go through the service manager; any other letter case acts in every case and leaves the
    // service manager untouched.
    bool exact_case = true;
    std::optional<std::string> operand;  // first argument after the command, "-q" skipped
};

// Decides what the argument slots ask for. Commands and "-q" are compared without regard to case.
[[nodiscard]] ParsedCommand ParseCommandLine(const std::vector<std::string>& args);

// True when the operand equals the authorization code without regard to case. A missing operand
// or an empty code never matches.
[[nodiscard]] bool IsAuthorized(const std::optional<std::string>& operand, std::string_view code);

}  // namespace nfx::host
