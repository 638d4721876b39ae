/*
 * Runs command lines through RunRegTool with string streams and checks exit codes, exact output
 * and, through the registry library, what was stored. Tool is the way in for the in-process tests;
 * the last test starts the built program in a shell and reads its value back here. The fixture,
 * with its state root, is constructed anew for each test.
 */
#include "platform/registry/reg_tool.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "gtest/gtest.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

namespace nfx::reg {
namespace {

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

ToolRun Tool(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunRegTool(args, out, err);
    return {code, out.str(), err.str()};
}

class RegToolTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot state_root_;
};

// The steps build on one another: the order of the sets fixes the order in which list and export
// show the values, and the deletes at the end need the subkeys made here.
TEST_F(RegToolTest, SetsQueriesListsAndExportsEveryType) {
    const std::string key = "HKLM\\Software\\Zanthor";
    const std::vector<std::vector<std::string>> sets = {
        {"set", key, "", "REG_SZ", "default"},
        {"set", key, "Home", "reg_sz", "C:\\Program Files\\\"q\""},
        {"set", key, "Trace Level", "REG_DWORD", "0x24"},
        {"set", key, "Caf\u00e9", "REG_SZ", "cr\u00e8me \u20ac"},  // UTF-8 in, Windows-1252 kept
        {"set", key, "Bin", "REG_BINARY", "00,01", "ff"},
        {"set", key, "Exp", "REG_EXPAND_SZ", "%A%"},
        {"set", key, "Multi", "REG_MULTI_SZ", "a", "b"},
        {"set", key + "\\A\\Deep", "x", "REG_DWORD", "1"},
        {"set", key + "\\b", "Long", "REG_BINARY",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
    };
    for (const auto& args : sets) {
        const ToolRun r = Tool(args);
        ASSERT_EQ(r.code, kToolOk) << args[2] << ": " << r.err;
    }
    // Read past the tool to see the stored bytes: é is the single byte E9 and € the byte 80, not
    // their UTF-8 sequences.
    EXPECT_EQ(ReadString(RootKey::kLocalMachine, "Software\\Zanthor", "Caf\xE9"), "cr\xE8me \x80");

    ToolRun r = Tool({"query", key, "trace level"});
    EXPECT_EQ(r.code, kToolOk);
    EXPECT_EQ(r.out, "0x00000024\n");
    r = Tool({"list", key});
    EXPECT_EQ(r.code, kToolOk);
    // Subkeys come first, sorted by folded name, then values in the order they were created. The
    // REG_MULTI_SZ elements are joined by a backslash and the digit 0, not by a NUL byte.
    EXPECT_EQ(r.out,
              "A\\\n"
              "b\\\n"
              "(Default)\tREG_SZ\tdefault\n"
              "Home\tREG_SZ\tC:\\Program Files\\\"q\"\n"
              "Trace Level\tREG_DWORD\t0x00000024\n"
              "Caf\u00e9\tREG_SZ\tcr\u00e8me \u20ac\n"
              "Bin\tREG_BINARY\t00 01 ff\n"
              "Exp\tREG_EXPAND_SZ\t%A%\n"
              "Multi\tREG_MULTI_SZ\ta\\0b\n");

    r = Tool({"export", "hkey_local_machine\\Software\\Zanthor"});
    EXPECT_EQ(r.code, kToolOk) << r.err;
    // A has a section although it holds no values: it was made on the way to Deep. The hex forms
    // include the NULs: %A% is 25,41,25,00, and a, b is 61,00,62,00 plus the 00 that ends the
    // list. Long has 32 bytes and wraps after the 21st.
    EXPECT_EQ(r.out,
              "REGEDIT4\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Zanthor]\n"
              "@=\"default\"\n"
              "\"Home\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n"
              "\"Trace Level\"=dword:00000024\n"
              "\"Caf\u00e9\"=\"cr\u00e8me \u20ac\"\n"
              "\"Bin\"=hex:00,01,ff\n"
              "\"Exp\"=hex(2):25,41,25,00\n"
              "\"Multi\"=hex(7):61,00,62,00,00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Zanthor\\A]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Zanthor\\A\\Deep]\n"
              "\"x\"=dword:00000001\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Zanthor\\b]\n"
              "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\n"
              "  15,16,17,18,19,1a,1b,1c,1d,1e,1f\n");

    // Deleting follows the registry's rules: a key with subkeys stays.
    r = Tool({"delete", key + "\\A"});
    EXPECT_EQ(r.code, kToolRegistryError);
    EXPECT_NE(r.err.find("(error 5)"), std::string::npos) << r.err;
    EXPECT_EQ(Tool({"delete", key + "\\A\\Deep"}).code, kToolOk);
    EXPECT_EQ(Tool({"delete", key, "Home"}).code, kToolOk);
    r = Tool({"query", key, "Home"});
    EXPECT_EQ(r.code, kToolRegistryError);
    EXPECT_NE(r.err.find("(error 2)"), std::string::npos) << r.err;
}

TEST_F(RegToolTest, RefusesBadCommandLines) {
    // 0x100000000 is one more than 32 bits can hold, 123 has an odd number of hex digits, and the
    // value name in the last set has no single-byte form.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "HKLM\\x"},
        {"list", "HKXX\\Software"},
        {"set", "HKLM\\x", "v", "REG_DWORD", "12x"},
        {"set", "HKLM\\x", "v", "REG_DWORD", "0x100000000"},
        {"set", "HKLM\\x", "v", "REG_DWORD"},
        {"set", "HKLM\\x", "v", "REG_BINARY", "123"},
        {"set", "HKLM\\x", "v", "REG_BINARY", "zz"},
        {"set", "HKLM\\x", "v", "REG_QWORD", "1"},
        {"set", "HKLM\\x", "\u4e2d", "REG_SZ", "no Windows-1252 form"},
        {"query"},
    };
    for (const auto& args : cases) {
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.code, kToolUsage) << (args.empty() ? "" : args.back());
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // Nothing was written on the way.
    Key key;
    // The set cases name the key x, so it would exist if one of them had got as far as creating
    // it.
    EXPECT_EQ(Key::Open(RootKey::kLocalMachine, "x", Access::kRead, key),
              platform::kErrorFileNotFound);
}

TEST_F(RegToolTest, ProgramWritesWhatAnotherProcessReads) {
    // The single quotes keep the shell from taking the backslashes as escapes; 2>&1 brings
    // messages into the pipe, so that a failure can show them.
    const std::string command = std::string(NFXREG_PATH) +
                                " set 'HKCU\\Software\\Zanthor\\Haloway\\MainFrame' FirstTime "
                                "REG_DWORD 0 2>&1";
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char output[512] = {};
    const std::size_t n = std::fread(output, 1, sizeof output - 1, tool);
    const int status = ::pclose(tool);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(output, n);
    // The result is an optional, so a missing value would not compare equal to 0.
    EXPECT_EQ(
        ReadDword(RootKey::kCurrentUser, "Software\\Zanthor\\Haloway\\MainFrame", "FirstTime"), 0u);
}

}  // namespace
}  // namespace nfx::reg
