// The file finder against find(1) on a temporary tree, each filter, text across block borders,
// a stop from another thread, and the program test of the Find Applications list.
#include "console/editors/core/groups/file_finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nfx::editors {
namespace {

// Builds a small tree for each test: three files at the root (one hidden), a nested "sub" branch,
// and "other" with an ELF file and a link back to "sub". Find runs the code under test and
// FindTool gives the independent answer; both return sorted full paths so they can be compared
// directly.
class FinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel out of each other's tree.
        root_ = ::testing::TempDir() + "finder_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted run with the same process id may have left.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/sub/deeper");
        std::filesystem::create_directories(root_ + "/other");
        Write("a.exe", "MZ");
        Write("b.txt", "hello");
        Write(".hidden.txt", "x");
        Write("sub/c.dll", "");
        Write("sub/d.TXT", "text");
        Write("sub/deeper/e.txt", "more text");
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the "E" would become part of the escape.
        Write("other/noext",
              "\x7f"
              "ELF");
        // If the search followed this link, the files of "sub" would turn up a second time below
        // "other/loop" and the comparison with find would fail.
        std::filesystem::create_symlink(root_ + "/sub", root_ + "/other/loop");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void Write(const std::string& name, const std::string& contents) const {
        std::ofstream(root_ + "/" + name, std::ios::binary) << contents;
    }

    std::vector<std::string> Find(const FindOptions& options) {
        CFileFinder finder;
        finder.FindFiles(options);
        std::vector<std::string> found = finder.found();
        // Folder order is not defined by readdir, so results are sorted before comparing.
        std::sort(found.begin(), found.end());
        return found;
    }

    std::vector<std::string> FindTool(const std::string& mask) const {
        // The single quotes keep the shell from expanding the mask before find sees it.
        const std::string command = "find " + root_ + " -type f -name '" + mask + "'";
        std::vector<std::string> out;
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[4096];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string path(line);
            // Drops the newline that fgets keeps at the end of each line.
            path.pop_back();
            out.push_back(path);
        }
        if (pipe != nullptr) ::pclose(pipe);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string root_;
};

TEST_F(FinderTest, AgreesWithFind) {
    // "*.txt" and "*.TXT" must give different files, which shows that case counts: d.TXT is found
    // only by the second and by "*".
    for (const std::string mask : {"*", "*.txt", "?.exe", "*.TXT", "[ab]*"}) {
        SCOPED_TRACE(mask);
        FindOptions options;
        options.location = root_;
        options.mask = mask;
        options.sub_folders = true;
        EXPECT_EQ(Find(options), FindTool(mask));
    }
    FindOptions all;
    // The trailing slash must not be doubled, or the paths would differ from those find prints for
    // the bare root.
    all.location = root_ + "/";
    all.sub_folders = true;
    EXPECT_EQ(Find(all), FindTool("*"));  // "*.*" takes every file, as on the original system
    all.sub_folders = false;
    // Without sub-folders only a.exe, b.txt and .hidden.txt remain; "sub" and "other" are not
    // counted as files.
    EXPECT_EQ(Find(all).size(), 3u);
}

TEST_F(FinderTest, SubFoldersComeBeforeTheirParentsFiles) {
    FindOptions options;
    options.location = root_ + "/sub";
    options.sub_folders = true;
    CFileFinder finder;
    std::vector<std::string> folders;
    finder.SetCallback([&](CFileFinder& f, FinderEvent event) {
        if (event == FinderEvent::kFolder) folders.push_back(f.current_folder());
    });
    EXPECT_EQ(finder.FindFiles(options), 3u);
    EXPECT_EQ(folders, (std::vector<std::string>{root_ + "/sub/deeper/", root_ + "/sub/"}));
    // The index is predictable despite the undefined folder order, since "deeper" is searched
    // first and holds a single file.
    EXPECT_EQ(finder.GetFilePath(0), root_ + "/sub/deeper/e.txt");
    EXPECT_EQ(finder.GetFilePath(99), "");
}

