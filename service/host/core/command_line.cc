#include "service/host/core/command_line.h"

#include "platform/base/case_fold.h"
#include "protocol/reports/text_fields.h"

namespace nfx::host {

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    auto finish = [&] {
        if (in_argument && args.size() < kMaxArguments) args.push_back(current);
        current.clear();
        in_argument = false;
    };
    for (const char c : line) {
        if (args.size() == kMaxArguments) break;
        if (c == '"') {
            if (quoted) {
                quoted = false;
                in_argument = true;  // "" is an empty argument
                finish();
            } else {
                quoted = true;
                in_argument = true;
            }
            continue;
        }
        if (c == ' ' && !quoted) {
            finish();
            continue;
        }
        if (current.size() == kMaxArgumentLength) return std::nullopt;
        current.push_back(c);
        in_argument = true;
    }
    finish();
    return args;
}

std::optional<std::vector<std::string>> ArgumentSlots(const std::vector<std::string_view>& args) {
    std::vector<std::string> slots;
    for (const std::string_view a : args) {
        if (slots.size() == kMaxArguments) break;
        if (a.size() > kMaxArgumentLength) return std::nullopt;
        slots.emplace_back(a);
    }
    return slots;
}

ParsedCommand ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommand parsed;
    for (const std::string& a : args) {
        if (platform::EqualsNoCase(a, "-q")) parsed.quiet = true;
    }
    std::size_t i = 0;
    while (i < args.size() && platform::EqualsNoCase(args[i], "-q")) ++i;
    if (i == args.size()) return parsed;  // no command: run
    const std::string& command = args[i];
    for (std::size_t j = i + 1; j < args.size(); ++j) {
        if (!platform::EqualsNoCase(args[j], "-q")) {
            parsed.operand = args[j];
            break;
        }
    }
    if (platform::EqualsNoCase(command, "-v")) {
        parsed.kind = CommandKind::kVersion;
    } else if (platform::EqualsNoCase(command, "-i")) {
        parsed.kind = CommandKind::kInstall;
        parsed.exact_case = command == "-i";
    } else if (platform::EqualsNoCase(command, "-u")) {
        parsed.kind = CommandKind::kUninstall;
        parsed.exact_case = command == "-u";
    } else if (platform::EqualsNoCase(command, "-x")) {
        parsed.kind = CommandKind::kStop;
    } else {
        parsed.kind = CommandKind::kNone;
    }
    return parsed;
}

bool IsAuthorized(const std::optional<std::string>& operand, std::string_view code) {
    return operand.has_value() && !code.empty() && platform::EqualsNoCase(*operand, code);
}

}  // namespace nfx::host
