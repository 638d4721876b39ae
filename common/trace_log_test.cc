#include "common/trace_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

namespace nfx::common {
namespace {

namespace fs = std::filesystem;

// The fixed part of every line written by the fixture's clock and thread.
constexpr std::string_view kHead = "2004-03-05|07:08:09.010|";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteBytes(const std::string& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::tm tm{};
        tm.tm_year = 2004 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 7;
        tm.tm_min = 8;
        tm.tm_sec = 9;
        clock_.SetUnixTimeMs(std::int64_t{::timegm(&tm)} * 1000 + 10);
        platform::SetClock(&clock_);
        platform::SetCurrentThreadIdForTesting(1234);
        ResetTraceLogForTesting();
        path_ = root_.path() + "/nfxsvc.log";
    }
    void TearDown() override {
        ResetTraceLogForTesting();
        platform::SetCurrentThreadIdForTesting(0);
        platform::SetClock(nullptr);
    }

    static void SetHklmString(std::string_view key_path, std::string_view name,
                              std::string_view value) {
        reg::Key key;
        ASSERT_EQ(
            reg::Key::Create(reg::RootKey::kLocalMachine, key_path, reg::Access::kReadWrite, key),
            0u);
        ASSERT_EQ(key.SetString(name, value), 0u);
    }