TEST_F(FinderTest, Filters) {
    const std::time_t now = std::time(nullptr);
    const std::string old_file = root_ + "/b.txt";
    // Sets access and modification time ten days back, in the middle of the windows of nine to
    // eleven days used below. The birth time cannot be set this way, so b.txt still counts as
    // newly created.
    const timeval times[2] = {{now - 86400 * 10, 0}, {now - 86400 * 10, 0}};
    ASSERT_EQ(::utimes(old_file.c_str(), times), 0);
    ::chmod((root_ + "/a.exe").c_str(), 0444);
    struct Case {
        const char* name;
        FindOptions options;
        std::vector<std::string> found;  // below the root
    };
    // sub_folders stays false, so each case chooses among the three root files only.
    FindOptions base;
    base.location = root_;
    std::vector<Case> cases;
    {
        FindOptions o = base;
        o.filters = kFilterLength;
        // Both bounds are hit exactly: a.exe has 2 bytes and b.txt 5, while .hidden.txt with 1
        // byte falls out.
        o.min_length = 2;
        o.max_length = 5;
        cases.push_back({"length", o, {"a.exe", "b.txt"}});
    }
    {
        FindOptions o = base;
        o.filters = kFilterModified;
        o.modified_from = now - 86400 * 11;
        o.modified_to = now - 86400 * 9;
        cases.push_back({"modified", o, {"b.txt"}});
    }
    {
        FindOptions o = base;
        o.filters = kFilterAccessed;
        o.accessed_from = now - 86400 * 11;
        o.accessed_to = now - 86400 * 9;
        cases.push_back({"accessed", o, {"b.txt"}});
    }
    {
        FindOptions o = base;
        o.filters = kFilterCreated;
        o.created_from = now - 3600;
        o.created_to = now + 3600;
        cases.push_back({"created", o, {".hidden.txt", "a.exe", "b.txt"}});
    }
    {
        FindOptions o = base;
        o.filters = kFilterAttributes;
        o.attributes = kAttributeHidden;
        cases.push_back({"hidden", o, {".hidden.txt"}});
        o.attributes = kAttributeReadOnly;
        cases.push_back({"read-only", o, {"a.exe"}});
    }
    {
        // Keep the text cases after the "accessed" one: reading b.txt may move its access time to
        // now, depending on the mount options.
        FindOptions o = base;
        o.filters = kFilterText;
        o.text = "HeLLo";
        cases.push_back({"text", o, {"b.txt"}});
        // The filter is on but has nothing to look for, and that refuses every file instead of
        // accepting all.
        o.text = "";
        cases.push_back({"empty text", o, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const std::string& name : c.found) expected.push_back(root_ + "/" + name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Find(c.options), expected);
    }
    ::chmod((root_ + "/a.exe").c_str(), 0644);
}

TEST_F(FinderTest, TextAcrossBlockBordersAndNuls) {
    CFileFinder finder;
    // Blocks are 128 bytes for short texts: the word straddles the first border.
    std::string contents(126, 'x');
    contents += "need";
    // The file is now 430 bytes, so the failing search for "needy!" has to read through four
    // blocks to the end. "needy" itself is there, which makes the last character decide.
    contents += std::string(300, 'y');
    Write("border.bin", contents);
    EXPECT_TRUE(finder.ContainsText(root_ + "/border.bin", "NEED"));
    EXPECT_FALSE(finder.ContainsText(root_ + "/border.bin", "needy!"));
    // Wide text: NULs are dropped.
    Write("wide.bin", std::string("n\0e\0e\0d\0l\0e\0", 12));
    // The explicit length of 12 is what carries the embedded NULs into the file; the plain literal
    // would stop at the first one.
    EXPECT_TRUE(finder.ContainsText(root_ + "/wide.bin", "needle"));
    // A long text: blocks of twice its length still find it across a border.
    const std::string text(200, 'q');
    Write("long.bin", std::string(350, 'z') + text + "z");
    // Blocks are 400 bytes here and the text covers bytes 350 to 549, so 50 of its bytes lie in
    // the first block and 150 in the second.
    EXPECT_TRUE(finder.ContainsText(root_ + "/long.bin", text));
    EXPECT_FALSE(finder.ContainsText(root_ + "/missing.bin", "x"));
}

TEST_F(FinderTest, StopFromAnotherThreadEndsTheSearch) {
    // One file in each of 200 folders makes the stop take effect in the folder loop as well as in
    // the file loop.
    for (int i = 0; i < 200; ++i) {
        std::filesystem::create_directories(root_ + "/many/d" + std::to_string(i));
        Write("many/d" + std::to_string(i) + "/f.exe", "MZ");
    }
    CFileFinder finder;
    std::atomic<int> seen{0};
    std::atomic<bool> stopped{false};
    // The fifth match holds the search until the stop has been asked for, so the search cannot
    // finish first however the threads are scheduled.
    finder.SetCallback([&](CFileFinder&, FinderEvent event) {
        // The counter is only raised for matches, because the left side of the || is evaluated
        // first.
        if (event != FinderEvent::kMatched || ++seen != 5) return;
        // The time limit turns a lost stop into a failed check instead of a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    FindOptions options;
    options.location = root_ + "/many";
    options.sub_folders = true;
    std::thread searcher([&] { finder.FindFiles(options); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for the fifth match also makes sure FindFiles has begun, as it clears the stop flag
    // on entry and would wipe out an earlier Stop.
    while (seen.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Stop must come before the "stopped" flag: the flag releases the callback, and the search
    // would otherwise run on before it was told to end.
    finder.Stop();
    stopped = true;
    searcher.join();
    // Read only after the join, since the list belongs to the searching thread until FindFiles
    // returns.
    EXPECT_GE(finder.found().size(), 5u);
    EXPECT_LT(finder.found().size(), 200u);
}

TEST_F(FinderTest, ProgramFiles) {
    Write("x.bat", "MZ");
    Write("x.cmd", "MZ");
    Write("X.DLL", "");
    Write("script", "#!/bin/sh\n");
    Write("plain.txt", "hello");
    // The batch files hold "MZ" and are still refused, and the empty X.DLL is still accepted: the
    // extension is judged before the contents. "noext" has only its ELF header to go by.
    const struct {
        const char* name;
        bool program;
    } cases[] = {{"x.bat", false},  {"x.cmd", false},     {"X.DLL", true},      {"a.exe", true},
                 {"script", false}, {"plain.txt", false}, {"other/noext", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsProgramFile(root_ + "/" + c.name), c.program);
    }
    const FoundProgram row = DescribeProgram(root_ + "/a.exe");
    EXPECT_EQ(row.name, "a.exe");
    EXPECT_EQ(row.location, root_ + "/");
    // a.exe consists of the two letters "MZ", so there is no version information to read.
    EXPECT_EQ(row.version, "");
    EXPECT_EQ(row.modified.size(), 22u);  // "2026/12/15 03:04:05 AM"
}

}  // namespace
}  // namespace nfx::editors
