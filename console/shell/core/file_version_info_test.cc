/*
 * Compares CFileVersionInfo with a second reader of the same image. The first test builds an image
 * from a resource script with mingw-w64, has a Python script print its version fields as
 * name=value lines, and expects both readings to agree. It then feeds shortened copies of that
 * image to LoadImage. The second test covers inputs from which Load must fail, and what the
 * getters return afterwards.
 */
#include "console/shell/core/file_version_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nfx::console {
namespace {

// A pipe that cannot be opened gives an empty string, the same as a command that prints nothing;
// the caller notices either when it finds no parsed fields.
std::string RunCommand(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[1024];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class FileVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array, and dir_ is taken from it only afterwards.
        char pattern[] = "/tmp/nfx_version_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(FileVersionTest, AgreesWithPefileOnAnImageMingwBuilt) {
    if (::access("/usr/bin/x86_64-w64-mingw32-windres", X_OK) != 0) {
        GTEST_SKIP() << "mingw-w64 binutils not installed";
    }
    const std::string exe = dir_ + "/v.exe";
    // The && skips the link when the resource compile fails, so the one exit status checked below
    // covers both steps.
    const std::string build =
        "/usr/bin/x86_64-w64-mingw32-windres --preprocessor=cpp --preprocessor-arg=-P " +
        std::string(NFX_SHELL_TESTDATA) + "/version.rc -O coff -o " + dir_ +
        "/v.o && /usr/bin/x86_64-w64-mingw32-ld " + dir_ + "/v.o -o " + exe + " -e 0";
    ASSERT_EQ(std::system(build.c_str()), 0);
    std::map<std::string, std::string> reference;
    std::istringstream lines(RunCommand("/usr/bin/python3 " + std::string(NFX_SHELL_TESTDATA) +
                                        "/pe_version.py " + exe));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so a value may contain more of them: A=b=c gives key A
        // and value b=c.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) reference[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_FALSE(reference.empty());

    CFileVersionInfo info;
    ASSERT_TRUE(info.Load(exe));
    const FixedFileInfo& f = info.fixed();
    EXPECT_EQ(std::to_string(f.signature), reference["Signature"]);
    EXPECT_EQ(std::to_string(f.file_version_ms), reference["FileVersionMS"]);
    EXPECT_EQ(std::to_string(f.file_version_ls), reference["FileVersionLS"]);
    EXPECT_EQ(std::to_string(f.product_version_ms), reference["ProductVersionMS"]);
    EXPECT_EQ(std::to_string(f.os), reference["FileOS"]);
    EXPECT_EQ(std::to_string(f.type), reference["FileType"]);
    EXPECT_EQ(info.language(), 0x0409);
    EXPECT_EQ(info.code_page(), 1200);
    for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "ProductName"}) {
        EXPECT_EQ(info.GetValue(name), reference[name]) << name;
    }
    EXPECT_EQ(info.GetValue("NoSuchValue"), "");

    // Every cut of the image is refused or read within its bytes, never beyond.
    std::ifstream in(exe, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // A step of 7 shares no factor with 4, so the cuts fall on every 4-byte alignment: 0, 7, 14
    // and 21 leave remainders 0, 3, 2 and 1.
    for (std::size_t n = 0; n < image.size(); n += 7) {
        CFileVersionInfo cut;
        (void)cut.LoadImage(std::span<const std::uint8_t>(image.data(), n));
    }
}

TEST_F(FileVersionTest, ProgramsWithoutAVersionResource) {
    CFileVersionInfo info;
    EXPECT_FALSE(info.Load("/bin/sh"));  // an ELF program
    EXPECT_EQ(info.GetValue("FileVersion"), "");
    EXPECT_EQ(info.code_page(), 1252);
    EXPECT_FALSE(info.Load(dir_ + "/missing.exe"));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(dir_ + "/mz.exe") << "MZ not really a program";
    EXPECT_FALSE(info.Load(dir_ + "/mz.exe"));
}

}  // namespace
}  // namespace nfx::console