    platform::ScopedStateRoot root_;
    platform::ManualClock clock_;
    std::string path_;
};

TEST_F(TraceLogTest, LineFormat) {
    InitTraceLog(path_, kTraceError | kTraceWarning, 0);
    TraceLog(kTraceWarning, "Config: %s %d", "stream", 5);
    WriteTraceLine(kTraceError, "no thread id %u", 7u);
    EXPECT_EQ(ReadFile(path_), "-W-" + std::string(kHead) + "(1234)Config: stream 5\r\n" + "-E-" +
                                   std::string(kHead) + "no thread id 7\r\n");
}

TEST_F(TraceLogTest, OutsideTextIsNeverAFormat) {
    InitTraceLog(path_, kTraceError, 0);
    const std::string outside = "Loader: 100% of %s %n %x";
    TraceLog(kTraceError, "%s", outside.c_str());
    EXPECT_EQ(ReadFile(path_), "-E-" + std::string(kHead) + "(1234)" + outside + "\r\n");
}

TEST_F(TraceLogTest, LevelMaskAndTags) {
    const struct {
        std::uint32_t mask, level;
        const char* tag;  // nullptr: not written
    } cases[] = {
        {1, kTraceInformation, nullptr},
        {1, kTraceError, "-E-"},
        {1, 3, "-V-"},
        {1, kTraceVerbose, nullptr},
        {kTraceVerbose, kTraceVerbose, "-V-"},
        {kTraceWarning, kTraceWarning, "-W-"},
        {kTraceInformation | kTraceError, kTraceInformation, "-I-"},
        {0x1F, 0x10, nullptr},  // only the low four bits make the mask
        {0, kTraceError, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " level " << c.level);
        ResetTraceLogForTesting();
        fs::remove(path_);
        InitTraceLog(path_, c.mask, 0);
        TraceLog(c.level, "x");
        EXPECT_EQ(ReadFile(path_),
                  c.tag == nullptr ? "" : c.tag + std::string(kHead) + "(1234)x\r\n");
    }
}

TEST_F(TraceLogTest, BeforeConfigurationErrorsGoToTheCurrentFolderOrRootsLogFolder) {
    const fs::path previous = fs::current_path();
    const std::string folder = root_.path() + "/started-here";
    fs::create_directory(folder);
    fs::current_path(folder);
    TraceLog(kTraceWarning, "not written");
    TraceLog(kTraceError, "early");
    fs::current_path(previous);
    // Root never writes into the folder it was started from: anybody may have prepared it.
    const std::string expected_folder =
        ::geteuid() == 0 ? platform::CurrentStatePaths().log_dir : folder;
    EXPECT_EQ(ReadFile(expected_folder + "/nfxTrace.log"),
              "-E-" + std::string(kHead) + "(1234)early\r\n");
    EXPECT_EQ(fs::exists(folder + "/nfxTrace.log"), ::geteuid() != 0);
}

TEST_F(TraceLogTest, OnlyTheFirstConfigurationCounts) {
    InitTraceLog(path_, kTraceError, 0);
    InitTraceLog(root_.path() + "/other.log", 0x0F, 0);
    TraceLog(kTraceError, "kept");
    TraceLog(kTraceInformation, "masked");
    EXPECT_EQ(ReadFile(path_), "-E-" + std::string(kHead) + "(1234)kept\r\n");
    EXPECT_FALSE(fs::exists(root_.path() + "/other.log"));
}

TEST_F(TraceLogTest, LongTextsAreCut) {
    InitTraceLog(path_, kTraceError, 0);
    const std::string long_text(5000, 'x');
    TraceLog(kTraceError, "%s", long_text.c_str());
    WriteTraceLine(kTraceError, "%s", long_text.c_str());
    const std::string head = "-E-" + std::string(kHead);
    // Thread id and text fit in 1,022 characters; a whole line in 2,046 before its CR LF.
    const std::string first = head + "(1234)" + std::string(1022 - 6, 'x') + "\r\n";
    const std::string second = head + std::string(2046 - head.size(), 'x') + "\r\n";
    EXPECT_EQ(ReadFile(path_), first + second);
}

TEST_F(TraceLogTest, RotationAtTheSizeLimitReplacesBk1) {
    // Sizes up to 1 MB give 1 MB.
    for (const std::uint64_t setting :
         {std::uint64_t{0}, std::uint64_t{500'000}, kMinimumTraceFileSize}) {
        SCOPED_TRACE(setting);
        ResetTraceLogForTesting();
        const std::string bk1 = root_.path() + "/nfxsvc.bk1";
        WriteBytes(path_, kMinimumTraceFileSize, 'a');
        WriteBytes(bk1, 10, 'o');  // an old backup
        InitTraceLog(path_, kTraceError, setting);

        // Exactly the maximum: not rotated.
        TraceLog(kTraceError, "first");
        const std::string first = "-E-" + std::string(kHead) + "(1234)first\r\n";
        EXPECT_EQ(fs::file_size(path_), kMinimumTraceFileSize + first.size());
        EXPECT_EQ(fs::file_size(bk1), 10u);

        // Over it: rotated at the next size check, replacing the old backup.
        TraceLog(kTraceError, "second");
        EXPECT_EQ(ReadFile(path_), "-E-" + std::string(kHead) + "(1234)second\r\n");
        EXPECT_EQ(fs::file_size(bk1), kMinimumTraceFileSize + first.size());
        EXPECT_FALSE(fs::exists(root_.path() + "/nfxsvc.bk2"));
    }
}

TEST_F(TraceLogTest, RotationLosesNoLine) {
    InitTraceLog(path_, kTraceError, kMinimumTraceFileSize);
    const std::string filler(1000, 'f');
    constexpr int kLines = 1100;  // a little more than 1 MB: one rotation
    for (int i = 0; i < kLines; ++i) TraceLog(kTraceError, "%05d %s", i, filler.c_str());

    const std::string backup = ReadFile(root_.path() + "/nfxsvc.bk1");
    EXPECT_GT(backup.size(), kMinimumTraceFileSize);
    EXPECT_LE(backup.size(), kMinimumTraceFileSize + 2048);
    std::istringstream lines(backup + ReadFile(path_));
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", expected);
        ASSERT_EQ(line, "-E-" + std::string(kHead) + "(1234)" + number + " " + filler + "\r");
        ++expected;
    }
    EXPECT_EQ(expected, kLines);
}

TEST_F(TraceLogTest, Bk2WhenBk1CannotBeReplacedThenDeletion) {
    const std::string bk1 = root_.path() + "/nfxsvc.bk1";
    const std::string bk2 = root_.path() + "/nfxsvc.bk2";
    // A folder that holds something can neither be deleted nor replaced by a rename.
    fs::create_directories(bk1 + "/in");
    WriteBytes(path_, kMinimumTraceFileSize + 1, 'a');
    InitTraceLog(path_, kTraceError, 0);
    TraceLog(kTraceError, "after bk2");
    EXPECT_EQ(fs::file_size(bk2), kMinimumTraceFileSize + 1);
    EXPECT_EQ(ReadFile(path_), "-E-" + std::string(kHead) + "(1234)after bk2\r\n");

    fs::remove(bk2);
    fs::create_directories(bk2 + "/in");
    ResetTraceLogForTesting();
    WriteBytes(path_, kMinimumTraceFileSize + 1, 'a');
    InitTraceLog(path_, kTraceError, 0);
    TraceLog(kTraceError, "after deletion");
    EXPECT_EQ(ReadFile(path_), "-E-" + std::string(kHead) + "(1234)after deletion\r\n");
    EXPECT_TRUE(fs::is_directory(bk1) && fs::is_directory(bk2));
}

TEST_F(TraceLogTest, BackupNamesCutOnlyTheFileName) {
    const struct {
        std::string path, bk1;
    } cases[] = {
        {"/var/lib/nfx/nfxsvc.log", "/var/lib/nfx/nfxsvc.bk1"},
        {"/var/lib/nfx.d/trace", "/var/lib/nfx.d/trace.bk1"},
        {"/var/lib/nfx.d/trace.x.log", "/var/lib/nfx.d/trace.x.bk1"},
        {"trace", "trace.bk1"},
        {"./trace", "./trace.bk1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TraceBackupPath(c.path, ".bk1"), c.bk1);
    }

    // And on disk: a file without a dot in a folder with one.
    const std::string folder = root_.path() + "/nfx.d";
    fs::create_directory(folder);
    WriteBytes(folder + "/trace", kMinimumTraceFileSize + 1, 't');
    EXPECT_EQ(RotateTraceFile(folder + "/trace", kMinimumTraceFileSize), 0u);
    EXPECT_EQ(fs::file_size(folder + "/trace.bk1"), kMinimumTraceFileSize + 1);
    EXPECT_FALSE(fs::exists(root_.path() + "/nfx.bk1"));
    EXPECT_EQ(RotateTraceFile(folder + "/trace", kMinimumTraceFileSize), 0u);  // gone
    WriteBytes(folder + "/trace", 5, 't');
    EXPECT_EQ(RotateTraceFile(folder + "/trace", kMinimumTraceFileSize), 5u);
}

TEST_F(TraceLogTest, LinesOfConcurrentWritersNeverInterleave) {
    InitTraceLog(path_, kTraceError, kMinimumTraceFileSize);
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            platform::SetCurrentThreadIdForTesting(static_cast<std::uint32_t>(100 + t));
            const std::string text(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) TraceLog(kTraceError, "W%d %s", t, text.c_str());
        });
    }
    for (std::thread& w : writers) w.join();

