/*
 * Checks the path splitting on fixed texts and the file questions on real files. The splitting
 * cases run from a table, while the file cases share a fixture that gives each test its own
 * temporary folder and removes it afterwards.
 */
#include "console/shell/core/path_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace nfx::console {
namespace {

// One input path and the parts expected from it; extension is without its dot.
struct PathCase {
    const char* given;
    const char* drive;
    const char* directory;
    const char* title;
    const char* extension;
    const char* file_name;
};

TEST(PathParser, SplitsDriveDirectoryTitleAndExtension) {
    const PathCase cases[] = {
        {"C:\\Program Files\\App\\app.exe", "C:", "/Program Files/App/", "app", "exe", "app.exe"},
        {"\"C:\\Program Files\\App\\app.exe\"", "C:", "/Program Files/App/", "app", "exe",
         "app.exe"},
        {"C:/Temp/a.b.txt", "C:", "/Temp/", "a.b", "txt", "a.b.txt"},
        {"C:\\Windows\\", "C:", "/Windows/", "", "", ""},
        {"/home/user/.profile", "", "/home/user/", "", "", ""},
        {"/usr/bin/nfxAdmin", "", "/usr/bin/", "nfxAdmin", "", "nfxAdmin"},
        {"relative\\dir/file.tar.gz", "", "relative/dir/", "file.tar", "gz", "file.tar.gz"},
        {"", "", "", "", "", ""},
        {"\"\"", "", "", "", "", ""},
    };
    for (const PathCase& c : cases) {
        // Names the input in a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.given);
        const CPathParser p(c.given);
        EXPECT_EQ(p.given(), c.given);
        EXPECT_EQ(p.drive(), c.drive);
        EXPECT_EQ(p.directory(), c.directory);
        EXPECT_EQ(p.title(), c.title);
        EXPECT_EQ(p.GetExtension(), c.extension);
        EXPECT_EQ(p.GetFileName(), c.file_name);
        EXPECT_EQ(p.GetFullPath(), std::string(c.drive) + c.directory + c.file_name);
    }
}

TEST(PathParser, AppendSeparator) {
    EXPECT_EQ(CPathParser::AppendSeparator("C:\\Temp", false), "C:\\Temp\\");
    EXPECT_EQ(CPathParser::AppendSeparator("C:\\Temp\\", false), "C:\\Temp\\");
    EXPECT_EQ(CPathParser::AppendSeparator("/tmp", true), "/tmp/");
    // Either separator counts as an ending, so asking for a backslash adds nothing after "/".
    EXPECT_EQ(CPathParser::AppendSeparator("/tmp/", false), "/tmp/");
    EXPECT_EQ(CPathParser::AppendSeparator("", true), "");
}

class PathFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and is copied only after the call.
        char pattern[] = "/tmp/nfx_path_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(PathFileTest, FileAndDirectoryQuestions) {
    const std::string file = dir_ + "/prog.bin";
    // The temporary stream is closed at the end of this statement, so all five bytes are in the
    // file before its size is asked.
    std::ofstream(file) << "12345";
    CPathParser p(file);
    EXPECT_TRUE(p.FileExists());
    EXPECT_TRUE(p.DirectoryExists());
    EXPECT_STREQ(p.GetPathText(), file.c_str());
    std::uint64_t size = 0;
    ASSERT_TRUE(p.GetFileSize(size));
    EXPECT_EQ(size, 5u);
    std::time_t written = 0;
    ASSERT_TRUE(p.GetFileTime(2, written));
    EXPECT_GT(written, 1'600'000'000);

    // The trailing "/" makes the whole path a directory with an empty title, which is why
    // FileExists is false although the folder exists.
    const CPathParser folder(dir_ + "/");
    EXPECT_FALSE(folder.FileExists());
    EXPECT_TRUE(folder.DirectoryExists());

    const CPathParser missing(dir_ + "/none.exe");
    EXPECT_FALSE(missing.FileExists());
    // A value no empty or missing file would suggest, to show that a failed call leaves the output
    // alone.
    std::uint64_t untouched = 77;
    EXPECT_FALSE(missing.GetFileSize(untouched));
    EXPECT_EQ(untouched, 77u);
}

TEST_F(PathFileTest, SizeAboveFourGigabytesIsWhole) {
    const std::string file = dir_ + "/big.dat";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB is above the 32-bit limit of 4,294,967,296; a size cut to 32 bits would come back as
    // 1,073,741,824.
    ASSERT_EQ(::ftruncate(fd, 5'368'709'120LL), 0);  // sparse: no disk space used
    ::close(fd);
    std::uint64_t size = 0;
    ASSERT_TRUE(CPathParser(file).GetFileSize(size));
    EXPECT_EQ(size, 5'368'709'120ull);
}

}  // namespace
}  // namespace nfx::console
