#include "service/host/core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nfx::host {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsIntoSlots) {
    const std::string long_arg(127, 'a');
    struct Case {
        const char* name;
        std::string line;
        std::optional<Args> expected;
    } cases[] = {
        {"empty", "", Args{}},
        {"blanks separate", "  -x   qorbundel ", Args{"-x", "qorbundel"}},
        {"quoted blanks stay", "-i \"/opt/nfx dir\"", Args{"-i", "/opt/nfx dir"}},
        {"closing quote ends the argument", "\"a b\"c", Args{"a b", "c"}},
        {"quote inside an argument", "ab\"c d\" e", Args{"abc d", "e"}},
        {"eighth argument ignored", "1 2 3 4 5 6 7 8 9", Args{"1", "2", "3", "4", "5", "6", "7"}},
        {"127 characters fit", long_arg, Args{long_arg}},
        {"128 characters end the program", long_arg + "b", std::nullopt},
        {"too long after the seventh is ignored", "1 2 3 4 5 6 7 " + long_arg + "bb",
         Args{"1", "2", "3", "4", "5", "6", "7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitCommandLine(c.line), c.expected);
    }
    EXPECT_EQ(ArgumentSlots({"-v", std::string_view(long_arg)}), (Args{"-v", long_arg}));
    const std::string too_long = long_arg + "x";
    EXPECT_EQ(ArgumentSlots({"-v", too_long}), std::nullopt);
}

TEST(CommandLine, DecidesTheCommand) {
    struct Case {
        Args args;
        CommandKind kind;
        bool quiet;
        bool exact_case;
        std::optional<std::string> operand;
    } cases[] = {
        {{}, CommandKind::kRun, false, true, std::nullopt},
        {{"-q"}, CommandKind::kRun, true, true, std::nullopt},
        {{"-Q", "-q"}, CommandKind::kRun, true, true, std::nullopt},
        {{"-q", "-v"}, CommandKind::kVersion, true, true, std::nullopt},
        {{"-V"}, CommandKind::kVersion, false, true, std::nullopt},
        {{"-i"}, CommandKind::kInstall, false, true, std::nullopt},
        {{"-i", "-q", "/opt/nfx"}, CommandKind::kInstall, true, true, "/opt/nfx"},
        {{"-I", "/opt/nfx"}, CommandKind::kInstall, false, false, "/opt/nfx"},
        {{"-u", "qorbundel"}, CommandKind::kUninstall, false, true, "qorbundel"},
        {{"-U", "x"}, CommandKind::kUninstall, false, false, "x"},
        {{"-x", "QORBUNDEL", "-q"}, CommandKind::kStop, true, true, "QORBUNDEL"},
        {{"start"}, CommandKind::kNone, false, true, std::nullopt},
        {{"start", "-v"}, CommandKind::kNone, false, true, "-v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParsedCommand p = ParseCommandLine(c.args);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.quiet, c.quiet);
        EXPECT_EQ(p.exact_case, c.exact_case);
        EXPECT_EQ(p.operand, c.operand);
    }
}

TEST(CommandLine, AuthorizationCodeIgnoresCase) {
    EXPECT_TRUE(IsAuthorized("qorbundel", "qorbundel"));
    EXPECT_TRUE(IsAuthorized("QorBundel", "qorbundel"));
    EXPECT_FALSE(IsAuthorized("qorbunde", "qorbundel"));
    EXPECT_FALSE(IsAuthorized(std::nullopt, "qorbundel"));
    EXPECT_FALSE(IsAuthorized("", ""));
}

}  // namespace
}  // namespace nfx::host