    const std::regex pattern(
        R"(-E-2004-03-05\|07:08:09\.010\|\(10([0-3])\)W([0-3]) ([a-d]{200})\r)");
    std::istringstream lines(ReadFile(root_.path() + "/nfxsvc.bk1") + ReadFile(path_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line.substr(0, 80);
        ASSERT_EQ(m[1], m[2]);
        ASSERT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + (m[1].str()[0] - '0'))));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(TraceLogTest, DefaultFileNameOfAProgram) {
    const struct {
        std::string_view program, file;
    } cases[] = {
        {"nfxsvc", "nfxsvc.log"},     {"nfxAdmin", "nfxadmin.log"}, {"NFXTRAY.EXE", "nfxtray.log"},
        {"tool.exe.old", "tool.log"}, {"", "nfxTrace.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultTraceFileName(c.program), c.file);
}

TEST_F(TraceLogTest, DefaultPathIsTheHomeFolderAndTheProgramName) {
    const std::string home = root_.path() + "/home folder";
    fs::create_directory(home);
    SetHklmString(kProductKey, kHomeValue, home);
    InitTraceLog("", kTraceError, 0);
    TraceLog(kTraceError, "x");
    // This program is nfx_common_trace_test.
    EXPECT_TRUE(fs::exists(home + "/nfx_common_trace_test.log"));
}

class HomeDirectoryTest : public TraceLogTest {
protected:
    void SetUp() override {
        TraceLogTest::SetUp();
        fs::create_directory(home_);
        fs::create_directory(stores_);
    }
    const std::string home_ = root_.path() + "/home";
    const std::string stores_ = root_.path() + "/stores";
};

constexpr std::string_view kParameters = "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters";

TEST_F(HomeDirectoryTest, ValueOrTheStateRootsHomeFolder) {
    const std::string state_home = platform::CurrentStatePaths().home_dir;
    ASSERT_FALSE(state_home.empty());
    const std::string& home = home_;
    const std::string& stores = stores_;
    const struct {
        std::string name, key, value_name, stored;  // stored empty: value absent
        std::string expected;
    } cases[] = {
        {"existing folder", std::string(kProductKey), "Home", home, home + "/"},
        {"ending with a slash", std::string(kProductKey), "Home", home + "/", home + "/"},
        {"backslashes", std::string(kProductKey), "Home", "\\" + root_.path().substr(1) + "\\home",
         home + "/"},
        {"missing folder", std::string(kProductKey), "Home", root_.path() + "/none", state_home},
        {"no value", std::string(kProductKey), "Absent", "", state_home},
        {"service parameters", std::string(kParameters), "HomeDirectoryPath", stores, stores + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTraceLogForTesting();
        if (!c.stored.empty()) SetHklmString(c.key, c.value_name, c.stored);
        EXPECT_EQ(GetHomeDirectory(c.key, c.value_name), c.expected);
    }
}

// The default trace file goes to the configured home folder, and without one to the state root's
// log folder: never beside the program, which an installed system keeps in a folder of its own.
TEST_F(HomeDirectoryTest, TheDefaultTraceFileIsInTheHomeOrTheStateLogFolder) {
    ASSERT_TRUE(platform::EnsureStateFolders());
    const std::string name = DefaultTraceFileName(platform::FileNamePart(platform::ProgramPath()));
    const std::string beside_program = platform::ProgramDirectory() + name;
    const bool was_beside_program = fs::exists(beside_program);
    const struct {
        std::string name, home;  // home empty: no value "Home"
        std::string expected;
    } cases[] = {
        {"no value", "", platform::CurrentStatePaths().log_dir + "/" + name},
        {"missing folder", root_.path() + "/none",
         platform::CurrentStatePaths().log_dir + "/" + name},
        {"configured", home_, home_ + "/" + name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTraceLogForTesting();
        if (!c.home.empty()) SetHklmString(kProductKey, kHomeValue, c.home);
        EXPECT_EQ(ConfiguredHomeDirectory(), c.home == home_ ? home_ + "/" : "");
        InitTraceLog("", kTraceError, 0);
        TraceLog(kTraceError, "where");
        EXPECT_NE(ReadFile(c.expected).find("(1234)where"), std::string::npos);
        fs::remove(c.expected);
    }
    EXPECT_EQ(fs::exists(beside_program), was_beside_program);
}

TEST_F(HomeDirectoryTest, CacheServesOnePairAtATime) {
    const std::string& home = home_;
    const std::string& stores = stores_;
    SetHklmString(kParameters, "HomeDirectoryPath", stores);

    EXPECT_EQ(GetHomeDirectory(kParameters, "HomeDirectoryPath"), stores + "/");
    // Another pair whose value is absent gets the state root's home folder, not the stores folder.
    EXPECT_EQ(GetHomeDirectory(kProductKey, kHomeValue), platform::CurrentStatePaths().home_dir);

    SetHklmString(kProductKey, kHomeValue, home);
    EXPECT_EQ(GetHomeDirectory(kParameters, "HomeDirectoryPath"), stores + "/");
    EXPECT_EQ(GetHomeDirectory(kProductKey, kHomeValue), home + "/");
    // The same pair in other letter case is answered from the cache.
    SetHklmString(kProductKey, kHomeValue, stores);
    EXPECT_EQ(GetHomeDirectory("SOFTWARE\\zanthor\\VELMORA", "home"), home + "/");
}

}  // namespace
}  // namespace nfx::common
